# Writes the interface's command types from the command table and the handlers; the tests check that
# the checked-in file is what it writes.
add_executable(kalvoro-bridge-types ${CMAKE_SOURCE_DIR}/tools/bridge_types.cpp)
target_link_libraries(kalvoro-bridge-types PRIVATE kalvoro_core)
