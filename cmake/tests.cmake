# Unit and integration tests: one program, one ctest entry per test case.
if(KALVORO_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  file(GLOB_RECURSE KALVORO_TEST_SOURCES CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/tests/*_test.cpp ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
  list(FILTER KALVORO_TEST_SOURCES EXCLUDE REGEX "/tests/support/programs/")
  list(FILTER KALVORO_TEST_SOURCES EXCLUDE REGEX "/tests/support/gateway_host.cpp$")
  kalvoro_largest_first(KALVORO_TEST_SOURCES)
  add_executable(kalvoro_tests ${KALVORO_TEST_SOURCES})
  target_include_directories(kalvoro_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(kalvoro_tests PRIVATE kalvoro_core kalvoro_gateway_host GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(kalvoro_tests PRIVATE KALVORO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # The families that start whole programs, kill them and wait for them take minutes each; they are
  # registered with a high cost so a parallel run starts them first instead of ending on them. Each
  # starts several programs that wait on clocks, so each counts for two of a parallel run's slots:
  # a loaded machine starves them less.
  set(KALVORO_SLOW_TESTS "Slices/*:LanLab*:LegacySplit.*:SchemaFiles.*:EngineErrors.*:BackupTest.*")
  gtest_discover_tests(kalvoro_tests DISCOVERY_TIMEOUT 60 TEST_FILTER "${KALVORO_SLOW_TESTS}"
    PROPERTIES ENVIRONMENT "KALVORO_SOURCE_DIR=${CMAKE_SOURCE_DIR}" COST 1000 PROCESSORS 2)
  gtest_discover_tests(kalvoro_tests DISCOVERY_TIMEOUT 60 TEST_FILTER "-${KALVORO_SLOW_TESTS}"
    PROPERTIES ENVIRONMENT "KALVORO_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endif()
# The programs the end-to-end journeys and the LAN labs start.
if(KALVORO_BUILD_TESTS)
  add_custom_target(kalvoro_e2e_programs)
  add_dependencies(kalvoro_e2e_programs kalvoro-node kalvoro-db-query kalvoro-cloud-standin
    kalvoro-calendar-standin kalvoro-test-browser kalvoro-test-notifications kalvoro-test-vanishing-instance)
  if(TARGET kalvoro)
    add_dependencies(kalvoro_e2e_programs kalvoro)
  endif()
  if(TARGET kalvoro-lab-clock)
    add_dependencies(kalvoro_e2e_programs kalvoro-lab-clock)
  endif()
endif()
