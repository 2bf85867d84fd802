# A library the LAN lab preloads into a device whose clock it sets off the machine's. Built with the
# tests beside kalvoro-node, without the sanitizers (it is loaded ahead of their runtime).
if(KALVORO_BUILD_TESTS)
  add_library(kalvoro-lab-clock SHARED ${CMAKE_SOURCE_DIR}/tests/support/programs/lab_clock/clock_ahead.cpp)
  target_compile_options(kalvoro-lab-clock PRIVATE -fno-sanitize=all)
  target_link_options(kalvoro-lab-clock PRIVATE -fno-sanitize=all)
  target_link_libraries(kalvoro-lab-clock PRIVATE ${CMAKE_DL_LIBS})
  set_target_properties(kalvoro-lab-clock PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
