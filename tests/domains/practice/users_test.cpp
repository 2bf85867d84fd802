// Local users on a real database at the current schema: the list, edits, the last-admin rule and
// password changes, with a stand-in for the replication bookkeeping.
#include <gtest/gtest.h>

#include "domains/practice/auth.hpp"
#include "support/temp_database.hpp"

namespace kalvoro::db::auth {
namespace {

using Rows = std::vector<std::vector<std::string>>;

class Users : public ::testing::Test {
 protected:
  void SetUp() override {
    sync.bump = [this](Connection& db, std::string_view table, std::string_view id, const Json& change) -> Result<std::int64_t> {
      calls.push_back("bump " + std::string(table) + " " + std::string(id) + " " + change.dump());
      if (fail_bump) return fail("database is locked");
      if (auto r = db.execute("UPDATE users SET sync_version = COALESCE(sync_version, 0) + 1 WHERE id = ?", id); !r) {
        return fail(r.error());
      }
      return 1;
    };
    sync.soft_delete = [this](Connection& db, std::string_view table, std::string_view id) -> Result<std::int64_t> {
      calls.push_back("delete " + std::string(table) + " " + std::string(id));
      if (auto r = db.execute("UPDATE users SET is_deleted = 1, sync_version = COALESCE(sync_version, 0) + 1 WHERE id = ?", id);
          !r) {
        return fail(r.error());
      }
      if (db.changes() == 0) return fail(std::string(kNoRows));
      return 1;
    };
  }

  void user(const std::string& id, const std::string& name, const std::string& role, std::optional<int> active = 1,
            int deleted = 0, std::optional<std::string> permissions = std::nullopt) {
    ASSERT_TRUE(t.db.execute("INSERT INTO users (id, username, password_hash, role, is_active, is_deleted, permissions, "
                             "created_at, updated_at) VALUES (?, ?, '$2b$12$old', ?, ?, ?, ?, 'c0', 'u0')",
                             id, name, role, active, deleted, permissions)
                    .has_value());
  }
  void session(const std::string& id, const std::string& user_id) {
    ASSERT_TRUE(t.db.execute("INSERT INTO sessions (id, user_id, token, expires_at) VALUES (?, ?, ?, 'later')", id,
                             user_id, "tok-" + id)
                    .has_value());
  }

  kalvoro::testing::TempDatabase t;
  SyncBookkeeping sync;
  std::vector<std::string> calls;
  bool fail_bump = false;
};

TEST_F(Users, ListShowsLiveUsersWithoutHashes) {
  user("u1", "bob", "user", 1, 0, "not json");
  user("u2", "Alice", "admin", std::nullopt, 0, R"(["patients:view","billing:edit"])");
  user("u3", "carol", "user", 2);
  user("u4", "dave", "user", 1, 1);
  user("u5", "erin", "user", 0, 0, "[1]");
  user("u6", "finn", "user", 1);
  t.sql("UPDATE users SET is_active = 0.0 WHERE id = 'u6'");
  auto list = get_users(t.db);
  ASSERT_TRUE(list.has_value()) << list.error();
  EXPECT_EQ(json::dump(json::encode(*list)),
            R"([{"id":"u2","username":"Alice","email":null,"staff_id":null,"role":"admin","permissions":["patients:view","billing:edit"],"is_active":true,"last_login":null},)"
            R"({"id":"u1","username":"bob","email":null,"staff_id":null,"role":"user","permissions":[],"is_active":true,"last_login":null},)"
            R"({"id":"u3","username":"carol","email":null,"staff_id":null,"role":"user","permissions":[],"is_active":false,"last_login":null},)"
            R"({"id":"u5","username":"erin","email":null,"staff_id":null,"role":"user","permissions":[],"is_active":false,"last_login":null},)"
            R"({"id":"u6","username":"finn","email":null,"staff_id":null,"role":"user","permissions":[],"is_active":false,"last_login":null}])");
}

TEST_F(Users, UpdateChangesOnlyWhatIsGiven) {
  user("u1", "bob", "user");
  ASSERT_TRUE(update_user(t.db, "u1", {}, "2025-01-01T00:00:00+00:00", sync).has_value());
  EXPECT_EQ(t.rows("SELECT email, role, permissions, is_active, updated_at, sync_version FROM users"),
            (Rows{{"<null>", "user", "<null>", "1", "2025-01-01T00:00:00+00:00", "2"}}));
  UpdateUserInput in;
  in.email = "bob@clinic.test";
  in.permissions = std::vector<std::string>{"patients:view", "billing:edit"};
  in.is_active = false;
  ASSERT_TRUE(update_user(t.db, "u1", in, "t2", sync).has_value());
  EXPECT_EQ(t.rows("SELECT email, role, permissions, is_active, updated_at FROM users"),
            (Rows{{"bob@clinic.test", "user", R"(["patients:view","billing:edit"])", "0", "t2"}}));
  EXPECT_EQ(calls.back(),
            R"(bump users u1 {"id":"u1","username":"bob","email":"bob@clinic.test","staff_id":null,"role":"user",)"
            R"("permissions":"[\"patients:view\",\"billing:edit\"]","is_active":0,"last_login":null,)"
            R"("failed_login_attempts":0,"locked_until":null,"created_at":"c0","updated_at":"t2"})");
  in = {};
  in.permissions = std::vector<std::string>{};
  ASSERT_TRUE(update_user(t.db, "u1", in, "t3", sync).has_value());
  EXPECT_EQ(t.rows("SELECT permissions FROM users"), (Rows{{"[]"}}));
}

TEST_F(Users, UpdateOfUnknownIdOrFailedStampChangesNothing) {
  user("u1", "bob", "user");
  user("u2", "amy", "user");
  EXPECT_EQ(update_user(t.db, "nobody", {}, "t1", sync).error(), kNoRows);
  UpdateUserInput in;
  in.role = "admin";
  fail_bump = true;
  EXPECT_EQ(update_user(t.db, "u1", in, "t1", sync).error(), "database is locked");
  EXPECT_EQ(t.rows("SELECT role, updated_at FROM users WHERE id = 'u1'"), (Rows{{"user", "u0"}}));
  fail_bump = false;
  in.role = std::nullopt;
  in.email = "same@clinic.test";
  ASSERT_TRUE(update_user(t.db, "u1", in, "t1", sync).has_value());
  EXPECT_EQ(update_user(t.db, "u2", in, "t1", sync).error(), "UNIQUE constraint failed: users.email");
}

TEST_F(Users, LastActiveAdminCannotBeDeleted) {
  struct Case {
    const char* what;
    std::vector<std::tuple<std::string, std::string, int>> users;  // id, role, active
    std::string target;
    Status expected;
  };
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
    t.sql("DELETE FROM sessions; DELETE FROM users");
    for (const auto& [id, role, active] : c.users) user(id, id, role, active);
    EXPECT_EQ(delete_user(t.db, c.target, sync), c.expected);
    auto deleted = t.rows("SELECT is_deleted FROM users WHERE id = '" + c.target + "'");
    if (c.expected && !deleted.empty()) EXPECT_EQ(deleted, (Rows{{"1"}}));
    if (!c.expected && !deleted.empty()) EXPECT_EQ(deleted, (Rows{{"0"}}));
  }
}

TEST_F(Users, DeleteEndsSessionsAndRepeats) {
  user("a1", "root", "admin");
  user("n1", "nurse", "user");
  session("s1", "n1");
  session("s2", "a1");
  ASSERT_TRUE(delete_user(t.db, "n1", sync).has_value());
  EXPECT_EQ(t.rows("SELECT id FROM sessions"), (Rows{{"s2"}}));
  ASSERT_TRUE(delete_user(t.db, "n1", sync).has_value()) << "an already deleted user goes again";
  EXPECT_EQ(t.rows("SELECT sync_version FROM users WHERE id = 'n1'"), (Rows{{"3"}}));
  EXPECT_EQ(calls, (std::vector<std::string>{"delete users n1", "delete users n1"}));
}

TEST_F(Users, PasswordHashStoredWithSessionsEnded) {
  user("u1", "bob", "user");
  session("s1", "u1");
  auto changed = store_password_hash(t.db, "u1", "$2b$12$new", "t1", sync);
  ASSERT_TRUE(changed.has_value()) << changed.error();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(t.rows("SELECT password_hash, updated_at, sync_version FROM users"), (Rows{{"$2b$12$new", "t1", "2"}}));
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM sessions"), (Rows{{"0"}}));
  EXPECT_EQ(calls, (std::vector<std::string>{R"(bump users u1 {"password_hash":"$2b$12$new","updated_at":"t1"})"}));

  EXPECT_EQ(store_password_hash(t.db, "nobody", "$2b$12$x", "t2", sync), Result<bool>(false));
  EXPECT_EQ(calls.size(), 1u);
  fail_bump = true;
  EXPECT_EQ(store_password_hash(t.db, "u1", "$2b$12$newer", "t3", sync).error(), "database is locked");
  EXPECT_EQ(t.rows("SELECT password_hash FROM users"), (Rows{{"$2b$12$new"}}));
}

}  // namespace
}  // namespace kalvoro::db::auth
