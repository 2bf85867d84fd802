// The staff commands through the gateway with JSON arguments, on a real migrated database: the
// creation's defaults and argument refusals, the update's absent/null/value table, the lists and
// their order, soft deletion, the staff:manage gate, the role rename reaching staff rows, and the
// signed-in member's access recomputed after every staff write.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "domains/practice/staff.hpp"
#include "sync/write_path.hpp"
#include "gateway/common.hpp"
#include "session_state.hpp"
#include "support/gateway_call.hpp"
#include "support/gateway_fixture.hpp"

namespace kalvoro::main {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Updates and role renames stamp updated_at in this form, with a T and an offset. Creation answers
// the same instant in the form below, so the two constants can't be swapped in the expectations.
const std::string kNow = "2023-11-14T22:13:20+00:00";  // the test clock
const std::string kTableNow = "2023-11-14 22:13:20";

// Starts each test signed in as the owner, with a second member, u-ana, mirrored but without a
// staff row. Staff rows are tied to members by e-mail, so a test restricts u-ana by giving her
// address to a row whose role exists in the roles table.
class StaffCommands : public kalvoro::testing::GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the statements below would run on a gateway that failed to open.
    if (HasFatalFailure()) return;
    // Ana's address is in mixed case here. The staff rows below write it in other case and with
    // spaces around it, and must still be matched to her.
    t.sql("INSERT INTO org_member_mirror (qv_user_id, email, display_name, role, status, last_synced_at) VALUES "
          "('u-owner', 'o@clinic.test', 'O', 'owner', 'active', 'x'), "
          "('u-ana', 'Ana@Clinic.test', 'Ana', 'member', 'active', 'x')");
    sign_in("u-owner");
    // What opening a database installs beside the versioned schema.
    auto pool = app->try_state<db::DatabasePool>()->take();
    // This has to be a fatal assertion, because the next line dereferences the pool.
    ASSERT_TRUE(pool.has_value());
    // The query plan check in the list test depends on these indexes; a plain migrated schema does
    // not bring them.
    ASSERT_TRUE(db::staff::install_staff_indexes(*pool).has_value());
  }

  // The input is spliced into the arguments as it stands, so it must be complete JSON text with
  // its own quotes escaped. The new id is returned for the calls that follow.
  std::string create(const std::string& input) {
    return ok_json("create_staff_member", R"({"input":)" + input + "}")["id"].get<std::string>();
  }

  // Works for answers that are a plain array, which is what the lists give when no page is asked
  // for. A paged answer is an object with "total" and "staff" and can't be read through this.
  std::vector<std::string> names(const std::string& command, const std::string& args = "{}") {
    std::vector<std::string> out;
    for (const auto& s : ok_json(command, args))
      out.push_back(s["first_name"].get<std::string>() + " " + s["last_name"].get<std::string>());
    return out;
  }

  // The count runs over all events recorded so far, so a test takes a baseline first and compares
  // against baseline plus the number of changes it expects.
  std::size_t access_changes() {
    std::size_t n = 0;
    for (const auto& e : ctx->recorded_events()->events()) n += e.name == "access://changed";
    return n;
  }
};

TEST_F(StaffCommands, CreationFillsTheDefaultsAndRecordsTheWriteOnce) {
  auto r = ok_json("create_staff_member", R"({"input":{"first_name":"Ana","last_name":"Ruiz"}})");
  const auto id = r["id"].get<std::string>();
  EXPECT_EQ(id.size(), 36u);
  // In the 8-4-4-4-12 layout the third group starts at index 8+1+4+1 = 14, and its first digit is
  // the version.
  EXPECT_EQ(id[14], '4') << "a version 4 UUID";
  // Comparing the dumped text pins the key order and the value types as well: absent fields come
  // back as explicit nulls, and is_active is the number 1, not true.
  EXPECT_EQ(json::dump(r), R"({"id":")" + id + R"(","first_name":"Ana","last_name":"Ruiz","email":null,"phone":null,)"
                           R"("role":"assistant","specialty":null,"license_number":null,"hire_date":null,)"
                           R"("hourly_rate":null,"is_active":1,"notes":null,"created_at":")" +
                               kTableNow + R"(","updated_at":")" + kTableNow + R"("})");
  EXPECT_EQ(ok_json("get_staff_member", R"({"id":")" + id + R"("})"), r);
  // The absent rate must be SQL NULL and not 0. The version is 2 because a row starts at 1 and the
  // recorded write adds one; the same step shows in the update and delete tests.
  EXPECT_EQ(t.rows("SELECT hourly_rate IS NULL, sync_version, last_modified_device FROM staff"),
            (Rows{{"1", "2", ctx->device_id}}));
  EXPECT_EQ(t.rows("SELECT entity_type, entity_id, operation FROM sync_changelog"), (Rows{{"staff", id, "create"}}));
  // The audit log files a creation under "mutate", while the change log above calls it "create";
  // the two vocabularies differ.
  EXPECT_EQ(t.rows("SELECT action, entity_type FROM audit_log"), (Rows{{"mutate", "staff"}}));

  // Every given value is stored as sent: a rate of 0 stays 0, empty names stay empty, an e-mail
  // already used by another member is taken again, and the array form carries the ten fields.
  auto full = ok_json("create_staff_member",
                      R"({"input":{"first_name":"","last_name":"","email":"ana@clinic.test","phone":"555","role":"",)"
                      R"("specialty":"Ortho","license_number":"L-1","hire_date":"2024-02-30","hourly_rate":0,)"
                      R"("notes":" n ","unknown":true}})");
  // The "assistant" default is for an absent role. An empty string is a given value and stays
  // empty.
  EXPECT_EQ(full["role"], "");
  EXPECT_EQ(full["hourly_rate"], 0.0);
  // February has no 30th, so this shows that the hire date is kept as text without a calendar
  // check.
  EXPECT_EQ(full["hire_date"], "2024-02-30");
  EXPECT_EQ(full["notes"], " n ");
  // The array form goes by position, in the field order of the object above: role is the fifth
  // element, hourly_rate the ninth and notes the tenth.
  auto array = ok_json("create_staff_member",
                       R"({"input":["Luis","Paz","ana@clinic.test",null,"nurse",null,null,null,12.5,null]})");
  EXPECT_EQ(array["role"], "nurse");
  EXPECT_EQ(array["hourly_rate"], 12.5);
  // Two rows, from the object and the array form; the first creation of this test gave no e-mail.
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM staff WHERE email = 'ana@clinic.test'"), (Rows{{"2"}}));
}

TEST_F(StaffCommands, RefusedInputsWriteNothing) {
  // One refused call and the exact error text that the page receives for it.
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  // The cases cover the ways decoding fails: missing, repeated or wrongly typed fields, a wrong
  // container, a short array and a missing top-level key. The last one is different: its page is
  // well formed and is refused for its limit, so its message has no "invalid args" prefix.
  const Case cases[] = {
      {"create_staff_member", R"({"input":{"last_name":"Ruiz"}})",
       "invalid args `input` for command `create_staff_member`: missing field `first_name`"},
      {"create_staff_member", R"({"input":{"first_name":"Ana"}})",
       "invalid args `input` for command `create_staff_member`: missing field `last_name`"},
      {"create_staff_member", R"({"input":{"first_name":"A","first_name":"B","last_name":"C"}})",
       "invalid args `input` for command `create_staff_member`: duplicate field `first_name`"},
      {"create_staff_member", R"({"input":"Ana"})",
       "invalid args `input` for command `create_staff_member`: invalid type: string \"Ana\", expected struct "
       "CreateStaffInput"},
      {"create_staff_member", R"({"input":["Ana"]})",
       "invalid args `input` for command `create_staff_member`: invalid length 1, expected struct CreateStaffInput "
       "with 10 elements"},
      {"create_staff_member", R"({"input":{"first_name":"A","last_name":"B","hourly_rate":"10"}})",
       "invalid args `input` for command `create_staff_member`: invalid type: string \"10\", expected f64"},
      {"create_staff_member", R"({"input":{"first_name":"A","last_name":7}})",
       "invalid args `input` for command `create_staff_member`: invalid type: integer `7`, expected a string"},
      {"update_staff_member", R"({"id":"s1","input":{"is_active":true}})",
       "invalid args `input` for command `update_staff_member`: invalid type: boolean `true`, expected i32"},
      {"update_staff_member", R"({"id":"s1","input":{"is_active":0.5}})",
       "invalid args `input` for command `update_staff_member`: invalid type: floating point `0.5`, expected i32"},
      {"update_staff_member", R"({"id":"s1","input":3})",
       "invalid args `input` for command `update_staff_member`: invalid type: integer `3`, expected struct "
       "UpdateStaffInput"},
      {"update_staff_member", R"({"input":{}})",
       "invalid args `id` for command `update_staff_member`: command update_staff_member missing required key id"},
      {"get_staff_by_role", R"({})",
       "invalid args `role` for command `get_staff_by_role`: command get_staff_by_role missing required key role"},
      {"get_staff_members", R"({"page":{"offset":0,"limit":0}})", "Page limit must be between 1 and 500 (got 0)"},
  };
  // The row gives the update cases a real target, so a write slipping through would show in the
  // comparison. Inserting it with plain SQL bypasses the commands' bookkeeping, which is why both
  // logs can be expected empty below.
  t.sql("INSERT INTO staff (id, first_name, last_name) VALUES ('s1', 'Ana', 'Ruiz')");
  const auto before = t.rows("SELECT * FROM staff");
  // The arguments are printed on failure, because the loop shares one line number between all
  // cases.
  for (const auto& c : cases) EXPECT_EQ(error(c.command, c.args), c.error) << c.args;
  EXPECT_EQ(t.rows("SELECT * FROM staff"), before);
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM sync_changelog"), (Rows{{"0"}}));
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM audit_log"), (Rows{{"0"}}));
}

// The update's input, field by field: absent keeps; null keeps the names, role and active flag and
// clears the others; a value replaces. Every update renews updated_at and is recorded once.
TEST_F(StaffCommands, UpdateMergesEachFieldByWhetherItIsAbsentNullOrGiven) {
  // One update input and the row it must leave, starting from the same stored member each time.
  struct Case {
    const char* input;
    const char* expected;  // first_name|email|role|hourly_rate|is_active|notes
  };
  // Null and empty text differ: a null e-mail is cleared to SQL NULL, while "" is stored as an
  // empty string. The active flag is not reduced to 0 or 1 either, so 7 stays 7.
  const Case cases[] = {
      {R"({})", "Ana|a@x.test|nurse|20.0|1|n"},
      {R"({"email":null})", "Ana|<null>|nurse|20.0|1|n"},
      {R"({"first_name":null,"role":null,"is_active":null})", "Ana|a@x.test|nurse|20.0|1|n"},
      {R"({"hourly_rate":null,"notes":null})", "Ana|a@x.test|nurse|<null>|1|<null>"},
      {R"({"first_name":"Anabel","role":"Doctor","hourly_rate":35,"is_active":0,"notes":""})",
       "Anabel|a@x.test|Doctor|35.0|0|"},
      {R"({"is_active":7,"email":""})", "Ana||nurse|20.0|7|n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Both logs are emptied with the table, so that the single-row checks below count the current
    // case alone.
    t.sql("DELETE FROM staff; DELETE FROM sync_changelog; DELETE FROM audit_log");
    // The row leaves is_active to the table's default, which the expectations show as 1. Its
    // updated_at is a word no clock produces, so even the empty input {} visibly renews it.
    t.sql("INSERT INTO staff (id, first_name, last_name, email, role, hourly_rate, notes, updated_at) "
          "VALUES ('s1', 'Ana', 'Ruiz', 'a@x.test', 'nurse', 20, 'n', 'then')");
    auto r = ok_json("update_staff_member", std::string(R"({"id":"s1","input":)") + c.input + "}");
    EXPECT_EQ(r["updated_at"], kNow);
    // The update's own answer must equal a fresh read, so it can't be an echo of the input.
    EXPECT_EQ(r, ok_json("get_staff_member", R"({"id":"s1"})"));
    // In SQL, || with a NULL operand gives NULL for the whole text, so the columns that an update
    // can clear are replaced by a marker first. The printf fixes the number's form: 20 reads as
    // 20.0.
    auto got = t.rows("SELECT first_name || '|' || COALESCE(email, '<null>') || '|' || role || '|' || "
                      "CASE WHEN hourly_rate IS NULL THEN '<null>' ELSE printf('%.1f', hourly_rate) END || '|' || is_active || '|' || "
                      "COALESCE(notes, '<null>'), sync_version, updated_at FROM staff");
    // Version 1 from the insert plus one for the update, also when the input was empty.
    EXPECT_EQ(got, (Rows{{c.expected, "2", kNow}}));
    EXPECT_EQ(t.rows("SELECT entity_type, operation FROM sync_changelog"), (Rows{{"staff", "update"}}));
    EXPECT_EQ(t.rows("SELECT action, entity_type, entity_id FROM audit_log"), (Rows{{"mutate", "staff", "s1"}}));
  }
}

TEST_F(StaffCommands, ListsOrderByNameAsBytesAndHideDeletedOrInactiveRows) {
  // The rows differ in one trait at a time: s2 has a NULL deletion flag and counts as live, s3 a
  // NULL active flag, s4 is inactive, s5 is deleted, and s6 has a role with a trailing space.
  t.sql("INSERT INTO staff (id, first_name, last_name, role, is_active, is_deleted) VALUES "
        "('s1', 'ana', 'Ruiz', 'dentist', 1, 0), ('s2', 'Zoe', 'Paz', 'Dentist', 1, NULL), "
        "('s3', 'Ana', 'Sol', 'dentist', NULL, 0), ('s4', 'Ana', 'Abad', 'dentist', 0, 0), "
        "('s5', 'Bea', 'Gone', 'dentist', 1, 1), ('s6', 'Ana', 'Abad', 'Dentist ', 1, 0)");
  // Byte order puts capitals before small letters, so "ana Ruiz" comes after "Zoe Paz". Deleted s5
  // is missing; inactive s4 and s3 are still listed.
  EXPECT_EQ(names("get_staff_members"), (std::vector<std::string>{"Ana Abad", "Ana Abad", "Ana Sol", "Zoe Paz", "ana Ruiz"}));
  // A NULL active flag does not count as active: s3 drops out together with s4.
  EXPECT_EQ(names("get_active_staff"), (std::vector<std::string>{"Ana Abad", "Zoe Paz", "ana Ruiz"}));
  // The role is compared exactly, with case and spaces: "Dentist" finds s2 but neither "dentist"
  // nor "Dentist ".
  EXPECT_EQ(names("get_staff_by_role", R"({"role":"Dentist"})"), (std::vector<std::string>{"Zoe Paz"}));
  // Three live rows have this role, but s3 and s4 are not active, so the role list leaves them out
  // too.
  EXPECT_EQ(names("get_staff_by_role", R"({"role":"dentist"})"), (std::vector<std::string>{"ana Ruiz"}));

  // The full order is s4, s6, s3, s2, s1, with the id deciding between the two Ana Abad rows.
  // Skipping one and taking two gives s6 and s3, while the total still counts all five.
  auto page = ok_json("get_staff_members", R"({"page":{"offset":1,"limit":2}})");
  EXPECT_EQ(page["total"], 5);
  ASSERT_EQ(page["staff"].size(), 2u);
  EXPECT_EQ(page["staff"][0]["id"], "s6");
  EXPECT_EQ(page["staff"][1]["id"], "s3");
  EXPECT_EQ(ok_json("get_active_staff", R"({"page":{"offset":0,"limit":10}})")["total"], 3);

  // The ordered lists are read through the name index, not a sort of the whole table.
  auto plan = t.rows("EXPLAIN QUERY PLAN SELECT id FROM staff WHERE (is_deleted = 0 OR is_deleted IS NULL) "
                     "ORDER BY first_name, last_name, id LIMIT 25");
  // An empty plan would let the search below pass without having looked at anything.
  ASSERT_FALSE(plan.empty());
  // SQLite names an in-memory sort "USE TEMP B-TREE FOR ORDER BY" in the plan. Every cell is
  // searched, so the check does not depend on which column holds that text.
  bool sorted_in_memory = false;
  for (const auto& row : plan)
    for (const auto& cell : row) sorted_in_memory = sorted_in_memory || cell.find("TEMP B-TREE") != std::string::npos;
  EXPECT_FALSE(sorted_in_memory);
}

TEST_F(StaffCommands, DeletionIsSoftAndHidesTheMemberFromEveryRead) {
  const auto id = create(R"({"first_name":"Ana","last_name":"Ruiz"})");
  const std::string by_id = R"({"id":")" + id + R"("})";
  // A successful deletion answers JSON null, not the removed row.
  EXPECT_EQ(ok_text("delete_staff_member", by_id), "null");
  EXPECT_EQ(error("get_staff_member", by_id), db::kNoRowsError);
  // Even an update that changes no field is refused, with the same error as an unknown id: a
  // deleted row can't be edited back to life here.
  EXPECT_EQ(error("update_staff_member", R"({"id":")" + id + R"(","input":{}})"), db::kNoRowsError);
  EXPECT_TRUE(ok_json("get_staff_members").empty());
  // Deleting again is recorded again; an id matching no row at all is refused and changes nothing.
  EXPECT_EQ(ok_text("delete_staff_member", by_id), "null");
  EXPECT_EQ(error("delete_staff_member", R"({"id":"ghost"})"), db::kNoRowsError);
  // Versions run 1 at insert, 2 after creation, 3 and 4 after the two deletions. The refused
  // update and the unknown id add nothing.
  EXPECT_EQ(t.rows("SELECT is_deleted, sync_version FROM staff"), (Rows{{"1", "4"}}));
  EXPECT_EQ(t.rows("SELECT operation FROM sync_changelog ORDER BY rowid"), (Rows{{"create"}, {"delete"}, {"delete"}}));
  EXPECT_EQ(t.rows("SELECT action FROM audit_log ORDER BY rowid"), (Rows{{"mutate"}, {"delete"}, {"delete"}}));
}

// A member whose role lacks staff:manage reads the register but every write is refused by the gate,
// whatever the page sends.
TEST_F(StaffCommands, WritesNeedStaffManage) {
  // The role stores "patients:read", and the member's permissions report it as "patients:view", so
  // stored and answered names differ.
  t.sql("INSERT INTO roles (id, name, permissions) VALUES ('role-f', 'front', '[\"patients:read\"]')");
  // The row carries Ana's address with spaces and other capitals, and still has to be recognised
  // as hers.
  t.sql("INSERT INTO staff (id, first_name, last_name, email, role, created_at) "
        "VALUES ('s1', 'Ana', 'Ruiz', ' ana@clinic.TEST ', 'front', '2000-01-01 00:00:00')");
  // The sign-in comes after the rows, which plain SQL adds without the refresh that staff commands
  // bring.
  sign_in("u-ana");
  // The refusals below mean something only if the member is restricted, so the test stops here if
  // she is not.
  ASSERT_EQ(ok_text("get_my_permissions"), R"(["patients:view"])");
  const auto before = t.rows("SELECT * FROM staff");
  // The input is valid, so the refusal can come from the gate alone and not from decoding.
  EXPECT_EQ(error("create_staff_member", R"({"input":{"first_name":"X","last_name":"Y"}})"),
            "PERMISSION_DENIED: staff:manage");
  // The row is the caller's own: without staff:manage she can't hand herself another role.
  EXPECT_EQ(error("update_staff_member", R"({"id":"s1","input":{"role":"admin"}})"), "PERMISSION_DENIED: staff:manage");
  EXPECT_EQ(error("delete_staff_member", R"({"id":"s1"})"), "PERMISSION_DENIED: staff:manage");
  EXPECT_EQ(t.rows("SELECT * FROM staff"), before);
  EXPECT_EQ(names("get_staff_members"), (std::vector<std::string>{"Ana Ruiz"}));
  EXPECT_EQ(names("get_active_staff"), (std::vector<std::string>{"Ana Ruiz"}));
  EXPECT_EQ(ok_json("get_staff_member", R"({"id":"s1"})")["role"], "front");
  EXPECT_EQ(names("get_staff_by_role", R"({"role":"front"})"), (std::vector<std::string>{"Ana Ruiz"}));
}

// The owner adds, changes and removes the staff row of another signed-in member: each write
// recomputes that member's access at once and tells the page.
TEST_F(StaffCommands, StaffWritesRecomputeTheSignedInMembersAccess) {
  t.sql("INSERT INTO roles (id, name, permissions) VALUES ('role-f', 'front', '[\"patients:read\"]'), "
        "('role-b', 'books', '[\"billing:read\"]')");
  sign_in("u-ana");
  // Null means that no restriction applies; it is not an empty permission list.
  EXPECT_EQ(ok_text("get_my_permissions"), "null") << "no staff row yet: full access";
  const auto changes = access_changes();

  // Ana makes this row herself while still unrestricted. Its e-mail matches her account once
  // trimmed and compared without case, so the write restricts its own caller.
  const auto id = create(R"({"first_name":"Ana","last_name":"Ruiz","email":"  ANA@clinic.test ","role":"front"})");
  EXPECT_EQ(ok_text("get_my_permissions"), R"(["patients:view"])");
  EXPECT_EQ(access_changes(), changes + 1);

  // Restricted now: the member's own further staff writes are refused.
  EXPECT_EQ(error("update_staff_member", R"({"id":")" + id + R"(","input":{"role":"books"}})"),
            "PERMISSION_DENIED: staff:manage");

  // The owner changes the role (from this member's point of view, a row the owner wrote).
  sign_in("u-owner");
  // The access of the signed-in owner is not at stake in this write, so its effect is read after
  // signing in as Ana again.
  ok_json("update_staff_member", R"({"id":")" + id + R"(","input":{"role":"books"}})");
  sign_in("u-ana");
  EXPECT_EQ(ok_text("get_my_permissions"), R"(["billing:view"])");
  sign_in("u-owner");
  EXPECT_EQ(ok_text("delete_staff_member", R"({"id":")" + id + R"("})"), "null");
  sign_in("u-ana");
  // With the row deleted, her access returns to what it was before any staff row named her.
  EXPECT_EQ(ok_text("get_my_permissions"), "null");
}

// A signed-in member with a staff row: the owner-level write and its refresh happen in one call.
TEST_F(StaffCommands, AStaffWriteRestrictingTheCallerAnnouncesTheChange) {
  // The stored "staff:all" is answered as both staff:manage and staff:view. The role needs it
  // here, because the caller is bound by the role after her first write and still has to make two
  // updates.
  t.sql("INSERT INTO roles (id, name, permissions) VALUES ('role-f', 'front', '[\"patients:read\",\"staff:all\"]')");
  sign_in("u-ana");
  const auto changes = access_changes();
  const auto id = create(R"({"first_name":"Ana","last_name":"Ruiz","email":"ana@clinic.test","role":"front"})");
  EXPECT_EQ(access_changes(), changes + 1) << "the page hears of it without asking";
  EXPECT_EQ(ok_text("get_my_permissions"), R"(["patients:view","staff:manage","staff:view"])");
  // Deactivating the row gives the position no role at all: full access again, announced again.
  ok_json("update_staff_member", R"({"id":")" + id + R"(","input":{"is_active":0}})");
  // The count rises because her access went from the role's list to null.
  EXPECT_EQ(access_changes(), changes + 2);
  EXPECT_EQ(ok_text("get_my_permissions"), "null");
  // An update that changes nothing about access announces nothing.
  ok_json("update_staff_member", R"({"id":")" + id + R"(","input":{"notes":"x"}})");
  // The row is already inactive, so access is null before and after the note; the total stays at
  // two.
  EXPECT_EQ(access_changes(), changes + 2);
}

TEST_F(StaffCommands, RoleRenameReachesStaffRowsCreatedHere) {
  t.sql("INSERT INTO roles (id, name, permissions) VALUES ('role-n', 'nurse', '[]')");
  // The staff row says "Nurse" and the role is named "nurse": the rename must match them without
  // regard to case.
  const auto id = create(R"({"first_name":"Ana","last_name":"Ruiz","role":"Nurse"})");
  const auto other = create(R"({"first_name":"Luis","last_name":"Paz","role":"doctor"})");
  EXPECT_EQ(ok_text("update_role", R"({"id":"role-n","input":{"name":"Carer"}})"), "true");
  auto ana = ok_json("get_staff_member", R"({"id":")" + id + R"("})");
  EXPECT_EQ(ana["role"], "Carer");
  // This is the form that updates write, not the one creation leaves, so it proves that the rename
  // stamped the row.
  EXPECT_EQ(ana["updated_at"], kNow);
  // A member with another role is left alone.
  EXPECT_EQ(ok_json("get_staff_member", R"({"id":")" + other + R"("})")["role"], "doctor");
  EXPECT_EQ(names("get_staff_by_role", R"({"role":"Carer"})"), (std::vector<std::string>{"Ana Ruiz"}));
  // Creation brought the version to 2 and the rename to 3, so the rename counts as a recorded
  // write of the staff row.
  EXPECT_EQ(t.rows("SELECT sync_version FROM staff WHERE id = '" + id + "'"), (Rows{{"3"}}));
}

}  // namespace
}  // namespace kalvoro::main
