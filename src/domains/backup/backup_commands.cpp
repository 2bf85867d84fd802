/*
 * Registers the page's backup commands and turns their arguments and results into calls on the db
 * backup functions. Handlers that only list files or touch settings answer directly. The longer
 * ones are coroutines that first collect the pool, the app context and any permitted path, then
 * hand a lambda holding its own copies to run_blocking_result. Paths named by the page go through
 * readable_path or usable_folder before the work uses them, with the saved destination offered as
 * an already known folder where a handler passes it. Restores end in stage_restore, so the open
 * database is not replaced here. Failures travel as the error side of Result.
 */
#include "domains/backup/backup_commands.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <iostream>

#include "core/app_context.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "domains/backup/backup.hpp"
#include "database/backup_run_lock.hpp"
#include "domains/backup/backup_scheduler.hpp"
#include "domains/backup/backup_settings.hpp"
#include "database/encryption.hpp"
#include "database/active_database.hpp"
#include "gateway/common.hpp"
#include "gateway/file_access.hpp"

namespace kalvoro::main {
namespace {

namespace fs = std::filesystem;

// Filled by position in info_of, get_database_info and import_backup, so reordering the members
// would silently swap the strings. created_at holds the file's modification time, except after an
// import, where it is the moment of the import.
struct BackupInfo {
  std::string filename;
  std::string created_at;
  std::uint64_t size_bytes = 0;
  std::string size_formatted;
  KALVORO_JSON_RECORD(BackupInfo, filename, created_at, size_bytes, size_formatted)
};

// success is true in each one built here, because a failed backup leaves as the error of the
// Result instead of as a record with false.
struct BackupResult {
  bool success = true;
  std::string filename;
  std::string path;
  std::uint64_t size_bytes = 0;
  KALVORO_JSON_RECORD(BackupResult, success, filename, path, size_bytes)
};

// message is the text that stage_restore returned. requires_restart stays true because a restore
// is only staged while the program runs.
struct RestoreResult {
  bool success = true;
  std::string message;
  bool requires_restart = true;
  KALVORO_JSON_RECORD(RestoreResult, success, message, requires_restart)
};

struct FilenameArgs {
  std::string filename;
  KALVORO_ARGS(FilenameArgs, filename)
};

// acknowledge_unverified is passed straight on to stage_restore, which does the checking for a
// backup already in the backups folder.
struct RestoreArgs {
  std::string filename;
  bool acknowledge_unverified = false;
  KALVORO_ARGS(RestoreArgs, filename, acknowledge_unverified)
};

// Unlike in RestoreArgs, the flag is judged in the handler itself: it lets a backup without a
// manifest through when the active database is not the personal one.
struct RestorePathArgs {
  std::string path;
  bool acknowledge_unverified = false;
  KALVORO_ARGS(RestorePathArgs, path, acknowledge_unverified)
};

struct PathArgs {
  std::string path;
  KALVORO_ARGS(PathArgs, path)
};

struct ExportArgs {
  std::string destination_path;
  KALVORO_ARGS(ExportArgs, destination_path)
};

struct ImportArgs {
  std::string source_path;
  KALVORO_ARGS(ImportArgs, source_path)
};

struct SettingsArgs {
  db::BackupSettingsInput input;
  KALVORO_ARGS(SettingsArgs, input)
};

// Also filled by position. ran_at receives the backup's own created_at, so it matches the time
// recorded for the backup and not the time the command returned.
struct BackupRunResult {
  bool success = true;
  std::string filename;
  std::string path;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  std::string manifest_path;
  std::uint64_t pruned = 0;
  std::string ran_at;
  KALVORO_JSON_RECORD(BackupRunResult, success, filename, path, size_bytes, sha256, manifest_path, pruned, ran_at)
};

// matches alone is ambiguous. Without a manifest it stays false, expected_sha256 stays empty and
// manifest_found is false, which means "nothing to compare with"; false with manifest_found true
// means the digests differ.
struct BackupVerification {
  std::string filename;
  std::optional<std::string> expected_sha256;
  std::string actual_sha256;
  bool matches = false;
  bool manifest_found = false;
  KALVORO_JSON_RECORD(BackupVerification, filename, expected_sha256, actual_sha256, matches, manifest_found)
};

// has_manifest says only that a manifest file is present. It is not parsed or compared, which is
// the job of verify_backup_at_path.
struct DestinationBackupInfo {
  std::string filename;
  std::string path;
  std::string created_at;
  std::uint64_t size_bytes = 0;
  std::string size_formatted;
  bool has_manifest = false;
  KALVORO_JSON_RECORD(DestinationBackupInfo, filename, path, created_at, size_bytes, size_formatted, has_manifest)
};

// Compares hex digests without regard to letter case, so "AB12" equals "ab12". A different length
// is unequal at once, and two empty strings are equal.
bool same_digest(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts are needed because std::tolower is undefined for negative values, which a plain
    // char can hold.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Looks at the entry itself without following a symbolic link, so a link whose target is gone
// still counts as present and a later step reports the failure. An entry whose status cannot be
// read counts as absent, and nothing is thrown.
bool reports(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The destination saved for this database, as a folder the page may name again without a dialog.
std::optional<fs::path> saved_destination(const db::PoolHandle& pool, const AppContext& app) {
  // Settings that cannot be read, a blank destination and a relative path all give none, which
  // merely means that no folder is offered as known. The stored text is not trimmed: blanks around
  // a real path remain part of it.
  auto s = db::read_backup_settings(pool, *app.clock);
  if (!s || s->destination_path.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
  fs::path p(s->destination_path);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// The file name of the active database, "unknown.db" when it has none.
Result<std::string> active_source_name(AppHandle& handle, const AppContext& app) {
  // The name found here ends up as source_db in the manifest, and restore_backup_from_path later
  // compares that with the active file name. A changed fallback would therefore change which
  // backups are accepted.
  auto active = handle.try_state<db::ActiveDatabase>();
  if (!active) return fail(std::string(db::kDatabaseNotOpenError));
  ASSIGN_OR_RETURN(auto path, db::active_database_path(app, *active));
  auto name = path.filename().string();
  return name.empty() ? std::string("unknown.db") : name;
}

// Opens `path` as a backup (this device's key, else plaintext) and closes it again.
bool opens_as_database(const AppContext& app, const fs::path& path) {
  // The reason for a failed opening is dropped, since both callers answer with a message of their
  // own. The pool is closed before returning, so that the file is not held open while it is folded
  // and copied.
  auto pool = db::open_backup_database(app, path);
  if (!pool) return false;
  (*pool)->close();
  return true;
}

// The last modification time as "%Y-%m-%d %H:%M:%S" in UTC, or "Unknown".
std::string listed_time(const fs::path& p) {
  std::error_code ec;
  const auto t = fs::last_write_time(p, ec);
  if (ec) return "Unknown";
  // File times run on their own clock, whose epoch may differ from the system clock's. The age of
  // the file is therefore measured on the file clock and applied to the system time: a file
  // written 90 seconds ago becomes system now minus 90 seconds.
  const auto sys = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      t - fs::file_time_type::clock::now() + std::chrono::system_clock::now());
  // Rounds down to whole seconds, also for times before the epoch, where a plain cast would round
  // up towards zero.
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(sys));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  // The text takes 19 characters and a terminator, so 32 bytes suffice. Its fixed width with the
  // year first is what lets list_backups sort these times as plain strings.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// An unreadable size is an error here, while an unreadable time only becomes "Unknown".
Result<BackupInfo> info_of(const fs::path& p) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  if (ec) return fail("Failed to get file metadata: " + ec.message());
  return BackupInfo{p.filename().string(), listed_time(p), size, db::format_byte_size(size)};
}

// A manual backup of the active database (file name `source`) into `folder`, never pruned. `op`
// ("create", "export") names the operation in its progress and in the error.
Result<BackupResult> manual_backup(const AppContext& app, const db::PoolHandle& pool, const fs::path& folder,
                                   const std::string& source, const std::string& op) {
  // The 0 is the retention, &app the receiver of progress, true asks for the attachments companion
  // and {} means no fault hook. With op "export" a failure reads "Failed to export backup: ..."
  // followed by the cause.
  auto made = db::write_destination_backup(app, pool, folder, source, 0, &app, db::current_backup_schema_version(), true,
                                           {}, op);
  if (!made) return fail("Failed to " + op + " backup: " + made.error());
  return BackupResult{true, made->filename, made->path, made->size_bytes};
}

}  // namespace

// Work lambdas capture by value and never refer to ctx or the arguments, so whatever a new handler
// needs from ctx must be fetched before its lambda is built.
void register_backup_commands(CommandRegistry& registry) {
  registry.command("get_backup_directory", [](const AppContext& app) -> Result<std::string> {
    ASSIGN_OR_RETURN(auto dir, db::backups_dir(app));
    return dir.string();
  });

  registry.command("list_backups", [](const AppContext& app) -> Result<std::vector<BackupInfo>> {
    ASSIGN_OR_RETURN(auto dir, db::backups_dir(app));
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return fail("Failed to read backup directory: " + ec.message());
    std::vector<BackupInfo> out;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return fail("Failed to read directory entry: " + ec.message());
      std::error_code fec;
      // Only the extension decides, so imported copies and safety copies taken before a restore
      // are listed along with ordinary backups. The comparison is case-sensitive, and temporary
      // names, manifests and companions drop out unless they end in ".db".
      if (!fs::is_regular_file(it->path(), fec) || it->path().extension() != ".db") continue;
      ASSIGN_OR_RETURN(auto info, info_of(it->path()));
      out.push_back(std::move(info));
    }
    std::stable_sort(out.begin(), out.end(), [](const BackupInfo& a, const BackupInfo& b) {
      // Entries without a time must be handled first: compared as text, "Unknown" is greater than
      // any time beginning with a digit and would head this descending list. When only b is
      // unknown, bu is true and a goes first, so unknown times end up last. Equal times fall back
      // to the file name, descending.
      const bool au = a.created_at == "Unknown", bu = b.created_at == "Unknown";
      if (au != bu) return bu;
      if (a.created_at != b.created_at) return a.created_at > b.created_at;
      return a.filename > b.filename;
    });
    return out;
  });

  registry.command("delete_backup", [](const AppContext& app, FilenameArgs a) -> Result<bool> {
    // Must come before the name is joined to the folder: with std::filesystem an absolute name
    // would replace the folder in the join, and ".." parts would lead out of it.
    RETURN_IF_ERROR(db::validate_backup_filename(a.filename));
    ASSIGN_OR_RETURN(auto dir, db::backups_dir(app));
    const auto path = dir / a.filename;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return fail("Backup file not found: " + a.filename);
    // The database copy goes first, and a failure stops here, so a backup that could not be
    // deleted keeps its manifest and companion.
    fs::remove(path, ec);
    if (ec) return fail("Failed to delete backup: " + ec.message());
    // Results of these two removals are ignored on purpose of the flow: either file may be absent,
    // and the backup itself is already gone.
    fs::remove(db::manifest_path_for(path), ec);
    fs::remove(db::companion_path_for(path), ec);
    return true;
  });

  registry.command("get_database_info", [](AppHandle& handle, const AppContext& app) -> Result<BackupInfo> {
    auto active = handle.try_state<db::ActiveDatabase>();
    if (!active) return fail(std::string(db::kDatabaseNotOpenError));
    ASSIGN_OR_RETURN(auto path, db::active_database_path(app, *active));
    std::error_code ec;
    if (!fs::exists(path, ec)) return fail("Database file not found");
    // Measures the main database file alone. Pages still waiting in a write-ahead log beside it
    // are not counted.
    const auto size = fs::file_size(path, ec);
    if (ec) return fail("Failed to get database info: " + ec.message());
    const auto name = path.filename().empty() ? std::string("personal.db") : path.filename().string();
    return BackupInfo{name, listed_time(path), size, db::format_byte_size(size)};
  });

  // A backup into the backups folder: companion and manifest first, then the database copy, each
  // under a temporary name until it is whole. Never pruned.
  registry.command("create_backup", [](CommandContext& ctx) -> boost::asio::awaitable<Result<BackupResult>> {
    CO_ASSIGN_OR_RETURN(auto pool, database_pool(ctx));
    CO_ASSIGN_OR_RETURN(auto app, Inject<AppContext>::get(ctx));
    auto active = ctx.app().try_state<db::ActiveDatabase>();
    auto work = [pool, app, active]() -> Result<BackupResult> {
      db::emit_backup_progress(app.get(), "create", "Preparing");
      ASSIGN_OR_RETURN(auto dir, db::backups_dir(*app));
      // Unlike in active_source_name, a missing ActiveDatabase is no error here and the backup is
      // recorded under "unknown.db". A failure to determine the path of an existing one still ends
      // the command.
      std::string source = "unknown.db";
      if (active) {
        ASSIGN_OR_RETURN(auto path, db::active_database_path(*app, *active));
        if (!path.filename().empty()) source = path.filename().string();
      }
      return manual_backup(*app, pool, dir, source, "create");
    };
    auto pending = run_blocking_result(ctx, std::move(work));
    co_return co_await std::move(pending);
  });

  registry.command("restore_backup", [](CommandContext& ctx, RestoreArgs a) -> boost::asio::awaitable<Result<RestoreResult>> {
    CO_ASSIGN_OR_RETURN(auto app, Inject<AppContext>::get(ctx));
    auto active = ctx.app().try_state<db::ActiveDatabase>();
    // Both states are required: stage_restore takes the active database and the set of pools as
    // references. They are captured in the lambda so that they remain available while it runs.
    auto pools = ctx.app().try_state<db::DatabasePool>();
    if (!active || !pools) co_return fail(std::string(db::kDatabaseNotOpenError));
    auto work = [app, active, pools, a]() -> Result<RestoreResult> {
      ASSIGN_OR_RETURN(auto message, db::stage_restore(*app, *active, *pools, a.filename, a.acknowledge_unverified));
      return RestoreResult{true, message, true};
    };
    auto pending = run_blocking_result(ctx, std::move(work));
    co_return co_await std::move(pending);
  });

  registry.command("get_backup_settings", [](const db::PoolHandle& pool, const AppContext& app) {
    return db::read_backup_settings(pool, *app.clock);
  });

  // The destination must be one the member picked in a folder dialog (or the one already saved):
  // backups are written there without asking again.
  registry.command("set_backup_settings", [](AppHandle& handle, const db::PoolHandle& pool, const AppContext& app,
                                             SettingsArgs a) -> Result<db::BackupSettings> {
    RETURN_IF_ERROR(db::validate_backup_settings(a.input));
    const auto& dest = a.input.destination_path;
    // A blank destination needs no permission and is saved as it is; run_backup_now then refuses
    // to run until a folder is chosen.
    if (dest.find_first_not_of(" \t\r\n") != std::string::npos) {
      auto saved = db::read_backup_settings(pool, *app.clock);
      // The texts are compared exactly, so saving other options with an unchanged destination does
      // not require the folder to be permitted again. If the old settings cannot be read, the
      // destination is treated as new and must pass usable_folder.
      if (!saved || saved->destination_path != dest) {
        RETURN_IF_ERROR(usable_folder(handle, dest, saved_destination(pool, app)));
      }
    }
    return db::save_backup_settings(pool, *app.clock, a.input);
  });

  registry.command("run_backup_now", [](CommandContext& ctx) -> boost::asio::awaitable<Result<BackupRunResult>> {
    CO_ASSIGN_OR_RETURN(auto lock, ctx.state<db::BackupRunLock>(state_name<db::BackupRunLock>));
    CO_ASSIGN_OR_RETURN(auto pool, database_pool(ctx));
    CO_ASSIGN_OR_RETURN(auto app, Inject<AppContext>::get(ctx));
    // Kept as a Result and examined only inside the work, so a running backup or a missing
    // destination is reported before a problem with the source name.
    auto source = active_source_name(ctx.app(), *app);
    // The lock is taken and released on the thread that runs the backup.
    auto work = [lock, pool, app, source]() -> Result<BackupRunResult> {
      // The guard lives until the lambda returns and so covers reading the settings as well as the
      // backup. A second run does not wait: it fails at once with kBackupAlreadyRunning.
      auto guard = lock->try_acquire();
      if (!guard) return fail(std::string(db::kBackupAlreadyRunning));
      ASSIGN_OR_RETURN(auto settings, db::read_backup_settings(pool, *app->clock));
      if (settings.destination_path.find_first_not_of(" \t\r\n") == std::string::npos) {
        return fail(std::string("Choose a backup destination folder first."));
      }
      if (!source) return fail(source.error());
      ASSIGN_OR_RETURN(auto made, db::run_recorded_destination_backup(*app, pool, settings, *source));
      return BackupRunResult{true, made.filename, made.path, made.size_bytes, made.sha256, made.manifest_path, made.pruned,
                             made.created_at};
    };
    auto pending = run_blocking_result(ctx, std::move(work));
    co_return co_await std::move(pending);
  });

  // A backup into a folder the member chose in a save dialog. Never pruned.
  registry.command("export_backup", [](CommandContext& ctx, ExportArgs a) -> boost::asio::awaitable<Result<BackupResult>> {
    CO_ASSIGN_OR_RETURN(auto pool, database_pool(ctx));
    CO_ASSIGN_OR_RETURN(auto app, Inject<AppContext>::get(ctx));
    // Permission is settled before any work is queued. The work then uses the folder returned
    // here, not the text that the page sent.
    CO_ASSIGN_OR_RETURN(auto folder, usable_folder(ctx.app(), a.destination_path, saved_destination(pool, *app)));
    CO_ASSIGN_OR_RETURN(auto source, active_source_name(ctx.app(), *app));
    auto work = [pool, app, folder, source]() -> Result<BackupResult> {
      db::emit_backup_progress(app.get(), "export", "Preparing");
      return manual_backup(*app, pool, folder, source, "export");
    };
    auto pending = run_blocking_result(ctx, std::move(work));
    co_return co_await std::move(pending);
  });

  registry.command("import_backup", [](CommandContext& ctx, ImportArgs a) -> boost::asio::awaitable<Result<BackupInfo>> {
    CO_ASSIGN_OR_RETURN(auto app, Inject<AppContext>::get(ctx));
    CO_ASSIGN_OR_RETURN(auto source, readable_path(ctx.app(), a.source_path));
    auto work = [app, source]() -> Result<BackupInfo> {
      db::emit_backup_progress(app.get(), "import", "Validating source");
      // These two checks come before anything is written, so a missing file or one that is not a
      // database leaves the backups folder untouched.
      if (!reports(source)) return fail(std::string("Source file does not exist"));
      if (!opens_as_database(*app, source)) return fail(std::string("Invalid SQLite database file"));
      ASSIGN_OR_RETURN(auto dir, db::backups_dir(*app));
      // Read once, so the time in the file name and the time shown in the answer are the same
      // moment.
      const auto now = app->clock->wall();
      const auto name = std::string(db::kImportedPrefix) + db::format_backup_timestamp(now) + ".db";
      const auto target = dir / name;
      std::error_code ec;
      // copy_file takes only the main file. Copied before the fold, the import would lack whatever
      // was still in the source's log.
      if (auto folded = db::fold_log_before_copy(*app, source); !folded)
        return fail("Failed to import backup: " + folded.error());
      fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
      if (ec) return fail("Failed to import backup: " + ec.message());
      db::carry_backup_manifest(source, target, name);
      // A failed companion copy undoes the import: the database copy and its manifest are removed,
      // so no backup without its attachments stays in the list.
      if (auto copied = db::copy_attachments_companion(source, target); !copied) {
        fs::remove(target, ec);
        fs::remove(db::manifest_path_for(target), ec);
        return fail(copied.error());
      }
      const auto size = fs::file_size(target, ec);
      if (ec) return fail("Failed to get backup file info: " + ec.message());
      return BackupInfo{name, format_display_timestamp(utc_civil(now)), size, db::format_byte_size(size)};
    };
    auto pending = run_blocking_result(ctx, std::move(work));
    co_return co_await std::move(pending);
  });

  // An outside backup is copied into the backups folder (with its manifest and companion) and staged
  // from there.
  registry.command("restore_backup_from_path",
                   [](CommandContext& ctx, RestorePathArgs a) -> boost::asio::awaitable<Result<RestoreResult>> {
    CO_ASSIGN_OR_RETURN(auto pool, database_pool(ctx));
    CO_ASSIGN_OR_RETURN(auto app, Inject<AppContext>::get(ctx));
    CO_ASSIGN_OR_RETURN(auto path, readable_path(ctx.app(), a.path, saved_destination(pool, *app)));
    auto active = ctx.app().try_state<db::ActiveDatabase>();
    auto pools = ctx.app().try_state<db::DatabasePool>();
    if (!active || !pools) co_return fail(std::string(db::kDatabaseNotOpenError));
    auto work = [app, active, pools, path, shown = a.path, ack = a.acknowledge_unverified]() -> Result<RestoreResult> {
      db::emit_backup_progress(app.get(), "restore", "Validating source");
      if (!reports(path)) return fail("Backup not found: " + shown);
      if (!opens_as_database(*app, path)) return fail(std::string("Selected file is not a valid SQLite database"));
      ASSIGN_OR_RETURN(auto active_path, db::active_database_path(*app, *active));
      const auto active_name = active_path.filename().string();
      // No manifest file is not an error and leads to the acknowledgement branch below, but a
      // manifest that cannot be read or parsed ends the restore here.
      ASSIGN_OR_RETURN(auto manifest, db::read_manifest_beside(path));
      if (manifest) {
        const auto current = db::current_backup_schema_version();
        // Asked before the checksum because it needs only the manifest, while hashing has to read
        // the whole backup.
        if (db::manifest_schema_newer(manifest->schema_version)) {
          return fail("Cannot restore: this backup was made with Kalvoro schema v" +
                      std::to_string(manifest->schema_version) + " (this app supports up to v" + std::to_string(current) +
                      "). Update Kalvoro first, then retry the restore.");
        }
        db::emit_backup_progress(app.get(), "restore", "Computing checksum");
        ASSIGN_OR_RETURN(auto digest, db::sha256_file(path));
        if (!same_digest(digest, manifest->sha256)) {
          return fail("Backup integrity check failed. Expected SHA-256 " + manifest->sha256 + ", got " + digest +
                      ". The file has been modified since backup.");
        }
        // Names must match exactly: a manifest naming "north.db" is refused while "south.db" is
        // active. If either name is empty there is nothing to compare and the check is passed
        // over.
        if (!manifest->source_db.empty() && !active_name.empty() && manifest->source_db != active_name) {
          return fail("Cannot restore: backup was made from organization '" + manifest->source_db +
                      "', but the active organization is '" + active_name +
                      "'. Switch to the matching organization in Settings before restoring.");
        }
      } else if (!ack) {
        // For a blank name the first erase receives npos and clears the string; the second then
        // gets npos + 1, which is 0, and is harmless on the empty text. An empty name or
        // "personal.db" continues without acknowledgement, while " north.db " becomes "north.db"
        // and is refused.
        std::string trimmed = active_name;
        trimmed.erase(0, trimmed.find_first_not_of(" \t\r\n"));
        trimmed.erase(trimmed.find_last_not_of(" \t\r\n") + 1);
        if (!trimmed.empty() && trimmed != "personal.db") {
          // The code stands at the start of the message, so a caller can recognise this refusal by
          // its prefix, ask the user, and send the command again with acknowledge_unverified set.
          return fail(std::string(db::kUnverifiedProvenanceCode) +
                      ": This backup was made by an older version and carries no provenance record, so Kalvoro cannot "
                      "confirm it belongs to the current organization. Restoring it would overwrite the current "
                      "organization's data.");
        }
      }
      // All refusals above happen before this point, so a rejected backup leaves no copy in the
      // backups folder.
      ASSIGN_OR_RETURN(auto dir, db::backups_dir(*app));
      const auto name = std::string(db::kImportedPrefix) + db::format_backup_timestamp(app->clock->wall()) + ".db";
      const auto staged = dir / name;
      std::error_code ec;
      if (auto folded = db::fold_log_before_copy(*app, path); !folded)
        return fail("Failed to stage backup: " + folded.error());
      fs::copy_file(path, staged, fs::copy_options::overwrite_existing, ec);
      if (ec) return fail("Failed to stage backup: " + ec.message());
      RETURN_IF_ERROR(db::copy_attachments_companion(path, staged));
      db::carry_backup_manifest(path, staged, name);
      // Looks beside the staged copy, after the companion has been copied, so it reports what the
      // restore will really find. It is only a warning on stderr, and the staging continues.
      if (manifest && !reports(db::companion_path_for(staged))) {
        std::cerr << "[restore] no attachments companion beside " << shown
                  << ": if this backup recorded imaging, the clinical records will restore without their "
                     "full-resolution originals."
                  << std::endl;
      }
      // Passes true because provenance is already settled above: a manifest passed its checks, the
      // user acknowledged its absence, or the active database is the personal one or has no name.
      ASSIGN_OR_RETURN(auto message, db::stage_restore(*app, *active, *pools, name, true));
      return RestoreResult{true, message, true};
    };
    auto pending = run_blocking_result(ctx, std::move(work));
    co_return co_await std::move(pending);
  });

  registry.command("verify_backup_at_path",
                   [](CommandContext& ctx, PathArgs a) -> boost::asio::awaitable<Result<BackupVerification>> {
    CO_ASSIGN_OR_RETURN(auto pool, database_pool(ctx));
    CO_ASSIGN_OR_RETURN(auto app, Inject<AppContext>::get(ctx));
    CO_ASSIGN_OR_RETURN(auto path, readable_path(ctx.app(), a.path, saved_destination(pool, *app)));
    auto work = [path, shown = a.path]() -> Result<BackupVerification> {
      if (!reports(path)) return fail("Backup not found: " + shown);
      BackupVerification v;
      // Taken from the path as the page wrote it. A path ending in a slash has an empty file name,
      // hence the fallback.
      v.filename = fs::path(shown).filename().string();
      if (v.filename.empty()) v.filename = "unknown";
      // Hashed before the manifest is sought, so the answer carries the actual digest even when
      // there is nothing to compare it with. The database is not opened, so this works without its
      // key.
      ASSIGN_OR_RETURN(v.actual_sha256, db::sha256_file(path));
      ASSIGN_OR_RETURN(auto manifest, db::read_manifest_beside(path));
      if (manifest) {
        v.manifest_found = true;
        v.expected_sha256 = manifest->sha256;
        v.matches = same_digest(manifest->sha256, v.actual_sha256);
      }
      return v;
    };
    auto pending = run_blocking_result(ctx, std::move(work));
    co_return co_await std::move(pending);
  });

  registry.command("list_backups_at_path",
                   [](CommandContext& ctx, PathArgs a) -> boost::asio::awaitable<Result<std::vector<DestinationBackupInfo>>> {
    CO_ASSIGN_OR_RETURN(auto pool, database_pool(ctx));
    CO_ASSIGN_OR_RETURN(auto app, Inject<AppContext>::get(ctx));
    CO_ASSIGN_OR_RETURN(auto folder, usable_folder(ctx.app(), a.path, saved_destination(pool, *app)));
    auto work = [folder, shown = a.path]() -> Result<std::vector<DestinationBackupInfo>> {
      std::vector<DestinationBackupInfo> out;
      // A destination that does not exist gives an empty list, whereas an existing path that is
      // not a folder is an error.
      if (!reports(folder)) return out;
      std::error_code ec;
      if (!fs::is_directory(folder, ec)) return fail("Not a folder: " + shown);
      fs::directory_iterator it(folder, ec);
      if (ec) return fail("Failed to read destination: " + ec.message());
      for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const auto name = it->path().filename().string();
        if (!name.starts_with(db::kBackupPrefix) || name.size() < 3) continue;
        // Compares the last three characters in lower case, so a name ending in ".DB" is listed
        // here although list_backups would leave it out.
        auto ext = name.substr(name.size() - 3);
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
        if (ext != ".db") continue;
        std::error_code fec;
        if (!fs::is_regular_file(it->path(), fec)) continue;
        const auto size = fs::file_size(it->path(), fec);
        // A file that vanishes or becomes unreadable during the scan is skipped, and the rest of
        // the folder is still listed.
        if (fec) continue;
        // Built on the path the page supplied, so each entry can be sent back to the other path
        // commands in the same form.
        const auto full = (fs::path(shown) / name).string();
        out.push_back(DestinationBackupInfo{name, full, listed_time(it->path()), size, db::format_byte_size(size),
                                            reports(db::manifest_path_for(it->path()))});
      }
      // Descending by name, not by modification time, which copying a file can change. Names with
      // a year-first timestamp after the common prefix come out newest first.
      std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.filename > y.filename; });
      return out;
    };
    auto pending = run_blocking_result(ctx, std::move(work));
    co_return co_await std::move(pending);
  });

  registry.command("integrity_check_at_path", [](CommandContext& ctx, PathArgs a) -> boost::asio::awaitable<Result<bool>> {
    CO_ASSIGN_OR_RETURN(auto pool, database_pool(ctx));
    CO_ASSIGN_OR_RETURN(auto app, Inject<AppContext>::get(ctx));
    CO_ASSIGN_OR_RETURN(auto path, readable_path(ctx.app(), a.path, saved_destination(pool, *app)));
    auto work = [app, path, shown = a.path]() -> Result<bool> {
      if (!reports(path)) return fail("Backup not found: " + shown);
      auto opened = db::open_backup_database(*app, path);
      if (!opened) return fail("Failed to open backup for verification: " + opened.error());
      // The outcome is kept until the pool is closed; returning on the error straight away would
      // skip the close. The command answers true or an error, never false.
      auto checked = db::check_database_integrity(*opened);
      (*opened)->close();
      RETURN_IF_ERROR(checked);
      return true;
    };
    auto pending = run_blocking_result(ctx, std::move(work));
    co_return co_await std::move(pending);
  });

  // Runs on the pool already open, so nothing is opened or closed here. As above, damage is
  // reported as an error and not as false.
  registry.command("integrity_check_active_db", [](const db::PoolHandle& pool) -> Result<bool> {
    RETURN_IF_ERROR(db::check_database_integrity(pool));
    return true;
  });
}

}  // namespace kalvoro::main
