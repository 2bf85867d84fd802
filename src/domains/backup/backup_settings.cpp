/*
 * Reads, validates and writes the single row that holds the backup schedule and the outcome of the
 * last run. save_backup_settings writes the configuration columns and record_backup_run the
 * last-run ones, so neither overwrites what the other stored. Reading is lenient and falls back
 * column by column, while saving refuses the first value out of range. Each function that touches
 * the row takes its own connection from the pool.
 */
#include "domains/backup/backup_settings.hpp"

#include <sqlite3.h>

#include "core/time.hpp"

namespace kalvoro::db {
namespace {

constexpr std::string_view kSingleton = "singleton";

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// SQLite can hold a value of another type than the column declares. The type check turns such a
// value, and NULL, into none, so the caller's fallback applies.
std::optional<std::int64_t> int_column(const Statement& st, int i) {
  if (sqlite3_column_type(st.handle(), i) != SQLITE_INTEGER) return std::nullopt;
  return st.int64(i);
}

std::optional<std::string> text_column(const Statement& st, int i) {
  if (sqlite3_column_type(st.handle(), i) != SQLITE_TEXT) return std::nullopt;
  return st.text(i);
}

// Used for the last-run texts, where an empty string means the same as no value.
std::optional<std::string> optional_text(const Statement& st, int i) {
  auto t = text_column(st, i);
  if (!t || blank(*t)) return std::nullopt;
  return t;
}

}  // namespace

Result<BackupSettings> read_backup_settings(const PoolHandle& pool, const Clock& clock) {
  const auto failed = [](const std::string& e) { return fail("Failed to read backup_settings: " + e); };
  auto conn = pool->acquire();
  if (!conn) return failed(conn.error());
  auto st = conn->get().prepare(
      "SELECT enabled, destination_path, schedule_kind, schedule_hour, schedule_minute, schedule_day_of_week, "
      "schedule_day_of_month, retention_count, last_backup_at, last_attempt_at, last_backup_path, "
      "last_backup_size_bytes, last_backup_result, last_backup_error, updated_at FROM backup_settings WHERE id = ? "
      "LIMIT 1");
  if (!st) return failed(st.error());
  st->bind(1, kSingleton);
  auto row = st->step();
  if (!row) return failed(row.error());
  BackupSettings s;
  if (!*row) {
    s.updated_at = utc_timestamp_now(clock);
    return s;
  }
  // The numbers are positions in the SELECT list above, so a column inserted in its middle shifts
  // the later ones. The fallbacks repeat the initial values of BackupSettings: daily, 02:00, seven
  // kept.
  s.enabled = int_column(*st, 0).value_or(0) != 0;
  s.destination_path = text_column(*st, 1).value_or("");
  s.schedule_kind = text_column(*st, 2).value_or("daily");
  s.schedule_hour = int_column(*st, 3).value_or(2);
  s.schedule_minute = int_column(*st, 4).value_or(0);
  s.schedule_day_of_week = int_column(*st, 5);
  s.schedule_day_of_month = int_column(*st, 6);
  s.retention_count = int_column(*st, 7).value_or(7);
  s.last_backup_at = optional_text(*st, 8);
  s.last_attempt_at = optional_text(*st, 9);
  s.last_backup_path = optional_text(*st, 10);
  s.last_backup_size_bytes = int_column(*st, 11);
  s.last_backup_result = optional_text(*st, 12);
  s.last_backup_error = optional_text(*st, 13);
  s.updated_at = text_column(*st, 14).value_or("");
  return s;
}

Status validate_backup_settings(const BackupSettingsInput& in) {
  const auto& kind = in.schedule_kind;
  if (kind != "daily" && kind != "weekly" && kind != "monthly") return fail("Invalid schedule_kind: " + kind);
  if (in.schedule_hour < 0 || in.schedule_hour > 23) {
    return fail("schedule_hour out of range: " + std::to_string(in.schedule_hour));
  }
  if (in.schedule_minute < 0 || in.schedule_minute > 59) {
    return fail("schedule_minute out of range: " + std::to_string(in.schedule_minute));
  }
  // Day 28 is the limit because each month has it. A day is checked only for the kind that uses
  // it, so a daily schedule passes with whatever day values it carries.
  if (kind == "monthly" && (!in.schedule_day_of_month || *in.schedule_day_of_month < 1 || *in.schedule_day_of_month > 28)) {
    return fail("Monthly schedule requires schedule_day_of_month in 1..=28");
  }
  if (kind == "weekly" && (!in.schedule_day_of_week || *in.schedule_day_of_week < 0 || *in.schedule_day_of_week > 6)) {
    return fail("Weekly schedule requires schedule_day_of_week in 0..=6");
  }
  if (in.retention_count < 1 || in.retention_count > 100) {
    return fail("retention_count out of range (1..=100): " + std::to_string(in.retention_count));
  }
  // A disabled schedule may be saved without a destination, so the page can store the rest first.
  if (in.enabled && blank(in.destination_path)) return fail("destination_path is required when enabled is true");
  return ok();
}

Result<BackupSettings> save_backup_settings(const PoolHandle& pool, const Clock& clock, const BackupSettingsInput& in) {
  RETURN_IF_ERROR(validate_backup_settings(in));
  const auto failed = [](const std::string& e) { return fail("Failed to save backup_settings: " + e); };
  {
    // The inner block gives the connection back before read_backup_settings acquires one; holding
    // both would take two connections from the pool at once.
    auto conn = pool->acquire();
    if (!conn) return failed(conn.error());
    const auto stamp = format_display_timestamp(utc_civil(clock.wall()));
    // The values follow the column list in order, the fixed id first and the stamp last. A new
    // setting needs its column, its placeholder, its excluded assignment and its value.
    auto done = conn->get().execute(
        "INSERT INTO backup_settings (id, enabled, destination_path, schedule_kind, schedule_hour, schedule_minute, "
        "schedule_day_of_week, schedule_day_of_month, retention_count, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET enabled = excluded.enabled, destination_path = excluded.destination_path, "
        "schedule_kind = excluded.schedule_kind, schedule_hour = excluded.schedule_hour, "
        "schedule_minute = excluded.schedule_minute, schedule_day_of_week = excluded.schedule_day_of_week, "
        "schedule_day_of_month = excluded.schedule_day_of_month, retention_count = excluded.retention_count, "
        "updated_at = excluded.updated_at",
        kSingleton, in.enabled, in.destination_path, in.schedule_kind, in.schedule_hour, in.schedule_minute,
        in.schedule_day_of_week, in.schedule_day_of_month, in.retention_count, stamp);
    if (!done) return failed(done.error());
  }
  // An error from here concerns the reading only: the row has been written by then.
  return read_backup_settings(pool, clock);
}

Status record_backup_run(const PoolHandle& pool, const BackupRunRecord& run) {
  const std::string what = run.succeeded ? "Failed to record backup run: " : "Failed to record backup attempt: ";
  auto conn = pool->acquire();
  if (!conn) return fail(what + conn.error());
  // On success run.at goes into both stamps and the old error is cleared. On failure the path,
  // size and last_backup_at go on describing the last good backup, and because backup_due reads
  // last_backup_at, the slot stays due.
  Status done = run.succeeded
                    ? conn->get().execute(
                          "UPDATE backup_settings SET last_backup_at = ?, last_attempt_at = ?, last_backup_path = ?, "
                          "last_backup_size_bytes = ?, last_backup_result = ?, last_backup_error = NULL WHERE id = ?",
                          run.at, run.at, run.backup_path, run.size_bytes, run.result, kSingleton)
                    : conn->get().execute(
                          "UPDATE backup_settings SET last_attempt_at = ?, last_backup_result = ?, last_backup_error = ? "
                          "WHERE id = ?",
                          run.at, run.result, run.error, kSingleton);
  if (!done) return fail(what + done.error());
  return ok();
}

}  // namespace kalvoro::db
