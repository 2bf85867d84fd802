#pragma once
// Every module's commands, registered in one place. A module that builds commands adds its
// register_<area>_commands call here; the interface's command types (ui/src/shell/generated/
// commands.ts, written by kalvoro-bridge-types) then list them as callable instead of planned.
#include "gateway/gateway.hpp"

namespace kalvoro::main {

CommandRegistry make_command_registry();

}  // namespace kalvoro::main
