/*
 * Each call borrows one pooled connection for a single statement on `settings` and hands
 * connection or SQL errors back to the caller.
 */
#include "database/device_settings.hpp"

#include "core/clock.hpp"
#include "core/time.hpp"

namespace kalvoro::db::device_settings {

Result<std::optional<std::string>> get_device_setting(const PoolHandle& pool, std::string_view key) {
  auto conn = pool->acquire();
  if (!conn) return fail(conn.error());
  // A NULL `is_deleted` counts as 0; a row marked 1 reads as absent although it still occupies its
  // key.
  auto st = conn->get().prepare("SELECT value FROM settings WHERE key = ? AND COALESCE(is_deleted, 0) = 0");
  if (!st) return fail(st.error());
  st->bind(1, key);
  auto row = st->step();
  if (!row) return fail(row.error());
  // No matching row is a success holding an empty optional, so callers can tell it from a failed
  // query.
  if (!*row) return std::optional<std::string>{};
  return st->opt_text(0);
}

Status set_device_setting(const PoolHandle& pool, const Clock& clock, std::string_view key, std::string_view value) {
  auto conn = pool->acquire();
  if (!conn) return fail(conn.error());
  // The conflict branch also revives a hidden row: `is_deleted` 1 goes back to 0.
  return conn->get().execute(
      "INSERT INTO settings (key, value, scope, updated_at, is_deleted) VALUES (?, ?, 'device', ?, 0) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, scope = 'device', updated_at = excluded.updated_at, "
      "is_deleted = 0",
      key, value, utc_timestamp_now(clock));
}

Status remove_setting(const PoolHandle& pool, std::string_view key) {
  auto conn = pool->acquire();
  if (!conn) return fail(conn.error());
  // Without an `is_deleted` filter, this also deletes rows the getter hides.
  return conn->get().execute("DELETE FROM settings WHERE key = ?", key);
}

}  // namespace kalvoro::db::device_settings
