#include "main/commands/backup.hpp"

#include <algorithm>
#include <ctime>

#include "core/app_context.hpp"
#include "core/json.hpp"
#include "db/backup.hpp"
#include "db/mod.hpp"
#include "main/commands/common.hpp"

namespace kalvoro::main {
namespace {

namespace fs = std::filesystem;

struct BackupInfo {
  std::string filename;
  std::string created_at;
  std::uint64_t size_bytes = 0;
  std::string size_formatted;
  KALVORO_JSON_RECORD(BackupInfo, filename, created_at, size_bytes, size_formatted)
};

struct BackupResult {
  bool success = true;
  std::string filename;
  std::string path;
  std::uint64_t size_bytes = 0;
  KALVORO_JSON_RECORD(BackupResult, success, filename, path, size_bytes)
};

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

struct RestoreArgs {
  std::string filename;
  bool acknowledge_unverified = false;
  KALVORO_ARGS(RestoreArgs, filename, acknowledge_unverified)
};

// The last modification time as "%Y-%m-%d %H:%M:%S" in UTC, or "Unknown".
std::string listed_time(const fs::path& p) {
  std::error_code ec;
  const auto t = fs::last_write_time(p, ec);
  if (ec) return "Unknown";
  const auto sys = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      t - fs::file_time_type::clock::now() + std::chrono::system_clock::now());
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(sys));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

Result<BackupInfo> info_of(const fs::path& p) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  if (ec) return fail("Failed to get file metadata: " + ec.message());
  return BackupInfo{p.filename().string(), listed_time(p), size, db::format_byte_size(size)};
}

template <class F>
auto blocking(CommandContext& ctx, F work) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  auto pending = run_blocking_result(ctx, std::move(work));
  co_return co_await std::move(pending);
}

}  // namespace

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
      if (!fs::is_regular_file(it->path(), fec) || it->path().extension() != ".db") continue;
      ASSIGN_OR_RETURN(auto info, info_of(it->path()));
      out.push_back(std::move(info));
    }
    std::stable_sort(out.begin(), out.end(), [](const BackupInfo& a, const BackupInfo& b) {
      const bool au = a.created_at == "Unknown", bu = b.created_at == "Unknown";
      if (au != bu) return bu;
      if (a.created_at != b.created_at) return a.created_at > b.created_at;
      return a.filename > b.filename;
    });
    return out;
  });

  registry.command("delete_backup", [](const AppContext& app, FilenameArgs a) -> Result<bool> {
    RETURN_IF_ERROR(db::validate_backup_filename(a.filename));
    ASSIGN_OR_RETURN(auto dir, db::backups_dir(app));
    const auto path = dir / a.filename;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return fail("Backup file not found: " + a.filename);
    fs::remove(path, ec);
    if (ec) return fail("Failed to delete backup: " + ec.message());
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
      std::string source = "unknown.db";
      if (active) {
        ASSIGN_OR_RETURN(auto path, db::active_database_path(*app, *active));
        if (!path.filename().empty()) source = path.filename().string();
      }
      auto made = db::write_destination_backup(*app, pool, dir, source, 0, nullptr,
                                               db::current_backup_schema_version());
      if (!made) return fail("Failed to create backup: " + made.error());
      return BackupResult{true, made->filename, made->path, made->size_bytes};
    };
    auto pending = blocking(ctx, std::move(work));
    co_return co_await std::move(pending);
  });

  registry.command("restore_backup", [](CommandContext& ctx, RestoreArgs a) -> boost::asio::awaitable<Result<RestoreResult>> {
    CO_ASSIGN_OR_RETURN(auto app, Inject<AppContext>::get(ctx));
    auto active = ctx.app().try_state<db::ActiveDatabase>();
    auto pools = ctx.app().try_state<db::DatabasePool>();
    if (!active || !pools) co_return fail(std::string(db::kDatabaseNotOpenError));
    auto work = [app, active, pools, a]() -> Result<RestoreResult> {
      ASSIGN_OR_RETURN(auto message, db::stage_restore(*app, *active, *pools, a.filename, a.acknowledge_unverified));
      return RestoreResult{true, message, true};
    };
    auto pending = blocking(ctx, std::move(work));
    co_return co_await std::move(pending);
  });

  registry.command("integrity_check_active_db", [](const db::PoolHandle& pool) -> Result<bool> {
    RETURN_IF_ERROR(db::check_database_integrity(pool));
    return true;
  });
}

}  // namespace kalvoro::main
