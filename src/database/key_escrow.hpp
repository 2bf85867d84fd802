#pragma once
// The ways back to the personal database when this device lost its key: whether recovery data for
// the key is kept here, and the plaintext copy that the first encryption left beside the database,
// which can be put in place of the file that no longer opens.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "database/encryption.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db {

inline constexpr std::string_view kNoRestorableBackup = "No restorable pre-encryption backup was found.";
inline constexpr std::string_view kNotTheNewestBackup =
    "Refusing to restore: that file is not the most recent verified backup for this database.";
inline constexpr std::string_view kBackupNotADatabase =
    "Refusing to restore: the backup is not a readable database file.";
inline constexpr std::string_view kDatabaseStillOpen =
    "Refusing to restore: this database is open and working. A backup only replaces a database that cannot "
    "be opened.";

// The application data directory joined with "personal.db".
Result<std::filesystem::path> personal_database_path(const AppContext& ctx);

// Whether the metadata of "db-key-recovery.json" in the application data directory can be read.
Result<bool> has_database_recovery(const AppContext& ctx);

// The personal database's newest plaintext copy, or none.
Result<std::optional<PreEncryptionBackup>> find_database_backup(const AppContext& ctx);

// The name an unopenable database is kept under when a copy replaces it: "<stem>.unopenable-<utc>.db".
std::filesystem::path set_aside_path(const std::filesystem::path& db_path, std::string_view utc_stamp);

// Points inside the restore where a test can stop the process or make a step fail.
enum class RestoreStep {
  StageCopy,  // the copy is written under a temporary name beside the database
  SetAside,   // the unopenable database is linked under its set-aside name
  SideFiles,  // its journal and log files follow it; anything left is removed
  Install,    // the staged copy replaces the database in one rename
};
using RestoreHook = std::function<Status(RestoreStep)>;

// Puts the newest plaintext copy in place of the personal database and answers the copy's
// `taken_at`. `backup_path` must name that copy exactly. The database file is at every moment
// either the old one or the restored copy; the old one is also kept under its set-aside name.
// `open_database` is the file the program has open, if any: that one is never replaced.
Result<std::string> restore_database_backup(const AppContext& ctx, std::string_view backup_path,
                                            const std::optional<std::filesystem::path>& open_database = std::nullopt,
                                            const RestoreHook& hook = {});

}  // namespace kalvoro::db
