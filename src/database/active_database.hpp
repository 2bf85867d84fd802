#pragma once
// Where the active database lives and how commands reach it: file naming, keyed connection options,
// and the two shared states `ActiveDatabase` (which file and organization) and `DatabasePool` (the
// pool of connections to it).
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "store/connect.hpp"
#include "store/pool.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db {

// "<organization id>.db", or "personal.db" without an organization. The id is used unchanged; callers
// check it first with `check_organization_id`.
std::string database_file_name(const std::optional<std::string>& organization_id);

// Organization ids name files and URL segments, so only [A-Za-z0-9_-]{1,128} is accepted, and never
// the names of the files the program keeps for itself ("personal", "attachments").
Status check_organization_id(std::string_view organization_id);

struct DatabaseInfo {
  std::optional<std::string> organization_id;
  std::string db_path;

  bool operator==(const DatabaseInfo&) const = default;
  KALVORO_JSON_RECORD(DatabaseInfo, organization_id, db_path)
};

// Which database is open. Empty until the first successful opening; replaced at every later one.
class ActiveDatabase {
 public:
  std::optional<DatabaseInfo> get() const;
  void set(DatabaseInfo info);

 private:
  mutable std::mutex mutex_;
  std::optional<DatabaseInfo> info_;
};

inline constexpr std::string_view kDatabaseNotOpenError = "The database is not open yet.";

// The pool of the active database. A command takes a copy of the handle and runs all its statements
// on that copy; the lock is held only for the copy, so a replacement never waits for a command.
class DatabasePool {
 public:
  // The current pool, or kDatabaseNotOpenError before the first opening.
  Result<PoolHandle> take() const;
  // Puts `pool` in place and gives back the one it replaced (null at the first opening).
  PoolHandle replace(PoolHandle pool);

 private:
  mutable std::mutex mutex_;
  PoolHandle pool_;
};

// A copy of what `ActiveDatabase` holds.
std::optional<DatabaseInfo> current_organization_id(const ActiveDatabase& active);

// The data directory joined with the active organization's file name ("personal.db" before anything
// was opened). Fails with "Failed to get app data dir: <error>" when the context names no directory.
Result<std::filesystem::path> active_database_path(const AppContext& ctx, const ActiveDatabase& active);

// Options for a database of this program's own, keyed with the device's database key. A key is only
// minted for a file that is missing, empty or plaintext: an encrypted file meeting an empty keyring
// fails instead of being paired with a key that cannot open it.
Result<ConnectOptions> sqlite_connect_options(const AppContext& ctx, std::string_view url);

}  // namespace kalvoro::db
