// Getting a lost database key back: the recovery file's format and its checks in order, the key
// proved on the real database files before it is stored, the account's keys fetched from the cloud
// stand-in, and the opening that writes the file and then deletes the plaintext copies.
#include "crypto/db_key_recovery.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "auth/remembered_session.hpp"
#include "core/app_context.hpp"
#include "core/codec.hpp"
#include "crypto/kdf.hpp"
#include "store/connect.hpp"
#include "database/active_database.hpp"
#include "database/open.hpp"
#include "support/cloud_standin.hpp"
#include "support/scoped_keyring.hpp"
#include "support/temp_dir.hpp"

namespace kalvoro::crypto {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a test that depends on the content has
// to check it separately.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Opening for output truncates, so the new text fully replaces what the file held. The directory
// must exist already.
void write_text(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Keys with different fill bytes differ in every byte, which makes the right and the wrong key
// easy to tell apart in the tests below.
db::DatabaseKey key_filled(std::uint8_t b) {
  db::DatabaseKey k{};
  k.fill(b);
  return k;
}

// Each test runs on its own context, rooted in a temporary directory, with its own keyring. The
// tests put recovery files, database files and keyring entries in place directly, then call the
// recovery functions on ctx and look at what changed.
class Recovery : public ::testing::Test {
 protected:
  // The context comes first because dir() reads its paths. The directory is created here since the
  // tests write files into it before any database is opened.
  void SetUp() override {
    ctx = AppContext::for_tests(root.path());
    ctx->keyring = std::make_shared<testing::ScopedKeyring>();
    fs::create_directories(dir());
  }
  fs::path dir() const { return ctx->paths.data_dir; }
  fs::path blob_path() const { return dir() / "db-key-recovery.json"; }

  // A real database file under `key`.
  void make_database(const std::string& name, const db::DatabaseKey& key) {
    // SQLite writes no content to a new file until something changes, so the table is what gives a
    // wrong key something to fail on. An ASSERT in this helper ends the helper only; the calling
    // test goes on.
    auto c = db::open_connection(db::ConnectOptions{dir() / name, db::OpenMode::ReadWriteCreate, db::key_text(key)});
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(c->exec("CREATE TABLE t(x)"));
  }
  // Every keyring error becomes nullopt, so an empty result means that no key could be read, not
  // necessarily that none is stored.
  std::optional<Bytes> keyring_database_key() {
    auto v = keyring_get_bytes(*ctx->keyring, kAppService, "db-encryption-key");
    if (!v) return std::nullopt;
    return *v;
  }

  // Members are destroyed in reverse order, so ctx is let go before the directory it points into.
  testing::TempDir root;
  std::shared_ptr<AppContext> ctx;
};

TEST_F(Recovery, FileFormatAndReading) {
  // The nonce and ciphertext are plain words on purpose: serializing and reading carry them
  // unchanged, and only unwrapping has to make sense of them.
  const RecoveryBlob blob{1, "AAECAwQFBgcICQoLDA0ODw==", Ciphertext{1, "NONCE", "CT"}};
  EXPECT_EQ(serialize_recovery_blob(blob),
            "{\n  \"v\": 1,\n  \"salt\": \"AAECAwQFBgcICQoLDA0ODw==\",\n  \"wrapped\": {\n    \"v\": 1,\n    \"n\": "
            "\"NONCE\",\n    \"c\": \"CT\"\n  }\n}");
  // A missing file is a success holding an empty optional, not an error. Callers can therefore
  // tell "no recovery data" from "damaged recovery data".
  auto none = read_recovery_blob(blob_path());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // Field order does not matter when reading, and the unknown field x is ignored, so a file with
  // extra fields still reads.
  write_text(blob_path(), R"({"wrapped":{"c":"CT","n":"NONCE","v":1},"salt":"AAECAwQFBgcICQoLDA0ODw==","v":1,"x":2})");
  auto read = read_recovery_blob(blob_path());
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->wrapped, blob.wrapped);

  struct Case {
    std::string text;
    std::string prefix;
  };
  // Only prefixes are compared, which leaves the parser's own wording free. The last case is not
  // valid UTF-8 and fails in the read step, before parsing, hence its other prefix. A repeated
  // field is refused rather than letting one of the two values win.
  const Case cases[] = {
      {"not json", "parse recovery blob: "},
      {R"({"v":1,"salt":"x"})", "parse recovery blob: missing field `wrapped`"},
      {R"({"v":1,"v":1,"salt":"x","wrapped":{"v":1,"n":"","c":""}})", "parse recovery blob: duplicate field `v`"},
      {"\xff\xfe", "read recovery blob: "},
  };
  for (const auto& c : cases) {
    write_text(blob_path(), c.text);
    auto r = read_recovery_blob(blob_path());
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().substr(0, c.prefix.size()), c.prefix) << r.error();
  }
}

TEST_F(Recovery, WrapUnwrapAndTheChecksInOrder) {
  const auto key = key_filled(0x5a);
  ASSERT_TRUE(write_recovery_blob(dir(), key, "ABCD-EFGH-IJKL", false));
  struct stat st {};
  ASSERT_EQ(::stat(blob_path().c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. What is left must be read and write for the
  // owner alone, because the file holds the wrapped database key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary sibling may stay behind once the write has succeeded.
  EXPECT_FALSE(fs::exists(dir() / "db-key-recovery.json.tmp"));
  const std::string text = read_text(blob_path());
  EXPECT_EQ(text.back(), '}');
  auto blob = read_recovery_blob(blob_path());
  ASSERT_TRUE(blob && *blob);
  EXPECT_EQ(base64_decode((*blob)->salt)->size(), 16u);

  // Surrounding blanks and lower case are the same account key.
  auto back = unwrap_recovery_blob(**blob, "  abcd-efgh-ijkl \n");
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_TRUE(std::equal(back->begin(), back->end(), key.begin()));

  // This blob is wrong twice, in its version and in its salt. Getting the version message proves
  // that the version is checked before the salt is decoded.
  RecoveryBlob v2 = **blob;
  v2.v = 2;
  v2.salt = "!";
  RecoveryBlob bad_salt = **blob;
  bad_salt.salt = "not base64";
  RecoveryBlob salt15 = **blob;
  salt15.salt = base64_encode(Bytes(15, 1));
  struct Case {
    std::string name;
    RecoveryBlob blob;
    std::string key;
    std::string expected;
  };
  // The blank key is empty only after trimming. The last key differs from the right one in a
  // single letter, L against M, and passes every earlier check, so the mismatch shows up only when
  // the wrapped value fails to open.
  const Case cases[] = {
      {"version 2 before anything else", v2, "ABCD-EFGH-IJKL", "unsupported recovery blob version: 2"},
      {"salt not base64", bad_salt, "ABCD-EFGH-IJKL", "recovery salt is not valid base64"},
      {"salt of 15 bytes", salt15, "ABCD-EFGH-IJKL", "recovery salt: invalid salt length: expected 16 bytes, got 15"},
      {"blank key", **blob, "   ", "The account recovery key is empty."},
      {"another key", **blob, "ABCD-EFGH-IJKM", std::string(kRecoveryKeyMismatch)},
  };
  for (const auto& c : cases) {
    auto r = unwrap_recovery_blob(c.blob, c.key);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name;
  }
  // A wrapped value of another length is refused after it opened.
  auto wrapping = derive_recovery_wrapping_key("ABCD-EFGH-IJKL", *base64_decode((*blob)->salt));
  ASSERT_TRUE(wrapping.has_value());
  RecoveryBlob short_key = **blob;
  // Sealed with the same derived key and label as a real blob, this value opens correctly. Its 16
  // bytes are then the only thing left to refuse, which separates the length check from a key
  // mismatch.
  short_key.wrapped = *seal_ciphertext(wrapping->view(), Bytes(16, 1), as_bytes(kRecoveryLabel));
  EXPECT_EQ(unwrap_recovery_blob(short_key, "ABCD-EFGH-IJKL").error(), "recovered database key has the wrong length");
}

TEST_F(Recovery, RefreshKeepsAReadableFileAndWritesNothingForABlankKey) {
  // Without a database key nothing happens.
  ASSERT_TRUE(refresh_database_recovery(*ctx, "KEY-ONE"));
  EXPECT_FALSE(fs::exists(blob_path()));

  // From here on the context has a database key, so the blank account key alone explains why the
  // next refresh writes nothing. That refresh still reports success.
  ASSERT_TRUE(db::store_recovered_database_key(*ctx, key_filled(3)));
  ASSERT_TRUE(refresh_database_recovery(*ctx, "   "));
  EXPECT_FALSE(fs::exists(blob_path()));
  ASSERT_TRUE(refresh_database_recovery(*ctx, "KEY-ONE"));
  const std::string first = read_text(blob_path());
  // Another account key leaves the readable file as it is.
  ASSERT_TRUE(refresh_database_recovery(*ctx, "KEY-TWO"));
  // Refresh looks at whether the file can be read, not at which account key opens it. The file
  // therefore stays under KEY-ONE even though KEY-TWO was passed.
  EXPECT_EQ(read_text(blob_path()), first);
  // An unreadable file is replaced.
  write_text(blob_path(), "garbage");
  ASSERT_TRUE(refresh_database_recovery(*ctx, "KEY-TWO"));
  auto blob = read_recovery_blob(blob_path());
  ASSERT_TRUE(blob && *blob);
  // Opening with the second key shows that the file was built anew under the key passed to this
  // refresh.
  EXPECT_TRUE(unwrap_recovery_blob(**blob, "key-two").has_value());
}

TEST_F(Recovery, TheKeyMustOpenTheDatabasesBeforeItIsStored) {
  // With no recovery file the answer is this message, whatever key was typed.
  EXPECT_EQ(recover_database_key(*ctx, "K").error(), "No recovery data was found on this device.");

  const auto right = key_filled(0x11);
  make_database("personal.db", right);
  // Recovery data wrapping another key unwraps but opens nothing: nothing is stored.
  ASSERT_TRUE(write_recovery_blob(dir(), key_filled(0x22), "ACCOUNT-KEY", false));
  // The account key matches, so unwrapping yields the 0x22 key. That key is then tried on
  // personal.db, which is encrypted with 0x11, and fails: zero unlocked, one file named in the
  // message.
  auto wrong = recover_database_key(*ctx, "account-key");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(),
            "This key unwraps the saved recovery data, but it does not open any database on this device. This device "
            "may need to be restored from a backup instead. Unlocked 0 database(s). These could not be opened with "
            "this key: personal.db.");
  // The keyring is still empty, so a key that opens nothing never got as far as being stored.
  EXPECT_FALSE(keyring_database_key());

  // Writing replaces the earlier recovery file, so the next attempt unwraps the 0x11 key.
  ASSERT_TRUE(write_recovery_blob(dir(), right, "ACCOUNT-KEY", false));
  ASSERT_TRUE(recover_database_key(*ctx, " account-key "));
  EXPECT_EQ(keyring_database_key(), Bytes(right.begin(), right.end()));
  // The context hands out the recovered key at once, within the same run, and not just the keyring
  // entry.
  auto cached = db::read_database_key(*ctx);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(*cached, right);
}

// Zero unlocked databases is a success here because there is no file to contradict the key. The
// same count is a failure as soon as a database file exists and refuses to open. WRONG does not
// unwrap the blob and is passed over for the next key.
TEST_F(Recovery, NoDatabaseFileStillStoresTheKey) {
  ASSERT_TRUE(write_recovery_blob(dir(), key_filled(0x33), "ACCOUNT-KEY", false));
  auto summary = recover_with_account_keys(*ctx, {"WRONG", "ACCOUNT-KEY"});
  ASSERT_TRUE(summary.has_value()) << summary.error();
  EXPECT_EQ(*summary, "Unlocked 0 database(s).");
  EXPECT_TRUE(keyring_database_key().has_value());
}

TEST_F(Recovery, AccountKeysAreTriedInOrder) {
  const auto right = key_filled(0x44);
  make_database("personal.db", right);
  // This second database has a key of its own, so the right account key can open only one of the
  // two files.
  make_database("org_A.db", key_filled(0x45));
  ASSERT_TRUE(write_recovery_blob(dir(), right, "GOOD", false));
  auto none = recover_with_account_keys(*ctx, {"BAD-1", "BAD-2"});
  ASSERT_FALSE(none.has_value());
  // Neither key unwraps the blob, so no database is tried and the message ends with the mismatch
  // text.
  EXPECT_EQ(none.error(), "None of your account's keys unlocks this database. " + std::string(kRecoveryKeyMismatch));

  auto found = recover_with_account_keys(*ctx, {"BAD-1", "good"});
  ASSERT_TRUE(found.has_value()) << found.error();
  // One opened database is enough to accept the key; the file that stayed closed is named in the
  // summary instead of failing the recovery.
  EXPECT_EQ(*found, "Unlocked 1 database(s). These could not be opened with this key: org_A.db.");

  // OTHER does unwrap this blob, but the 0x46 key inside opens neither file. That gives a
  // different message from the case where no key unwraps, and both files are listed, sorted by
  // name.
  ASSERT_TRUE(write_recovery_blob(dir(), key_filled(0x46), "OTHER", false));
  auto mismatch = recover_with_account_keys(*ctx, {"OTHER"});
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error(),
            "The recovery data on this device does not match your account's key. This device may need to be restored "
            "from a backup instead. This key unwraps the saved recovery data, but it does not open any database on "
            "this device. Unlocked 0 database(s). These could not be opened with this key: org_A.db, personal.db.");
}

TEST(AccountKeys, PickOnlyUsableKeysOfThisProduct) {
  json::Json entries = json::Json::array();
  entries.push_back("not an object");
  entries.push_back({{"appId", "other"}, {"key", "X"}});
  entries.push_back({{"appId", "kalvoro"}, {"key", ""}});
  // An asterisk in the listed key marks it as masked, and such a key is left out since it could
  // not unwrap anything.
  entries.push_back({{"appId", "kalvoro"}, {"key", "ABCD****"}});
  entries.push_back({{"appId", "kalvoro"}});
  // These 25 usable entries meet a limit of 20, so K0 to K19 remain in list order. The five
  // unusable entries above do not count towards the limit; if they did, the list would stop at
  // K14.
  for (int i = 0; i < 25; ++i) entries.push_back({{"appId", "kalvoro"}, {"key", "K" + std::to_string(i)}});
  auto keys = pick_account_recovery_keys(entries);
  ASSERT_EQ(keys.size(), 20u);
  EXPECT_EQ(keys.front(), "K0");
  EXPECT_EQ(keys.back(), "K19");
}

// Against the cloud stand-in: sign-in answers, the key listing and the remembered session.
class RecoveryCloudTest : public Recovery {
 protected:
  void SetUp() override {
    Recovery::SetUp();
    rc.endpoint = cloud.endpoint();
  }
  void script_keys(const json::Json& data, int status = 200, int times = 1) {
    cloud.script({{"path", std::string(kAccountKeysPath)}, {"method", "GET"}, {"status", status},
                  {"json", {{"data", nlohmann::json::parse(data.dump())}}}, {"times", times}});
  }
  testing::CloudStandin cloud;
  RecoveryCloud rc;
};

TEST_F(RecoveryCloudTest, SignInAnswers) {
  cloud.add_user("owner@example.com", "correct-horse");
  EXPECT_EQ(recover_database_key_with_account(*ctx, rc, "owner@example.com", "wrong-password").error(),
            "The email and password did not match a Kalvoro cloud account.");
  // A scripted reply takes the place of the normal one: the password is right from here on, yet
  // the client sees 429. Each scripted answer below is used up by the call that follows it.
  cloud.script({{"path", "/auth/login"}, {"method", "POST"}, {"status", 429}, {"json", {{"error", "slow down"}}}});
  EXPECT_EQ(recover_database_key_with_account(*ctx, rc, "owner@example.com", "correct-horse").error(),
            "Too many sign-in attempts. Wait a few minutes and try again, or use the account recovery key field "
            "instead.");
  cloud.script({{"path", "/auth/login"}, {"method", "POST"}, {"status", 503}, {"body", "down"}});
  EXPECT_EQ(recover_database_key_with_account(*ctx, rc, "owner@example.com", "correct-horse").error(),
            "Sign-in failed (HTTP 503).");
  // The compared prefix is exactly 29 characters long; the parser's detail after it is left open.
  cloud.script({{"path", "/auth/login"}, {"method", "POST"}, {"status", 200}, {"body", "<html>"}});
  EXPECT_EQ(recover_database_key_with_account(*ctx, rc, "owner@example.com", "correct-horse").error().substr(0, 29),
            "Unexpected sign-in response: ");
  // This reply is valid JSON with a data object, so it gets past parsing and fails only on the
  // missing token.
  cloud.script({{"path", "/auth/login"}, {"method", "POST"}, {"status", 200}, {"json", {{"data", {{"x", 1}}}}}});
  EXPECT_EQ(recover_database_key_with_account(*ctx, rc, "owner@example.com", "correct-horse").error(),
            "Sign-in succeeded but returned no access token.");

  // Only masked keys: the empty-list message.
  script_keys(json::Json::array({{{"appId", "kalvoro"}, {"key", "AB**"}}}));
  EXPECT_EQ(recover_database_key_with_account(*ctx, rc, "owner@example.com", "correct-horse").error(),
            "This account has no recovery key for Kalvoro. Sign in with the account that owns this installation.");
  // The sign-in itself succeeds and only the listing fails, and the message has to keep the two
  // apart for the user.
  script_keys(json::Json::array(), 500);
  EXPECT_EQ(recover_database_key_with_account(*ctx, rc, "owner@example.com", "correct-horse").error(),
            "You are signed in, but your account's keys could not be read (HTTP 500).");

  // The right key among the account's keys recovers the database key.
  const auto right = key_filled(0x55);
  make_database("personal.db", right);
  ASSERT_TRUE(write_recovery_blob(dir(), right, "REAL-ACCOUNT-KEY", false));
  // The stand-in lists this account's keys after a real sign-in.
  cloud.add_user("keys@example.com", "staple-battery",
                 {{"apiKeys", nlohmann::json::array({{{"appId", "other-app"}, {"key", "REAL-ACCOUNT-KEY"}},
                                                     {{"appId", "kalvoro"}, {"key", "OLD-KEY"}},
                                                     {{"appId", "kalvoro"}, {"key", "REAL-ACCOUNT-KEY"}}})}});
  // The other-app entry is dropped although its key text is the right one. OLD-KEY is tried first
  // and does not unwrap the blob, then REAL-ACCOUNT-KEY does and opens personal.db.
  auto done = recover_database_key_with_account(*ctx, rc, "keys@example.com", "staple-battery");
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(*done, "Unlocked 1 database(s).");
  EXPECT_EQ(keyring_database_key(), Bytes(right.begin(), right.end()));
  // The listing was asked with the access token, and no password travelled to it.
  auto asked = cloud.requests_to(std::string(kAccountKeysPath));
  // Calling back() on an empty list is undefined, so the test must stop here if no listing was
  // requested.
  ASSERT_FALSE(asked.empty());
  EXPECT_NE(asked.back().dump().find("Bearer "), std::string::npos);
}

TEST_F(RecoveryCloudTest, RememberedSession) {
  // No remembered sign-in: null, and nothing is asked.
  auto nothing = recover_database_key_with_session(*ctx, rc);
  ASSERT_TRUE(nothing.has_value()) << nothing.error();
  // The outer result says that nothing went wrong, the inner optional that no recovery took place.
  // The rejected and masked cases below answer in the same way.
  EXPECT_FALSE(nothing->has_value());

  write_text(dir() / "session.json", R"({"user_json":"{\"id\":\"u1\"}","refresh_token":null})");
  // The session file carries a null refresh token, so the token has to come from this keyring
  // entry. It is stored as base64 text, which is why the later check compares against an encoded
  // value.
  ASSERT_TRUE(keyring_set_bytes(*ctx->keyring, auth::kSessionService, auth::kRefreshTokenAccount,
                                as_bytes(std::string_view("refresh-1"))));
  // A rejected refresh: null.
  cloud.script({{"path", "/auth/refresh"}, {"method", "POST"}, {"status", 401}, {"json", {{"error", "no"}}}});
  auto rejected = recover_database_key_with_session(*ctx, rc);
  ASSERT_TRUE(rejected.has_value()) << rejected.error();
  // The rejected refresh leaves the remembered sign-in in place: the next call refreshes again
  // without the test storing a token anew.
  EXPECT_FALSE(rejected->has_value());

  // Only masked keys: null.
  cloud.script({{"path", "/auth/refresh"}, {"method", "POST"},
                {"json", {{"data", {{"accessToken", "at-1"}, {"refreshToken", "refresh-2"}}}}}});
  script_keys(json::Json::array({{{"appId", "kalvoro"}, {"key", "****"}}}));
  auto masked = recover_database_key_with_session(*ctx, rc);
  ASSERT_TRUE(masked.has_value()) << masked.error();
  EXPECT_FALSE(masked->has_value());
  // The rotated token replaced the spent one in the keyring, never in the file.
  EXPECT_EQ(keyring_get(*ctx->keyring, auth::kSessionService, auth::kRefreshTokenAccount).value(),
            base64_encode(std::string_view("refresh-2")));
  // The masked listing ended without a recovery, yet the new token was already saved. A spent
  // refresh token would otherwise be left behind for the next attempt.
  EXPECT_EQ(read_text(dir() / "session.json").find("refresh-2"), std::string::npos);

  const auto right = key_filled(0x66);
  make_database("personal.db", right);
  ASSERT_TRUE(write_recovery_blob(dir(), right, "SESSION-KEY", false));
  // This reply brings no new refresh token, and the recovery must still go on with the access
  // token alone.
  cloud.script({{"path", "/auth/refresh"}, {"method", "POST"}, {"json", {{"data", {{"accessToken", "at-2"}}}}}});
  script_keys(json::Json::array({{{"appId", "kalvoro"}, {"key", "SESSION-KEY"}}}));
  auto done = recover_database_key_with_session(*ctx, rc);
  ASSERT_TRUE(done.has_value()) << done.error();
  ASSERT_TRUE(done->has_value());
  EXPECT_EQ(**done, "Unlocked 1 database(s).");
}

// The opening wraps the database key under the account recovery key this device keeps, and with the
// file in place deletes the plaintext copy the first encryption left.
TEST_F(Recovery, OpeningWritesTheFileThenPurgesPlaintextCopies) {
  {
    // Opening without a key creates a plaintext database, the state the first encryption starts
    // from. The enclosing block closes the connection before the opening below works on the file.
    auto c = db::open_connection(db::ConnectOptions{dir() / "personal.db", db::OpenMode::ReadWriteCreate, std::nullopt});
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(c->exec("CREATE TABLE legacy(x); INSERT INTO legacy VALUES (1)"));
  }
  // This entry must be in the keyring before the opening, because the recovery file is wrapped
  // under it.
  ASSERT_TRUE(keyring_set(*ctx->keyring, kAppService, db::kRecoveryKeyAccount, "DEVICE-ACCOUNT-KEY"));
  db::OpeningServices services;
  services.escrow = key_escrow_service();
  db::ActiveDatabase active;
  db::DatabasePool pools;
  auto pool = db::open_and_initialize_database(*ctx, active, pools, std::nullopt, services);
  ASSERT_TRUE(pool.has_value()) << pool.error();
  (*pool)->close();

  auto blob = read_recovery_blob(blob_path());
  ASSERT_TRUE(blob.has_value()) << blob.error();
  ASSERT_TRUE(blob->has_value());
  auto key = unwrap_recovery_blob(**blob, "device-account-key");
  ASSERT_TRUE(key.has_value()) << key.error();
  db::DatabaseKey dk{};
  // The target has a fixed size and copy does no bounds check; unwrapping has already refused a
  // key of any other length.
  std::copy(key->begin(), key->end(), dk.begin());
  const auto report = db::verify_database_key(dir(), dk);
  // The key taken out of the recovery file opens personal.db, so the file wraps the very key the
  // database was encrypted with.
  EXPECT_EQ(report.unlocked, 1u);
  // One leftover plaintext copy would undo the encryption, so every name in the directory is
  // checked, not just an expected one.
  for (const auto& e : fs::directory_iterator(dir()))
    EXPECT_EQ(e.path().filename().string().find(".pre-encryption-"), std::string::npos) << e.path();
}

}  // namespace
}  // namespace kalvoro::crypto
