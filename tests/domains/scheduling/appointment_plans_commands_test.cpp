// Treatment plans on appointments and the materials summary through the gateway with JSON
// arguments: the keys the page sends, the answers' shapes and key order, the permission each command
// needs, and the refusals a page sees.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/gateway_call.hpp"
#include "support/gateway_fixture.hpp"

namespace kalvoro::main {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Returns the keys in the object's own iteration order. Comparing them with a list therefore
// checks the order as well as the names, and the expected lists are not alphabetical.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// Fixture for a signed-in owner with one scheduled visit, one stock item and two plan templates.
// Attaching the template 'tp' is what ties them together: its material row reserves stock for the
// visit, which the tests then follow through the gateway's answers and the tables.
class AppointmentPlanCommands : public kalvoro::testing::GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    // Without a working base fixture there is no database to fill, so the rest is skipped.
    if (HasFatalFailure()) return;
    t.sql("INSERT INTO org_member_mirror (qv_user_id, email, display_name, role, status, last_synced_at) VALUES "
          "('u-owner', 'o@clinic.test', 'O', 'owner', 'active', 'x')");
    sign_in("u-owner");
    t.sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz')");
    t.sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status) VALUES "
          "('a1', 'p1', '2026-12-20', '09:00', '09:30', 'scheduled')");
    // The cost of 10 per unit, with the 2 units planned by the template, gives the 20.0 expected
    // in the materials summary.
    t.sql("INSERT INTO inventory_items (id, name, unit, cost_per_unit, quantity_in_stock) VALUES "
          "('i1', 'Aligner', 'unit', 10, 40)");
    // 'off' is inactive and serves the refusal of a template that is no longer available.
    t.sql("INSERT INTO treatment_plan_templates (id, name, expected_sessions, is_active) VALUES "
          "('tp', 'Ortho', 6, 1), ('off', 'Old', 1, 0)");
    t.sql("INSERT INTO treatment_template_materials (id, template_id, inventory_item_id, planned_quantity) VALUES "
          "('m1', 'tp', 'i1', 2)");
  }
};

// Follows one link from attaching to detaching and checks after each step both the answer and what
// it left behind. The steps build on each other: the id from the first answer is used by the
// update and the detachment.
TEST_F(AppointmentPlanCommands, AttachListUpdateDetachAndTheirAnswers) {
  auto link = ok_json("attach_treatment_plan_to_appointment",
                      R"({"input":{"appointment_id":"a1","template_id":"tp","clinician_notes":"upper arch"}})");
  EXPECT_EQ(keys(link), (std::vector<std::string>{"id", "appointment_id", "template_id", "template_name",
                                                  "session_number", "expected_sessions", "is_final_session",
                                                  "clinician_notes", "created_at", "updated_at"}));
  EXPECT_EQ(link["template_name"], "Ortho");
  // No session number was sent, so the link starts at 1. The 6 on the next line comes from the
  // template.
  EXPECT_EQ(link["session_number"], 1);
  EXPECT_EQ(link["expected_sessions"], 6);
  EXPECT_EQ(link["is_final_session"], 0);
  EXPECT_EQ(link["clinician_notes"], "upper arch");
  // Attaching reserves the template's 2 units at once. The column holds a real number, hence "2.0"
  // as text.
  EXPECT_EQ(t.rows("SELECT reserved_quantity FROM inventory_items"), (Rows{{"2.0"}}));
  const std::string id = link["id"].get<std::string>();

  auto listed = ok_json("list_appointment_treatment_plans", R"({"appointmentId":"a1"})");
  ASSERT_EQ(listed.size(), 1u);
  // The list must return the same object as the attach answer, field for field.
  EXPECT_EQ(listed[0], link);

  // The flag is sent as a JSON boolean but comes back as the number 1. A session number of 0 is
  // not refused, and the list reads 1 afterwards. The notes are left out and stay. The answer is a
  // bare null, so the test has to list again to see the result.
  EXPECT_EQ(ok_text("update_appointment_treatment_plan",
                    R"({"junctionId":")" + id + R"(","input":{"session_number":0,"is_final_session":true}})"),
            "null");
  listed = ok_json("list_appointment_treatment_plans", R"({"appointmentId":"a1"})");
  EXPECT_EQ(listed[0]["session_number"], 1);
  EXPECT_EQ(listed[0]["is_final_session"], 1);
  EXPECT_EQ(listed[0]["clinician_notes"], "upper arch");

  auto summary = ok_json("get_appointment_materials_summary", R"({"appointmentId":"a1"})");
  EXPECT_EQ(keys(summary), (std::vector<std::string>{"appointment_id", "planned_materials", "used_materials",
                                                     "total_planned_cost", "total_used_cost", "variance"}));
  EXPECT_EQ(summary["total_planned_cost"], 20.0);
  // Variance is used cost less planned cost: nothing is used yet, so 0 - 20 = -20.
  EXPECT_EQ(summary["variance"], -20.0);

  EXPECT_EQ(ok_text("detach_treatment_plan_from_appointment", R"({"junctionId":")" + id + R"("})"), "null");
  // Detaching gives back the 2 units reserved by the attachment.
  EXPECT_EQ(t.rows("SELECT reserved_quantity FROM inventory_items"), (Rows{{"0.0"}}));
  EXPECT_EQ(ok_json("list_appointment_treatment_plans", R"({"appointmentId":"a1"})").size(), 0u);
  // The link's deletion travels to the other devices.
  EXPECT_EQ(t.rows("SELECT operation FROM sync_changelog WHERE entity_type = 'appointment_treatment_plan' ORDER BY "
                   "rowid"),
            (Rows{{"create"}, {"update"}, {"delete"}}));
}

TEST_F(AppointmentPlanCommands, RefusalsReachThePageAndWriteNothing) {
  // Needed for the first case below, which attaches the same template to the same visit again.
  ok_json("attach_treatment_plan_to_appointment", R"({"input":{"appointment_id":"a1","template_id":"tp"}})");
  // One row holds the number of links, the reserved stock and the length of the changelog, so a
  // single comparison at the end covers all the refused calls.
  const auto before = t.rows("SELECT COUNT(*), (SELECT reserved_quantity FROM inventory_items), (SELECT COUNT(*) FROM "
                             "sync_changelog) FROM appointment_treatment_plans");
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  // The cases fix the full text of each message because the page shows it. The update and the
  // detachment word an unknown link differently.
  const std::vector<Case> cases = {
      {"attach_treatment_plan_to_appointment", R"({"input":{"appointment_id":"a1","template_id":"tp"}})",
       "This treatment plan template is already attached to this appointment."},
      {"attach_treatment_plan_to_appointment", R"({"input":{"appointment_id":"a1","template_id":"off"}})",
       "This treatment plan template is no longer available. Refresh and pick another."},
      {"attach_treatment_plan_to_appointment", R"({"input":{"appointment_id":"zz","template_id":"tp"}})",
       "This appointment was removed. Refresh and try again."},
      {"update_appointment_treatment_plan", R"({"junctionId":"nope","input":{"clinician_notes":"x"}})",
       "This treatment plan is no longer attached to the appointment. Refresh and try again."},
      {"detach_treatment_plan_from_appointment", R"({"junctionId":"nope"})", "Treatment plan link not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(error(c.command, c.args), c.error) << c.command << " " << c.args;
  // Bad arguments are refused before anything is read.
  for (const auto* args : {R"({"input":{"appointment_id":"a1"}})",
                           R"({"input":{"appointment_id":"a1","template_id":"tp","session_number":"2"}})",
                           R"({"input":{"appointment_id":"a1","template_id":"tp","session_number":3000000000}})"})
    EXPECT_FALSE(error("attach_treatment_plan_to_appointment", args).empty()) << args;
  // Also covers the malformed calls just above: a missing template_id, a session number sent as
  // text, and 3000000000, which is past the signed 32-bit limit of 2147483647.
  EXPECT_EQ(t.rows("SELECT COUNT(*), (SELECT reserved_quantity FROM inventory_items), (SELECT COUNT(*) FROM "
                   "sync_changelog) FROM appointment_treatment_plans"),
            before);
}

TEST_F(AppointmentPlanCommands, EachCommandNeedsItsPermission) {
  // A member whose role grants only viewing appointments: the summary answers, the plan commands do not.
  t.sql("INSERT INTO roles (id, name, permissions) VALUES ('role-f', 'front', '[\"appointments:view\"]')");
  t.sql("INSERT INTO org_member_mirror (qv_user_id, email, display_name, role, status, last_synced_at) VALUES "
        "('u-front', 'front@clinic.test', 'F', 'member', 'active', 'x')");
  t.sql("INSERT INTO staff (id, first_name, last_name, email, role) VALUES ('s9', 'Flor', 'Paz', "
        "'front@clinic.test', 'front')");
  // Drops the owner's session state before the other member signs in, so the checks below run with
  // the new member's rights.
  app->try_state<session_state::SessionState>()->clear_session_value();
  sign_in("u-front");
  // This call must succeed: it shows that the member is signed in and known, so the refusals below
  // are about permissions.
  ok_json("get_appointment_materials_summary", R"({"appointmentId":"a1"})");
  // Each command is paired with the permission that its refusal has to name. They are all records
  // permissions, so rights on appointments do not open the plans.
  const std::vector<std::pair<const char*, const char*>> refused = {
      {"list_appointment_treatment_plans", "records:view"},
      {"attach_treatment_plan_to_appointment", "records:create"},
      {"update_appointment_treatment_plan", "records:edit"},
      {"detach_treatment_plan_from_appointment", "records:delete"},
  };
  // One set of arguments holds the keys of all four commands. The link "x" does not exist, yet the
  // error names the permission, so access is decided before the link is looked up.
  for (const auto& [command, permission] : refused)
    EXPECT_NE(error(command, R"({"appointmentId":"a1","junctionId":"x","input":{"appointment_id":"a1",)"
                             R"("template_id":"tp"}})")
                  .find(permission),
              std::string::npos)
        << command;
  // The attach call had a valid visit and template, so only the missing permission kept this table
  // empty.
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM appointment_treatment_plans"), (Rows{{"0"}}));
}

}  // namespace
}  // namespace kalvoro::main
