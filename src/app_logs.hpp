#pragma once
// The page's own log, kept as one JSON file "app-logs.json" in the application log folder: read,
// replaced whole and deleted on the page's request, with entries older than 90 days and all but the
// last 5,000 dropped on every read and write.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kalvoro::app_logs {

inline constexpr std::string_view kAppLogsFileName = "app-logs.json";
inline constexpr std::chrono::seconds kRetention{7'776'000};  // 90 days
inline constexpr std::size_t kMaxEntries = 5'000;
// What a save may carry: an entry's texts and data, and all of them together, as real logs need.
inline constexpr std::size_t kMaxEntryBytes = 131'072;
inline constexpr std::size_t kMaxSaveBytes = 16'777'216;

struct AppLogEntry {
  std::string timestamp;
  std::string level;
  std::string message;
  std::optional<nlohmann::ordered_json> data;  // null reads as none; none is not written

  static constexpr std::string_view json_name = "AppLogEntry";
  static constexpr auto json_fields() {
    return std::tuple{json::field("timestamp", &AppLogEntry::timestamp), json::field("level", &AppLogEntry::level),
                      json::field("message", &AppLogEntry::message),
                      json::field("data", &AppLogEntry::data, json::kOmitIfNone)};
  }
  bool operator==(const AppLogEntry&) const = default;
};

// Drops entries whose timestamp reads as an RFC 3339 instant strictly before now - 90 days (text that
// does not read as one is kept), then the first ones until at most 5,000 remain. Order is kept.
std::vector<AppLogEntry> prune_app_logs(std::vector<AppLogEntry> entries, std::chrono::system_clock::time_point now);

// The log folder joined with "app-logs.json"; creates the folder (and its parents) first.
Result<std::filesystem::path> app_logs_path(const std::filesystem::path& log_dir);

// The stored list after pruning; a missing, unreadable or damaged file reads as [].
Result<std::vector<AppLogEntry>> load_app_logs(const std::filesystem::path& log_dir,
                                               std::chrono::system_clock::time_point now);

// Refuses an entry over kMaxEntryBytes ("A log entry is too large: <n> bytes (limit 131072 bytes)")
// and entries together over kMaxSaveBytes ("The logs are too large: ..."), counting the texts' bytes
// and the data's JSON.
Status check_save_size(const std::vector<AppLogEntry>& entries);

// Checks the sizes, prunes `entries` and replaces the file with them. The new text goes to a temporary file in the
// same folder which is flushed and renamed over the old one, so a failed or interrupted save never
// destroys what was there; saves in this process take turns.
Status save_app_logs(const std::filesystem::path& log_dir, std::vector<AppLogEntry> entries,
                     std::chrono::system_clock::time_point now);

// Deletes the file; a missing file is success.
Status clear_app_logs(const std::filesystem::path& log_dir);

// The log folder as text, created when missing (a failure to create it is ignored).
Result<std::string> resolve_log_dir(const std::filesystem::path& log_dir);

// Starts `opener` (the desktop's "xdg-open") on the log folder without waiting for it: its exit is
// left to `leave_running` (the runtime's child watch); without one the call waits for it.
Status open_log_dir(const std::filesystem::path& log_dir, const std::string& opener = "xdg-open",
                    const std::function<void(pid_t)>& leave_running = {});

}  // namespace kalvoro::app_logs
