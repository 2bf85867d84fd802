#pragma once
// How the start went and which database is open: get_startup_error, get_startup_warning,
// dismiss_startup_warning, get_current_database_info. None needs a permission.
#include "main/gateway.hpp"

namespace kalvoro::main {

void register_startup_commands(CommandRegistry& registry);

// Registers the two start-up states when the program has not yet.
void manage_startup_state(AppHandle& app);

}  // namespace kalvoro::main
