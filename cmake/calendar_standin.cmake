# Stand-ins for the calendar providers (an HTTPS server on loopback serving Google's and Microsoft's
# sign-in, token and calendar routes) and the test browser that follows a sign-in address the way a
# member's browser does. Built with the tests.
if(KALVORO_BUILD_TESTS)
  file(GLOB KALVORO_CALENDAR_STANDIN_SOURCES CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/tests/support/programs/calendar_standin/*.cpp)
  add_executable(kalvoro-calendar-standin ${KALVORO_CALENDAR_STANDIN_SOURCES})
  target_link_libraries(kalvoro-calendar-standin PRIVATE
    OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json fmt::fmt Boost::headers Threads::Threads)
  add_executable(kalvoro-test-browser ${CMAKE_SOURCE_DIR}/tests/support/programs/test_browser/main.cpp)
  target_link_libraries(kalvoro-test-browser PRIVATE CURL::libcurl)
  cmake_language(DEFER CALL add_dependencies kalvoro_tests kalvoro-calendar-standin kalvoro-test-browser)
endif()
