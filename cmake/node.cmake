# The headless host for tests and benchmarks: the start-up task, loops and command gateway without a
# window, over standard input and output. Built with the tests, never installed.
if(KALVORO_BUILD_TESTS)
  add_executable(kalvoro-node ${CMAKE_SOURCE_DIR}/src/app/node_main.cpp)
  target_link_libraries(kalvoro-node PRIVATE kalvoro_core)
endif()
