#include "database/key_escrow.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/app_context.hpp"
#include "core/time.hpp"
#include "database/active_database.hpp"

namespace kalvoro::db {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

Status run_hook(const RestoreHook& hook, RestoreStep step) { return hook ? hook(step) : ok(); }

// false only when nothing is there; an entry that cannot be looked at counts as present.
bool entry_exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

fs::path with_suffix(fs::path p, const char* suffix) {
  p += suffix;
  return p;
}

constexpr const char* kSideSuffixes[] = {"-journal", "-wal", "-shm"};

// The database's journal and log go with it to its set-aside name: they may hold its last committed
// changes, which belong to that file should its key turn up again. One already there (moved by an
// interrupted attempt) is never replaced.
void move_side_files(const fs::path& db_path, const fs::path& aside) {
  for (const char* suffix : kSideSuffixes) {
    const fs::path side = with_suffix(db_path, suffix);
    if (!entry_exists(side)) continue;
    if (::link(side.c_str(), with_suffix(aside, suffix).c_str()) == 0) ::unlink(side.c_str());
  }
}

// Whatever is still there is removed, and must be gone: a stale log beside the restored copy would
// be replayed into it.
Status clear_side_files(const fs::path& db_path) {
  remove_database_side_files(db_path);
  for (const char* suffix : kSideSuffixes) {
    const fs::path side = with_suffix(db_path, suffix);
    struct stat st {};
    if (::lstat(side.c_str(), &st) == 0) return fail("could not remove " + side.string());
    if (errno != ENOENT) return fail("could not check " + side.string() + ": " + errno_text(errno));
  }
  return ok();
}

// Keeps the unopenable file under `aside` while it stays in place: a second name for the same file,
// or a flushed copy where the file system has no hard links.
Status link_aside(const fs::path& db_path, const fs::path& aside) {
  if (::link(db_path.c_str(), aside.c_str()) == 0) return ok();
  int e = errno;
  if (e == EEXIST) {
    // An interrupted attempt in the same second already linked this very file there.
    struct stat a {}, b {};
    if (::stat(db_path.c_str(), &a) == 0 && ::lstat(aside.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino)
      return ok();
    return fail(errno_text(e));
  }
  if (e != EPERM && e != EOPNOTSUPP && e != EXDEV) return fail(errno_text(e));
  if (entry_exists(aside)) return fail(errno_text(EEXIST));
  auto copied = copy_file_private(db_path, aside);
  if (!copied) ::unlink(aside.c_str());
  return copied;
}

}  // namespace

Result<fs::path> personal_database_path(const AppContext& ctx) {
  if (ctx.paths.data_dir.empty()) return fail("Failed to resolve app data dir: no application data directory is known");
  return ctx.paths.data_dir / database_file_name(std::nullopt);
}

Result<bool> has_database_recovery(const AppContext& ctx) {
  if (ctx.paths.data_dir.empty()) return fail("Failed to resolve app data dir: no application data directory is known");
  struct stat st {};
  return ::stat((ctx.paths.data_dir / kRecoveryBlobFileName).c_str(), &st) == 0;
}

Result<std::optional<PreEncryptionBackup>> find_database_backup(const AppContext& ctx) {
  auto path = personal_database_path(ctx);
  if (!path) return fail(path.error());
  return newest_pre_encryption_backup(*path);
}

fs::path set_aside_path(const fs::path& db_path, std::string_view utc_stamp) {
  return db_path.parent_path() / (db_path.stem().string() + ".unopenable-" + std::string(utc_stamp) + ".db");
}

Result<std::string> restore_database_backup(const AppContext& ctx, std::string_view backup_path,
                                            const std::optional<fs::path>& open_database, const RestoreHook& hook) {
  // One restore at a time in this process.
  static std::mutex restoring;
  std::lock_guard lock(restoring);

  auto db_path = personal_database_path(ctx);
  if (!db_path) return fail(db_path.error());
  const fs::path& path = *db_path;
  auto newest = newest_pre_encryption_backup(path);
  if (!newest) return fail(std::string(kNoRestorableBackup));
  if (backup_path != newest->path) return fail(std::string(kNotTheNewestBackup));
  const fs::path backup(newest->path);
  if (!is_plaintext_sqlite(backup)) return fail(std::string(kBackupNotADatabase));
  // Swapping the file under live connections would split its writes between two files.
  if (open_database && fs::path(*open_database).lexically_normal() == path.lexically_normal())
    return fail(std::string(kDatabaseStillOpen));

  const fs::path dir = path.parent_path();
  // The copy is written whole and flushed under a temporary name first; the database is not touched
  // until it can be replaced in one rename.
  const fs::path staged = dir / (path.stem().string() + ".restoring.tmp");
  ::unlink(staged.c_str());
  Status copied = run_hook(hook, RestoreStep::StageCopy);
  if (copied) copied = copy_file_private(backup, staged);
  if (!copied) {
    ::unlink(staged.c_str());
    return fail("Could not restore the backup: " + copied.error());
  }
  if (!is_plaintext_sqlite(staged)) {
    ::unlink(staged.c_str());
    return fail(std::string(kBackupNotADatabase));
  }

  if (entry_exists(path)) {
    const fs::path aside = set_aside_path(path, format_compact_utc(ctx.clock->wall()));
    Status kept = run_hook(hook, RestoreStep::SetAside);
    if (kept) kept = link_aside(path, aside);
    if (!kept) {
      ::unlink(staged.c_str());
      return fail("Could not set the unopenable database aside: " + kept.error());
    }
    sync_directory(dir);
    if (auto h = run_hook(hook, RestoreStep::SideFiles); !h) {
      ::unlink(staged.c_str());
      return fail("Could not restore the backup: " + h.error());
    }
    move_side_files(path, aside);
  }
  if (auto cleared = clear_side_files(path); !cleared) {
    ::unlink(staged.c_str());
    return fail("Could not restore the backup: " + cleared.error());
  }

  Status installed = run_hook(hook, RestoreStep::Install);
  if (installed && ::rename(staged.c_str(), path.c_str()) != 0) installed = fail(errno_text(errno));
  if (!installed) {
    ::unlink(staged.c_str());
    return fail("Could not restore the backup: " + installed.error());
  }
  sync_directory(dir);
  return newest->taken_at;
}

}  // namespace kalvoro::db
