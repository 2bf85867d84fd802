#pragma once
// has_database_recovery, find_database_backup, restore_database_backup: what the start-up failure
// screen asks and does when the personal database no longer opens on this device.
#include "gateway/gateway.hpp"

namespace kalvoro::main {

void register_recovery_commands(CommandRegistry& registry);

}  // namespace kalvoro::main
