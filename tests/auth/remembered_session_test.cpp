// Remembered sign-in: the file and keyring rules, the three commands, the checks that keep an
// edited file from signing somebody in, and a restart against the real Secret Service.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "auth/remembered_session.hpp"
#include "core/codec.hpp"
#include "core/keyring.hpp"
#include "support/cloud_fixture.hpp"

namespace kalvoro::auth {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CloudDevice;
using testing::error_of;

// Reads the bytes unchanged. A file that cannot be opened gives an empty string and no error, so
// compare with expected content instead of relying on the read to fail.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// Replaces the whole content. The temporary stream closes at the end of the statement, so the text
// is in the file before the next command reads it. An existing file keeps its permissions.
void write_file(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// A keyring that refuses every write and keeps what it held before.
class RefusingKeyring final : public crypto::Keyring {
 public:
  // Shares ownership of the wrapped keyring, so it stays alive after the context's pointer has
  // been replaced by this object.
  explicit RefusingKeyring(std::shared_ptr<crypto::Keyring> inner) : inner_(std::move(inner)) {}
  crypto::KeyringResult<std::string> get(std::string_view s, std::string_view a) override { return inner_->get(s, a); }
  // Nothing reaches the inner keyring; the caller gets a Backend error, while get and remove still
  // go through.
  crypto::KeyringResult<void> set(std::string_view, std::string_view, std::string_view) override {
    return std::unexpected(crypto::KeyringError{crypto::KeyringErrorKind::Backend, "locked"});
  }
  crypto::KeyringResult<void> remove(std::string_view s, std::string_view a) override { return inner_->remove(s, a); }

 private:
  std::shared_ptr<crypto::Keyring> inner_;
};

// The user object is stored as a string inside the JSON, hence the escaped quotes. The token key
// is written as null, not omitted, and user_json comes first although sorting would put it last.
TEST(SessionFile, WrittenCompactWithTheTokenLeftOut) {
  auto text = serialize_on_disk_session(OnDiskSession{R"({"id":"u1"})", std::nullopt});
  EXPECT_EQ(text, R"({"user_json":"{\"id\":\"u1\"}","refresh_token":null})");
}

TEST(SessionFile, ReadLeniently) {
  struct Row {
    std::string text;
    bool readable;
    std::string user_json;
    std::optional<std::string> token;
  };
  // A missing token equals null, and unknown keys are ignored. user_json is required, must be text
  // and may appear only once. Its content is not looked at here: "x" is no JSON and still reads
  // well.
  std::vector<Row> rows = {
      {R"({"user_json":"{}","refresh_token":null})", true, "{}", std::nullopt},
      {R"({"user_json":"x"})", true, "x", std::nullopt},
      {R"({"refresh_token":"rt","user_json":"u","extra":[1,2]})", true, "u", "rt"},
      {R"({"refresh_token":"rt"})", false, "", std::nullopt},
      {R"({"user_json":"a","user_json":"b"})", false, "", std::nullopt},
      {R"({"user_json":5})", false, "", std::nullopt},
      {R"(["user_json"])", false, "", std::nullopt},
      {"", false, "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto s = deserialize_on_disk_session(row.text);
    ASSERT_EQ(s.has_value(), row.readable);
    if (!s) continue;
    EXPECT_EQ(s->user_json, row.user_json);
    EXPECT_EQ(s->refresh_token, row.token);
  }
}

// The id counts only if the text is an object whose "id" is a non-empty string. A number is not
// converted, so 42 gives nothing instead of "42", and broken JSON gives nothing instead of an
// error.
TEST(SessionFile, UserIdOnlyFromANonEmptyTextId) {
  struct Row {
    std::string json;
    std::optional<std::string> id;
  };
  for (const auto& row : std::vector<Row>{{R"({"id":"u-1","email":"e"})", "u-1"},
                                          {R"({"id":""})", std::nullopt},
                                          {R"({"id":42})", std::nullopt},
                                          {R"({})", std::nullopt},
                                          {R"(["id"])", std::nullopt},
                                          {R"("u-1")", std::nullopt},
                                          {"not json", std::nullopt}}) {
    SCOPED_TRACE(row.json);
    EXPECT_EQ(extract_user_id(row.json), row.id);
  }
}

TEST(SessionFile, PathNeedsADataFolder) {
  EXPECT_EQ(session_file_path(AppPaths{}).error(), "Failed to get app data directory: no data directory is known");
  auto root = testing::fresh_temp_dir("kalvoro-path");
  // A plain file stands where a folder is needed, so creating "data" below it fails whatever
  // rights the test runs with.
  write_file(root / "file", "x");
  auto blocked = session_file_path(AppPaths{root / "file" / "data", {}, {}});
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Failed to create app directory: ")) << blocked.error();
  // Asking for the path has a side effect: missing folders are created, here both levels "a" and
  // "b".
  EXPECT_EQ(session_file_path(AppPaths{root / "a" / "b", {}, {}}).value(), root / "a" / "b" / "session.json");
  EXPECT_TRUE(fs::is_directory(root / "a" / "b"));
  fs::remove_all(root);
}

// Works on the device's data folder and keyring directly, so tests can prepare or inspect what the
// commands read and leave behind.
struct Remembered : ::testing::Test {
  net::CloudEndpoint endpoint;  // these commands never reach the cloud
  CloudDevice device{endpoint};
  fs::path file() const { return device.context->paths.data_dir / "session.json"; }
  crypto::Keyring& keyring() { return *device.context->keyring; }
  // Reads past the commands, through the same byte layer that decodes the stored base64. Any
  // keyring error gives nothing, so a missing entry and an undecodable one look alike here.
  std::optional<std::string> kept_token() {
    auto b = crypto::keyring_get_bytes(keyring(), kSessionService, kRefreshTokenAccount);
    if (!b) return std::nullopt;
    return std::string(as_text(*b));
  }
  // Returns void because ASSERT_TRUE leaves the function with a plain return.
  void keep_token(std::string_view t) {
    ASSERT_TRUE(crypto::keyring_set_bytes(keyring(), kSessionService, kRefreshTokenAccount, as_bytes(t)));
  }
  // As after a confirmed sign-in of `id`.
  void save(const std::string& id, const std::string& token) {
    // The session user has to be set before saving. A later load signs in only when the id in the
    // file agrees with the one confirmed at this moment.
    device.session->set_session_value(id);
    ASSERT_EQ(device.call("save_remembered_session",
                          {{"refreshToken", token}, {"userJson", json({{"id", id}, {"email", id + "@x"}}).dump()}}),
              "null");
  }
};

TEST_F(Remembered, SaveKeepsTheTokenInTheKeyringOnly) {
  save("usr_1", "rt_secret_1");
  EXPECT_EQ(kept_token(), "rt_secret_1");
  // The raw entry is base64 text, so writing it with the plain set call would need the encoding
  // done by hand.
  EXPECT_EQ(crypto::keyring_get(keyring(), kSessionService, kRefreshTokenAccount).value(),
            base64_encode(std::string_view("rt_secret_1")));
  std::string text = read_file(file());
  // "email" stands before "id" because the helper's json object sorts its keys; the command keeps
  // the text it was given.
  EXPECT_EQ(text, R"({"user_json":"{\"email\":\"usr_1@x\",\"id\":\"usr_1\"}","refresh_token":null})");
  EXPECT_EQ(text.find("rt_secret_1"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask keeps the nine permission bits, and 0600 means that only the owner may read or write.
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(Remembered, EmptyTokenChangesNothing) {
  save("usr_1", "rt_1");
  std::string before = read_file(file());
  EXPECT_EQ(error_of(device.call("save_remembered_session", {{"refreshToken", ""}, {"userJson", "{}"}})),
            "refresh token is empty");
  // Both stores are compared with their state before the call, as the refusal must come before
  // either of them is touched.
  EXPECT_EQ(read_file(file()), before);
  EXPECT_EQ(kept_token(), "rt_1");
  // Blanks are a token like any other.
  EXPECT_EQ(device.call("save_remembered_session", {{"refreshToken", "  "}, {"userJson", "{}"}}), "null");
}

TEST_F(Remembered, LoadAfterRestartSignsTheMemberInAgain) {
  save("usr_2", "rt_2");
  // Stands in for a restart: the memory of who is signed in is gone, while the file and keyring
  // remain.
  device.session->clear_session_value();
  int refreshes = device.access_refreshes();
  auto loaded = device.ok("load_remembered_session");
  // Passing the expected text through json sorts its keys, which puts refresh_token first, as the
  // reply must have it too.
  EXPECT_EQ(loaded.dump(), json::parse(R"({"refresh_token":"rt_2","user_json":"{\"email\":\"usr_2@x\",\"id\":\"usr_2\"}"})")
                               .dump());
  EXPECT_EQ(loaded.begin().key(), "refresh_token");
  EXPECT_EQ(device.session->read_session_value(), "usr_2");
  // A load that signs somebody in also refreshes access, exactly once.
  EXPECT_EQ(device.access_refreshes(), refreshes + 1);
}

TEST_F(Remembered, LoadAnswersNothingRemembered) {
  struct Row {
    std::string name;
    std::optional<std::string> file;  // nothing: no file
    std::optional<std::string> keyring_token;
  };
  // Both halves are needed: a user object from the file and a non-empty token from either place. A
  // token in the keyring is of no use without a readable file, and an empty one counts as no
  // token.
  std::vector<Row> rows = {
      {"no file, token in keyring", std::nullopt, "rt_k"},
      {"file without user_json", R"({"refresh_token":"rt_f"})", "rt_k"},
      {"unreadable file", "{", "rt_k"},
      {"no token anywhere", R"({"user_json":"{}","refresh_token":null})", std::nullopt},
      {"empty token in the file", R"({"user_json":"{}","refresh_token":""})", std::nullopt},
      {"empty token in the keyring", R"({"user_json":"{}"})", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts with neither file nor entry, so nothing from the row before can supply the
    // missing half.
    fs::remove(file());
    (void)crypto::keyring_delete(keyring(), kSessionService, kRefreshTokenAccount);
    if (row.file) write_file(file(), *row.file);
    if (row.keyring_token) keep_token(*row.keyring_token);
    EXPECT_EQ(device.call("load_remembered_session"), "null");
    EXPECT_FALSE(device.session->read_session_value());
  }
}

TEST_F(Remembered, KeyringTokenWinsAndAFileTokenMovesIntoTheKeyring) {
  write_file(file(), R"({"user_json":"{}","refresh_token":"rt_file"})");
  keep_token("rt_keyring");
  // With a token in both places the keyring's is answered, and the load also rewrites the file
  // without its copy.
  EXPECT_EQ(device.ok("load_remembered_session")["refresh_token"], "rt_keyring");
  EXPECT_EQ(read_file(file()), R"({"user_json":"{}","refresh_token":null})");

  // An older file with the token only there: answered, then kept in the keyring instead.
  write_file(file(), R"({"user_json":"{}","refresh_token":"rt_file"})");
  ::chmod(file().c_str(), 0644);
  (void)crypto::keyring_delete(keyring(), kSessionService, kRefreshTokenAccount);
  // The file was opened to other users just before, so the 0600 found below shows that moving the
  // token also tightens the permissions.
  EXPECT_EQ(device.ok("load_remembered_session")["refresh_token"], "rt_file");
  EXPECT_EQ(kept_token(), "rt_file");
  EXPECT_EQ(read_file(file()).find("rt_file"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // The file no longer holds the token, so this second load can only have found it in the keyring.
  EXPECT_EQ(device.ok("load_remembered_session")["refresh_token"], "rt_file");
}

TEST_F(Remembered, TokenNotBase64InTheKeyringFallsBackToTheFile) {
  write_file(file(), R"({"user_json":"{}","refresh_token":"rt_file"})");
  // Written with the plain set call, which does no encoding. "***" lies outside the base64
  // alphabet, so decoding fails and the load treats the entry as absent.
  ASSERT_TRUE(crypto::keyring_set(keyring(), kSessionService, kRefreshTokenAccount, "***"));
  EXPECT_EQ(device.ok("load_remembered_session")["refresh_token"], "rt_file");
}

TEST_F(Remembered, UserObjectsWithoutAUsableIdLeaveTheSessionAlone) {
  for (std::string user_json : {"{}", "not json", R"({"id":""})", R"({"id":7})"}) {
    SCOPED_TRACE(user_json);
    device.session->set_session_value("usr_before");
    ASSERT_EQ(device.call("save_remembered_session", {{"refreshToken", "rt"}, {"userJson", user_json}}), "null");
    // Without this the earlier session value would still be there and the last check could not
    // tell whether the load had set one.
    device.session->clear_session_value();
    auto loaded = device.ok("load_remembered_session");
    // The text comes back unchanged even when it is no JSON; only the sign-in depends on a usable
    // id.
    EXPECT_EQ(loaded["user_json"], user_json);
    EXPECT_FALSE(device.session->read_session_value());
  }
}

TEST_F(Remembered, AnEditedFileSignsNobodyIn) {
  save("usr_real", "rt_3");
  device.session->clear_session_value();
  // The id in the file now differs from the one confirmed when saving. The token is still
  // answered, so the page can refresh, and the cloud then decides who the member is.
  write_file(file(), R"({"user_json":"{\"id\":\"usr_owner\"}","refresh_token":null})");
  auto loaded = device.ok("load_remembered_session");
  EXPECT_EQ(loaded["refresh_token"], "rt_3");
  EXPECT_FALSE(device.session->read_session_value());
}

TEST_F(Remembered, APageUserObjectOfAnotherMemberIsNotTrusted) {
  // Signed in as usr_a, but the page hands over somebody else's object.
  device.session->set_session_value("usr_a");
  // Saving succeeds despite the mismatch. It shows only at load, where the text is answered but no
  // session is set.
  ASSERT_EQ(device.call("save_remembered_session", {{"refreshToken", "rt_4"}, {"userJson", R"({"id":"usr_b"})"}}), "null");
  device.session->clear_session_value();
  EXPECT_EQ(device.ok("load_remembered_session")["user_json"], R"({"id":"usr_b"})");
  EXPECT_FALSE(device.session->read_session_value());
}

TEST_F(Remembered, SessionsSavedBeforeTheIdWasKeptWaitForTheRefresh) {
  // Written by hand, so the keyring has no confirmed id to compare with, and a missing one counts
  // like a mismatch.
  write_file(file(), R"({"user_json":"{\"id\":\"usr_legacy\"}","refresh_token":"rt_legacy"})");
  auto loaded = device.ok("load_remembered_session");
  EXPECT_EQ(loaded["refresh_token"], "rt_legacy");
  EXPECT_FALSE(device.session->read_session_value());
}

TEST_F(Remembered, RefusingKeyringMeansNotRemembered) {
  device.context->keyring = std::make_shared<RefusingKeyring>(device.context->keyring);
  device.session->set_session_value("usr_5");
  // The save answers null although the token could not be stored. The token does not go into the
  // file as a fallback, so the load below finds a user object without a token and answers null.
  EXPECT_EQ(device.call("save_remembered_session", {{"refreshToken", "rt_5"}, {"userJson", R"({"id":"usr_5"})"}}), "null");
  EXPECT_EQ(read_file(file()), R"({"user_json":"{\"id\":\"usr_5\"}","refresh_token":null})");
  EXPECT_EQ(device.call("load_remembered_session"), "null");
}

TEST_F(Remembered, ClearForgetsTheSignInAndOnlySignOutEndsTheSession) {
  for (json sign_out : {json(nullptr), json(false)}) {
    SCOPED_TRACE(sign_out.dump());
    save("usr_6", "rt_6");
    // null stands for leaving the argument out, so the first round sends an empty object and the
    // second an explicit false. Both must behave alike.
    json args = sign_out.is_null() ? json::object() : json{{"signOut", sign_out}};
    EXPECT_EQ(device.call("clear_remembered_session", args), "null");
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_FALSE(kept_token());
    EXPECT_EQ(device.session->read_session_value(), "usr_6");
  }
  save("usr_6", "rt_6");
  // Gives the token store something to lose, so that the AUTH_REQUIRED below is a result of the
  // sign-out.
  device.tokens->set("at_6");
  int refreshes = device.access_refreshes();
  EXPECT_EQ(device.call("clear_remembered_session", {{"signOut", true}}), "null");
  EXPECT_FALSE(device.session->read_session_value());
  EXPECT_EQ(device.session->require_session_value().error(), "AUTH_REQUIRED");
  EXPECT_EQ(device.tokens->service_token().error(), "AUTH_REQUIRED");
  EXPECT_EQ(device.access_refreshes(), refreshes + 1);
  // The confirmed id has its own keyring entry, and it has to go together with the token.
  EXPECT_FALSE(crypto::keyring_get(keyring(), kSessionService, kUserIdAccount));
  // Nothing to clear is fine too.
  EXPECT_EQ(device.call("clear_remembered_session", {{"signOut", true}}), "null");
}

TEST_F(Remembered, ArgumentsAreChecked) {
  EXPECT_EQ(error_of(device.call("save_remembered_session", {{"refreshToken", "rt"}})),
            "invalid args `userJson` for command `save_remembered_session`: command save_remembered_session missing "
            "required key userJson");
  EXPECT_TRUE(error_of(device.call("clear_remembered_session", {{"signOut", "yes"}}))
                  .starts_with("invalid args `signOut` for command `clear_remembered_session`: "));
}

// The remembered sign-in outlives the program: a new process (new state objects over the same
// data folder and the real keyring) finds it and refreshes it with the cloud.
TEST(RememberedRestart, SurvivesARestartWithTheRealKeyring) {
  KALVORO_SKIP_WITHOUT_TEST_OVERRIDES();
  // The null test must come first, because building a std::string from a null pointer is
  // undefined. Any value other than "1" skips as well.
  if (const char* on = std::getenv("KALVORO_TEST_SECRET_SERVICE"); !on || std::string(on) != "1") {
    GTEST_SKIP() << "needs the Secret Service (KALVORO_TEST_SECRET_SERVICE=1)";
  }
  testing::CloudStandin cloud;
  cloud.add_user("rs@clinic.test", "pw-12345678");
  auto root = testing::fresh_temp_dir("kalvoro-restart");
  // Each call gives a new context and a new keyring object over the same folder. Only the disk and
  // the Secret Service carry anything from one device to the next.
  auto context_at = [&] {
    auto ctx = AppContext::for_tests(root);
    ctx->keyring = crypto::make_secret_service_keyring();
    return ctx;
  };

  std::string user_id, refresh_token;
  {
    // The block ends this device before the next one starts, as a process exit would.
    CloudDevice first{cloud.endpoint(), context_at()};
    auto signed_in = first.ok("exchange_desktop_code", {{"code", cloud.desktop_code("rs@clinic.test")}});
    user_id = signed_in["user"]["id"];
    refresh_token = signed_in["refreshToken"];
    ASSERT_EQ(first.call("save_remembered_session",
                         {{"refreshToken", refresh_token}, {"userJson", signed_in["user"].dump()}}),
              "null");
    EXPECT_EQ(read_file(first.context->paths.data_dir / "session.json").find(refresh_token), std::string::npos);
  }
  {
    CloudDevice second{cloud.endpoint(), context_at()};
    // A new device starts without a session user, so the value found after the load comes from
    // what was remembered.
    EXPECT_FALSE(second.session->read_session_value());
    auto loaded = second.ok("load_remembered_session");
    EXPECT_EQ(loaded["refresh_token"], refresh_token);
    EXPECT_EQ(second.session->read_session_value(), user_id);
    // The remembered token must also still be good at the cloud, which a comparison of texts alone
    // would not show.
    auto refreshed = second.ok("auth_refresh", {{"refreshToken", loaded["refresh_token"]}});
    EXPECT_EQ(refreshed["user"]["id"], user_id);
    // Sign-out leaves nothing behind in the keyring.
    EXPECT_EQ(second.call("clear_remembered_session", {{"signOut", true}}), "null");
    EXPECT_FALSE(crypto::keyring_get(*second.context->keyring, kSessionService, kRefreshTokenAccount));
  }
  {
    // After the sign-out a further start finds nothing, though the data folder itself is still
    // there.
    CloudDevice third{cloud.endpoint(), context_at()};
    EXPECT_EQ(third.call("load_remembered_session"), "null");
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace kalvoro::auth
