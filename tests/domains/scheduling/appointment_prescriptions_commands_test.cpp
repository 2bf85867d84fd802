// Prescriptions issued on appointments through the gateway with JSON arguments, on a real migrated
// database: each command's permission, the argument decoding (missing and repeated keys, the three
// states of the update's keys), the answer's keys in their order, and what the list shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/gateway_call.hpp"
#include "support/gateway_fixture.hpp"

namespace kalvoro::main {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Fixture for the command tests: an owner is signed in and one patient, one visit 'a1' and two
// templates are in place. Tests send raw JSON text through ok_json or error and then read the
// tables through t, so both the answer and the stored rows can be checked.
class PrescriptionCommands : public kalvoro::testing::GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    // A fatal failure in the base SetUp returns from that function only and does not stop this
    // one. Without this check the inserts below would run on a fixture that is not set up.
    if (HasFatalFailure()) return;
    sign_in_as("u-owner", "owner");
    t.sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz')");
    t.sql("INSERT INTO inventory_items (id, name, unit, quantity_in_stock, cost_per_unit) VALUES "
          "('amox', 'Amoxicillin', 'box', 10, 4)");
    t.sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, appointment_type) "
          "VALUES ('a1', 'p1', '2026-12-18', '09:00', '09:30', 'scheduled', 'checkup')");
    t.sql("INSERT INTO prescription_templates (id, name, is_active) VALUES ('rx1', 'Antibiotic', 1), "
          "('rx2', 'Rinse', 1)");
    // The two templates differ on purpose: rx1's line points at the stock item amox, so issuing it
    // plans and reserves stock, while rx2's line has a NULL item and touches no stock. That is why
    // rx2 suits the tests which look at the prescription's own columns.
    t.sql("INSERT INTO prescription_template_items (id, template_id, inventory_item_id, medication_name, dosage, "
          "frequency, quantity_per_dispense, instructions) VALUES ('l1', 'rx1', 'amox', 'Amoxicillin', '500 mg', "
          "'every 8 h', 1, 'with food'), ('l2', 'rx2', NULL, 'Chlorhexidine', '15 ml', 'twice a day', 1, NULL)");
  }

  // Puts the user in the member mirror as active with the given role, then starts a session for
  // them. INSERT OR REPLACE lets the same user be written again, and the old session value is
  // cleared before signing in so that the user signed in earlier does not carry over.
  void sign_in_as(const std::string& user, const std::string& role) {
    t.sql("INSERT OR REPLACE INTO org_member_mirror (qv_user_id, email, display_name, role, status, last_synced_at) "
          "VALUES ('" + user + "', '" + user + "@clinic.test', 'M', '" + role + "', 'active', 'x')");
    app->try_state<session_state::SessionState>()->clear_session_value();
    sign_in(user);
  }

  // Takes the text of the inner JSON object and wraps it as the "input" argument. An answer that
  // is not an object gives an empty id instead of an exception from reading a missing key.
  std::string attach(const std::string& input) {
    auto done = ok_json("attach_prescription_to_appointment", R"({"input":)" + input + "}");
    return done.is_object() ? done["id"].get<std::string>() : "";
  }
};

TEST_F(PrescriptionCommands, EachCommandAsksItsOwnPermission) {
  // The role grants prescriptions:view and nothing else, and the staff row carries the role's
  // name, 'desk'. Of the four commands below, the list is therefore the one that may pass.
  t.sql("INSERT INTO roles (id, name, permissions) VALUES ('role-desk', 'desk', '[\"prescriptions:view\"]')");
  t.sql("INSERT INTO staff (id, first_name, last_name, email, role) VALUES ('s1', 'Rosa', 'Diaz', "
        "'u-desk@clinic.test', 'desk')");
  sign_in_as("u-desk", "member");
  // The arguments are complete and name a real visit and template, so the missing permission is
  // what refuses the call.
  EXPECT_EQ(error("attach_prescription_to_appointment", R"({"input":{"appointment_id":"a1","template_id":"rx1"}})"),
            "PERMISSION_DENIED: prescriptions:create");
  // No junction "x" exists, yet the answer is about the permission: the check comes before the
  // prescription is looked up.
  EXPECT_EQ(error("detach_prescription_from_appointment", R"({"junctionId":"x"})"),
            "PERMISSION_DENIED: prescriptions:edit");
  EXPECT_EQ(error("update_appointment_prescription", R"({"junctionId":"x","input":{}})"),
            "PERMISSION_DENIED: prescriptions:edit");
  EXPECT_EQ(ok_json("list_appointment_prescriptions", R"({"appointmentId":"a1"})"), Json::array());
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM appointment_prescriptions"), (Rows{{"0"}}));
}

// Each case is paired by position with the text its error must contain. The first four spoil the
// attach input (a key missing, a key repeated, a string where a number belongs), the fifth leaves
// "input" out, and the rest do the same to the other three commands.
TEST_F(PrescriptionCommands, ArgumentsAreDecodedBeforeAnythingRuns) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"attach_prescription_to_appointment", R"({"input":{"template_id":"rx1"}})"},
      {"attach_prescription_to_appointment", R"({"input":{"appointment_id":"a1"}})"},
      {"attach_prescription_to_appointment", R"({"input":{"appointment_id":"a1","template_id":"rx1","template_id":"rx2"}})"},
      {"attach_prescription_to_appointment", R"({"input":{"appointment_id":"a1","template_id":"rx1","dispensed_quantity":"2"}})"},
      {"attach_prescription_to_appointment", R"({})"},
      {"list_appointment_prescriptions", R"({})"},
      {"detach_prescription_from_appointment", R"({})"},
      {"detach_prescription_from_appointment", R"({"junctionId":"x","junctionId":"y"})"},
      {"update_appointment_prescription", R"({"input":{}})"},
      {"update_appointment_prescription", R"({"junctionId":"x"})"},
      {"update_appointment_prescription", R"({"junctionId":"x","input":{"clinician_notes":"a","clinician_notes":"b"}})"},
      {"update_appointment_prescription", R"({"junctionId":"x","input":{"dispensed_quantity":true}})"},
  };
  const std::vector<std::string> expected = {
      "missing field `appointment_id`", "missing field `template_id`", "duplicate field `template_id`",
      "expected f64",                   "input",                       "appointmentId",
      "junctionId",                     "junctionId",                  "junctionId",
      "input",                          "duplicate field `clinician_notes`", "expected f64",
  };
  // The loop reads expected with the index of cases, so a difference in length has to stop the
  // test here, before a read past the end.
  ASSERT_EQ(cases.size(), expected.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto e = error(cases[i].first, cases[i].second);
    // The expected text is searched for inside the message, not compared whole, because the
    // decoder's wording around the field name is not part of what is tested.
    EXPECT_NE(e.find(expected[i]), std::string::npos) << cases[i].first << " " << cases[i].second << " -> " << e;
  }
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM appointment_prescriptions"), (Rows{{"0"}}));
  // The fixture's own rows are inserted with plain SQL and leave the changelog empty, so a zero
  // here means that no refused call recorded a change.
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM sync_changelog"), (Rows{{"0"}}));
}

TEST_F(PrescriptionCommands, AttachAnswersTheRowAndTheListShowsLiveRowsOnly) {
  // "unknown_key" is sent to show that a key the input does not know is ignored, unlike a repeated
  // key, which is an error.
  auto done = ok_json("attach_prescription_to_appointment",
                      R"({"input":{"appointment_id":"a1","template_id":"rx1","clinician_notes":"after meals",)"
                      R"("unknown_key":1}})");
  ASSERT_TRUE(done.is_object());
  std::vector<std::string> keys;
  // The keys are collected by walking the object, so the comparison covers their order as well as
  // their names. The expected order is not alphabetical, so an object type that sorts its keys
  // would fail.
  for (auto it = done.begin(); it != done.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "appointment_id", "template_id", "template_name", "dosage_override",
                                            "frequency_override", "duration_override", "dispensed_quantity",
                                            "clinician_notes", "issued_at", "created_at", "updated_at",
                                            "item_count"}));
  EXPECT_EQ(done["template_name"], "Antibiotic");
  EXPECT_EQ(done["item_count"], 1);
  EXPECT_TRUE(done["dispensed_quantity"].is_null());
  EXPECT_EQ(done["clinician_notes"], "after meals");
  // One moment is used for both columns when a prescription is issued.
  EXPECT_EQ(done["issued_at"], done["created_at"]);
  const std::string first = done["id"].get<std::string>();
  // Line l1 gives 1 per dispense with the instructions 'with food'; the quantity becomes the
  // planned quantity and the instructions become the planned row's notes. The same 1 is then
  // reserved on the stock item.
  EXPECT_EQ(t.rows("SELECT printf('%g', quantity_planned), notes FROM appointment_materials_planned"),
            (Rows{{"1", "with food"}}));
  EXPECT_EQ(t.rows("SELECT printf('%g', reserved_quantity) FROM inventory_items"), (Rows{{"1"}}));

  EXPECT_EQ(error("attach_prescription_to_appointment", R"({"input":{"appointment_id":"a1","template_id":"rx1"}})"),
            "This prescription template is already attached to this appointment.");
  // The refused call must leave no row behind: the next attach uses the same template rx2, and a
  // leftover row would make it a duplicate.
  EXPECT_EQ(error("attach_prescription_to_appointment",
                  R"({"input":{"appointment_id":"a1","template_id":"rx2","dispensed_quantity":-1}})"),
            "dispensed_quantity cannot be negative");
  const std::string rinse = attach(R"({"appointment_id":"a1","template_id":"rx2","dispensed_quantity":2})");

  // A retired template still shows under its name; a detached row does not. Rows issued at the same
  // moment keep the order they were issued in.
  t.sql("UPDATE prescription_templates SET is_active = 0 WHERE id = 'rx2'");
  auto listed = ok_json("list_appointment_prescriptions", R"({"appointmentId":"a1"})");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], first);
  EXPECT_EQ(listed[1]["id"], rinse);
  EXPECT_EQ(listed[1]["template_name"], "Rinse");
  EXPECT_EQ(listed[1]["dispensed_quantity"], 2.0);

  // Detaching answers JSON null, so success is shown by the null and by the tables read
  // afterwards.
  EXPECT_TRUE(ok_json("detach_prescription_from_appointment", R"({"junctionId":")" + first + R"("})").is_null());
  listed = ok_json("list_appointment_prescriptions", R"({"appointmentId":"a1"})");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], rinse);
  // The planned row stays in the table with its quantity lowered from 1 to 0; a deleted row would
  // give an empty result here.
  EXPECT_EQ(t.rows("SELECT printf('%g', quantity_planned) FROM appointment_materials_planned"), (Rows{{"0"}}));
  EXPECT_EQ(t.rows("SELECT printf('%g', reserved_quantity) FROM inventory_items"), (Rows{{"0"}}));

  // The duplicate guard looks at live rows, so rx1 can be issued again after its detach, and it
  // gets a new id instead of reviving the old row.
  const std::string again = attach(R"({"appointment_id":"a1","template_id":"rx1"})");
  EXPECT_NE(again, first);
}

TEST_F(PrescriptionCommands, UpdateKeysAreAbsentNullOrAValue) {
  // All five optional columns start with a value. Otherwise a key that is absent (column kept)
  // could not be told from a key that is null (column cleared).
  const std::string id =
      attach(R"({"appointment_id":"a1","template_id":"rx2","dosage_override":"10 ml","frequency_override":"daily",)"
             R"("duration_override":"7 days","dispensed_quantity":1,"clinician_notes":"spit out"})");
  // Reads the five columns with '-' standing for NULL, so a cleared column shows up in the
  // comparison as something other than an empty text.
  const auto stored = [&] {
    return t.rows("SELECT COALESCE(dosage_override, '-'), COALESCE(frequency_override, '-'), "
                  "COALESCE(duration_override, '-'), CASE WHEN dispensed_quantity IS NULL THEN '-' ELSE printf('%g', dispensed_quantity) END, "
                  "COALESCE(clinician_notes, '-') FROM appointment_prescriptions WHERE id = '" + id + "'");
  };
  // Takes the newest update entry by rowid. The cases below change the same prescription again and
  // again, so older entries for the same id are present.
  const auto change_data = [&] {
    return t.rows("SELECT data FROM sync_changelog WHERE entity_id = '" + id +
                  "' AND operation = 'update' ORDER BY rowid DESC LIMIT 1");
  };
  // The cases run in order on one row, so "after" is the state built up by the cases so far, not
  // the effect of one input alone.
  struct Case {
    std::string input;
    Rows after;
    std::string data;
  };
  // The second case clears the dosage and sets 2.5 while the other columns keep their values; {}
  // changes no column but is still recorded, as "{}". The recorded keys are in alphabetical order
  // whatever the input's order: dosage_override is sent first there and dispensed_quantity is
  // recorded first.
  const std::vector<Case> cases = {
      {R"({"clinician_notes":"rinse only"})", {{"10 ml", "daily", "7 days", "1", "rinse only"}},
       R"({"clinician_notes":"rinse only"})"},
      {R"({"dosage_override":null,"dispensed_quantity":2.5})", {{"-", "daily", "7 days", "2.5", "rinse only"}},
       R"({"dispensed_quantity":2.5,"dosage_override":null})"},
      {R"({})", {{"-", "daily", "7 days", "2.5", "rinse only"}}, "{}"},
      {R"({"dosage_override":"5 ml","frequency_override":null,"duration_override":null,"dispensed_quantity":null,)"
       R"("clinician_notes":null})",
       {{"5 ml", "-", "-", "-", "-"}},
       R"({"clinician_notes":null,"dispensed_quantity":null,"dosage_override":"5 ml","duration_override":null,)"
       R"("frequency_override":null})"},
  };
  for (const auto& c : cases) {
    const auto before = t.rows("SELECT sync_version FROM appointment_prescriptions WHERE id = '" + id + "'");
    EXPECT_TRUE(ok_json("update_appointment_prescription",
                        R"({"junctionId":")" + id + R"(","input":)" + c.input + "}")
                    .is_null())
        << c.input;
    EXPECT_EQ(stored(), c.after) << c.input;
    EXPECT_EQ(change_data(), (Rows{{c.data}})) << c.input;
    // The version has to move on each save, including the one with an empty input.
    EXPECT_NE(t.rows("SELECT sync_version FROM appointment_prescriptions WHERE id = '" + id + "'"), before);
  }
  EXPECT_EQ(error("update_appointment_prescription", R"({"junctionId":")" + id + R"(","input":{"dispensed_quantity":-0.5}})"),
            "dispensed_quantity cannot be negative");
  EXPECT_EQ(error("update_appointment_prescription", R"({"junctionId":"nope","input":{"clinician_notes":"x"}})"),
            "prescription not found");
  // Neither refusal may have touched the row, so it still shows what the last case of the table
  // left.
  EXPECT_EQ(stored(), (Rows{{"5 ml", "-", "-", "-", "-"}}));
}

}  // namespace
}  // namespace kalvoro::main
