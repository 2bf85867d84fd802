/*
 * Registers the backup domain's commands and its device-local settings table under one module
 * name.
 */
#include "domains/backup/module.hpp"

#include "domains/backup/backup_commands.hpp"

namespace kalvoro::main {

void register_backup_module(ModuleRegistry& registry) {
  registry.begin("backup");
  register_backup_commands(registry.commands());
  registry.owns_local("backup_settings");
}

}  // namespace kalvoro::main
