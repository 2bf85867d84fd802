# A stand-in for the desktop's notification service on a session bus, for the journeys that check the
# notifications the window raises. Built with the tests.
if(KALVORO_BUILD_TESTS)
  pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
  add_executable(kalvoro-test-notifications ${CMAKE_SOURCE_DIR}/tests/support/programs/test_notifications/main.cpp)
  target_link_libraries(kalvoro-test-notifications PRIVATE PkgConfig::GIO)
endif()
