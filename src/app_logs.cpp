#include "app_logs.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "core/atomic_file.hpp"
#include "core/codec.hpp"
#include "core/time.hpp"

extern char** environ;

namespace kalvoro::app_logs {
namespace {

namespace fs = std::filesystem;

// Saves from concurrent command tasks take turns, so one never renames over another's newer text.
std::mutex g_save_mutex;

// (seconds, nanoseconds) since the epoch, compared as a pair so that far-off years never overflow.
struct Instant {
  std::int64_t seconds;
  std::int64_t nanos;
  auto operator<=>(const Instant&) const = default;
};

Instant instant_of(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t s = ns / 1'000'000'000;
  std::int64_t rest = ns % 1'000'000'000;
  if (rest < 0) {
    rest += 1'000'000'000;
    --s;
  }
  return {s, rest};
}

}  // namespace

std::vector<AppLogEntry> prune_app_logs(std::vector<AppLogEntry> entries, std::chrono::system_clock::time_point now) {
  const Instant cutoff = instant_of(now - kRetention);
  std::vector<AppLogEntry> kept;
  kept.reserve(entries.size());
  for (auto& e : entries) {
    auto t = parse_rfc3339(e.timestamp);
    if (t && Instant{t->unix_seconds, static_cast<std::int64_t>(t->nanos)} < cutoff) continue;
    kept.push_back(std::move(e));
  }
  if (kept.size() > kMaxEntries) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(kMaxEntries));
  return kept;
}

Result<fs::path> app_logs_path(const fs::path& log_dir) {
  if (log_dir.empty()) return fail("Failed to get app log dir: no application log directory is known");
  std::error_code ec;
  fs::create_directories(log_dir, ec);
  if (ec) return fail("Failed to create app log dir: " + ec.message());
  return log_dir / kAppLogsFileName;
}

Result<std::vector<AppLogEntry>> load_app_logs(const fs::path& log_dir, std::chrono::system_clock::time_point now) {
  auto path = app_logs_path(log_dir);
  if (!path) return fail(path.error());
  std::error_code ec;
  if (!fs::exists(*path, ec)) return std::vector<AppLogEntry>{};
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::vector<AppLogEntry>{};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::vector<AppLogEntry>{};
  // Whatever is wrong with the file (cut short, edited by hand, one bad entry), the page gets an
  // empty list and its next save replaces the file.
  auto entries = json::decode_text<std::vector<AppLogEntry>>(text.str());
  if (!entries) return std::vector<AppLogEntry>{};
  return prune_app_logs(std::move(*entries), now);
}

Status check_save_size(const std::vector<AppLogEntry>& entries) {
  std::size_t total = 0;
  for (const auto& e : entries) {
    std::size_t size = e.timestamp.size() + e.level.size() + e.message.size() + (e.data ? json::dump(*e.data).size() : 0);
    if (size > kMaxEntryBytes) {
      return fail("A log entry is too large: " + std::to_string(size) + " bytes (limit " + std::to_string(kMaxEntryBytes) +
                  " bytes)");
    }
    total += size;
  }
  if (total > kMaxSaveBytes) {
    return fail("The logs are too large: " + std::to_string(total) + " bytes (limit " + std::to_string(kMaxSaveBytes) +
                " bytes)");
  }
  return ok();
}

Status save_app_logs(const fs::path& log_dir, std::vector<AppLogEntry> entries, std::chrono::system_clock::time_point now) {
  if (auto s = check_save_size(entries); !s) return s;
  auto path = app_logs_path(log_dir);
  if (!path) return fail(path.error());
  auto kept = prune_app_logs(std::move(entries), now);
  std::string text;
  try {
    text = json::encode_text(kept);
  } catch (const std::exception& e) {
    return fail(std::string("Failed to serialize logs: ") + e.what());
  }
  std::lock_guard lock(g_save_mutex);
  if (auto s = write_file_atomically(*path, text, 0600); !s) return fail("Failed to write logs: " + s.error());
  return ok();
}

Status clear_app_logs(const fs::path& log_dir) {
  auto path = app_logs_path(log_dir);
  if (!path) return fail(path.error());
  std::lock_guard lock(g_save_mutex);
  std::error_code ec;
  fs::remove(*path, ec);
  if (ec) return fail("Failed to clear logs: " + ec.message());
  return ok();
}

Result<std::string> resolve_log_dir(const fs::path& log_dir) {
  if (log_dir.empty()) return fail("Could not resolve log dir: no application log directory is known");
  std::error_code ec;
  fs::create_directories(log_dir, ec);
  std::string text = log_dir.string();
  if (!is_valid_utf8(text)) return fail("Log dir contains invalid UTF-8");
  return text;
}

Status open_log_dir(const fs::path& log_dir, const std::string& opener, const std::function<void(pid_t)>& leave_running) {
  auto dir = resolve_log_dir(log_dir);
  if (!dir) return fail(dir.error());
  std::string program = opener;
  char* argv[] = {program.data(), dir->data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return fail(std::string("Could not open the log folder: ") + std::strerror(rc));
  // Nobody waits for the opener's answer, but it must not linger as a zombie either.
  if (leave_running) {
    leave_running(pid);
  } else {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return ok();
}

}  // namespace kalvoro::app_logs
