#pragma once
// Leaving the program during a database upgrade: the running upgrade stops within a fraction of a
// second (its current statement is interrupted and that step rolled back; finished steps stay
// committed), and no step starts after it. Every step is safe to run again, so the next start
// carries on where this one left off.
#include <atomic>
#include <cstdint>
#include <string_view>

#include "core/app_context.hpp"

namespace kalvoro::db::migrations {

// When the running upgrade last began a step, on the context's monotonic clock; the start limit
// counts from it, so an upgrade that keeps moving is not taken for a start that hangs.
struct MigrationProgressMark {
  std::atomic<std::int64_t> began_step_ns{0};  // 0: no step has begun
};

// Held in the context's slots; once asked for it lasts for the context's life.
struct MigrationStop {
  std::atomic<bool> requested{false};
};

inline void request_migration_stop(const AppContext& app) { app.slot<MigrationStop>().requested.store(true); }

inline constexpr std::string_view kMigrationStoppedError =
    "The database upgrade was stopped because the program is closing; it carries on at the next start.";

}  // namespace kalvoro::db::migrations
