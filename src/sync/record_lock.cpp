/*
 * Keeps a time-limited edit lock on a record in the row's own locked_by and locked_at columns.
 * Acquire and release each run one conditional UPDATE in a transaction, and the number of changed
 * rows tells whether the caller got or gave up the lock. A change that took effect is passed to
 * log_lock_change before the commit, so the lock and its sync records land together. Checking only
 * reads: a lapsed lock is reported as free but stays in the row until someone takes or releases
 * it.
 */
#include "sync/record_lock.hpp"

#include "core/app_context.hpp"
#include "core/time.hpp"
#include "sync/field_capture.hpp"
#include "sync/registry.hpp"
#include "sync/bookkeeping.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::db {

namespace {

// Only these two names ever reach the SQL below.
std::optional<std::string_view> lockable(std::string_view table) {
  // Returns the matching literal, not the caller's view, so the text joined into SQL comes from
  // this list. The match is exact, including case.
  for (std::string_view t : {"inventory_items", "services"})
    if (t == table) return t;
  return std::nullopt;
}

// An absent value becomes JSON null, so the key stays in the answer.
nlohmann::ordered_json opt(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

struct LockRow {
  std::optional<std::string> locked_by, locked_at;
};

// Three outcomes are kept apart: an error, an empty optional for no such row, and a LockRow whose
// fields may each be empty.
Result<std::optional<LockRow>> read_lock(Connection& db, std::string_view table, std::string_view id) {
  auto st = db.prepare("SELECT locked_by, locked_at FROM " + std::string(table) + " WHERE id = ?");
  if (!st) return fail(st.error());
  st->bind(1, id);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<LockRow>{};
  auto text_or_null = [&](int i) -> std::optional<std::string> {
    // The type is asked before the text is read, because SQLite leaves it undefined after a
    // conversion. NULL and BLOB count as absent.
    int t = sqlite3_column_type(st->handle(), i);
    if (t == SQLITE_NULL || t == SQLITE_BLOB) return std::nullopt;
    return st->text(i);
  };
  return std::optional<LockRow>{LockRow{text_or_null(0), text_or_null(1)}};
}

// A caller can act only as the signed-in user: no session and a differing user_id are both
// refused.
Result<std::string> holder_for(std::string_view user_id, const std::optional<std::string>& session_user) {
  if (!session_user) return fail("AUTH_REQUIRED");
  if (user_id != *session_user) return fail(std::string(kActorMismatch));
  return *session_user;
}

}  // namespace

nlohmann::ordered_json RecordLockStatus::to_json() const {
  nlohmann::ordered_json j;
  j["is_locked"] = is_locked;
  j["locked_by_user_id"] = opt(locked_by_user_id);
  j["locked_by_username"] = opt(locked_by_username);
  j["locked_at"] = opt(locked_at);
  return j;
}

// A failed query, an empty result and a value that is not text all give nullopt, so a missing name
// never turns a lock answer into an error.
std::optional<std::string> member_display_name(Connection& db, std::string_view user_id) {
  auto v = db.query_value("SELECT display_name FROM org_member_mirror WHERE qv_user_id = ?", user_id);
  if (!v || !*v) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&**v)) return *s;
  return std::nullopt;
}

// Call inside the transaction that changed the lock, and leave without committing if it fails.
// Empty optionals become JSON nulls, which is how a release is recorded. A table not in the
// registry skips the field stamps but still goes to the change log.
Status log_lock_change(Connection& db, const AppContext& ctx, std::string_view table, std::string_view record_id,
                       const std::optional<std::string>& holder, const std::optional<std::string>& lock_time) {
  if (const auto* e = find_synced_entity_by_table(table)) {
    nlohmann::json fields{{"locked_by", holder ? nlohmann::json(*holder) : nlohmann::json(nullptr)},
                          {"locked_at", lock_time ? nlohmann::json(*lock_time) : nlohmann::json(nullptr)}};
    if (auto c = capture_field_changes(db, ctx, e->entity_type, record_id, fields, ctx.device_id); !c)
      return fail("stamp lock on " + std::string(table) + ": " + c.error());
  }
  if (auto l = log_sync_change(db, ctx, table, record_id, "update"); !l)
    return fail("log lock on " + std::string(table) + ": " + l.error());
  return ok();
}

Result<nlohmann::ordered_json> check_record_lock(const AppContext& ctx, const PoolHandle& pool,
                                                 std::string_view table_name, std::string_view record_id) {
  auto table = lockable(table_name);
  if (!table) return fail("Invalid table name: " + std::string(table_name));
  auto conn = pool->acquire();
  if (!conn) return fail("Database error: " + conn.error());
  auto row = read_lock(conn->get(), *table, record_id);
  if (!row) return fail("Database error: " + row.error());
  RecordLockStatus free;
  // A missing record is answered as free, whereas acquiring it reports an error.
  if (!*row) return free.to_json();
  const auto& [by, at] = **row;
  // Without a readable time the expiry test is skipped, and the lock holds as long as locked_by is
  // set.
  if (at) {
    if (auto t = parse_rfc3339(*at)) {
      auto now = std::chrono::floor<std::chrono::nanoseconds>(ctx.clock->wall().time_since_epoch()).count();
      std::int64_t held_ns = now - (t->unix_seconds * 1'000'000'000 + t->nanos);
      // The division drops the fraction: with a lifetime of 300, a lock held 299.9 s counts as 299
      // and still holds, while 300.0 s is free. A locked_at ahead of this clock gives a negative
      // age and also holds.
      if (held_ns / 1'000'000'000 >= kLockLifetimeSeconds) return free.to_json();
    }
  }
  if (!by) return free.to_json();
  RecordLockStatus s{true, by, member_display_name(conn->get(), *by), at};
  return s.to_json();
}

Result<nlohmann::ordered_json> acquire_record_lock(const AppContext& ctx, const PoolHandle& pool,
                                                   std::string_view table_name, std::string_view record_id,
                                                   std::string_view user_id,
                                                   const std::optional<std::string>& session_user) {
  auto table = lockable(table_name);
  if (!table) return fail("Invalid table name: " + std::string(table_name));
  auto holder = holder_for(user_id, session_user);
  if (!holder) return fail(holder.error());
  const std::string now = utc_timestamp_now(*ctx.clock);
  // A lock taken exactly 300 s ago has lapsed, as check_record_lock reports it; taking it over uses
  // the same boundary so that a record shown as free can be taken.
  const std::string stale = format_utc_timestamp(ctx.clock->wall() - std::chrono::seconds(kLockLifetimeSeconds));

  auto conn = pool->acquire();
  if (!conn) return fail("Failed to acquire lock: " + conn.error());
  Connection& db = conn->get();
  {
    auto tx = Transaction::begin(db);
    if (!tx) return fail("Failed to acquire lock: " + tx.error());
    // Test and take are one statement, so nobody can slip in between. The holder may take the lock
    // again, which renews locked_at. With a lifetime of 300 s at 12:05:00, a lock from 12:00:00 is
    // taken over and one from 12:00:01 is not. Times compare as text, so both must have the same
    // layout. A NULL locked_at does not satisfy the comparison, so another user's lock without a
    // time stays.
    if (auto u = db.execute("UPDATE " + std::string(*table) +
                                " SET locked_by = ?, locked_at = ?, sync_version = COALESCE(sync_version, 0) + 1, "
                                "last_modified_device = ? WHERE id = ? AND (locked_by IS NULL OR locked_by = ? OR "
                                "locked_at <= ?)",
                            *holder, now, ctx.device_id, record_id, *holder, stale);
        !u)
      return fail("Failed to acquire lock: " + u.error());
    if (db.changes() == 1) {
      if (auto l = log_lock_change(db, ctx, *table, record_id, *holder, now); !l) return fail(l.error());
      if (auto c = tx->commit(); !c) return fail("Failed to acquire lock: " + c.error());
      // is_locked false means that nobody else blocks the caller; the holder and time describe the
      // lock just taken.
      return RecordLockStatus{false, *holder, std::nullopt, now}.to_json();
    }
  }
  // No row changed, either because the id does not exist or because someone else holds the lock;
  // this read tells the two apart.
  auto row = read_lock(db, *table, record_id);
  if (!row) return fail("Database error: " + row.error());
  if (!*row) return fail("Record not found: " + std::string(record_id));
  const auto& [by, at] = **row;
  return RecordLockStatus{true, by, by ? member_display_name(db, *by) : std::nullopt, at}.to_json();
}

Result<nlohmann::ordered_json> release_record_lock(const AppContext& ctx, const PoolHandle& pool,
                                                   std::string_view table_name, std::string_view record_id,
                                                   std::string_view user_id,
                                                   const std::optional<std::string>& session_user) {
  auto table = lockable(table_name);
  if (!table) return fail("Invalid table name: " + std::string(table_name));
  auto holder = holder_for(user_id, session_user);
  if (!holder) return fail(holder.error());
  auto conn = pool->acquire();
  if (!conn) return fail("Failed to release lock: " + conn.error());
  Connection& db = conn->get();
  auto tx = Transaction::begin(db);
  if (!tx) return fail("Failed to release lock: " + tx.error());
  // Matches only the caller's own lock and does not look at its age, so a lapsed one not yet taken
  // over can still be cleared.
  if (auto u = db.execute("UPDATE " + std::string(*table) +
                              " SET locked_by = NULL, locked_at = NULL, sync_version = COALESCE(sync_version, 0) + 1, "
                              "last_modified_device = ? WHERE id = ? AND locked_by = ?",
                          ctx.device_id, record_id, *holder);
      !u)
    return fail("Failed to release lock: " + u.error());
  // Logs only a real release. A second release, an unknown id or another user's lock changes
  // nothing and still answers null as success.
  if (db.changes() == 1)
    if (auto l = log_lock_change(db, ctx, *table, record_id, std::nullopt, std::nullopt); !l) return fail(l.error());
  if (auto c = tx->commit(); !c) return fail("Failed to release lock: " + c.error());
  return nlohmann::ordered_json(nullptr);
}

}  // namespace kalvoro::db
