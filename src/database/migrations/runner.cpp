#include "database/migrations/runner.hpp"

#include "database/opening_progress.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/device_id.hpp"
#include "core/time.hpp"
#include "database/migrations/schema.hpp"
#include "database/migrations/steps.hpp"
#include "database/migrations/stop.hpp"
#include "sync/field_capture.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::db::migrations {

const std::array<Step, kLastStep>& step_table() {
  static const std::array<Step, kLastStep> table{{
#include "database/migrations/step_table.inc"
  }};
  return table;
}

Result<std::int64_t> effective_schema_version(Connection& db) {
  ASSIGN_OR_RETURN(auto version, query_count(db, "PRAGMA user_version"));
  if (version != kEarlierBuildVersion) return version;
  ASSIGN_OR_RETURN(auto marked, query_count(db, fmt::format("SELECT COUNT(*) FROM sqlite_master WHERE type = "
                                                            "'trigger' AND name = '{}'",
                                                            kEarlierBuildMarker)));
  return marked > 0 ? kSchemaVersion : version;
}

Status insert_sync_change(Connection& db, const SyncChange& change) {
  return write_change_row(db, change.entity_type, change.entity_id, change.operation, change.data,
                          change.sync_version, change.device_id,
                          format_utc_timestamp(std::chrono::system_clock::now()));
}

MigrationHooks default_migration_hooks() {
  return {[](Connection& c) { return drop_capture_triggers(c); }, [](Connection& c) { return install_capture_triggers(c); },
          WriteSyncChange()};
}

void emit_migration_progress(int& counter, int total, const AppContext* app, std::string_view name) {
  ++counter;
  if (!app) return;
  report_opening_progress(app, kPhaseUpgrading, static_cast<std::uint64_t>(counter), static_cast<std::uint64_t>(total),
                          name);
  try {
    nlohmann::ordered_json payload;
    payload["current"] = counter;
    payload["total"] = total;
    payload["name"] = std::string(name);
    app->emit(kProgressEvent, payload);
  } catch (...) {
    // A page that cannot be told must never stop the migration.
  }
}

namespace {

// While the steps copy and index whole tables the connection gets a larger page cache (a quarter of
// physical memory at most) and sorting threads, and a stop asked for interrupts its statements. All
// go back when it ends.
class UpgradeSession {
 public:
  UpgradeSession(Connection& db, const AppContext* app) : db_(db), app_(app) {
    if (app) stop_ = &app->slot<MigrationStop>().requested;
    if (auto v = db.query_value("PRAGMA cache_size"); v && *v && std::holds_alternative<std::int64_t>(**v))
      previous_cache_ = std::get<std::int64_t>(**v);
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    std::int64_t kib = kUpgradeCacheKib;
    if (pages > 0 && page > 0) kib = std::min<std::int64_t>(kib, static_cast<std::int64_t>(pages) * page / 4 / 1024);
    if (previous_cache_ && kib > (*previous_cache_ < 0 ? -*previous_cache_ : 0)) {
      (void)db.exec(fmt::format("PRAGMA cache_size = -{}", kib));
    }
    // Index builds sort on helper threads.
    if (auto v = db.query_value("PRAGMA threads"); v && *v && std::holds_alternative<std::int64_t>(**v)) {
      previous_threads_ = std::get<std::int64_t>(**v);
      (void)db.exec(fmt::format("PRAGMA threads = {}", kSortThreads));
    }
    interrupt(true);
  }
  ~UpgradeSession() {
    if (!db_) return;
    interrupt(false);
    if (previous_cache_) (void)db_.exec(fmt::format("PRAGMA cache_size = {}", *previous_cache_));
    if (previous_threads_) (void)db_.exec(fmt::format("PRAGMA threads = {}", *previous_threads_));
  }
  UpgradeSession(const UpgradeSession&) = delete;
  UpgradeSession& operator=(const UpgradeSession&) = delete;

  bool stop_requested() const { return stop_ && stop_->load(); }
  // Off while a failed step is rolled back, so the rollback itself always runs to its end.
  void interrupt(bool on) {
    if (!db_ || !stop_) return;
    if (on) {
      sqlite3_progress_handler(db_.handle(), kCheckEveryOps, &UpgradeSession::stop_now, this);
    } else {
      sqlite3_progress_handler(db_.handle(), 0, nullptr, nullptr);
    }
  }

 private:
  static constexpr std::int64_t kUpgradeCacheKib = 256 * 1024;
  static constexpr int kCheckEveryOps = 20000;
  static constexpr int kSortThreads = 4;
  // A step's statements that are still stepping show the opening is alive (the start-up limit counts
  // from it), and stop when asked to.
  static int stop_now(void* self) {
    auto* session = static_cast<UpgradeSession*>(self);
    mark_opening_alive(session->app_);
    return session->stop_->load(std::memory_order_relaxed) ? 1 : 0;
  }

  Connection& db_;
  const AppContext* app_ = nullptr;
  const std::atomic<bool>* stop_ = nullptr;
  std::optional<std::int64_t> previous_cache_;
  std::optional<std::int64_t> previous_threads_;
};

}  // namespace

Status run_migrations(Connection& db, const AppContext* app, const MigrationHooks& hooks) {
  auto version = query_count(db, "PRAGMA user_version");
  if (!version) return fail(version.error());
  if (*version > kLastStep) return hooks.install ? hooks.install(db) : ok();

  if (hooks.drop) {
    if (auto r = hooks.drop(db); !r) return r;
  }
  StepContext ctx{app && !app->device_id.empty() ? app->device_id : compute_device_fingerprint(DeviceIdSources{}),
                  hooks.write_sync_change};
  if (!ctx.write_sync_change && app && app->clock) {
    ctx.write_sync_change = [app](Connection& c, const SyncChange& change) {
      return write_change_row(c, change.entity_type, change.entity_id, change.operation, change.data,
                              change.sync_version, app->device_id, utc_timestamp_now(*app->clock));
    };
  }
  if (!ctx.write_sync_change) ctx.write_sync_change = insert_sync_change;
  UpgradeSession session(db, app);
  const auto stopped = [&](const Status& why) -> Status {
    return session.stop_requested() ? Status(fail(std::string(kMigrationStoppedError))) : why;
  };
  int counter = 0;
  std::int64_t reached = kSchemaVersion;
  for (const Step& step : step_table()) {
    if (session.stop_requested()) return fail(std::string(kMigrationStoppedError));
    if (!step.run) {
      // Steps not yet built: record only how far this program got, so that a later program
      // still runs every step on this file.
      reached = step.number - 1;
      break;
    }
    emit_migration_progress(counter, kLastStep, app, step.name);
    // One transaction per step: a start interrupted at any statement leaves each step either done
    // or not begun. A step that must switch foreign-key enforcement commits a finished group and
    // carries on in a fresh transaction (see outside_step_transaction).
    if (auto r = db.begin_guarded(); !r) return stopped(r);
    if (auto r = step.run(db, ctx); !r) {
      session.interrupt(false);
      if (db) db.rollback_guarded();
      return stopped(r);
    }
    if (!db) return fail(fmt::format("step {} closed its connection", step.number));
    if (auto r = db.commit_guarded(); !r) {
      return stopped(fail(fmt::format("step {} ({}): {}", step.number, step.name, r.error())));
    }
  }
  // The capture triggers go back in their own transaction; the version mark only after them.
  if (hooks.install) {
    if (auto r = hooks.install(db); !r) return stopped(r);
  }
  return db.exec(fmt::format("PRAGMA user_version = {}", reached));
}

Status run_migrations(const PoolHandle& pool, const AppContext* app, const MigrationHooks& hooks) {
  if (!pool) return fail("no database to migrate");
  auto conn = pool->acquire();
  if (!conn) return fail(conn.error());
  auto result = run_migrations(conn->get(), app, hooks);
  if (!conn->get()) conn->discard();
  return result;
}

}  // namespace kalvoro::db::migrations
