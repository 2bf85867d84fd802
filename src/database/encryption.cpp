#include "database/encryption.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include <sodium.h>

#include "core/app_context.hpp"
#include "core/codec.hpp"
#include "core/time.hpp"
#include "core/keyring.hpp"
#include "database/opening_progress.hpp"
#include "store/connect.hpp"
#include "store/statement_watch.hpp"

namespace kalvoro::db {

namespace fs = std::filesystem;

namespace {

// One cached key per keyring, so several devices in one test process keep their own.
struct KeyCache {
  std::mutex mutex;  // held only to look at or set an entry
  std::map<std::weak_ptr<crypto::Keyring>, DatabaseKey, std::owner_less<std::weak_ptr<crypto::Keyring>>> keys;
  std::mutex creation;  // serialises keyring reads that may mint a key
};

KeyCache& key_cache() {
  static KeyCache cache;
  return cache;
}

std::optional<DatabaseKey> cached_key(const AppContext& ctx) {
  auto& c = key_cache();
  std::lock_guard lock(c.mutex);
  std::erase_if(c.keys, [](const auto& kv) { return kv.first.expired(); });
  auto it = c.keys.find(ctx.keyring);
  if (it == c.keys.end()) return std::nullopt;
  return it->second;
}

void cache_key(const AppContext& ctx, const DatabaseKey& key) {
  auto& c = key_cache();
  std::lock_guard lock(c.mutex);
  c.keys[ctx.keyring] = key;
}

constexpr std::string_view kUnreadableKeyMessage =
    "Could not read the database encryption key from the OS keychain ({}).              Refusing to mint a new "
    "key, which would orphan the existing encrypted              database. Retry once the keychain is available, "
    "or recover with your account recovery key.";
constexpr std::string_view kCorruptKeyMessage =
    "The database encryption key in the OS keychain is corrupt (wrong length).              Refusing to mint a "
    "new key, which would orphan the existing encrypted              database. Recover with your account "
    "recovery key from the startup recovery screen.";

std::string unreadable_key_message(const std::string& error) {
  std::string m(kUnreadableKeyMessage);
  m.replace(m.find("{}"), 2, error);
  return m;
}

// The device's key lives in the desktop keyring only; where that cannot be reached the start stops
// at once and says what to do, before anything is written.
constexpr std::string_view kKeyringHelp =
    "Start Kalvoro in a desktop session whose keyring is running and unlocked (GNOME Keyring or KWallet, "
    "which provide the Secret Service), then press Retry.";

Error keyring_unavailable_for_new_key(const std::string& error) {
  return Error("The system keyring is unavailable (" + error +
                   "), so Kalvoro cannot keep the key that encrypts your records there: nothing has been created "
                   "or encrypted yet. " + std::string(kKeyringHelp) +
                   " To try Kalvoro out without a keyring, start it with KALVORO_KEYRING_MEMORY=1.",
               ErrorKind::KeyringUnavailable);
}

Error keyring_unavailable_for_existing_key(const std::string& error) {
  return Error("The system keyring is unavailable (" + error +
                   "), so the key of your encrypted database cannot be read. Kalvoro will not make a new key, "
                   "which would orphan the existing encrypted database. " + std::string(kKeyringHelp) +
                   " You can also recover with your account recovery key.",
               ErrorKind::KeyringUnavailable);
}

bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::string foreign_key_message(const fs::path& path) {
  bool blob = path_exists(path.parent_path() / kRecoveryBlobFileName);
  std::string hint =
      blob ? "Your records are intact and this is recoverable: sign in on the startup screen and Kalvoro will "
             "retrieve the key for you."
           : "Your records are intact but the key is not on this device and no recovery data was found here. "
             "Open the database on the computer that created it, or restore a backup.";
  return "Database at " + path.string() + " is encrypted with a key this device does not have. " + hint +
         " Nothing has been changed.";
}

enum class Mint { Allowed, Refused };
struct NoKey {};

// The key, or the message to show; `NoKey` when minting was refused and the keyring holds nothing.
std::variant<DatabaseKey, Error, NoKey> load_key(const AppContext& ctx, Mint mint, bool no_database_yet = false) {
  if (auto k = cached_key(ctx)) return *k;
  // Where the database file is absent or empty, the message must not speak of an existing one.
  auto unavailable = [&](const std::string& error) {
    return no_database_yet ? keyring_unavailable_for_new_key(error) : keyring_unavailable_for_existing_key(error);
  };
  if (!ctx.keyring) return unavailable("keyring backend error: no keyring");
  auto& c = key_cache();
  std::lock_guard creating(c.creation);
  if (auto k = cached_key(ctx)) return *k;
  auto read_stored = [&]() -> std::optional<std::variant<DatabaseKey, Error, NoKey>> {
    auto stored = crypto::keyring_get_bytes(*ctx.keyring, crypto::kAppService, kDatabaseKeyAccount);
    if (stored) {
      if (stored->size() != 32) return Error(std::string(kCorruptKeyMessage));
      DatabaseKey key;
      std::copy(stored->begin(), stored->end(), key.begin());
      sodium_memzero(stored->data(), stored->size());
      cache_key(ctx, key);
      return key;
    }
    if (stored.error().kind == crypto::KeyringErrorKind::InvalidFormat)
      return Error(unreadable_key_message(stored.error().text()));
    if (stored.error().kind != crypto::KeyringErrorKind::NotFound) return unavailable(stored.error().text());
    return std::nullopt;
  };
  if (auto found = read_stored()) return *found;
  if (mint == Mint::Refused) return NoKey{};

  // Minting happens inside an opening, which holds the data folder's lock (see FileLock), so no
  // other process mints between the read above and the store below.
  DatabaseKey key;
  randombytes_buf(key.data(), key.size());
  if (auto r = crypto::keyring_set_bytes(*ctx.keyring, crypto::kAppService, kDatabaseKeyAccount, key); !r) {
    sodium_memzero(key.data(), key.size());
    return keyring_unavailable_for_new_key(r.error().text());
  }
  // Only a key the keyring gives back is ever used to write a file.
  auto back = crypto::keyring_get_bytes(*ctx.keyring, crypto::kAppService, kDatabaseKeyAccount);
  const bool same = back && back->size() == key.size() && sodium_memcmp(back->data(), key.data(), key.size()) == 0;
  if (back) sodium_memzero(back->data(), back->size());
  if (!same) {
    sodium_memzero(key.data(), key.size());
    return keyring_unavailable_for_new_key("the keyring did not give back the key just stored");
  }
  cache_key(ctx, key);
  return key;
}

bool fsync_path(const fs::path& p, bool directory) {
  int fd = ::open(p.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return false;
  bool okd = ::fsync(fd) == 0;
  ::close(fd);
  return okd;
}

std::string errno_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Copies `from` to a 0600 file `to` (replacing it) and flushes it to disk; `piece` hears of every
// piece copied.
Status copy_private(const fs::path& from, const fs::path& to, const std::function<void()>& piece = {}) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(errno_text(errno));
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return fail(errno_text(e));
  }
  Status result = ok();
  if (::fchmod(out, 0600) != 0) result = fail(errno_text(errno));
  char buf[1 << 16];
  while (result) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = fail(errno_text(errno));
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        result = fail(errno_text(errno));
        break;
      }
      done += w;
    }
    if (piece) piece();
  }
  if (result && ::fsync(out) != 0) result = fail(errno_text(errno));
  ::close(in);
  if (::close(out) != 0 && result) result = fail(errno_text(errno));
  return result;
}

fs::path sibling(const fs::path& db_path, std::string_view ending) {
  return db_path.parent_path() / (db_path.stem().string() + "." + std::string(ending));
}

Status run_hook(const EncryptionHook& hook, EncryptionStep step) { return hook ? hook(step) : ok(); }

}  // namespace

std::string key_text(const DatabaseKey& key) { return "\"x'" + hex_encode(key) + "'\""; }

Result<std::string> load_or_create_database_key(const AppContext& ctx) {
  auto k = load_key(ctx, Mint::Allowed);
  if (auto* key = std::get_if<DatabaseKey>(&k)) return key_text(*key);
  return fail(std::get<Error>(k));
}

Result<std::string> load_database_key_for_file(const AppContext& ctx, const fs::path& file) {
  // The key in hand answers at once: the file is looked at only to decide whether one may be
  // minted (reading its header would drop the locks this process's connections hold on it).
  if (auto k = cached_key(ctx)) return key_text(*k);
  const bool fresh = !is_nonempty_file(file);
  bool mint = fresh || is_plaintext_sqlite(file);
  auto k = load_key(ctx, mint ? Mint::Allowed : Mint::Refused, fresh);
  if (auto* key = std::get_if<DatabaseKey>(&k)) return key_text(*key);
  if (std::holds_alternative<NoKey>(k)) return fail(foreign_key_message(file), ErrorKind::Corrupt);
  return fail(std::get<Error>(k));
}

std::optional<DatabaseKey> read_database_key(const AppContext& ctx) {
  auto k = load_key(ctx, Mint::Refused);
  if (auto* key = std::get_if<DatabaseKey>(&k)) return *key;
  return std::nullopt;
}

Status store_recovered_database_key(const AppContext& ctx, const DatabaseKey& key) {
  cache_key(ctx, key);
  if (!ctx.keyring) return fail("Failed to persist recovered DB key to OS keychain: keyring backend error: no keyring");
  if (auto r = crypto::keyring_set_bytes(*ctx.keyring, crypto::kAppService, kDatabaseKeyAccount, key); !r)
    return fail("Failed to persist recovered DB key to OS keychain: " + r.error().text());
  return ok();
}

namespace {

// Why the file does not open with `key`, or nothing when it does.
std::optional<std::string> probe_failure(std::string_view url, const std::optional<std::string>& key) {
  auto options = parse_connection_url(url);
  if (!options) return options.error();
  if (key) options->key_text = *key;
  auto conn = open_connection(*options);
  if (!conn) return conn.error();
  auto st = conn->prepare("SELECT count(*) FROM sqlite_master");
  if (!st) return st.error();
  auto row = st->step();
  if (!row) return row.error();
  if (!*row) return std::string("no row");
  return std::nullopt;
}

// SQLite keeps its main file in whole pages (this program's files use the 4096-byte default).
constexpr off_t kPageBytes = 4096;

bool ends_inside_a_page(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size % kPageBytes != 0;
}

// A file that fails with this device's key is damaged, not foreign, when SQLite calls it malformed,
// when it ends inside a page, or when the key still authenticates some of its pages (a foreign key
// authenticates none).
bool looks_damaged(const fs::path& path, std::string_view url, const std::string& key, const std::string& failure) {
  if (failure.find("malformed") != std::string::npos) return true;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (st.st_size % kPageBytes != 0) return true;
  const auto pages = static_cast<std::int64_t>(st.st_size / kPageBytes);
  if (pages < 2) return false;
  auto options = parse_connection_url(url);
  if (!options) return false;
  options->key_text = key;
  auto conn = open_connection(*options);
  if (!conn) return false;
  auto check = conn->prepare("PRAGMA cipher_integrity_check");
  if (!check) return false;
  std::int64_t failing = 0;
  for (;;) {
    auto row = check->step();
    if (!row || !*row) break;
    ++failing;
  }
  return failing > 0 && failing < pages;
}

std::string damaged_message(const fs::path& path, const std::string& failure) {
  auto backup = newest_pre_encryption_backup(path);
  const std::string restore =
      backup ? "The newest backup copy is " + backup->path + "; restore it from the startup screen."
             : "No backup copy was found beside it; restore one of your backups.";
  return "Database at " + path.string() + " is damaged (" + failure +
         "): it was opened with this device's key, but part of the file is missing or corrupt. " + restore +
         " Nothing has been changed.";
}

}  // namespace

bool probe_database(std::string_view url, const std::optional<std::string>& key) {
  return !probe_failure(url, key).has_value();
}

void remove_database_side_files(const fs::path& path) {
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    fs::path side = path;
    side += suffix;
    ::unlink(side.c_str());
  }
}

bool has_write_ahead_log(const fs::path& path) {
  struct stat st {};
  return ::stat((path.string() + "-wal").c_str(), &st) == 0 && st.st_size > 0;
}

bool is_plaintext_sqlite(const fs::path& path) {
  static constexpr char header[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[16];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return got == sizeof buf && std::memcmp(buf, header, sizeof buf) == 0;
}

Status copy_file_private(const fs::path& from, const fs::path& to) { return copy_private(from, to); }

bool sync_directory(const fs::path& dir) { return fsync_path(dir.empty() ? fs::path(".") : dir, true); }

fs::path encryption_target_path(const fs::path& db_path) { return sibling(db_path, "encrypting.tmp"); }
fs::path pre_swap_path(const fs::path& db_path) { return sibling(db_path, "pre-swap.old"); }
fs::path pre_encryption_copy_path(const fs::path& db_path, std::string_view utc_stamp) {
  return sibling(db_path, "pre-encryption-" + std::string(utc_stamp) + ".bak");
}

namespace {

Status missing_file_check(const fs::path& path) {
  auto artifact = [](const fs::path& found) {
    return fail("The database file is missing but a recovery artifact was found (" + found.string() +
                ").                  A previous encryption step did not finish. Do NOT continue; restore      "
                "            from that file (or your latest backup) before reopening.");
  };
  for (const auto& p : {encryption_target_path(path), pre_swap_path(path)})
    if (path_exists(p)) return artifact(p);
  const fs::path dir = path.parent_path();
  const std::string stem = path.stem().string();
  if (!is_valid_utf8(stem)) return ok();
  std::error_code ec;
  fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec);
  if (ec) return ok();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!is_valid_utf8(name)) continue;
    if (name.starts_with(stem) && name.find(".pre-encryption-") != std::string::npos && name.ends_with(".bak"))
      return artifact(dir / name);
  }
  return ok();
}

// How far the in-place encryption has come, in bytes of its two writes: the plaintext copy kept
// beside the file, then the encrypted file. While either runs it is alive at every piece or
// statement step, and the bytes written are told about twice a second.
struct CopyProgress {
  const AppContext* ctx;
  std::uint64_t size;  // the plaintext file's
  fs::path watched;    // the file being written
  std::uint64_t before = 0;  // bytes of the writes done before it
  std::chrono::steady_clock::time_point told{};
  std::uint64_t total() const { return 2 * size; }
  void start(const fs::path& file, std::uint64_t done) {
    watched = file;
    before = done;
    told = std::chrono::steady_clock::now();
    report_opening_progress(ctx, kPhaseEncrypting, before, total());
  }
  void step() {
    mark_opening_alive(ctx);
    const auto now = std::chrono::steady_clock::now();
    if (now - told < std::chrono::milliseconds(500)) return;
    told = now;
    struct stat st {};
    const std::uint64_t written = ::stat(watched.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    report_opening_progress(ctx, kPhaseEncrypting, before + std::min(written, size), total());
  }
};

// Exports the plaintext `path` into a new encrypted file `target` on one keyed connection.
Status export_encrypted(const fs::path& path, const fs::path& target, const std::string& key, const EncryptionHook& hook,
                        CopyProgress& progress) {
  if (auto h = run_hook(hook, EncryptionStep::OpenTarget); !h) return fail("open encrypted target: " + h.error());
  ConnectOptions options{target, OpenMode::ReadWriteCreate, key};
  auto conn = open_connection(options);
  if (!conn) return fail("open encrypted target: " + conn.error());

  // The source is named by a fully percent-encoded URI inside a quoted literal, so no character of
  // the path can end the literal, select another file or add URI parameters.
  const std::string source = quote_literal(sqlite_file_url(fs::absolute(path)));
  if (auto h = run_hook(hook, EncryptionStep::Attach); !h) return fail("attach plaintext source: " + h.error());
  if (auto r = conn->exec("ATTACH DATABASE " + source + " AS plaintext KEY ''"); !r)
    return fail("attach plaintext source: " + r.error());
  if (auto h = run_hook(hook, EncryptionStep::Export); !h) return fail("sqlcipher_export: " + h.error());
  progress.start(target, progress.size);
  const std::function<void()> alive = [&progress] { progress.step(); };
  install_statement_watch(conn->handle(), &alive);
  auto exported = conn->exec("SELECT sqlcipher_export('main', 'plaintext')");
  remove_statement_watch(conn->handle());
  if (!exported) return fail("sqlcipher_export: " + exported.error());
  report_opening_progress(progress.ctx, kPhaseEncrypting, progress.total(), progress.total());
  std::int64_t version = 0;
  if (auto v = conn->query_value("PRAGMA plaintext.user_version"); v && *v)
    if (auto* i = std::get_if<std::int64_t>(&**v)) version = *i;
  (void)conn->exec("PRAGMA main.user_version = " + std::to_string(version));
  if (auto h = run_hook(hook, EncryptionStep::Detach); !h) return fail("detach: " + h.error());
  if (auto r = conn->exec("DETACH DATABASE plaintext"); !r) return fail("detach: " + r.error());
  if (auto h = run_hook(hook, EncryptionStep::CloseTarget); !h) return fail("close: " + h.error());
  if (auto r = conn->close_checked(); !r) return fail("close: " + r.error());
  if (!fsync_path(target, false)) return fail("close: could not flush the encrypted copy to disk");
  return ok();
}

Status migrate_plaintext(const AppContext& ctx, const fs::path& path, const std::string& key,
                         const EncryptionHook& hook) {
  // A pending write-ahead log goes into the file before its bytes are copied: the copy and the
  // swap below would leave what only the log holds behind.
  if (auto h = run_hook(hook, EncryptionStep::Checkpoint); h && has_write_ahead_log(path)) {
    auto c = open_connection(ConnectOptions{path, OpenMode::ReadWrite, std::nullopt});
    Status folded = c ? fold_write_ahead_log(*c) : Status(fail(c.error()));
    if (!folded) return fail("Failed to back up DB before encryption migration: " + folded.error());
  }

  const fs::path copy = pre_encryption_copy_path(path, format_compact_utc(ctx.clock->wall()));
  if (auto h = run_hook(hook, EncryptionStep::CopyPlaintext); !h)
    return fail("Failed to back up DB before encryption migration: " + h.error());
  struct stat plain {};
  CopyProgress progress{&ctx, ::stat(path.c_str(), &plain) == 0 ? static_cast<std::uint64_t>(plain.st_size) : 0, copy};
  progress.start(copy, 0);
  if (auto r = copy_private(path, copy, [&progress] { progress.step(); }); !r)
    return fail("Failed to back up DB before encryption migration: " + r.error());

  const fs::path target = encryption_target_path(path);
  ::unlink(target.c_str());
  remove_database_side_files(target);
  if (auto r = export_encrypted(path, target, key, hook, progress); !r) {
    ::unlink(target.c_str());
    remove_database_side_files(target);
    return fail("Encryption migration failed (original DB left untouched, backup at " + copy.string() +
                "): " + r.error());
  }
  // The encrypted file keeps the original's permissions.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) ::chmod(target.c_str(), st.st_mode & 07777);

  // The swap. The original is first linked aside (the file itself stays in place), then the encrypted
  // copy replaces it in one atomic rename: a crash at any moment leaves a complete database at `path`.
  const fs::path aside = pre_swap_path(path);
  ::unlink(aside.c_str());
  Status moved = run_hook(hook, EncryptionStep::MoveAside);
  if (moved && ::link(path.c_str(), aside.c_str()) != 0) {
    int e = errno;
    // File systems without hard links get a flushed copy instead.
    moved = (e == EPERM || e == EOPNOTSUPP || e == EXDEV) ? copy_private(path, aside) : fail(errno_text(e));
  }
  if (!moved) {
    ::unlink(aside.c_str());
    return fail("move plaintext original aside before swap: " + moved.error());
  }
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  fsync_path(dir, true);

  Status installed = run_hook(hook, EncryptionStep::Install);
  if (installed && ::rename(target.c_str(), path.c_str()) != 0) installed = fail(errno_text(errno));
  if (!installed) {
    // The original never left its place; only the helpers go.
    ::unlink(aside.c_str());
    ::unlink(target.c_str());
    return fail("install encrypted DB failed; original restored (backup at " + copy.string() +
                "): " + installed.error());
  }
  fsync_path(dir, true);

  (void)run_hook(hook, EncryptionStep::Cleanup);
  ::unlink(aside.c_str());
  remove_database_side_files(path);
  remove_database_side_files(target);
  fsync_path(dir, true);
  return ok();
}

}  // namespace

Status ensure_database_encrypted(const AppContext& ctx, const fs::path& path, const EncryptionHook& hook) {
  if (!path_exists(path)) return missing_file_check(path);

  auto key = load_database_key_for_file(ctx, path);
  if (!key) return fail(key.error());
  const std::string url = connection_url(path, OpenMode::ReadWrite);
  auto failure = probe_failure(url, *key);
  // A file cut short inside a page is damaged even where the pages the probe reads are whole: the
  // opening must not go on to write over what remains.
  if (!failure && ends_inside_a_page(path)) return fail(damaged_message(path, "the file ends inside a page"));
  if (!failure) {
    // A crash after the swap's rename can leave the linked-aside original; the encrypted file is
    // complete and the plaintext copy is kept separately, so the leftover only holds plaintext.
    const fs::path aside = pre_swap_path(path);
    if (is_plaintext_sqlite(aside)) ::unlink(aside.c_str());
    return ok();
  }
  if (!probe_database(url, std::nullopt)) {
    if (looks_damaged(path, url, *key, *failure)) return fail(damaged_message(path, *failure));
    return fail(foreign_key_message(path), ErrorKind::Corrupt);
  }
  return migrate_plaintext(ctx, path, *key, hook);
}

Result<PoolHandle> open_backup_database(const AppContext& ctx, const fs::path& path) {
  const std::string url = connection_url(path, OpenMode::ReadOnly);
  auto probe = [](const PoolHandle& pool) {
    auto conn = pool->acquire();
    if (!conn) return false;
    auto st = (*conn)->prepare("SELECT count(*) FROM sqlite_master");
    if (!st) return false;
    auto row = st->step();
    return row.has_value() && *row;
  };
  // A backup is not ours to mint a key for: without a stored key only the plaintext attempt runs.
  if (auto options = parse_connection_url(url); options) {
    if (auto key = read_database_key(ctx)) {
      if (auto pool = Pool::open(set_key_pragma(*options, key_text(*key)), backup_pool_options()); pool) {
        if (probe(*pool)) return *pool;
        (*pool)->close();
      }
    }
  }
  auto plain = parse_connection_url(url);
  if (!plain) return fail("backup connect options: " + plain.error());
  auto pool = Pool::open(*plain, backup_pool_options());
  if (!pool) return fail("cannot open backup (tried encrypted and plaintext): " + pool.error());
  if (probe(*pool)) return *pool;
  (*pool)->close();
  return fail("backup file is not a readable database");
}

nlohmann::ordered_json KeyProbeReport::to_json() const {
  nlohmann::ordered_json j;
  j["unlocked"] = unlocked;
  j["failed_files"] = failed_files;
  j["probed_any"] = probed_any;
  return j;
}

KeyProbeReport verify_database_key(const fs::path& folder, const DatabaseKey& key) {
  KeyProbeReport report;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return report;
  const std::string text = key_text(key);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path p = folder / it->path().filename();
    if (p.extension() != ".db") continue;
    if (!path_exists(p)) continue;
    report.probed_any = true;
    if (probe_database(connection_url(p, OpenMode::ReadOnly), text)) {
      ++report.unlocked;
    } else {
      std::string name = p.filename().string();
      report.failed_files.push_back(is_valid_utf8(name) ? name : "?");
    }
  }
  return report;
}

std::optional<PreEncryptionBackup> newest_pre_encryption_backup(const fs::path& db_path) {
  const fs::path dir = db_path.parent_path();
  const std::string stem = db_path.stem().string();
  if (dir.empty() || stem.empty() || !is_valid_utf8(stem)) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  constexpr std::string_view marker = ".pre-encryption-";
  std::vector<PreEncryptionBackup> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!is_valid_utf8(name) || !name.starts_with(stem + std::string(marker)) || !name.ends_with(".bak")) continue;
    auto at = name.rfind(marker);
    const fs::path p = dir / name;
    if (!is_plaintext_sqlite(p)) continue;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || st.st_size <= 0) continue;
    std::string taken;
    auto from = at + marker.size();
    auto to = name.size() - 4;
    if (to > from) taken = name.substr(from, to - from);
    found.push_back({p.string(), taken, static_cast<std::uint64_t>(st.st_size)});
  }
  if (found.empty()) return std::nullopt;
  return *std::max_element(found.begin(), found.end(),
                           [](const auto& a, const auto& b) { return a.taken_at < b.taken_at; });
}

Result<FileLock> FileLock::acquire(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) return FileLock();  // no folder yet: nothing in it to share
  if (fd < 0) return fail("cannot open the data folder " + folder.string() + " to lock it: " + std::strerror(errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return fail("cannot lock the data folder " + folder.string() + ": " + std::strerror(err));
  }
  return FileLock(fd);
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

}  // namespace kalvoro::db
