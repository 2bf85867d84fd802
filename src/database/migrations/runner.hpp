#pragma once
// Brings one database to the current schema: a fixed, ordered table of numbered steps, each safe
// to run again on a database that already has its effect.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_context.hpp"
#include "core/result.hpp"
#include "database/migrations/schema.hpp"
#include "database/migrations/step_context.hpp"
#include "store/pool.hpp"
#include "store/sqlite.hpp"

namespace kalvoro::db::migrations {

// user_version written after the last step; anything above kLastStep counts as current.
inline constexpr std::int64_t kSchemaVersion = 99;
inline constexpr int kLastStep = 98;
inline constexpr std::string_view kProgressEvent = "db://migration-progress";

// The build before this one wrote 100: it ran the inventory list indexes and the append-only movement
// guard as a step 99, which every opening now makes outside the numbered steps. A member's database
// and backups from that build must still open and restore, at this program's 99, which they are in all
// else; any other file at 100 comes from a newer program and is refused. That build's mark is its
// guard under the name it gave it: openings since make the guard under kMovementGuardTrigger and take
// the earlier name away, so a file at 100 that holds a trigger of the earlier name was last raised by
// that build.
inline constexpr std::int64_t kEarlierBuildVersion = 100;
inline constexpr std::string_view kEarlierBuildMarker = "inventory_movements_append_only";
inline constexpr std::string_view kMovementGuardTrigger = "inventory_movements_never_rewritten";

// The file's user_version, the earlier build's 100 read as kSchemaVersion.
Result<std::int64_t> effective_schema_version(Connection& db);

// Every step in order; index i holds step i + 1.
const std::array<Step, kLastStep>& step_table();

// The field-change capture triggers and the change log live with the write path. The runner
// removes the triggers before the steps (so schema work is not captured as user changes) and puts
// them back afterwards; repairing steps log the rows they revive through write_sync_change.
struct MigrationHooks {
  std::function<Status(Connection&)> drop;
  std::function<Status(Connection&)> install;
  WriteSyncChange write_sync_change;
};

// Writes one change-log row (new UUID, current UTC time, not yet synced) as the change names it,
// without an application context; with one, the runner takes the device and the time from it.
Status insert_sync_change(Connection& db, const SyncChange& change);

// The write path's capture triggers: dropped before the steps, installed after them.
MigrationHooks default_migration_hooks();

// Earlier names, kept for callers written against them.
using CaptureTriggerHooks = MigrationHooks;
inline MigrationHooks default_capture_hooks() { return default_migration_hooks(); }

// Runs the migrations on `db`. Progress events go to `app`'s event sink when `app` is given; the
// device id comes from `app`, else from this machine. Returns the first error unchanged; a failure
// leaves user_version where it was. A step that cannot confirm foreign-key enforcement afterwards
// closes `db`.
Status run_migrations(Connection& db, const AppContext* app, const MigrationHooks& hooks);

// The same on one connection of `pool`; a connection that a step had to close is discarded rather
// than handed back.
Status run_migrations(const PoolHandle& pool, const AppContext* app, const MigrationHooks& hooks);

// Raises `counter` and tells the page which step is about to run. Delivery failures are ignored.
void emit_migration_progress(int& counter, int total, const AppContext* app, std::string_view name);

}  // namespace kalvoro::db::migrations
