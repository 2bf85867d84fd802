# What the tests and the benchmarks share: a gateway over a real database and the helpers that call
# it and read statements (tests/support/gateway_host.*). Free of any test framework.
if(KALVORO_BUILD_TESTS OR KALVORO_BUILD_BENCH)
  add_library(kalvoro_gateway_host STATIC ${CMAKE_SOURCE_DIR}/tests/support/gateway_host.cpp)
  target_link_libraries(kalvoro_gateway_host PUBLIC kalvoro_core)
  target_include_directories(kalvoro_gateway_host PUBLIC ${CMAKE_SOURCE_DIR}/tests)
endif()
