/*
 * Works out which folders the process uses, prepares them and builds the context that is passed to
 * other code. The kind of keyring decides the route: one kept in memory normally leads to a
 * throw-away folder, another to the data home, where an earlier version's folders are brought in
 * first. Abandoned throw-away folders are swept before either route. A file lock held by the
 * running process tells a live throw-away folder from an abandoned one.
 */
#include "core/app_context.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <mutex>
#include <optional>
#include <ostream>
#include <system_error>

#include "core/device_id.hpp"
#include "core/ids.hpp"
#include "core/keyring.hpp"

namespace kalvoro {

namespace {

// An XDG variable counts only when it holds an absolute path.
std::filesystem::path xdg_dir(const char* name, const std::filesystem::path& home, const char* fallback) {
  if (const char* v = std::getenv(name); v && *v && std::filesystem::path(v).is_absolute()) return v;
  return home / fallback;
}

std::filesystem::path home_dir() {
  // Without HOME the root stands in, so the paths built on it remain absolute, such as
  // "/.local/share".
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  return "/";
}

}  // namespace

AppPaths app_paths_from_environment() {
  const auto home = home_dir();
  AppPaths paths;
  paths.data_dir = xdg_dir("XDG_DATA_HOME", home, ".local/share") / kAppFolderName;
  paths.log_dir = paths.data_dir / "logs";
  const char* tmp = std::getenv("TMPDIR");
  paths.temp_dir = (tmp && *tmp && std::filesystem::path(tmp).is_absolute()) ? std::filesystem::path(tmp)
                                                                               : std::filesystem::path("/tmp");
  return paths;
}

EarlierFolders earlier_folders_from_environment() {
  const auto home = home_dir();
  return {xdg_dir("XDG_DATA_HOME", home, ".local/share") / "kalvoro",
          xdg_dir("XDG_STATE_HOME", home, ".local/state") / "kalvoro" / "logs"};
}

namespace {

namespace fs = std::filesystem;

// What the window itself keeps in the data folder; a folder holding only these holds no data yet.
bool window_only(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename();
    if (name != "webview" && name != "webview-cache" && name != "logs") return false;
  }
  // An empty folder counts as holding no data. One that cannot be read in full gives false, so it
  // is treated as if it held data and is left alone.
  return !ec;
}

// The link itself is examined, so a symbolic link to a folder is not a real one.
bool is_real_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

void adopt_data_folder(const fs::path& to, const fs::path& from, std::vector<std::string>& notes) {
  std::error_code ec;
  if (!is_real_dir(from)) return;
  const bool exists = fs::exists(fs::symlink_status(to, ec));
  // Anything that is not a real folder under the new name, a file or a symbolic link included,
  // also blocks the move.
  if (exists && (!is_real_dir(to) || !window_only(to))) {
    notes.push_back("the earlier data folder " + from.string() + " was left as it is: " + to.string() +
                    " already holds data");
    return;
  }
  if (exists) {
    // The window's own files go into the earlier folder, which then takes the new name whole.
    for (fs::directory_iterator it(to, ec), end; !ec && it != end; it.increment(ec)) {
      // This first pass only looks for clashing names. Nothing has moved yet when it returns, so a
      // clash leaves both folders untouched.
      const fs::path target = from / it->path().filename();
      if (fs::exists(fs::symlink_status(target, ec))) {
        notes.push_back("the earlier data folder " + from.string() + " was left as it is: both it and " +
                        to.string() + " hold " + it->path().filename().string());
        return;
      }
    }
    // The names are collected before the first rename, because changing a folder while iterating
    // over it may skip or repeat entries.
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(to, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    for (const auto& e : entries) {
      // Entries moved before a failure stay in the earlier folder. If "webview" has moved and
      // "logs" has not, the next run finds only "logs" here and carries on with it.
      fs::rename(e, from / e.filename(), ec);
      if (ec) {
        notes.push_back("the earlier data folder " + from.string() + " was not moved: " + ec.message());
        return;
      }
    }
    // remove takes only an empty folder, so a file that has appeared here in the meantime stops
    // the move instead of being lost.
    fs::remove(to, ec);
    if (ec) {
      notes.push_back("the earlier data folder " + from.string() + " was not moved: " + ec.message());
      return;
    }
  }
  // An error here needs no check of its own: without the parent folder the rename below fails and
  // is noted.
  fs::create_directories(to.parent_path(), ec);
  fs::rename(from, to, ec);
  if (ec) {
    notes.push_back("the earlier data folder " + from.string() + " was not moved: " + ec.message());
    return;
  }
  notes.push_back("moved the data folder " + from.string() + " to " + to.string());
}

void adopt_log_file(const fs::path& to_dir, const fs::path& from_dir, std::vector<std::string>& notes) {
  std::error_code ec;
  const fs::path from = from_dir / "app-logs.json";
  const fs::path to = to_dir / "app-logs.json";
  // No earlier log is the ordinary case and leaves no note. A symbolic link is passed over in the
  // same way.
  if (!fs::is_regular_file(fs::symlink_status(from, ec))) return;
  if (fs::exists(fs::symlink_status(to, ec))) {
    notes.push_back("the earlier log " + from.string() + " was left as it is: " + to.string() + " exists");
    return;
  }
  if (auto made = ensure_private_dir(to_dir); !made) {
    notes.push_back("the earlier log " + from.string() + " was not moved: " + made.error());
    return;
  }
  fs::rename(from, to, ec);
  if (ec == std::errc::cross_device_link) {
    // Another file system: a whole copy first, the original removed only once the copy is there.
    fs::copy_file(from, to, ec);
    if (!ec) fs::remove(from, ec);
  }
  if (ec) {
    notes.push_back("the earlier log " + from.string() + " was not moved: " + ec.message());
    return;
  }
  // Errors from these two removals are ignored, since a folder still holding something else is
  // meant to stay.
  fs::remove(from_dir, ec);                // only when empty
  fs::remove(from_dir.parent_path(), ec);  // likewise
  notes.push_back("moved the log " + from.string() + " to " + to.string());
}

}  // namespace

std::vector<std::string> adopt_earlier_folders(const AppPaths& paths, const EarlierFolders& earlier) {
  std::vector<std::string> notes;
  // The data folder goes first, because the new log folder lies inside it. A log file that arrives
  // with the data folder is then already in place, and adopt_log_file leaves the other one where
  // it is. Equal paths are skipped, as there is nothing to move.
  if (!earlier.data_dir.empty() && earlier.data_dir != paths.data_dir) {
    adopt_data_folder(paths.data_dir, earlier.data_dir, notes);
  }
  if (!earlier.log_dir.empty() && earlier.log_dir != paths.log_dir) adopt_log_file(paths.log_dir, earlier.log_dir, notes);
  return notes;
}

Status ensure_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("Failed to create directory " + dir.string() + ": " + ec.message());
  // Replacing the permissions also narrows a folder that already existed. Parents created above
  // keep the modes the process's umask gives them.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  if (ec) return fail("Failed to restrict directory " + dir.string() + ": " + ec.message());
  return ok();
}

namespace {

// Test builds only: a host on the in-memory keyring that is told so keeps the data folder it is given
// (a benchmark that prepares a practice there and must never write to a real keyring).
bool keeps_data_folder_with_memory_keyring() {
#ifdef KALVORO_TEST_OVERRIDES
  const char* v = std::getenv("KALVORO_TEST_MEMORY_KEYRING_KEEPS_DATA_FOLDER");
  return v && std::string_view(v) == "1";
#else
  return false;
#endif
}

// tryout_paths builds its folder name from this prefix and the sweep searches for it, so both must
// use the same one.
constexpr std::string_view kTryoutPrefix = "kalvoro-tryout-";
constexpr const char* kTryoutInUse = ".in-use";

}  // namespace

void sweep_abandoned_tryout_folders(const std::filesystem::path& temp_dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator it(temp_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    if (!dir.filename().string().starts_with(kTryoutPrefix)) continue;
    struct stat st {};
    // The temporary folder may be shared with other users. lstat does not follow links, so only
    // real folders owned by this user go on to the next step.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    // A folder whose owner is still running holds its lock; one made a moment ago may not have it yet.
    const int fd = ::open((dir / kTryoutInUse).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // A missing lock file spares a folder for 60 seconds after its last change: one 10 seconds
      // old is kept, one five minutes old is removed. Any other error on opening, such as the lock
      // name being a symbolic link, also leaves the folder alone.
      if (errno != ENOENT || std::time(nullptr) - st.st_mtime < 60) continue;
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    // A separate error code keeps one failed removal from ending the loop, whose condition tests
    // ec. The lock taken above is held until the removal is over, so another sweep skips this
    // folder meanwhile.
    std::error_code removed;
    fs::remove_all(dir, removed);
    if (fd >= 0) ::close(fd);
  }
}

Result<AppPaths> tryout_paths(const AppPaths& real) {
  // The mutex and the remembered path give concurrent callers the same folder. A failed attempt
  // leaves the path empty, and the next call tries again.
  static std::mutex mutex;
  static std::optional<std::filesystem::path> made;
  std::lock_guard lock(mutex);
  if (!made) {
    // mkdtemp replaces the six X characters in place, so the string must be writable and holds the
    // real path afterwards.
    std::string pattern = (real.temp_dir / (std::string(kTryoutPrefix) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
      return fail("Failed to create the try-out folder in " + real.temp_dir.string() + ": " + std::strerror(errno));
    // Held for the life of the process: a start after this one was killed finds it free and sweeps
    // the folder away.
    const int fd = ::open((std::filesystem::path(pattern) / kTryoutInUse).c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0)
      return fail("Failed to create the try-out folder in " + real.temp_dir.string() + ": " + std::strerror(errno));
    // Recorded only once the lock is held, so a folder without one is never handed out.
    made = pattern;
  }
  AppPaths paths = real;
  paths.data_dir = *made;
  paths.log_dir = paths.data_dir / "logs";
  // remove_tryout_folder acts only on paths with this flag, which keeps it away from the real data
  // folder.
  paths.tryout = true;
  return paths;
}

void remove_tryout_folder(const AppPaths& paths) {
  if (!paths.tryout || paths.data_dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(paths.data_dir, ec);
}

Result<std::shared_ptr<AppContext>> AppContext::from_environment(std::ostream* notes) {
  auto ctx = std::make_shared<AppContext>();
  ctx->paths = app_paths_from_environment();
  ctx->keyring = crypto::process_keyring();
  // Runs before this process makes a folder of its own and whichever keyring is in use.
  sweep_abandoned_tryout_folders(ctx->paths.temp_dir);
  if (ctx->keyring->is_process_local() && !keeps_data_folder_with_memory_keyring()) {
    // Keys that end with the process would strand a real folder's database: a folder of its own.
    ASSIGN_OR_RETURN(ctx->paths, tryout_paths(ctx->paths));
    if (notes)
      *notes << "[startup] try-out: the keyring is kept in memory, so the data is kept in " << ctx->paths.data_dir.string()
             << " and removed when the program ends; the data folder is not touched" << std::endl;
  } else {
    // Adoption comes before the folders are created below. What it could not move becomes a note
    // and does not stop the start.
    for (const auto& note : adopt_earlier_folders(ctx->paths, earlier_folders_from_environment())) {
      if (notes) *notes << "[startup] " << note << std::endl;
    }
  }
  // Both routes meet here, so a throw-away folder also gets its log folder and its permissions.
  // Unlike a failed adoption, a failure here ends the start.
  if (auto s = ensure_private_dir(ctx->paths.data_dir); !s) return fail(s.error());
  if (auto s = ensure_private_dir(ctx->paths.log_dir); !s) return fail(s.error());
  ctx->clock = std::make_shared<SystemClock>();
  DeviceIdSources sources;
  sources.data_dir = ctx->paths.data_dir;
  ctx->device_id = compute_device_fingerprint(sources);
  // The write clock is built on ctx->clock, which must be set before this line.
  ctx->write_clock = std::make_shared<WriteClock>(ctx->clock);
  ctx->events = std::make_shared<NullEventSink>();
  return ctx;
}

std::shared_ptr<AppContext> AppContext::for_tests(const std::filesystem::path& root, std::string device_id) {
  auto ctx = std::make_shared<AppContext>();
  ctx->paths.data_dir = root / "data";
  ctx->paths.temp_dir = root / "tmp";
  ctx->paths.log_dir = root / "logs";
  // Failures to make these folders are ignored here, so a bad root shows up only when a test uses
  // them.
  for (const auto& dir : {ctx->paths.data_dir, ctx->paths.temp_dir, ctx->paths.log_dir}) {
    (void)ensure_private_dir(dir);
  }
  ctx->clock = std::make_shared<ManualClock>();
  ctx->keyring = crypto::make_memory_keyring();
  ctx->device_id = std::move(device_id);
  ctx->write_clock = std::make_shared<WriteClock>(ctx->clock);
  ctx->events = std::make_shared<RecordingEventSink>();
  return ctx;
}

ManualClock* AppContext::manual_clock() const {
  // The context holds its clock as const, but for_tests creates the ManualClock as a non-const
  // object, so casting the const away is allowed. With the system clock the dynamic_cast gives
  // null.
  return const_cast<ManualClock*>(dynamic_cast<const ManualClock*>(clock.get()));
}

RecordingEventSink* AppContext::recorded_events() const { return dynamic_cast<RecordingEventSink*>(events.get()); }

std::string next_write_stamp(const AppContext& ctx) { return ctx.write_clock->next_write_stamp(); }
std::string new_prefixed_id(const AppContext& ctx, std::string_view prefix) {
  return ctx.write_clock->new_prefixed_id(prefix);
}
void observe_peer_clock(const AppContext& ctx, std::string_view peer_stamp) {
  ctx.write_clock->observe_peer_clock(peer_stamp);
}

}  // namespace kalvoro
