#pragma once
#include <utility>
// The device's database key (32 random bytes kept in the OS keyring, cached for the life of the
// process), in-place encryption of a file that is still plaintext SQLite, and the read-only looks at
// other database files: backups, key checks and the plaintext copies the encryption leaves behind.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "store/pool.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db {

inline constexpr std::string_view kDatabaseKeyAccount = "db-encryption-key";
// An exclusive lock (flock) on a data folder, held while the object lives and released on every
// path, also when the process dies. Processes sharing a data folder (the window and the headless
// host) hold it around opening a database there: the encryption check, minting the first key and the
// schema steps, so exactly one key is minted and stored and no file is written under another.
class FileLock {
 public:
  FileLock() = default;  // holds nothing
  // Waits for the lock on `folder`; a folder that does not exist yet gives an empty lock.
  static Result<FileLock> acquire(const std::filesystem::path& folder);
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};


inline constexpr std::string_view kRecoveryBlobFileName = "db-key-recovery.json";

using DatabaseKey = std::array<std::uint8_t, 32>;

// SQLCipher's raw-key form: a double quote, x, an apostrophe, 64 lower-case hex digits, an apostrophe
// and a double quote.
std::string key_text(const DatabaseKey& key);

// The key text of the device's database key. The cache answers first; otherwise the keyring is read,
// and a new key is drawn and stored only when the keyring has no entry at all. Any other keyring
// failure, or a stored key of the wrong length, fails without touching the keyring.
Result<std::string> load_or_create_database_key(const AppContext& ctx);

// As above, but a key is minted only when `file` is missing, empty or plaintext. For an encrypted file
// and an empty keyring the result is the "encrypted with a key this device does not have" message.
Result<std::string> load_database_key_for_file(const AppContext& ctx, const std::filesystem::path& file);

// The cached or stored key, or none; never creates one.
std::optional<DatabaseKey> read_database_key(const AppContext& ctx);

// Caches `key` first, then stores it in the keyring.
Status store_recovered_database_key(const AppContext& ctx, const DatabaseKey& key);

// true when the file opens and "SELECT count(*) FROM sqlite_master" can be read with `key_text`
// (plaintext when none).
bool probe_database(std::string_view url, const std::optional<std::string>& key_text);

// Removes "<path>-journal", "<path>-wal" and "<path>-shm", ignoring failures.
void remove_database_side_files(const std::filesystem::path& path);

// true when "<path>-wal" holds something: a write-ahead log whose changes the file alone lacks.
bool has_write_ahead_log(const std::filesystem::path& path);

// First 16 bytes are "SQLite format 3" and a NUL.
bool is_plaintext_sqlite(const std::filesystem::path& path);

// Copies `from` to a 0600 file `to` (replacing it, never through a symbolic link) and flushes it to
// disk. The error is the operating system's text.
Status copy_file_private(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a folder's entries (renames, links, removals) to disk; false when it could not.
bool sync_directory(const std::filesystem::path& dir);

// Names beside a database file "<dir>/<stem>.db".
std::filesystem::path encryption_target_path(const std::filesystem::path& db_path);   // <stem>.encrypting.tmp
std::filesystem::path pre_swap_path(const std::filesystem::path& db_path);            // <stem>.pre-swap.old
std::filesystem::path pre_encryption_copy_path(const std::filesystem::path& db_path,  // <stem>.pre-encryption-<ts>.bak
                                               std::string_view utc_stamp);

// Points inside the in-place encryption where a test can stop the process or make a step fail.
enum class EncryptionStep {
  Checkpoint,
  CopyPlaintext,
  OpenTarget,
  Attach,
  Export,
  Detach,
  CloseTarget,
  MoveAside,
  Install,
  Cleanup,
};
// Called before each step; an error fails that step with the returned text as its cause.
using EncryptionHook = std::function<Status(EncryptionStep)>;

// After success the file is missing (the caller creates it encrypted) or opens with the device's key.
// A plaintext file is encrypted in place: a plaintext copy is kept beside it, an encrypted copy is
// exported under a temporary name with the schema version carried over, and it replaces the file in
// one atomic rename, so the file is at every moment either the old plaintext or the new encrypted one.
Status ensure_database_encrypted(const AppContext& ctx, const std::filesystem::path& path,
                                 const EncryptionHook& hook = {});

// Opens a backup read-only in a pool of its own (the caller closes it): with the device's key, else
// as plaintext.
Result<PoolHandle> open_backup_database(const AppContext& ctx, const std::filesystem::path& path);

struct KeyProbeReport {
  std::uint64_t unlocked = 0;
  std::vector<std::string> failed_files;
  bool probed_any = false;

  nlohmann::ordered_json to_json() const;  // {"unlocked", "failed_files", "probed_any"}
};

// Tries `key` on every "*.db" entry of `folder`, read-only, one file after another.
KeyProbeReport verify_database_key(const std::filesystem::path& folder, const DatabaseKey& key);

struct PreEncryptionBackup {
  std::string path;
  std::string taken_at;  // "%Y%m%d%H%M%S" (UTC) for copies this program wrote
  std::uint64_t size_bytes = 0;

  KALVORO_JSON_RECORD(PreEncryptionBackup, path, taken_at, size_bytes)
};

// The newest non-empty plaintext copy beside `db_path`, by the time in its name. Only names of the
// form "<stem>.pre-encryption-<time>.bak" count, so another database whose name merely starts with
// the same letters never lends its copies.
std::optional<PreEncryptionBackup> newest_pre_encryption_backup(const std::filesystem::path& db_path);

}  // namespace kalvoro::db
