#pragma once
// The device's schedule for automatic backups and the record of the last run: the one row
// "singleton" of backup_settings. The row belongs to this device: it is never replicated, stamped
// or audited.
#include <cstdint>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "store/pool.hpp"

namespace kalvoro::db {

struct BackupSettings {
  bool enabled = false;
  std::string destination_path;
  std::string schedule_kind = "daily";
  std::int64_t schedule_hour = 2;
  std::int64_t schedule_minute = 0;
  std::optional<std::int64_t> schedule_day_of_week;
  std::optional<std::int64_t> schedule_day_of_month;
  std::int64_t retention_count = 7;
  std::optional<std::string> last_backup_at;
  std::optional<std::string> last_attempt_at;
  std::optional<std::string> last_backup_path;
  std::optional<std::int64_t> last_backup_size_bytes;
  std::optional<std::string> last_backup_result;
  std::optional<std::string> last_backup_error;
  std::string updated_at;
  KALVORO_JSON_RECORD(BackupSettings, enabled, destination_path, schedule_kind, schedule_hour, schedule_minute,
                      schedule_day_of_week, schedule_day_of_month, retention_count, last_backup_at, last_attempt_at,
                      last_backup_path, last_backup_size_bytes, last_backup_result, last_backup_error, updated_at)
};

struct BackupSettingsInput {
  bool enabled = false;
  std::string destination_path;
  std::string schedule_kind;
  std::int64_t schedule_hour = 0;
  std::int64_t schedule_minute = 0;
  std::optional<std::int64_t> schedule_day_of_week;
  std::optional<std::int64_t> schedule_day_of_month;
  std::int64_t retention_count = 0;
  KALVORO_JSON_RECORD(BackupSettingsInput, enabled, destination_path, schedule_kind, schedule_hour, schedule_minute,
                      schedule_day_of_week, schedule_day_of_month, retention_count)
};

// The outcome of one run into the destination, as the scheduler and "Back up now" record it.
struct BackupRunRecord {
  bool succeeded = false;
  std::string at;
  std::string result;
  std::optional<std::string> backup_path;
  std::optional<std::int64_t> size_bytes;
  std::optional<std::string> error;
};

// The row, or its defaults (updated_at = now) when there is none. A column of the wrong type reads
// as its default; an optional text of only white space as absent.
Result<BackupSettings> read_backup_settings(const PoolHandle& pool, const Clock& clock);
// The first refusal of `input`, in the order the settings page explains them; nothing when valid.
Status validate_backup_settings(const BackupSettingsInput& input);
// Validates, upserts the eight configuration columns (never the last-run ones) and reads the row back.
Result<BackupSettings> save_backup_settings(const PoolHandle& pool, const Clock& clock, const BackupSettingsInput& input);
// One statement: the success form moves last_backup_at, the failure form leaves it.
Status record_backup_run(const PoolHandle& pool, const BackupRunRecord& run);

}  // namespace kalvoro::db
