#pragma once
// Backups: manual and scheduled copies of the database, their retention, and restores.
#include "gateway/module.hpp"

namespace kalvoro::main {

void register_backup_module(ModuleRegistry& registry);

}  // namespace kalvoro::main
