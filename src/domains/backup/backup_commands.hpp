#pragma once
// The backups folder from the settings page: make a backup, list and delete backups, describe the
// active database file, check it, and stage a restore that the next start applies.
#include "gateway/gateway.hpp"

namespace kalvoro::main {

void register_backup_commands(CommandRegistry& registry);

}  // namespace kalvoro::main
