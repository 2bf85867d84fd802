/*
 * Assembles the program's command registry by starting from the domain modules' commands and
 * adding the program's own to the same object.
 */
#include "app/commands/register_all.hpp"

#include "app/commands/access.hpp"
#include "app/commands/cloud.hpp"
#include "app/commands/crypto.hpp"
#include "app/commands/database.hpp"
#include "app/commands/gateway_commands.hpp"
#include "app/commands/local_sync.hpp"
#include "app/commands/logs.hpp"
#include "app/commands/maintenance.hpp"
#include "app/commands/record_locks.hpp"
#include "app/commands/recovery.hpp"
#include "app/commands/sync_log.hpp"
#include "app/modules.hpp"
#include "gateway/file_access.hpp"

namespace kalvoro::main {

CommandRegistry make_command_registry() {
  // The modules' registry is the base, not merged in later, so the domain commands are already
  // present when the calls below run.
  CommandRegistry registry = program_modules().command_registry();
  // The program's own commands, which belong to no domain.
  register_gateway_commands(registry);
  register_access_commands(registry);
  register_cloud_commands(registry);
  register_database_commands(registry);
  register_maintenance_commands(registry);
  register_sync_log_commands(registry);
  register_record_lock_commands(registry);
  register_app_log_commands(registry);
  register_file_commands(registry);
  register_recovery_commands(registry);
  register_crypto_commands(registry);
  register_local_sync_commands(registry);
  // Handed over by value: each call builds a separate registry. A new command group must be
  // registered above this line to be included.
  return registry;
}

}  // namespace kalvoro::main
