#pragma once
// The program's commands: its own, which belong to no domain, and every domain module's
// (app/modules.cpp). The interface's command types (ui/src/shell/generated/commands.ts, written by
// kalvoro-bridge-types) list the registered ones as callable and the rest of the table as planned.
#include "gateway/gateway.hpp"

namespace kalvoro::main {

CommandRegistry make_command_registry();

}  // namespace kalvoro::main
