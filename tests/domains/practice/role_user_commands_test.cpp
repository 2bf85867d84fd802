// The role and user commands through the gateway, on a real pooled database: argument texts, the
// permission gate, the access refresh after role writes, and password changes.
#include <crypt.h>
#include <gtest/gtest.h>

#include "core/app_context.hpp"
#include "database/active_database.hpp"
#include "gateway/common.hpp"
#include "app/commands/register_all.hpp"
#include "domains/practice/roles_commands.hpp"
#include "domains/practice/users_commands.hpp"
#include "gateway/event_bus.hpp"
#include "session_state.hpp"
#include "support/gateway_call.hpp"
#include "support/gateway_fixture.hpp"
#include "support/temp_database.hpp"

namespace kalvoro::main {
namespace {

using kalvoro::testing::call;
using Rows = std::vector<std::vector<std::string>>;

// Exercises role and user administration end to end, with a signed-in member whose rights come
// from a chain: session user to mirror row, its email to a staff row, that row's role text to a
// role. Tests change one link, then ask get_my_permissions, where null means unrestricted and a
// list means restricted to it. The access is kept between calls, so after a change made with plain
// SQL it stays old until a refresh runs, either directly or through a staff change event. Other
// tests read the tables to see which rows a command logged for the other devices.
class RoleUserCommands : public kalvoro::testing::GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    // Stops when the base SetUp failed, since a fatal assertion there does not end this function.
    if (HasFatalFailure()) return;
    // The member is signed in; the mirror and the staff row tie them to the role "nurse".
    t.sql(R"(INSERT INTO org_member_mirror (qv_user_id, email, display_name, role, status, last_synced_at)
             VALUES ('u-nurse', 'nurse@clinic.test', 'N', 'member', 'active', 'x'))");
    t.sql(R"(INSERT INTO staff (id, first_name, last_name, email, role) VALUES ('s1', 'Ana', 'Ruiz', 'nurse@clinic.test', 'nurse'))");
    sign_in("u-nurse");
  }

  // Counts from the start of the test, so the event caused by signing in during SetUp is part of
  // the number.
  size_t access_changes() {
    size_t n = 0;
    for (const auto& e : ctx->recorded_events()->events()) n += e.name == "access://changed";
    return n;
  }
};

TEST_F(RoleUserCommands, RoleWritesRecomputeTheMembersAccess) {
  // No role named "nurse" yet: a position naming no role keeps full access.
  EXPECT_EQ(call(*gateway, "get_my_permissions"), Result<std::string>("null"));
  // The role is called Nurse while the staff row says nurse. The restriction seen below proves
  // that the two are matched without regard to case.
  auto created = call(*gateway, "create_role", R"({"input":{"name":"Nurse","permissions":["records:read"]}})");
  ASSERT_TRUE(created.has_value()) << created.error();
  auto role = json::parse(*created);
  ASSERT_TRUE(role.has_value());
  const auto& r = role->value();
  EXPECT_TRUE(r["id"].get<std::string>().starts_with("role-"));
  // Five characters for "role-" and 36 for the part generated after it.
  EXPECT_EQ(r["id"].get<std::string>().size(), 41u);
  // The id differs from run to run, so the text before the name is cut off: 7 characters of
  // opening, 41 of id and 2 for the closing quote and comma make 50.
  EXPECT_EQ(json::dump(r).substr(50), R"("name":"Nurse","description":null,"permissions":["records:read"],"color":"#6B7280","is_system":false,"is_active":true})");
  // The role stores records:read, but the member's list has the resolved rights, and that one
  // entry yields two of them.
  EXPECT_EQ(call(*gateway, "get_my_permissions"), Result<std::string>(R"(["prescriptions:view","records:view"])"));
  EXPECT_EQ(access_changes(), 2u) << "one for the sign-in, one for the new role";

  // Restricted now: role administration needs users:manage, reading roles does not.
  EXPECT_EQ(call(*gateway, "create_role", R"({"input":{}})").error(), "PERMISSION_DENIED: users:manage");
  EXPECT_TRUE(call(*gateway, "get_roles").has_value());
  EXPECT_TRUE(call(*gateway, "get_role", R"({"id":"role-admin"})").has_value());
  // The full list is guarded, unlike get_roles, which the restricted member could read just above.
  EXPECT_EQ(call(*gateway, "get_all_roles").error(), "PERMISSION_DENIED: users:manage");
}

TEST_F(RoleUserCommands, RenameRetireAndDelete) {
  // The nurse is signed out and an owner takes over, because the new role would otherwise restrict
  // the member who has to administer it.
  app->try_state<session_state::SessionState>()->clear_session_value();
  t.sql("INSERT INTO org_member_mirror (qv_user_id, email, display_name, role, status, last_synced_at) "
        "VALUES ('u-owner', 'o@clinic.test', 'O', 'owner', 'active', 'x')");
  app->try_state<session_state::SessionState>()->set_session_value("u-owner");
  // Setting the session value is followed by a refresh, which needs the owner's mirror row to be
  // in place already.
  refresh_access_role(*app);
  t.sql("INSERT INTO roles (id, name, permissions) VALUES ('role-n', 'nurse', '[]')");
  // The user's role is written in capitals and the staff row's in small letters, so the rename has
  // to find both holders regardless of case.
  t.sql("INSERT INTO users (id, username, password_hash, role) VALUES ('u1', 'ana', 'h', 'NURSE')");

  EXPECT_EQ(call(*gateway, "update_role", R"({"id":"role-n","input":{"name":"Carer","description":null,"color":"#123456"}})"),
            Result<std::string>("true"));
  EXPECT_EQ(t.rows("SELECT name, description, color FROM roles WHERE id = 'role-n'"), (Rows{{"Carer", "<null>", "#123456"}}));
  // UNION ALL keeps both rows although they are equal; a plain UNION would merge them and hide a
  // missed holder.
  EXPECT_EQ(t.rows("SELECT role FROM users UNION ALL SELECT role FROM staff"), (Rows{{"Carer"}, {"Carer"}}));
  // The staff row travels with its new role name: version, device, change log, field stamp.
  EXPECT_EQ(t.rows("SELECT sync_version, last_modified_device FROM staff WHERE id = 's1'"),
            (Rows{{"2", ctx->device_id}}));
  // The single log row is for the staff member. The role and the user u1 changed as well, but add
  // no entry here.
  EXPECT_EQ(t.rows("SELECT entity_type, entity_id, operation FROM sync_changelog"), (Rows{{"staff", "s1", "update"}}));
  EXPECT_EQ(t.rows("SELECT field_name FROM field_timestamps WHERE entity_type = 'staff' AND entity_id = 's1' ORDER BY field_name"),
            (Rows{{"role"}, {"updated_at"}}));

  EXPECT_EQ(call(*gateway, "update_role", R"({"id":"role-n","input":{"is_active":"no"}})").error(),
            "invalid args `input` for command `update_role`: invalid type: string \"no\", expected a boolean");
  // Written as raw text because a JSON object built in code would keep just one of the two colors.
  EXPECT_EQ(call(*gateway, "update_role", R"({"id":"role-n","input":{"color":"#1","color":"#2"}})").error(),
            "invalid args `input` for command `update_role`: duplicate field `color`");
  EXPECT_EQ(call(*gateway, "create_role", R"({"input":{"permissions":[]}})").error(),
            "invalid args `input` for command `create_role`: missing field `name`");
  // Staff are given by name and users as a number: Ana Ruiz is the staff row and +1 is the user
  // u1.
  EXPECT_EQ(call(*gateway, "delete_role", R"({"id":"role-n"})").error(),
            "Cannot delete role: it is still assigned to Ana Ruiz, +1. Assign them another role first.");
  EXPECT_EQ(call(*gateway, "delete_role", R"({})").error(),
            "invalid args `id` for command `delete_role`: command delete_role missing required key id");
  EXPECT_EQ(call(*gateway, "get_role", R"({"id":"nope"})").error(), "Role not found");
}

TEST_F(RoleUserCommands, ResetPassword) {
  t.sql("INSERT INTO users (id, username, password_hash, role) VALUES ('u1', 'ana', 'old', 'user')");
  // An open session for u1, to show that a reset ends it.
  t.sql("INSERT INTO sessions (id, user_id, token, expires_at) VALUES ('s', 'u1', 't', 'later')");
  // The nurse's access is unrestricted until a role exists; the command's own rules apply.
  EXPECT_EQ(call(*gateway, "reset_password", R"({"userId":"u1","newPassword":"short"})").error(),
            "Password must be at least 8 characters long");
  // The refused password left the old hash in place.
  EXPECT_EQ(t.rows("SELECT password_hash FROM users"), (Rows{{"old"}}));

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call(*gateway, "reset_password", R"({"userId":"u1","newPassword":"Ñandú-2024"})"), Result<std::string>("true"));
  // An unknown user id gets the same answer, true, but creates no user and no log row, as the
  // checks below show.
  EXPECT_EQ(call(*gateway, "reset_password", R"({"userId":"ghost","newPassword":"Ñandú-2024"})"), Result<std::string>("true"));
  // Failing to reach other devices is a warning and not an error: both calls still answered true.
  // There is one line per call, the unknown user included.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Warning: failed to propagate password change to peers: Not connected to any sync network\n"
            "Warning: failed to propagate password change to peers: Not connected to any sync network\n");
  auto rows = t.rows("SELECT password_hash FROM users");
  ASSERT_EQ(rows.size(), 1u);
  // crypt takes its method and salt from the stored hash passed as second argument, so getting the
  // same text back means that the hash belongs to this password.
  EXPECT_STREQ(crypt("Ñandú-2024", rows[0][0].c_str()), rows[0][0].c_str());
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM sessions"), (Rows{{"0"}}));
  EXPECT_EQ(t.rows("SELECT sync_version, last_modified_device FROM users"), (Rows{{"2", ctx->device_id}}));
  EXPECT_EQ(t.rows("SELECT entity_type, entity_id, operation FROM sync_changelog"), (Rows{{"user", "u1", "update"}}));
  EXPECT_EQ(call(*gateway, "reset_password", R"({"userId":"u1"})").error(),
            "invalid args `newPassword` for command `reset_password`: command reset_password missing required key newPassword");
}

TEST_F(RoleUserCommands, UsersListEditAndDelete) {
  t.sql("INSERT INTO users (id, username, password_hash, role) VALUES ('a1', 'root', 'h', 'admin'), ('u1', 'ana', 'h', 'user')");
  // The unknown key is ignored, not refused. The change makes u1 a second admin, which the two
  // deletes below depend on.
  EXPECT_EQ(call(*gateway, "update_user", R"({"id":"u1","input":{"role":"admin","email":null,"unknown":1}})"),
            Result<std::string>("true"));
  EXPECT_EQ(call(*gateway, "delete_user", R"({"id":"u1"})"), Result<std::string>("true"));
  // Deleting u1 worked because a1 was still an admin. Now a1 is the last one, and the deleted u1
  // does not count.
  EXPECT_EQ(call(*gateway, "delete_user", R"({"id":"a1"})").error(), "Cannot delete the last admin user");
  EXPECT_EQ(call(*gateway, "delete_user", R"({"id":"ghost"})").error(),
            "no rows returned by a query that expected to return at least one row");
  // The two refused deletes leave no trace in the log or in the audit rows below.
  EXPECT_EQ(t.rows("SELECT entity_id, operation FROM sync_changelog ORDER BY rowid"),
            (Rows{{"u1", "update"}, {"u1", "delete"}}));
  EXPECT_EQ(t.rows("SELECT action, entity_type, entity_id FROM audit_log ORDER BY rowid"),
            (Rows{{"mutate", "user", "u1"}, {"delete", "user", "u1"}}));
  auto users = call(*gateway, "get_users");
  ASSERT_TRUE(users.has_value());
  // The answer leaves out the deleted u1 and has no field for the password hash.
  EXPECT_EQ(*users, R"([{"id":"a1","username":"root","email":null,"staff_id":null,"role":"admin","permissions":[],"is_active":true,"last_login":null}])");
}

TEST_F(RoleUserCommands, ReplicatedStaffRowsRecomputeAccess) {
  t.sql("INSERT INTO roles (id, name, permissions) VALUES ('role-n', 'nurse', '[\"billing:read\"]')");
  // The row arrived from a peer: nothing has recomputed the access yet.
  EXPECT_EQ(call(*gateway, "get_my_permissions"), Result<std::string>("null"));
  // The refresh is handed to a runtime, and shutting that down before the check lets its work
  // finish first. A runtime that was shut down is not used again, hence the second one.
  Runtime listener_runtime(RuntimeOptions{1, 1});
  refresh_access_on_staff_change(app, listener_runtime, R"({"entityType":"patients"})");
  listener_runtime.shutdown();
  EXPECT_EQ(call(*gateway, "get_my_permissions"), Result<std::string>("null"));
  Runtime second(RuntimeOptions{1, 1});
  // A batch names its tables in a list under entityTypes, while a single change uses entityType.
  // One staff entry in the list is enough.
  refresh_access_on_staff_change(app, second, R"({"entityTypes":["patients","staff"]})");
  second.shutdown();
  EXPECT_EQ(call(*gateway, "get_my_permissions"), Result<std::string>(R"(["billing:view"])"));
}

TEST_F(RoleUserCommands, SyncEventsReachTheListener) {
  t.sql("INSERT INTO roles (id, name, permissions) VALUES ('role-n', 'nurse', '[\"reports:read\"]')");
  auto windows = std::make_shared<RecordingEventSink>();
  EventBus bus(windows);
  Runtime listener_runtime(RuntimeOptions{1, 1});
  // Listening has to start before the first event is sent, or the change would pass unnoticed.
  listen_for_staff_changes(bus, app, listener_runtime);
  bus.emit("sync://data-updated", Json{{"entityType", "Staff"}});
  bus.emit("sync://batch-complete", Json{{"entityTypes", {"patients", "staff"}}});
  // Waits for the refreshes the events started, so that the access read below is settled.
  listener_runtime.shutdown();
  EXPECT_EQ(windows->events().size(), 2u) << "the windows still see every event";
  EXPECT_EQ(call(*gateway, "get_my_permissions"), Result<std::string>(R"(["reports:view"])"));
}

TEST_F(RoleUserCommands, NoDatabaseYet) {
  app->try_state<db::DatabasePool>()->replace(nullptr);
  EXPECT_EQ(call(*gateway, "get_roles").error(), "The database is not open yet.");
  // Without a database the refresh falls back to an empty list, which grants nothing, and not to
  // null, which would mean full access.
  refresh_access_role(*app);
  EXPECT_EQ(call(*gateway, "get_my_permissions"), Result<std::string>("[]"));
}

}  // namespace
}  // namespace kalvoro::main
