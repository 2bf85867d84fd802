# A reader of this device's encrypted databases for end-to-end tests, which check the rows the
# program left behind. Built with the tests, never installed.
if(KALVORO_BUILD_TESTS)
  add_executable(kalvoro-db-query ${CMAKE_SOURCE_DIR}/tests/support/programs/db_query/main.cpp)
  target_link_libraries(kalvoro-db-query PRIVATE kalvoro_core)
endif()
