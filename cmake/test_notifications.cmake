# Stand-ins on a session bus for the journeys: the desktop's notification service, for those that
# check the notifications the window raises, and an instance of the application that is ending.
# Built with the tests.
if(KALVORO_BUILD_TESTS)
  pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
  add_executable(kalvoro-test-notifications ${CMAKE_SOURCE_DIR}/tests/support/programs/test_notifications/main.cpp)
  target_link_libraries(kalvoro-test-notifications PRIVATE PkgConfig::GIO)
  # An instance that ends while a new launch asks it for its actions, for the single-instance journey.
  add_executable(kalvoro-test-vanishing-instance ${CMAKE_SOURCE_DIR}/tests/support/programs/vanishing_instance/main.cpp)
  target_link_libraries(kalvoro-test-vanishing-instance PRIVATE PkgConfig::GIO)
endif()
