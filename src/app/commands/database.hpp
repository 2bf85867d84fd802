#pragma once
// The active database as the program and the page see it: opening it (at start and on an
// organization switch), the start-up state commands and the database information.
#include <optional>
#include <string>

#include "database/opening_services.hpp"
#include "store/pool.hpp"
#include "gateway/gateway.hpp"

namespace kalvoro::main {

// Openings of the active database run one at a time: each publishes two states one after the other.
struct DatabaseOpeningLock {
  std::mutex mutex;
};

// Registers the database states (`ActiveDatabase`, `DatabasePool`, the start-up error and warning
// and the opening lock) when they are not registered yet.
void manage_database_state(AppHandle& app);

// Opens `organization_id`'s database (the personal one when none) and makes it active, waiting for any
// opening already under way. Uses the AppContext and the OpeningServices registered on `app`
// (defaults when none). Blocking: run it off the command workers.
Result<db::PoolHandle> open_active_database(AppHandle& app, const std::optional<std::string>& organization_id);

// The chores every opening of the program runs after the schema steps (built-in templates, derived
// indexes, the organization's chat room, the legacy document sweep), filled in from the modules that
// own them, unless the application state installs its own.
const db::OpeningServices& program_opening_services();

// switch_organization_database and the start-up state and database information commands.
void register_database_commands(CommandRegistry& registry);

}  // namespace kalvoro::main
