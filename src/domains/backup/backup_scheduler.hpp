#pragma once
// Automatic backups: when the configured daily, weekly or monthly slot (a local wall-clock time)
// has passed with no successful backup since, one backup goes into the destination folder, its
// outcome is recorded in backup_settings and reported as "backup-event". A failed run is retried
// no sooner than half an hour later; a run never starts while another holds the BackupRunLock.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "domains/backup/backup.hpp"
#include "database/backup_run_lock.hpp"
#include "domains/backup/backup_settings.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db {

inline constexpr std::string_view kBackupEventName = "backup-event";
inline constexpr std::string_view kBackupAlreadyRunning =
    "A backup is already running. Wait for it to finish before starting another.";
// Device setting: the file names of the backups the schedule wrote into the program's own backups
// folder, oldest first (a JSON array). Retention there removes only these, never a manual backup.
inline constexpr std::string_view kScheduledOwnFolderBackupsKey = "scheduled_backups_in_backups_folder";
// Seconds the scheduler waits after a failed run before it tries again.
inline constexpr std::int64_t kFailedRunPauseSeconds = 1800;

struct BackupEvent {
  std::string kind;
  std::string message;
  std::string timestamp;
  std::optional<std::string> filename;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> error;
  std::optional<std::string> error_kind;  // a failure's kind by name (kind_name), for the page to decide by
  KALVORO_JSON_RECORD(BackupEvent, kind, message, timestamp, filename, size_bytes, error, error_kind)
};

using TimePoint = std::chrono::system_clock::time_point;

// "integrity_failed", "destination_unavailable", "write_failed" or "unknown".
std::string classify_backup_error(std::string_view error);
// An RFC 3339 text (any offset) as an instant; none when absent or unreadable.
std::optional<TimePoint> parse_stored_timestamp(const std::optional<std::string>& text);
// True while the last run failed less than half an hour before `now`.
bool recent_failed_attempt(const BackupSettings& settings, TimePoint now);
// The latest slot at or before `now` in the process's local time zone; none when the schedule is
// unusable (unknown kind, hour, minute or day out of range). A slot in a spring-forward gap is the
// first instant after the gap; one that occurs twice is the earlier one.
std::optional<TimePoint> latest_slot(const BackupSettings& settings, TimePoint now);
// Never backed up, or the last success lies before the latest slot.
bool backup_due(const BackupSettings& settings, TimePoint now);

// A destination backup with the stored settings, its outcome recorded in the settings row. The
// caller holds the BackupRunLock.
Result<DestinationBackup> run_recorded_destination_backup(const AppContext& ctx, const PoolHandle& pool,
                                                          const BackupSettings& settings, std::string_view source_name);

struct SchedulerParts {
  // None until the database is open.
  std::function<std::optional<PoolHandle>()> pool;
  BackupRunLock* lock = nullptr;
  std::function<Result<std::filesystem::path>()> database_path;
};

// One pass of the scheduler.
Status backup_scheduler_tick(const AppContext& ctx, const SchedulerParts& parts);
// The pass as the background loop runs it: errors and faults go to standard error as one line.
void run_backup_scheduler_pass(const AppContext& ctx, const SchedulerParts& parts, std::ostream& err);

}  // namespace kalvoro::db
