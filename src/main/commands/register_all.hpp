#pragma once
// Every module's commands, registered in one place. A module that builds commands adds its
// register_<area>_commands call here and removes the names from the pending list in
// tests/main/command_coverage_test.cpp.
#include "main/gateway.hpp"

namespace kalvoro::main {

CommandRegistry make_command_registry();

}  // namespace kalvoro::main
