#pragma once
// Backups of the practice database: the files of a backup (database copy, manifest, attachments
// companion), writing one crash-safely, checking one, staging a restore and applying it at the next
// start while the database is still closed.
//
// Every file is first written under a temporary name, flushed to disk and then renamed, and the folder
// is flushed after the rename. A backup appears under its final name only after its companion and
// manifest, so a "kalvoro_backup_*.db" that exists can always be verified.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "store/pool.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db {

class ActiveDatabase;
class DatabasePool;

inline constexpr std::string_view kBackupPrefix = "kalvoro_backup_";
inline constexpr std::string_view kImportedPrefix = "imported_backup_";
inline constexpr std::string_view kPreRestorePrefix = "pre_restore_";
inline constexpr std::string_view kRestoreMarkerName = "pending_restore.txt";
inline constexpr std::string_view kWriteProbeName = ".kalvoro_backup_probe";
inline constexpr std::string_view kBackupProgressEvent = "backup://progress";

struct BackupManifest {
  std::string filename;
  std::string created_at;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  std::string source_db;
  std::string app_version;
  std::uint32_t schema_version = 0;
  std::optional<std::string> attachments_filename;
  std::optional<std::string> attachments_sha256;

  bool operator==(const BackupManifest&) const = default;
};

// Pretty-printed, members in declaration order, the two companion members left out when absent.
std::string manifest_text(const BackupManifest& m);
// Unknown members are ignored; required ones missing or any member twice is refused.
Result<BackupManifest> parse_manifest(std::string_view text);
// Reads and parses the manifest beside `backup`; none when there is no manifest file. A manifest
// that cannot be read fails as Io, one that is not a manifest as Invalid; `when` ("at restore time")
// is said after "Failed to read manifest" / "Failed to parse manifest".
Result<std::optional<BackupManifest>> read_manifest_beside(const std::filesystem::path& backup,
                                                           std::string_view when = {});

// The schema version this program writes into manifests and accepts from backups.
std::uint32_t current_backup_schema_version();
// Whether a manifest's schema version is beyond this program. The earlier build's manifests say 100
// for what this program reads as 99; their file's own version then decides.
bool manifest_schema_newer(std::uint64_t manifest_version);

// "<data dir>/backups", created when missing.
Result<std::filesystem::path> backups_dir(const AppContext& ctx);
Status validate_backup_filename(std::string_view name);
std::filesystem::path manifest_path_for(const std::filesystem::path& backup);
std::filesystem::path companion_path_for(const std::filesystem::path& backup);
// "%Y%m%d_%H%M%S" in UTC.
std::string format_backup_timestamp(std::chrono::system_clock::time_point t);
// RFC 3339 UTC with "+00:00"; fractional seconds only when non-zero, in 3, 6 or 9 digits.
std::string format_backup_created_at(std::chrono::system_clock::time_point t);
std::string format_byte_size(std::uint64_t n);
Result<std::string> sha256_file(const std::filesystem::path& path);

// Writes the manifest of a finished backup file (hashing it), crash-safely.
Status write_backup_manifest(const std::filesystem::path& backup, std::string_view filename, std::string_view source_db,
                             std::string_view created_at,
                             const std::optional<std::pair<std::string, std::string>>& companion);
// Gives `copy` the manifest of `source` with its own file name; silent when there is none.
void carry_backup_manifest(const std::filesystem::path& source, const std::filesystem::path& copy,
                           std::string_view copy_filename);

// Sends {"op", "phase"} as "backup://progress" when a context is given.
void emit_backup_progress(const AppContext* ctx, std::string_view op, std::string_view phase);

// Folds a database file's write-ahead log into it (with this device's key, or plaintext) before its
// bytes are copied, so that the copy is the whole database; nothing to do without a log.
Status fold_log_before_copy(const AppContext& ctx, const std::filesystem::path& file);

Status check_database_integrity(const PoolHandle& pool);
// An encrypted copy of the pool's database (same key, schema version carried) at `target`, which
// must end in ".db" or be a temporary name of one. The copy is flushed to disk.
Status export_database_file(const AppContext& ctx, const PoolHandle& pool, const std::filesystem::path& target);
// The same export, flushed, answering the copy's SHA-256 (hex); `exported` runs once the rows are
// in, before the flush and the digest.
// `reading`, when given, runs once from inside the copy while its read of the live file stands.
Result<std::string> export_database_file_digest(const AppContext& ctx, const PoolHandle& pool,
                                                const std::filesystem::path& target,
                                                const std::function<void()>& exported = {},
                                                const std::function<void()>& reading = {});
// Integrity check, export under a temporary name, flush, rename.
Status write_backup_file(const AppContext& ctx, const PoolHandle& pool, const std::filesystem::path& final_path);

struct AttachmentsCompanion {
  std::filesystem::path path;
  std::string filename;
  std::string sha256;
  std::shared_ptr<void> hold;  // keeps a temporary companion from being swept while the run lasts
};
// Writes the companion of `backup` from the device's attachment store, or none when there is no store.
// With `temporary` the companion is left under its temporary name (returned in `path`) for the caller
// to move into place.
Result<std::optional<AttachmentsCompanion>> backup_attachments_companion(const AppContext& ctx,
                                                                         const std::filesystem::path& backup,
                                                                         bool temporary = false);
Status copy_attachments_companion(const std::filesystem::path& existing, const std::filesystem::path& copy);

// Removes what killed runs left in `folder`: at once, the temporary files of backups that no running
// backup (of any process) holds; once an hour old, companions and manifests whose backup never
// arrived. Answers how many files went. Run at every start for the backups folder, and before each
// backup in its destination.
std::size_t sweep_backup_leftovers(const std::filesystem::path& folder);

struct DestinationBackup {
  std::string filename;
  std::string path;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  std::string manifest_path;
  std::string created_at;
  std::uint64_t pruned = 0;
};

// Points inside a backup or a restore where a test can stop the process.
using BackupFaultHook = std::function<void(std::string_view point)>;

// A complete backup into `folder`: database copy, companion (with `with_companion`), manifest,
// pruning to `retention` backups of `source_db` (0: no pruning, for manual backups). Progress goes to `progress` when given,
// as steps of the operation `op`.
Result<DestinationBackup> write_destination_backup(const AppContext& ctx, const PoolHandle& pool,
                                                   const std::filesystem::path& folder, std::string_view source_db,
                                                   std::uint32_t retention, const AppContext* progress,
                                                   std::uint32_t schema_version, bool with_companion = true,
                                                   const BackupFaultHook& hook = {}, std::string_view op = "backup");

// Keeps the newest `retention` "kalvoro_backup_*.db" files whose manifest names `source_db` and
// removes the others with their manifests and companions. Answers how many were removed.
Result<std::uint64_t> prune_old_backups(const std::filesystem::path& folder, std::uint32_t retention,
                                        std::string_view source_db);

inline constexpr std::string_view kUnverifiedProvenanceCode = "RESTORE_UNVERIFIED_PROVENANCE";

// Checks a backup of the backups folder, writes a safety copy of the live database and the restore
// marker. The database itself is replaced at the next start.
Result<std::string> stage_restore(const AppContext& ctx, const ActiveDatabase& active, const DatabasePool& pools,
                                  std::string_view filename, bool acknowledge_unverified);

struct RestoreOutcome {
  // "restore_imaging_missing" / "restore_imaging_failed", or empty.
  std::string warning_code;
  std::string warning_detail;
};

// Applies a staged restore while the database is closed. None when nothing was staged; an error text
// when the restore was refused or failed (the previous database is then still in place).
Result<std::optional<RestoreOutcome>> apply_pending_restore_files(const AppContext& ctx,
                                                                  const BackupFaultHook& hook = {});

// Adds the attachments that the device's store lacks from a backup's companion. false when there was
// no companion file.
Result<bool> merge_attachments_companion(const AppContext& ctx, const std::filesystem::path& companion,
                                         const std::filesystem::path& store,
                                         const std::optional<std::string>& expected_sha256);

}  // namespace kalvoro::db
