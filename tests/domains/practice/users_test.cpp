// Local users on a real database at the current schema: the list, edits, the last-admin rule and
// password changes, with a stand-in for the replication bookkeeping.
#include <gtest/gtest.h>

#include "core/app_context.hpp"
#include "domains/practice/auth.hpp"
#include "support/temp_database.hpp"

namespace kalvoro::db::auth {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Calls the user functions directly, without a gateway or a signed-in member. Rows are planted
// with plain SQL, and each function under test runs through write(), so its result includes the
// commit.
class Users : public ::testing::Test {
 protected:
  // One write the way the commands make it: its own write transaction on the test's connection,
  // committed when the write succeeds.
  template <class F>
  auto write(F f) -> decltype(f(std::declval<WriteTransaction&>())) {
    // The transaction runs on t.db, the connection that the assertions read from and that holds
    // the temporary trigger of break_change_log.
    auto tx = WriteTransaction::begin(*ctx, t.db);
    if (!tx) return fail(tx.error());
    auto r = f(*tx);
    // Returning without a commit drops the transaction, so a refused write leaves no partial
    // change; the failed stamp tests rely on this.
    if (!r) return r;
    // A write counts as done only when its commit went through, so a failing commit replaces the
    // successful result.
    if (auto c = tx->commit(); !c) return fail(c.error());
    return r;
  }
  // The time is passed in by the test, so updated_at can be compared with short markers such as
  // "t2".
  Status update(std::string_view id, const UpdateUserInput& in, std::string_view now) {
    return write([&](WriteTransaction& tx) { return update_user(tx, id, in, now); });
  }
  Status remove(std::string_view id) {
    return write([&](WriteTransaction& tx) { return delete_user(tx, id); });
  }
  Result<bool> store_hash(std::string_view id, std::string_view hash, std::string_view now) {
    return write([&](WriteTransaction& tx) { return store_password_hash(tx, id, hash, now); });
  }
  // The change-log rows the writes left, oldest first: "<operation> <type> <id> <data>".
  std::vector<std::string> changes() {
    // For a delete the data column is left out of the text, so its entry ends with the id.
    std::vector<std::string> out;
    for (const auto& r : t.rows("SELECT operation, entity_type, entity_id, data FROM sync_changelog ORDER BY rowid"))
      out.push_back(r[0] + " " + r[1] + " " + r[2] + (r[0] == "delete" ? "" : " " + r[3]));
    return out;
  }
  // Makes the write path's change-log row fail, as a full disk or a busy file would.
  void break_change_log(bool broken) {
    // A TEMP trigger belongs to this connection and leaves the database file's schema alone.
    // RAISE(ABORT) fails the insert with the given text, which the tests expect back as the error.
    // Calls come in pairs, since the trigger stays until it is dropped.
    t.sql(broken ? "CREATE TEMP TRIGGER break_log BEFORE INSERT ON main.sync_changelog BEGIN SELECT RAISE(ABORT, "
                   "'database is locked'); END"
                 : "DROP TRIGGER temp.break_log");
  }

  // An active value of nullopt stores NULL, and permissions go in as raw text, so malformed values
  // can be planted. The timestamps "c0" and "u0" show later whether a write touched the row.
  void user(const std::string& id, const std::string& name, const std::string& role, std::optional<int> active = 1,
            int deleted = 0, std::optional<std::string> permissions = std::nullopt) {
    ASSERT_TRUE(t.db.execute("INSERT INTO users (id, username, password_hash, role, is_active, is_deleted, permissions, "
                             "created_at, updated_at) VALUES (?, ?, '$2b$12$old', ?, ?, ?, ?, 'c0', 'u0')",
                             id, name, role, active, deleted, permissions)
                    .has_value());
  }
  // The token is built from the session id, so two sessions of one test have different tokens.
  void session(const std::string& id, const std::string& user_id) {
    ASSERT_TRUE(t.db.execute("INSERT INTO sessions (id, user_id, token, expires_at) VALUES (?, ?, ?, 'later')", id,
                             user_id, "tok-" + id)
                    .has_value());
  }

  kalvoro::testing::TempDatabase t;
  // Members are initialised in declaration order, and this one asks t for its directory, so it
  // must stay below t.
  std::shared_ptr<AppContext> ctx = AppContext::for_tests(t.dir() / "app");
};

TEST_F(Users, ListShowsLiveUsersWithoutHashes) {
  // The rows probe how odd values are read: permissions that are not a JSON list of strings come
  // back empty, as for "not json" and "[1]". A NULL active flag reads as active, while 2 reads as
  // inactive.
  user("u1", "bob", "user", 1, 0, "not json");
  user("u2", "Alice", "admin", std::nullopt, 0, R"(["patients:view","billing:edit"])");
  user("u3", "carol", "user", 2);
  user("u4", "dave", "user", 1, 1);
  user("u5", "erin", "user", 0, 0, "[1]");
  user("u6", "finn", "user", 1);
  // The flag is written as a real number here; it must read as inactive just like the integer 0 of
  // u5.
  t.sql("UPDATE users SET is_active = 0.0 WHERE id = 'u6'");
  auto list = get_users(t.db);
  ASSERT_TRUE(list.has_value()) << list.error();
  // The order follows the username, so u2 "Alice" comes before u1 "bob", and deleted u4 is absent.
  // The full text comparison would also expose a password hash added to the answer.
  EXPECT_EQ(json::dump(json::encode(*list)),
            R"([{"id":"u2","username":"Alice","email":null,"staff_id":null,"role":"admin","permissions":["patients:view","billing:edit"],"is_active":true,"last_login":null},)"
            R"({"id":"u1","username":"bob","email":null,"staff_id":null,"role":"user","permissions":[],"is_active":true,"last_login":null},)"
            R"({"id":"u3","username":"carol","email":null,"staff_id":null,"role":"user","permissions":[],"is_active":false,"last_login":null},)"
            R"({"id":"u5","username":"erin","email":null,"staff_id":null,"role":"user","permissions":[],"is_active":false,"last_login":null},)"
            R"({"id":"u6","username":"finn","email":null,"staff_id":null,"role":"user","permissions":[],"is_active":false,"last_login":null}])");
}

TEST_F(Users, UpdateChangesOnlyWhatIsGiven) {
  user("u1", "bob", "user");
  // An empty input is still a write: it renews updated_at and raises the version from 1 to 2, and
  // the NULL columns stay NULL.
  ASSERT_TRUE(update("u1", {}, "2025-01-01T00:00:00+00:00").has_value());
  EXPECT_EQ(t.rows("SELECT email, role, permissions, is_active, updated_at, sync_version FROM users"),
            (Rows{{"<null>", "user", "<null>", "1", "2025-01-01T00:00:00+00:00", "2"}}));
  UpdateUserInput in;
  in.email = "bob@clinic.test";
  in.permissions = std::vector<std::string>{"patients:view", "billing:edit"};
  in.is_active = false;
  ASSERT_TRUE(update("u1", in, "t2").has_value());
  EXPECT_EQ(t.rows("SELECT email, role, permissions, is_active, updated_at FROM users"),
            (Rows{{"bob@clinic.test", "user", R"(["patients:view","billing:edit"])", "0", "t2"}}));
  // The logged data holds unedited columns too, such as the role and username, but no password
  // hash. The permissions column is itself JSON text, hence the escaped quotes inside the string.
  EXPECT_EQ(changes().back(),
            R"(update user u1 {"created_at":"c0","email":"bob@clinic.test","failed_login_attempts":0,"id":"u1",)"
            R"("is_active":0,"last_login":null,"locked_until":null,"permissions":"[\"patients:view\",\"billing:edit\"]",)"
            R"("role":"user","staff_id":null,"updated_at":"t2","username":"bob"})");
  in = {};
  // An empty list is a given value and is stored as "[]"; leaving the field unset would have kept
  // the two permissions.
  in.permissions = std::vector<std::string>{};
  ASSERT_TRUE(update("u1", in, "t3").has_value());
  EXPECT_EQ(t.rows("SELECT permissions FROM users"), (Rows{{"[]"}}));
}

TEST_F(Users, UpdateOfUnknownIdOrFailedStampChangesNothing) {
  user("u1", "bob", "user");
  user("u2", "amy", "user");
  EXPECT_EQ(update("nobody", {}, "t1").error(), kNoRows);
  UpdateUserInput in;
  in.role = "admin";
  break_change_log(true);
  // The error of the change-log insert is passed on as it is, and since write() then skips the
  // commit, the new role must not stick.
  EXPECT_EQ(update("u1", in, "t1").error(), "database is locked");
  break_change_log(false);
  // The row still has its planted "u0", so the timestamp was undone along with the role.
  EXPECT_EQ(t.rows("SELECT role, updated_at FROM users WHERE id = 'u1'"), (Rows{{"user", "u0"}}));
  // The input is reused, so the role from the failed attempt is cleared before the e-mail is
  // tried.
  in.role = std::nullopt;
  in.email = "same@clinic.test";
  ASSERT_TRUE(update("u1", in, "t1").has_value());
  // The first user already has this address. The uniqueness rule of the table refuses it, and
  // SQLite's own message reaches the caller.
  EXPECT_EQ(update("u2", in, "t1").error(), "UNIQUE constraint failed: users.email");
}

TEST_F(Users, LastActiveAdminCannotBeDeleted) {
  struct Case {
    const char* what;
    std::vector<std::tuple<std::string, std::string, int>> users;  // id, role, active
    std::string target;
    Status expected;
  };
  // The rule looks at how many active admins there are, not at whether the target is one of them:
  // with a single active admin, deleting the inactive a2 is refused as well. "Admin" with a
  // capital is not an admin, so that user can go.
  const std::vector<Case> cases = {
      {"the only active admin", {{"a1", "admin", 1}, {"n1", "user", 1}}, "a1", fail(std::string(kLastAdmin))},
      {"an inactive admin beside the only active one", {{"a1", "admin", 1}, {"a2", "admin", 0}}, "a2",
       fail(std::string(kLastAdmin))},
      {"a non-admin", {{"a1", "admin", 1}, {"n1", "user", 1}}, "n1", ok()},
      {"one of two active admins", {{"a1", "admin", 1}, {"a2", "admin", 1}}, "a2", ok()},
      {"role compared exactly", {{"a1", "Admin", 1}}, "a1", ok()},
      {"an id never known", {{"a1", "admin", 1}}, "ghost", fail(std::string(kNoRows))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Admins left by an earlier case would count towards the active ones, so each case starts
    // empty.
    t.sql("DELETE FROM sessions; DELETE FROM users");
    for (const auto& [id, role, active] : c.users) user(id, id, role, active);
    EXPECT_EQ(remove(c.target), c.expected);
    // The unknown id gives no row here, and then neither branch below applies. For the others the
    // flag must agree with the result: 1 after success, 0 after a refusal.
    auto deleted = t.rows("SELECT is_deleted FROM users WHERE id = '" + c.target + "'");
    if (c.expected && !deleted.empty()) {
      EXPECT_EQ(deleted, (Rows{{"1"}}));
    }
    if (!c.expected && !deleted.empty()) {
      EXPECT_EQ(deleted, (Rows{{"0"}}));
    }
  }
}

TEST_F(Users, DeleteEndsSessionsAndRepeats) {
  user("a1", "root", "admin");
  user("n1", "nurse", "user");
  session("s1", "n1");
  session("s2", "a1");
  ASSERT_TRUE(remove("n1").has_value());
  // The other user's session stays, so the deletion ends sessions by user and not wholesale.
  EXPECT_EQ(t.rows("SELECT id FROM sessions"), (Rows{{"s2"}}));
  ASSERT_TRUE(remove("n1").has_value()) << "an already deleted user goes again";
  // Both deletions count: the version goes from 1 to 2 to 3.
  EXPECT_EQ(t.rows("SELECT sync_version FROM users WHERE id = 'n1'"), (Rows{{"3"}}));
  EXPECT_EQ(changes(), (std::vector<std::string>{"delete user n1", "delete user n1"}));
}

TEST_F(Users, PasswordHashStoredWithSessionsEnded) {
  user("u1", "bob", "user");
  session("s1", "u1");
  auto changed = store_hash("u1", "$2b$12$new", "t1");
  ASSERT_TRUE(changed.has_value()) << changed.error();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(t.rows("SELECT password_hash, updated_at, sync_version FROM users"), (Rows{{"$2b$12$new", "t1", "2"}}));
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM sessions"), (Rows{{"0"}}));
  // The logged data for a password change is just the hash and the timestamp, unlike the fuller
  // row that an ordinary update logs.
  EXPECT_EQ(changes(), (std::vector<std::string>{R"(update user u1 {"password_hash":"$2b$12$new","updated_at":"t1"})"}));

  // An unknown id is a successful call answering false, not an error as in update_user, so a
  // caller has to look at the value as well.
  EXPECT_EQ(store_hash("nobody", "$2b$12$x", "t2"), Result<bool>(false));
  EXPECT_EQ(changes().size(), 1u);
  break_change_log(true);
  // The hash from the successful call must survive this one: the failed log entry takes the new
  // hash down with it.
  EXPECT_EQ(store_hash("u1", "$2b$12$newer", "t3").error(), "database is locked");
  break_change_log(false);
  EXPECT_EQ(t.rows("SELECT password_hash FROM users"), (Rows{{"$2b$12$new"}}));
}

}  // namespace
}  // namespace kalvoro::db::auth
