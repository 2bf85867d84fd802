/*
 * Exercises the minting, caching and recovery of the database key and the in-place encryption of
 * plaintext databases, using real files in a temporary folder. A fixture hands the tests one
 * AppContext wired to an in-memory keyring they can script and a manual clock that fixes the stamp
 * in copy names. The usual path is to build a file, call the function under test, then judge the
 * result by reopening the file under a given key and counting its rows. A step hook passed to
 * ensure_database_encrypted lets two tests inject an error, or kill a forked child, at a chosen
 * step. A loaded key stays cached with the context, so the order of key loads and keyring changes
 * matters within a test.
 */
#include "database/encryption.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "core/app_context.hpp"
#include "core/codec.hpp"
#include "core/keyring.hpp"
#include "support/db_test_support.hpp"
#include "database/active_database.hpp"

namespace kalvoro::db {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::query_int;

// A keyring whose answers a test can break, counting reads.
class ScriptedKeyring final : public crypto::Keyring {
 public:
  // Entries are keyed as "service/account". Tests read and write this map directly, which goes
  // around both the scripted errors and the read counter.
  std::map<std::string, std::string> values;
  // While set, these make get or set fail on each call, until the test resets them.
  std::optional<crypto::KeyringError> get_error, set_error;
  int gets = 0;

  crypto::KeyringResult<std::string> get(std::string_view service, std::string_view account) override {
    // Counted before the error check, so failed reads and misses count too.
    ++gets;
    if (get_error) return std::unexpected(*get_error);
    auto it = values.find(std::string(service) + "/" + std::string(account));
    // A miss is reported as NotFound, which callers can tell apart from a Backend error: the first
    // leads to minting a key, the second must not.
    if (it == values.end()) return std::unexpected(crypto::KeyringError{crypto::KeyringErrorKind::NotFound, ""});
    return it->second;
  }
  crypto::KeyringResult<void> set(std::string_view service, std::string_view account, std::string_view v) override {
    // Returns before touching the map, so a refused write leaves the earlier entry as it was.
    if (set_error) return std::unexpected(*set_error);
    values[std::string(service) + "/" + std::string(account)] = std::string(v);
    return {};
  }
  crypto::KeyringResult<void> remove(std::string_view service, std::string_view account) override {
    values.erase(std::string(service) + "/" + std::string(account));
    return {};
  }
  // Looks straight into the map instead of calling get, so checking the stored key neither raises
  // the read count nor trips over a scripted get_error.
  std::optional<std::string> stored_key() const {
    auto it = values.find("com.talmerin.kalvoro/db-encryption-key");
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
};

// Reads in binary mode so that two snapshots compare byte for byte. A file that cannot be opened
// gives an empty string, not an error.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A well-formed raw key in the same quoted x'...' form that key() returns: 64 hex digits, so 32
// bytes. It stands for a key this device does not hold.
const std::string kOtherKey = "\"x'" + std::string(64, 'e') + "'\"";

struct EncryptionFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<ScriptedKeyring> keyring = std::make_shared<ScriptedKeyring>();
  AppContext ctx;

  EncryptionFixture() {
    ctx.clock = std::make_shared<ManualClock>();
    // The context shares this object with the fixture, so errors and entries a test sets on
    // keyring take effect on the next call through ctx.
    ctx.keyring = keyring;
    ctx.paths.data_dir = dir.path();
  }

  // A plaintext database in write-ahead-log mode, some rows still in its log, schema version 42.
  fs::path make_plaintext(const fs::path& p, int rows = 40) {
    // Some tests place the database in a folder that does not exist yet, and SQLite does not
    // create parent folders.
    fs::create_directories(p.parent_path());
    auto c = open_connection(ConnectOptions{p, OpenMode::ReadWriteCreate, std::nullopt});
    EXPECT_TRUE(c);
    // SQLite normally folds the log into the main file when the last connection closes. This turns
    // that off, so a migration that copied only the main file would lose rows and fail the counts.
    sqlite3_db_config(c->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // WAL mode comes first so that the schema and the inserts go through the log, and the
    // automatic checkpoint is off so that even a large row count stays there. The index and
    // user_version are there to show that more than table rows survives encryption.
    EXPECT_TRUE(c->exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                        "CREATE TABLE patients(id TEXT PRIMARY KEY, name TEXT);"
                        "CREATE INDEX patients_name ON patients(name); PRAGMA user_version = 42"));
    for (int i = 0; i < rows; ++i)
      EXPECT_TRUE(c->execute("INSERT INTO patients VALUES (?, ?)", "p" + std::to_string(i), "Name " + std::to_string(i)));
    // The rows stay in the -wal file: closing does not fold the log in.
    return p;
  }

  // The first call in a test mints a key and stores it in the keyring; later calls give the same
  // text. A failure is recorded without ending the test.
  std::string key() {
    auto k = load_or_create_database_key(ctx);
    EXPECT_TRUE(k) << (k ? std::string() : std::string(k.error()));
    return k ? *k : "";
  }

  // Counts patients under the given key, or as plaintext when there is none. A failed open, a
  // failed query and a missing value all give -1, so an unreadable file is never mistaken for an
  // empty table with 0 rows.
  std::int64_t rows_with(const fs::path& p, std::optional<std::string> key_text) {
    auto c = open_connection(ConnectOptions{p, OpenMode::ReadOnly, key_text});
    if (!c) return -1;
    auto v = c->query_value("SELECT count(*) FROM patients");
    if (!v || !*v) return -1;
    return std::get<std::int64_t>(**v);
  }

  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted to compare reliably.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(EncryptionFixture, AKeyIsMintedOnceAndThenServedFromTheCache) {
  auto first = load_or_create_database_key(ctx);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(std::regex_match(*first, std::regex("\"x'[0-9a-f]{64}'\"")));
  ASSERT_TRUE(keyring->stored_key());
  // Base64 turns 32 bytes into 44 characters: 11 groups of 4, the last one padded.
  EXPECT_EQ(keyring->stored_key()->size(), 44u);
  auto decoded = base64_decode(*keyring->stored_key());
  ASSERT_TRUE(decoded);
  // The keyring holds the key as base64 while SQLCipher gets it as hex; both must decode to the
  // same bytes.
  EXPECT_EQ(*first, "\"x'" + hex_encode(*decoded) + "'\"");
  // Taken after the first load, so an unchanged count shows that the second load never went back
  // to the keyring.
  int reads = keyring->gets;
  EXPECT_EQ(*load_or_create_database_key(ctx), *first);
  EXPECT_EQ(keyring->gets, reads);
  EXPECT_EQ(key_text(*read_database_key(ctx)), *first);
}

TEST_F(EncryptionFixture, KeyringTroubleNeverMintsAKey) {
  // The runs of blanks belong to the expected text. Messages are compared in full, so collapsing
  // them would break the match.
  const std::string suffix =
      "              Refusing to mint a new key, which would orphan the existing encrypted              database. ";
  struct Case {
    std::string name;
    std::function<void(ScriptedKeyring&)> setup;
    std::string message;
    // The first two cases rely on this default; the two backend cases override it with
    // KeyringUnavailable.
    ErrorKind kind = ErrorKind::Failed;
  };
  const std::string help =
      "Start Kalvoro in a desktop session whose keyring is running and unlocked (GNOME Keyring or KWallet, which "
      "provide the Secret Service), then press Retry.";
  // The first entry is valid base64 of 16 bytes, half the needed 32, so it passes decoding and
  // fails on length; the second fails in decoding because of the exclamation mark. In the last
  // case the keyring is empty, so the read gives NotFound, minting begins, and it is the write
  // that fails.
  const Case cases[] = {
      {"wrong length",
       [](ScriptedKeyring& k) { k.values["com.talmerin.kalvoro/db-encryption-key"] = base64_encode(std::string(16, 'k')); },
       "The database encryption key in the OS keychain is corrupt (wrong length)." + suffix +
           "Recover with your account recovery key from the startup recovery screen."},
      {"not base64", [](ScriptedKeyring& k) { k.values["com.talmerin.kalvoro/db-encryption-key"] = "not!base64"; },
       "Could not read the database encryption key from the OS keychain (invalid stored value format)." + suffix +
           "Retry once the keychain is available, or recover with your account recovery key."},
      {"backend",
       [](ScriptedKeyring& k) { k.get_error = crypto::KeyringError{crypto::KeyringErrorKind::Backend, "locked"}; },
       "The system keyring is unavailable (keyring backend error: locked), so the key of your encrypted database "
       "cannot be read. Kalvoro will not make a new key, which would orphan the existing encrypted database. " +
           help + " You can also recover with your account recovery key.",
       ErrorKind::KeyringUnavailable},
      {"store fails",
       [](ScriptedKeyring& k) { k.set_error = crypto::KeyringError{crypto::KeyringErrorKind::Backend, "read-only"}; },
       "The system keyring is unavailable (keyring backend error: read-only), so Kalvoro cannot keep the key that "
       "encrypts your records there: nothing has been created or encrypted yet. " +
           help + " To try Kalvoro out without a keyring, start it with KALVORO_KEYRING_MEMORY=1.",
       ErrorKind::KeyringUnavailable},
  };
  for (const auto& c : cases) {
    auto k = std::make_shared<ScriptedKeyring>();
    c.setup(*k);
    auto before = k->values;
    // No key has been loaded through ctx in this test, so the copy cannot answer from an earlier
    // key.
    AppContext local = ctx;
    local.keyring = k;
    auto r = load_or_create_database_key(local);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.message) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    // A corrupt entry must survive untouched: overwriting it would destroy what might still be
    // recovered.
    EXPECT_EQ(k->values, before) << c.name;
    // A failed load must not leave a key in the cache either, least of all one that was minted but
    // never stored.
    EXPECT_FALSE(read_database_key(local)) << c.name;
  }
}

TEST_F(EncryptionFixture, ARecoveredKeyIsCachedEvenWhenTheKeyringRefusesIt) {
  DatabaseKey recovered;
  recovered.fill(7);
  keyring->set_error = crypto::KeyringError{crypto::KeyringErrorKind::Backend, "gone"};
  auto r = store_recovered_database_key(ctx, recovered);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to persist recovered DB key to OS keychain: keyring backend error: gone");
  // The keyring has no entry at this point, so the recovered key can only come from the cache. The
  // user can go on working although the call reported a failure.
  EXPECT_EQ(read_database_key(ctx), recovered);
  keyring->set_error.reset();
  DatabaseKey other;
  other.fill(9);
  // With the keyring working again, a second store must replace the cached key as well as the
  // stored one; the next two checks look at one each.
  ASSERT_TRUE(store_recovered_database_key(ctx, other));
  EXPECT_EQ(*load_or_create_database_key(ctx), key_text(other));
  EXPECT_EQ(*keyring->stored_key(), base64_encode(std::span<const std::uint8_t>(other)));
}

TEST_F(EncryptionFixture, APlaintextDatabaseIsEncryptedInPlaceWithItsRowsAndVersion) {
  // Folder names with characters that mean something in URIs and SQL literals.
  for (std::string folder : {"plain", "it's 100% ?odd#"}) {
    const fs::path p = make_plaintext(dir / folder / "personal.db");
    ASSERT_TRUE(is_plaintext_sqlite(p));
    const std::string original = file_bytes(p);
    ASSERT_TRUE(ensure_database_encrypted(ctx, p)) << folder;

    EXPECT_FALSE(is_plaintext_sqlite(p)) << folder;
    // All 40 rows were inserted through the log, so this count also shows that the log was carried
    // over.
    EXPECT_EQ(rows_with(p, key()), 40) << folder;
    auto c = open_connection(ConnectOptions{p, OpenMode::ReadOnly, key()});
    EXPECT_EQ(query_int(*c, "PRAGMA user_version"), 42);
    EXPECT_EQ(query_int(*c, "SELECT count(*) FROM sqlite_master WHERE name = 'patients_name'"), 1);

    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(dir / folder)) left.push_back(e.path().filename().string());
    ASSERT_EQ(left.size(), 2u) << folder;  // the database and its plaintext copy, nothing else
    std::sort(left.begin(), left.end());
    // Sorting puts personal.db first because 'd' comes before 'p' after the shared "personal."
    // prefix.
    EXPECT_EQ(left[0], "personal.db");
    EXPECT_EQ(left[1], "personal.pre-encryption-20231114221320.bak");
    const fs::path copy = dir / folder / left[1];
    EXPECT_TRUE(is_plaintext_sqlite(copy));
    EXPECT_EQ(rows_with(copy, std::nullopt), 40);
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    // The copy still holds the records in plaintext, so only its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    (void)original;

    // Already encrypted: nothing to do.
    const std::string encrypted = file_bytes(p);
    // A second run must succeed without rewriting the file; the byte comparison would catch even a
    // re-encryption with the same key.
    EXPECT_TRUE(ensure_database_encrypted(ctx, p));
    EXPECT_EQ(file_bytes(p), encrypted);
  }
}

TEST_F(EncryptionFixture, AFileUnderAnotherKeyIsLeftAloneWithTheRightHint) {
  const fs::path p = dir / "org.db";
  {
    auto c = open_connection(ConnectOptions{p, OpenMode::ReadWriteCreate, kOtherKey});
    ASSERT_TRUE(c->exec("CREATE TABLE patients(id)"));
  }
  const std::string bytes = file_bytes(p);
  // The two expected errors share this opening and differ only in the advice, which depends on
  // whether db-key-recovery.json lies beside the database.
  const std::string head = "Database at " + p.string() + " is encrypted with a key this device does not have. ";
  const std::string no_blob =
      "Your records are intact but the key is not on this device and no recovery data was found here. Open the "
      "database on the computer that created it, or restore a backup. Nothing has been changed.";
  const std::string blob =
      "Your records are intact and this is recoverable: sign in on the startup screen and Kalvoro will retrieve "
      "the key for you. Nothing has been changed.";

  // An empty keyring: no key is minted for a file that such a key could never open.
  auto r = ensure_database_encrypted(ctx, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), head + no_blob);
  EXPECT_FALSE(keyring->stored_key());
  // Building connect options goes through the same refusal, so opening the database by URL cannot
  // mint a useless key either.
  auto opts = sqlite_connect_options(ctx, connection_url(p, OpenMode::ReadWriteCreate));
  ASSERT_FALSE(opts);
  EXPECT_EQ(opts.error(), head + no_blob);
  EXPECT_FALSE(keyring->stored_key());

  key();  // the device has a key of its own, just not this one
  { std::ofstream(dir / "db-key-recovery.json") << "{}"; }
  // An empty JSON object is enough here: the presence of the recovery file switches the advice
  // from restoring a backup to signing in.
  r = ensure_database_encrypted(ctx, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), head + blob);
  EXPECT_EQ(file_bytes(p), bytes);

  // Not a database at all.
  const fs::path junk = dir / "junk.db";
  { std::ofstream(junk) << std::string(4096, 'z'); }
  // Without a plaintext header, arbitrary bytes look the same as a file under an unknown key, so
  // junk gets the same message.
  r = ensure_database_encrypted(ctx, junk);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Database at " + junk.string() + " is encrypted with a key")) << r.error();
}

TEST_F(EncryptionFixture, AMissingFileWithLeftoversIsReported) {
  const fs::path p = dir / "personal.db";
  // With no file and no leftovers this is an ordinary first start, so it succeeds.
  ASSERT_TRUE(ensure_database_encrypted(ctx, p));
  EXPECT_TRUE(names().empty()) << "nothing is written for a missing file";

  // One name from each stage of an interrupted migration: the encrypted target, the original moved
  // aside, and the plaintext copy. One byte of content is enough, as the name alone triggers the
  // refusal.
  for (std::string leftover :
       {"personal.encrypting.tmp", "personal.pre-swap.old", "personal.pre-encryption-20240102030405.bak"}) {
    { std::ofstream(dir / leftover) << "x"; }
    auto r = ensure_database_encrypted(ctx, p);
    ASSERT_FALSE(r) << leftover;
    EXPECT_EQ(r.error(), "The database file is missing but a recovery artifact was found (" +
                             (dir / leftover).string() +
                             ").                  A previous encryption step did not finish. Do NOT continue; "
                             "restore                  from that file (or your latest backup) before reopening.");
    // Removed before the next turn so that the error names the leftover being tested and not an
    // earlier one.
    fs::remove(dir / leftover);
  }
  { std::ofstream(dir / "other.pre-encryption-20240102030405.bak") << "x"; }
  EXPECT_TRUE(ensure_database_encrypted(ctx, p)) << "another database's copy does not count";
}

TEST_F(EncryptionFixture, AnEmptyFileIsNotMigrated) {
  const fs::path p = dir / "personal.db";
  { std::ofstream{p}; }
  // A zero-length file holds nothing to protect, so it is accepted as it is, with no copy and no
  // temporary file left beside it.
  ASSERT_TRUE(ensure_database_encrypted(ctx, p));
  EXPECT_EQ(names(), std::vector<std::string>{"personal.db"});
}

TEST_F(EncryptionFixture, AFailureAtEachStepLeavesTheOriginalReadable) {
  struct Case {
    EncryptionStep step;
    std::string prefix;
  };
  const std::string copy = "backup at " + (dir / "personal.pre-encryption-20231114221320.bak").string() + "): ";
  // Failures from OpenTarget to CloseTarget name the copy already made, and so does Install.
  // CopyPlaintext fails before a copy exists, and the MoveAside message carries no path.
  const Case cases[] = {
      {EncryptionStep::CopyPlaintext, "Failed to back up DB before encryption migration: injected"},
      {EncryptionStep::OpenTarget, "Encryption migration failed (original DB left untouched, " + copy + "open encrypted target: injected"},
      {EncryptionStep::Attach, "Encryption migration failed (original DB left untouched, " + copy + "attach plaintext source: injected"},
      {EncryptionStep::Export, "Encryption migration failed (original DB left untouched, " + copy + "sqlcipher_export: injected"},
      {EncryptionStep::Detach, "Encryption migration failed (original DB left untouched, " + copy + "detach: injected"},
      {EncryptionStep::CloseTarget, "Encryption migration failed (original DB left untouched, " + copy + "close: injected"},
      {EncryptionStep::MoveAside, "move plaintext original aside before swap: injected"},
      {EncryptionStep::Install, "install encrypted DB failed; original restored (" + copy + "injected"},
  };
  for (const auto& c : cases) {
    const fs::path p = make_plaintext(dir / "personal.db");
    // The hook runs with the step as its argument, and its error is treated as that step failing.
    // For the Install case the original has already been moved aside, so the checks below also
    // cover moving it back.
    auto r = ensure_database_encrypted(ctx, p, [&](EncryptionStep s) -> Status {
      if (s == c.step) return fail("injected");
      return ok();
    });
    ASSERT_FALSE(r) << static_cast<int>(c.step);
    EXPECT_EQ(r.error(), c.prefix);
    EXPECT_TRUE(is_plaintext_sqlite(p));
    EXPECT_EQ(rows_with(p, std::nullopt), 40);
    // Only a failed move aside keeps the encrypted copy; the next attempt replaces it.
    EXPECT_EQ(fs::exists(encryption_target_path(p)), c.step == EncryptionStep::MoveAside);
    EXPECT_FALSE(fs::exists(pre_swap_path(p)));
    // The next attempt succeeds.
    ASSERT_TRUE(ensure_database_encrypted(ctx, p));
    EXPECT_EQ(rows_with(p, key()), 40);
    // Empties the folder so that copies and leftovers from one case cannot influence the next.
    for (auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
  }
}

TEST_F(EncryptionFixture, AKillAtAnyPointLeavesACompleteDatabase) {
  // Must be loaded before the fork. The keyring lives in process memory, so a key minted by the
  // child would die with it, and the parent could not open a file the child had already encrypted.
  const std::string k = key();  // shared with the child through the fork
  // Walks the enum by number, which needs the steps from Checkpoint to Cleanup to have consecutive
  // values.
  for (int s = static_cast<int>(EncryptionStep::Checkpoint); s <= static_cast<int>(EncryptionStep::Cleanup); ++s) {
    const auto step = static_cast<EncryptionStep>(s);
    const fs::path p = make_plaintext(dir / "personal.db", 300);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)ensure_database_encrypted(ctx, p, [&](EncryptionStep at) -> Status {
        // SIGKILL cannot be caught, so no destructor or cleanup code runs in the child, much as in
        // a sudden crash.
        if (at == step) ::raise(SIGKILL);
        return ok();
      });
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // If the step is never reached, the child exits with 0 and this fails, so a hook that is no
    // longer called cannot pass unnoticed.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << s;

    // The file is in place, whole: still the plaintext original or already the encrypted copy.
    ASSERT_TRUE(fs::exists(p)) << s;
    // The header decides which key to try: killed before the swap the file is still plaintext,
    // after it the file opens with k. Either way all 300 rows must be there.
    EXPECT_EQ(is_plaintext_sqlite(p) ? rows_with(p, std::nullopt) : rows_with(p, k), 300) << s;

    // Running again has to finish or tidy up whatever the killed run left, including the original
    // set aside under its pre-swap name.
    ASSERT_TRUE(ensure_database_encrypted(ctx, p)) << s;
    EXPECT_EQ(rows_with(p, k), 300) << s;
    EXPECT_FALSE(fs::exists(pre_swap_path(p))) << s;
    for (auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
  }
}

TEST_F(EncryptionFixture, SideFilesAreRemoved) {
  const fs::path p = dir / "x.db";
  for (std::string s : {"-journal", "-wal", "-shm"}) std::ofstream(p.string() + s) << "x";
  { std::ofstream(p) << "x"; }
  // Only the three SQLite side files go; the database itself must stay.
  remove_database_side_files(p);
  EXPECT_EQ(names(), std::vector<std::string>{"x.db"});
  remove_database_side_files(p);  // nothing left: still fine
}

TEST_F(EncryptionFixture, PlaintextDetection) {
  const fs::path plain = make_plaintext(dir / "plain.db", 1);
  const fs::path enc = dir / "enc.db";
  {
    auto c = open_connection(ConnectOptions{enc, OpenMode::ReadWriteCreate, kOtherKey});
    ASSERT_TRUE(c->exec("CREATE TABLE t(x)"));
  }
  { std::ofstream(dir / "short") << "SQLite for"; }
  EXPECT_TRUE(is_plaintext_sqlite(plain));
  EXPECT_FALSE(is_plaintext_sqlite(enc));
  // The file holds the first 10 bytes of SQLite's 16-byte header, so a partial match must not
  // count as plaintext.
  EXPECT_FALSE(is_plaintext_sqlite(dir / "short"));
  EXPECT_FALSE(is_plaintext_sqlite(dir / "missing"));
}

TEST_F(EncryptionFixture, BackupsOpenReadOnlyWithTheKeyOrAsPlaintext) {
  const std::string k = key();
  const fs::path mine = dir / "mine.db";
  {
    auto c = open_connection(ConnectOptions{mine, OpenMode::ReadWriteCreate, k});
    ASSERT_TRUE(c->exec("CREATE TABLE patients(id); INSERT INTO patients VALUES (1), (2)"));
  }
  const std::string before = file_bytes(mine);
  auto pool = open_backup_database(ctx, mine);
  ASSERT_TRUE(pool) << pool.error();
  {
    auto c = (*pool)->acquire();
    EXPECT_EQ(query_int(c->get(), "SELECT count(*) FROM patients"), 2);
    // The backup may be the user's last good copy, so writes through this pool must fail.
    EXPECT_FALSE((*c)->exec("INSERT INTO patients VALUES (3)")) << "read only";
  }
  EXPECT_EQ((*pool)->options().max_connections, 1u);
  (*pool)->close();
  EXPECT_EQ(file_bytes(mine), before);

  const fs::path plain = make_plaintext(dir / "plain.db", 3);
  pool = open_backup_database(ctx, plain);
  ASSERT_TRUE(pool) << pool.error();
  // The three rows exist only in the copy's log, so a correct count shows the log is read too. The
  // borrowed connection is a temporary and goes back at the end of this statement, before the pool
  // closes.
  EXPECT_EQ(query_int((*(*pool)->acquire()).get(), "SELECT count(*) FROM patients"), 3);
  (*pool)->close();

  const fs::path foreign = dir / "foreign.db";
  {
    auto c = open_connection(ConnectOptions{foreign, OpenMode::ReadWriteCreate, kOtherKey});
    ASSERT_TRUE(c->exec("CREATE TABLE t(x)"));
  }
  // The file exists but opens neither with this device's key nor as plaintext, which gives a
  // different error from the missing file below.
  auto r = open_backup_database(ctx, foreign);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "backup file is not a readable database");

  r = open_backup_database(ctx, dir / "nowhere.db");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("cannot open backup (tried encrypted and plaintext): ")) << r.error();
}

TEST_F(EncryptionFixture, VerifyingAKeyProbesEveryDatabaseFileOfAFolder) {
  const std::string k = key();
  // Creating a table makes SQLite write pages under the key, so there is something to check a key
  // against.
  auto make = [&](const fs::path& p, const std::string& with) {
    auto c = open_connection(ConnectOptions{p, OpenMode::ReadWriteCreate, with});
    ASSERT_TRUE(c->exec("CREATE TABLE t(x)"));
  };
  make(dir / "personal.db", k);
  make(dir / "A.db", kOtherKey);
  make(dir / "B.DB", k);
  { std::ofstream(dir / "notes.txt") << "hello"; }
  auto report = verify_database_key(dir.path(), *read_database_key(ctx));
  // B.DB is under the right key yet is not counted, so the extension match is case-sensitive: only
  // personal.db and A.db are probed.
  EXPECT_EQ(report.unlocked, 1u);
  EXPECT_EQ(report.failed_files, std::vector<std::string>{"A.db"});
  EXPECT_TRUE(report.probed_any);
  EXPECT_EQ(report.to_json().dump(), R"({"unlocked":1,"failed_files":["A.db"],"probed_any":true})");

  TempDir empty;
  auto none = verify_database_key(empty.path(), *read_database_key(ctx));
  EXPECT_EQ(none.to_json().dump(), R"({"unlocked":0,"failed_files":[],"probed_any":false})");
  // A missing folder gives an empty report, like an empty one. probed_any separates "nothing to
  // test" from "the key opened nothing".
  EXPECT_FALSE(verify_database_key(dir / "missing", *read_database_key(ctx)).probed_any);
}

TEST_F(EncryptionFixture, TheNewestNonEmptyPlaintextCopyIsFound) {
  const fs::path p = dir / "personal.db";
  make_plaintext(dir / "personal.pre-encryption-20240115090000.bak", 1);
  make_plaintext(dir / "personal.pre-encryption-20240320090000.bak", 1);
  { std::ofstream(dir / "personal.pre-encryption-20241231000000.bak"); }  // empty
  {
    auto c = open_connection(ConnectOptions{dir / "personal.pre-encryption-20250101000000.bak",
                                            OpenMode::ReadWriteCreate, kOtherKey});
    ASSERT_TRUE(c->exec("CREATE TABLE t(x)"));  // encrypted later: no longer plaintext
  }
  make_plaintext(dir / "other.pre-encryption-20260101000000.bak", 1);
  // Another database whose name only starts with the same letters keeps its copies to itself.
  make_plaintext(dir / "personalclinic.pre-encryption-20260101000000.bak", 1);
  // Of the copies for personal.db, 20250101 is encrypted and 20241231 is empty, so both are passed
  // over although they are newer; 20240320 then beats 20240115.
  auto found = newest_pre_encryption_backup(p);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, (dir / "personal.pre-encryption-20240320090000.bak").string());
  EXPECT_EQ(found->taken_at, "20240320090000");
  // The size is that of the .bak file alone, without the log beside it.
  EXPECT_EQ(found->size_bytes, fs::file_size(found->path));
  // The path is pasted in unescaped, which matches only while the temporary folder's name needs no
  // JSON escaping.
  EXPECT_EQ(json::encode_text(*found), R"({"path":")" + found->path + R"(","taken_at":"20240320090000","size_bytes":)" +
                                         std::to_string(found->size_bytes) + "}");
  TempDir empty;
  EXPECT_FALSE(newest_pre_encryption_backup(empty / "personal.db"));
}

}  // namespace
}  // namespace kalvoro::db
