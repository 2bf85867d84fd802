// Roles on a real database at the current schema: listing, creating, renaming with the cascade to
// holders, retiring, deleting and the refusals, each with its exact text.
#include "domains/practice/roles.hpp"

#include <gtest/gtest.h>

#include "core/app_context.hpp"
#include "support/temp_database.hpp"

namespace kalvoro::db::roles {
namespace {

using Rows = std::vector<std::vector<std::string>>;
using List = std::vector<std::string>;

// Calls the role functions directly, without the gateway, and passes in ids and times so that
// stored rows can be compared exactly. Creating, listing and deleting work on the database handle,
// but a rename has to run inside a write transaction, because it also changes the users and staff
// that hold the role and logs the staff rows. The update helper supplies that transaction, and the
// add helpers put in holders that are live, inactive or deleted. Roles are tied to holders by name
// and not by id, which is why case and renames matter so much here.
class Roles : public ::testing::Test {
 protected:
  // The rename as the command makes it: one write transaction, committed when the update succeeds.
  Status update(std::string_view id, const UpdateRoleInput& in, std::string_view now) {
    auto tx = WriteTransaction::begin(*ctx, t.db);
    if (!tx) return fail(tx.error());
    // On an error this returns before the commit, and the transaction ends without keeping
    // anything. FailedStampLeavesEverythingAsItWas depends on that.
    RETURN_IF_ERROR(update_role(*tx, id, in, now));
    return tx->commit();
  }
  // The staff rows the writes logged for replication, in order.
  List stamped() {
    List out;
    for (const auto& r : t.rows("SELECT entity_id FROM sync_changelog WHERE entity_type = 'staff' ORDER BY rowid"))
      out.push_back(r[0]);
    return out;
  }

  std::vector<std::string> names(const std::vector<Role>& roles) {
    std::vector<std::string> out;
    for (const auto& r : roles) out.push_back(r.name);
    return out;
  }

  // The id doubles as the username. ASSERT_TRUE leaves just the helper, so a failed insert marks
  // the test as failed but does not stop it.
  void add_user(const std::string& id, const std::string& role, int deleted = 0) {
    ASSERT_TRUE(t.db.execute("INSERT INTO users (id, username, password_hash, role, is_deleted) VALUES (?, ?, 'h', ?, ?)",
                             id, id, role, deleted)
                    .has_value());
  }
  // The updated_at text 'then' is a marker: a row that still has it was not touched by the rename.
  void add_staff(const std::string& id, const std::string& first, const std::string& last, const std::string& role,
                 int deleted = 0, int active = 1) {
    ASSERT_TRUE(t.db.execute("INSERT INTO staff (id, first_name, last_name, role, is_deleted, is_active, updated_at) "
                             "VALUES (?, ?, ?, ?, ?, ?, 'then')",
                             id, first, last, role, deleted, active)
                    .has_value());
  }

  // Must stay above ctx, whose initializer uses t.dir(); members are built in the order they are
  // declared.
  kalvoro::testing::TempDatabase t;
  std::shared_ptr<AppContext> ctx = AppContext::for_tests(t.dir() / "app");
};

TEST_F(Roles, SystemRolesComeFirstThenByName) {
  // The fields are name, description, permissions and color, in that order.
  ASSERT_TRUE(create_role(t.db, {"Assistant", std::nullopt, {}, std::nullopt}, "role-a", "2025-01-01T00:00:00+00:00"));
  ASSERT_TRUE(create_role(t.db, {"Zeta", std::nullopt, {}, std::nullopt}, "role-z", "2025-01-01T00:00:00+00:00"));
  auto roles = get_roles(t.db);
  ASSERT_TRUE(roles.has_value()) << roles.error();
  // The four built-in roles come first, sorted among themselves, so Assistant follows user
  // although it is earlier in the alphabet.
  EXPECT_EQ(names(*roles), (List{"admin", "manager", "readonly", "user", "Assistant", "Zeta"}));
  EXPECT_EQ(json::dump(json::encode((*roles)[0])),
            R"({"id":"role-admin","name":"admin","description":"Full system administrator with all permissions",)"
            R"("permissions":["all"],"color":"#DC2626","is_system":true,"is_active":true})");
}

TEST_F(Roles, AllRolesShowResolvedLists) {
  // Each row has a different odd list: a wildcard with blanks and capitals, a word that is no
  // permission, text that is not JSON, and a number among the strings.
  t.sql(R"(INSERT INTO roles (id, name, permissions) VALUES ('r-shout', 'shout', '[" ALL ", "patients:read"]'),
        ('r-admin-word', 'adminword', '["admin", "Records:Read"]'), ('r-bad', 'bad', 'not json'),
        ('r-num', 'num', '["billing:read", 5]'))");
  t.sql("UPDATE roles SET is_active = 0, color = NULL WHERE id = 'r-bad'");
  auto all = get_all_roles(t.db);
  ASSERT_TRUE(all.has_value()) << all.error();
  std::map<std::string, Json> by_name;
  for (const auto& r : *all) by_name[r.name] = json::encode(r);
  EXPECT_EQ(by_name["admin"]["permissions"], Json(List{"all"}));
  // " ALL " is trimmed and lowercased to the wildcard, which then replaces the rest of the list,
  // patients:read included.
  EXPECT_EQ(by_name["shout"]["permissions"], Json(List{"all"}));
  // The word admin grants nothing as a permission and is dropped. Records:Read is matched
  // regardless of case and expands to two rights.
  EXPECT_EQ(by_name["adminword"]["permissions"], Json(List{"records:view", "prescriptions:view"}));
  EXPECT_EQ(by_name["bad"]["permissions"], Json::array());
  EXPECT_EQ(by_name["bad"]["is_active"], false);
  EXPECT_EQ(by_name["bad"]["color"], "#6B7280");
  // The number spoils the whole list: billing:read would be valid alone, yet nothing is granted.
  EXPECT_EQ(by_name["num"]["permissions"], Json::array());
  EXPECT_EQ(by_name["manager"]["permissions"].size(), 23u);
  EXPECT_EQ(by_name["manager"]["permissions"][0], "patients:view");
  // The role was retired above, and reading it by id still works. Its unreadable list gives no
  // permissions instead of an error.
  auto bad = get_role(t.db, "r-bad");
  ASSERT_TRUE(bad.has_value());
  EXPECT_TRUE(bad->permissions.empty());
  EXPECT_EQ(get_role(t.db, "nope").error(), "Role not found");
}

TEST_F(Roles, CreateRefusesNamesDifferingOnlyInCase) {
  // The list is stored and returned as given, capitals and the unknown "x" included. Resolving it
  // is left to the reading side, as in the test above.
  auto nurse = create_role(t.db, {"nurse", "Ward", {"Records:Read", "x"}, std::nullopt}, "role-n", "2025-01-02T03:04:05+00:00");
  ASSERT_TRUE(nurse.has_value()) << nurse.error();
  EXPECT_EQ(json::dump(json::encode(*nurse)), R"({"id":"role-n","name":"nurse","description":"Ward","permissions":["Records:Read","x"],)"
                           R"("color":"#6B7280","is_system":false,"is_active":true})");
  // Both times are the one passed in, and the color left out is stored as the default, not as
  // NULL.
  EXPECT_EQ(t.rows("SELECT permissions, color, created_at, updated_at FROM roles WHERE id = 'role-n'"),
            (Rows{{R"(["Records:Read","x"])", "#6B7280", "2025-01-02T03:04:05+00:00", "2025-01-02T03:04:05+00:00"}}));
  EXPECT_EQ(create_role(t.db, {"Nurse", std::nullopt, {}, "#000000"}, "role-m", "t").error(),
            "A role with this name already exists");
  EXPECT_EQ(create_role(t.db, {"ADMIN", std::nullopt, {}, std::nullopt}, "role-m", "t").error(),
            "A role with this name already exists");
}

TEST_F(Roles, SystemRolesKeepNameListAndFlag) {
  UpdateRoleInput in;
  in.name = "boss";
  in.permissions = List{};
  in.is_active = false;
  in.description = json::Field<std::string>("Owner of everything");
  // The update succeeds although three of its four fields are dropped, so a caller gets no hint
  // that a built-in role kept its name, permissions and active flag.
  ASSERT_TRUE(update("role-admin", in, "2025-02-02T00:00:00+00:00").has_value());
  EXPECT_EQ(t.rows("SELECT name, description, permissions, color, is_active, updated_at FROM roles WHERE id = 'role-admin'"),
            (Rows{{"admin", "Owner of everything", R"(["all"])", "#DC2626", "1", "2025-02-02T00:00:00+00:00"}}));
  EXPECT_EQ(delete_role(t.db, "role-admin").error(), "Cannot delete system roles");
}

TEST_F(Roles, RenameReachesUsersAndLiveStaff) {
  ASSERT_TRUE(create_role(t.db, {"nurse", std::nullopt, {}, std::nullopt}, "role-n", "t0"));
  add_user("u1", "NURSE");
  // A deleted user is renamed too, while the deleted staff row s2 below keeps the old text.
  add_user("u2", "nurse", 1);
  add_user("u3", "dentist");
  add_staff("s1", "Ana", "B", "Nurse");
  add_staff("s2", "Bea", "C", "nurse", 1);
  // Inactive but not deleted, so it still counts as a holder and follows the rename.
  add_staff("s3", "Cid", "D", "nurse", 0, 0);
  UpdateRoleInput in;
  // The new name differs from the old one only in case. The check for taken names must not trip
  // over the role itself.
  in.name = "Nurse";
  ASSERT_TRUE(update("role-n", in, "2025-03-03T00:00:00+00:00").has_value());
  EXPECT_EQ(t.rows("SELECT id, role FROM users ORDER BY id"), (Rows{{"u1", "Nurse"}, {"u2", "Nurse"}, {"u3", "dentist"}}));
  // s1 had the text Nurse beforehand and is still stamped, going from version 1 to 2. The deleted
  // s2 keeps its marker and version 1.
  EXPECT_EQ(t.rows("SELECT id, role, updated_at, sync_version FROM staff ORDER BY id"),
            (Rows{{"s1", "Nurse", "2025-03-03T00:00:00+00:00", "2"},
                  {"s2", "nurse", "then", "1"},
                  {"s3", "Nurse", "2025-03-03T00:00:00+00:00", "2"}}));
  auto staff = stamped();
  // Sorted because the order in which the holders are stamped does not matter here.
  std::sort(staff.begin(), staff.end());
  EXPECT_EQ(staff, (List{"s1", "s3"}));
}

TEST_F(Roles, FailedStampLeavesEverythingAsItWas) {
  ASSERT_TRUE(create_role(t.db, {"nurse", std::nullopt, {}, std::nullopt}, "role-n", "t0"));
  add_user("u1", "nurse");
  add_staff("s1", "Ana", "B", "nurse");
  UpdateRoleInput in;
  in.name = "carer";
  in.permissions = List{"patients:read"};
  // The staff row's change-log row fails, as a full disk would.
  t.sql("CREATE TEMP TRIGGER break_log BEFORE INSERT ON main.sync_changelog BEGIN SELECT RAISE(ABORT, 'disk I/O "
        "error'); END");
  // The database's own message reaches the caller unchanged.
  EXPECT_EQ(update("role-n", in, "t1").error(), "disk I/O error");
  t.sql("DROP TRIGGER temp.break_log");
  // The role row had changes of its own in the same transaction. Finding the old name, list and
  // time shows that these were undone along with the holders.
  EXPECT_EQ(t.rows("SELECT name, permissions, updated_at FROM roles WHERE id = 'role-n'"), (Rows{{"nurse", "[]", "t0"}}));
  EXPECT_EQ(t.rows("SELECT role FROM users"), (Rows{{"nurse"}}));
  EXPECT_EQ(t.rows("SELECT role FROM staff"), (Rows{{"nurse"}}));
}

TEST_F(Roles, UpdateFieldStates) {
  ASSERT_TRUE(create_role(t.db, {"nurse", "Ward", {"a"}, "#111111"}, "role-n", "t0"));
  ASSERT_TRUE(create_role(t.db, {"carer", std::nullopt, {}, std::nullopt}, "role-c", "t0"));
  // Reads the row afresh at each call and includes updated_at, so a step that wrote nothing would
  // show the time of the step before.
  auto state = [&] { return t.rows("SELECT name, description, permissions, color, is_active, updated_at FROM roles WHERE id = 'role-n'"); };

  ASSERT_TRUE(update("role-n", {}, "t1"));
  EXPECT_EQ(state(), (Rows{{"nurse", "Ward", R"(["a"])", "#111111", "1", "t1"}})) << "empty input touches only the time";

  UpdateRoleInput clear;
  // An explicit null clears the column, whereas a field left unset keeps it, as the step above
  // showed.
  clear.description = json::Field<std::string>::null();
  clear.color = json::Field<std::string>::null();
  ASSERT_TRUE(update("role-n", clear, "t2"));
  EXPECT_EQ(state(), (Rows{{"nurse", "<null>", R"(["a"])", "<null>", "1", "t2"}}));
  // The column holds NULL, but readers get the default color.
  EXPECT_EQ(get_role(t.db, "role-n")->color, "#6B7280");

  UpdateRoleInput retire;
  retire.is_active = false;
  retire.permissions = List{"billing:read", "x y"};
  ASSERT_TRUE(update("role-n", retire, "t3"));
  EXPECT_EQ(state(), (Rows{{"nurse", "<null>", R"(["billing:read","x y"])", "<null>", "0", "t3"}}));
  // Retiring takes nurse off this list, while the list of all roles still has six: four built-in
  // ones, nurse and carer.
  EXPECT_EQ(names(*get_roles(t.db)), (List{"admin", "manager", "readonly", "user", "carer"}));
  EXPECT_EQ(get_all_roles(t.db)->size(), 6u);

  UpdateRoleInput taken;
  // The name belongs to carer, and capitals do not make it free.
  taken.name = "CARER";
  EXPECT_EQ(update("role-n", taken, "t4").error(), "A role with this name already exists");
  EXPECT_EQ(update("role-x", {}, "t4").error(), "Role not found");
  // No staff row held the role, so none of these updates logged one.
  EXPECT_TRUE(stamped().empty());
}

TEST_F(Roles, DeleteOnlyWithoutLiveHolders) {
  ASSERT_TRUE(create_role(t.db, {"nurse", std::nullopt, {}, std::nullopt}, "role-n", "t0"));
  ASSERT_TRUE(create_role(t.db, {"carer", std::nullopt, {}, std::nullopt}, "role-c", "t0"));
  ASSERT_TRUE(create_role(t.db, {"empty", std::nullopt, {}, std::nullopt}, "role-e", "t0"));
  ASSERT_TRUE(create_role(t.db, {"seven", std::nullopt, {}, std::nullopt}, "role-7", "t0"));
  add_staff("s0", "", "", "NURSE", 0, 0);  // inactive and nameless still holds it
  for (int i = 1; i <= 3; ++i) add_user("c" + std::to_string(i), "Carer");
  // Deleted holders do not block, so the message for carer speaks of three users and not four.
  add_user("c-gone", "carer", 1);
  for (int i = 1; i <= 7; ++i) add_staff("x" + std::to_string(i), "N" + std::to_string(i), "Last", "seven");
  add_staff("x-gone", "Zed", "Gone", "seven", 1);
  // With these two users role-7 has nine live holders, seven staff and two users. Five are named
  // and the other four become +4; the deleted x-gone is not among them.
  add_user("s-u1", "seven");
  add_user("s-u2", "SEVEN");

  struct Case {
    const char* id;
    Status expected;
  };
  // The order matters at the end: role-e is deleted once and then not found. A role held just by
  // users gets the message with a count, while one with staff lists names, which for the nameless
  // s0 leaves a gap before the period.
  const std::vector<Case> cases = {
      {"role-n", fail("Cannot delete role: it is still assigned to . Assign them another role first.")},
      {"role-c", fail("Cannot delete role: 3 user(s) are assigned to this role")},
      {"role-7", fail("Cannot delete role: it is still assigned to N1 Last, N2 Last, N3 Last, N4 Last, N5 Last, +4. "
                      "Assign them another role first.")},
      {"role-user", fail("Cannot delete system roles")},
      {"role-none", fail("Role not found")},
      {"role-e", ok()},
      {"role-e", fail("Role not found")},
  };
  for (const auto& c : cases) EXPECT_EQ(delete_role(t.db, c.id), c.expected) << c.id;
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM roles WHERE id IN ('role-n', 'role-c', 'role-7')"), (Rows{{"3"}}));
}

TEST(RoleHelpers, HoldersText) {
  EXPECT_EQ(holders_text({"A"}, 0), "A");
  EXPECT_EQ(holders_text({"A", "B"}, 2), "A, B, +2");
  // At most five names are shown, so one of the six is hidden. The negative extra counts as zero;
  // added as it is, it would give 1 - 3 = -2 and not +1.
  EXPECT_EQ(holders_text({"A", "B", "C", "D", "E", "F"}, -3), "A, B, C, D, E, +1");
  EXPECT_EQ(holders_text({""}, 0), "");
}

}  // namespace
}  // namespace kalvoro::db::roles
