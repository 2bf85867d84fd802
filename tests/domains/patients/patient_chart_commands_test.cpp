// The visit history and the follow-up commands through the gateway with JSON arguments, on a real
// migrated database: what a visit entry gathers (natural-key duplicates of service lines shown
// once, other-expense lines and deleted rows left out), the limit clamp, archived patients, notes
// behind the records right, and each follow-up write as one transaction with its bookkeeping.
#include <gtest/gtest.h>

#include <thread>

#include "core/json.hpp"
#include "domains/patients/patient_followups.hpp"
#include "support/gateway_call.hpp"
#include "support/gateway_fixture.hpp"

namespace kalvoro::main {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Base of the tests here: a signed-in owner, three patients, two staff members, and short helpers
// for seeding visits and calling commands. Tests refer to the seeded ids (p1 to p3, s1, s2)
// directly, so a change to a seed row shifts expectations in several of them.
class PatientChart : public kalvoro::testing::GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    // A fatal assertion inside the base SetUp returns from that function alone, so without this
    // check the sign-in and the inserts would run on a half-built fixture and bury the first
    // failure under later ones.
    if (HasFatalFailure()) return;
    sign_in_owner();
    // The contact columns differ on purpose: p1 has both, p2 has NULL in both, and p3 has an empty
    // phone beside a NULL email. The contact snapshot test depends on the difference between NULL
    // and the empty string.
    t.sql("INSERT INTO patients (id, first_name, last_name, phone, email) VALUES "
          "('p1', 'Ana', 'Ruiz', '555-0101', 'ana@mail.test'), ('p2', 'Luis', 'Paz', NULL, NULL), "
          "('p3', 'Eva', 'Sol', '', NULL)");
    // Follow-ups point at these rows through a foreign key, so s1 and s2 are assignable while an
    // id such as 'ghost' is refused.
    t.sql("INSERT INTO staff (id, first_name, last_name, role) VALUES ('s1', 'Marta', 'Gil', 'nurse'), "
          "('s2', 'Raúl', 'Vega', 'doctor')");
  }

  Json ok(const std::string& name, const std::string& args) { return ok_json(name, args); }

  // Inserts a visit directly through SQL, bypassing the gateway. Both extra arguments are pasted
  // in behind the fixed columns, so each must begin with a comma and list its items in the same
  // order, as in ", status" with ", 'completed'". Text goes in unescaped, so a value containing a
  // single quote would break the statement.
  void visit(const std::string& id, const std::string& patient, const std::string& date, const std::string& time,
             const std::string& extra_columns = "", const std::string& extra_values = "") {
    t.sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time" + extra_columns + ") VALUES ('" + id +
          "', '" + patient + "', '" + date + "', '" + time + "', '23:59'" + extra_values + ")");
  }

  // Reduces a list answer to one text column in answer order, so a single comparison checks both
  // membership and sorting. The key must hold a string in every element; a null or a number makes
  // get throw.
  static std::vector<std::string> ids(const Json& list, const char* key = "appointment_id") {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e[key].get<std::string>());
    return out;
  }

  // Creates a follow-up through the command itself, so the row starts with sync_version 1 and one
  // 'create' changelog entry. Tests that check versions or count changelog rows build on that
  // start.
  std::string create_followup(const std::string& input) {
    return ok("create_patient_followup", R"({"input":)" + input + "}")["id"].get<std::string>();
  }
};

// ---------------------------------------------------------------------------------------------
// Visit history.

TEST_F(PatientChart, HistoryShowsEachServiceLineOnceWhereDevicesAddedTheSamePair) {
  visit("a1", "p1", "2025-03-01", "09:00");
  t.sql("INSERT INTO services (id, name, base_price) VALUES ('svc-clean', 'Cleaning', 50), ('svc-xray', 'X-ray', 30), "
        "('svc-fill', 'Filling', 80), ('svc-gone', 'Retired', 10)");
  // The flag is set after the insert and the row stays in the table, which is what lets the line
  // 'line-retired' still find the name "Retired".
  t.sql("UPDATE services SET is_deleted = 1 WHERE id = 'svc-gone'");
  // Cleaning: a line entered directly beside a natural-key line from another device; the direct
  // one stands. X-ray: two natural-key lines; the smaller id stands. Filling: one line, then set
  // aside. Retired: a soft-deleted service still lends its name.
  t.sql("INSERT INTO appointment_services (id, appointment_id, service_id, service_fee, added_at) VALUES "
        "('sk-00000000000000000001', 'a1', 'svc-clean', 55, '2025-03-01 09:05:00'), "
        "('line-direct', 'a1', 'svc-clean', 50, '2025-03-01 09:06:00'), "
        "('sk-00000000000000000009', 'a1', 'svc-xray', 31, '2025-03-01 09:01:00'), "
        "('sk-00000000000000000003', 'a1', 'svc-xray', 30, '2025-03-01 09:07:00'), "
        "('line-fill', 'a1', 'svc-fill', 80, '2025-03-01 09:08:00'), "
        "('line-retired', 'a1', 'svc-gone', 10, '2025-03-01 09:09:00')");
  // Removes the Filling line by flag. It is the one line of its service, so the whole service must
  // vanish from the answer.
  t.sql("UPDATE appointment_services SET is_deleted = 1 WHERE id = 'line-fill'");

  auto history = ok("get_patient_history", R"({"patientId":"p1"})");
  // Stops the test here if the visit is missing, because the lines below index element 0.
  ASSERT_EQ(history.size(), 1u);
  // The fees reveal which duplicate survived: 50.0 is the direct Cleaning line, not the 55 of its
  // twin, and 30.0 is the X-ray line ending in 3, not the 31 of the one ending in 9. Both
  // survivors were added after the line they displace, so the earliest added_at does not decide.
  // The three remaining lines follow their added_at times: 09:06, 09:07, 09:09.
  EXPECT_EQ(json::dump(history[0]["services"]),
            R"([{"id":"line-direct","service_id":"svc-clean","service_name":"Cleaning","quantity":1,"price_at_time":50.0},)"
            R"({"id":"sk-00000000000000000003","service_id":"svc-xray","service_name":"X-ray","quantity":1,"price_at_time":30.0},)"
            R"({"id":"line-retired","service_id":"svc-gone","service_name":"Retired","quantity":1,"price_at_time":10.0}])");
  // The list across patients shows the same lines.
  auto listed = ok("list_appointment_history", R"({"patientId":"p1"})");
  EXPECT_EQ(listed[0]["services"], history[0]["services"]);
}

TEST_F(PatientChart, HistoryEntryGathersWhatTheVisitTouchedAndNothingElse) {
  visit("a1", "p1", "2025-03-01", "09:00", ", status, appointment_type, notes",
        ", 'completed', 'procedure', 'Left molar'");
  // Shares its date with a3 but starts later, 10:00 against 08:00, so the expected order a2, a3
  // proves that the time of day takes part in the newest-first sorting.
  visit("a2", "p1", "2025-03-05", "10:00", ", status, cancellation_reason", ", 'cancelled', 'Patient ill'");
  visit("a3", "p1", "2025-03-05", "08:00");
  // Has the latest date of all p1 visits, so it would come first in the answer if the deleted flag
  // were ignored.
  visit("a4", "p1", "2025-03-10", "08:00", ", is_deleted", ", 1");
  // A visit of another patient: it must stay out of p1's history, and it is the one visit left in
  // the list across patients once p1 is archived.
  visit("b1", "p2", "2025-03-02", "09:00");
  t.sql("INSERT INTO inventory_items (id, name, unit) VALUES ('i1', 'Gauze', 'box')");
  // Of the three lines just m1 may appear: m2 is an other-expense line with no item, and m3
  // carries the deleted flag.
  t.sql("INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used, created_at, is_other_expense, "
        "other_expense_description, is_deleted) VALUES "
        "('m1', 'a1', 'i1', 2.5, '2025-03-01 09:10:00', 0, NULL, 0), "
        "('m2', 'a1', NULL, 1, '2025-03-01 09:11:00', 1, 'Taxi', 0), "
        "('m3', 'a1', 'i1', 4, '2025-03-01 09:12:00', 0, NULL, 1)");
  t.sql("INSERT INTO treatment_plan_templates (id, name, expected_sessions) VALUES ('tp1', 'Root canal', 3)");
  t.sql("INSERT INTO appointment_treatment_plans (id, appointment_id, template_id, session_number, is_final_session) "
        "VALUES ('atp1', 'a1', 'tp1', 3, 1)");
  t.sql("INSERT INTO prescription_templates (id, name) VALUES ('rx1', 'Ibuprofen')");
  t.sql("INSERT INTO appointment_prescriptions (id, appointment_id, template_id, dosage_override, issued_at) VALUES "
        "('ap1', 'a1', 'rx1', '400 mg', '2025-03-01T09:20:00+00:00')");
  // The three invoices cover the balance, computed as total minus amount paid. For inv1 that is
  // 100 - 120 = -20, so an overpayment is shown as negative and not cut off at zero. For inv2 the
  // NULL payment counts as 0, giving 40, and its cancelled status does not hide it. inv3 belongs
  // to the patient but to no visit, so it is left out.
  t.sql("INSERT INTO invoices (id, invoice_number, patient_id, appointment_id, status, issue_date, total, amount_paid, "
        "currency, created_at) VALUES "
        "('inv1', 'F-1', 'p1', 'a1', 'paid', '2025-03-01', 100, 120, 'MXN', '2025-03-01 10:00:00'), "
        "('inv2', 'F-2', 'p1', 'a1', 'cancelled', '2025-03-01', 40, NULL, NULL, '2025-03-01 11:00:00'), "
        "('inv3', 'F-3', 'p1', NULL, 'draft', '2025-03-01', 70, 0, 'MXN', '2025-03-01 12:00:00')");
  // r2 belongs to the same patient but names no appointment, so it must not be attached to a
  // visit.
  t.sql("INSERT INTO records (id, patient_id, appointment_id, record_type, title, content, created_at) VALUES "
        "('r1', 'p1', 'a1', 'treatment', 'Canal', 'Sealed', '2025-03-01T09:30:00+00:00'), "
        "('r2', 'p1', NULL, 'notes', 'Loose', 'Not tied to a visit', '2025-03-01T09:31:00+00:00')");

  auto history = ok("get_patient_history", R"({"patientId":"p1"})");
  // Newest first, every status, deleted visits left out.
  EXPECT_EQ(ids(history), (std::vector<std::string>{"a2", "a3", "a1"}));
  EXPECT_EQ(history[0]["cancellation_reason"], "Patient ill");
  EXPECT_EQ(history[1]["services"], Json::array()) << "every list is present even when empty";
  EXPECT_EQ(history[1]["records"], Json::array());
  const auto& a1 = history[2];
  // Compares the serialized text, so the order of the keys, the number format (100.0, but 1 for
  // the final-session flag) and the explicit nulls are all part of the expectation. Adding or
  // moving a field in the answer means editing this string.
  EXPECT_EQ(json::dump(a1),
            R"({"appointment_id":"a1","patient_id":"p1","patient_name":"Ana Ruiz","appointment_date":"2025-03-01",)"
            R"("appointment_time":"09:00","status":"completed","appointment_type":"procedure","notes":"Left molar",)"
            R"("cancellation_reason":null,"services":[],)"
            R"("materials_used":[{"id":"m1","item_id":"i1","item_name":"Gauze","item_unit":"box","quantity_used":2.5}],)"
            R"("treatment_plans":[{"id":"atp1","template_id":"tp1","template_name":"Root canal","session_number":3,)"
            R"("expected_sessions":3,"is_final_session":1,"clinician_notes":null}],)"
            R"("prescriptions":[{"id":"ap1","template_id":"rx1","template_name":"Ibuprofen","dosage_override":"400 mg",)"
            R"("frequency_override":null,"duration_override":null,"dispensed_quantity":null,"clinician_notes":null,)"
            R"("issued_at":"2025-03-01T09:20:00+00:00"}],)"
            R"("invoices":[{"id":"inv1","invoice_number":"F-1","status":"paid","total_amount":100.0,"balance_due":-20.0,)"
            R"("issued_at":"2025-03-01","currency":"MXN"},{"id":"inv2","invoice_number":"F-2","status":"cancelled",)"
            R"("total_amount":40.0,"balance_due":40.0,"issued_at":"2025-03-01","currency":null}],)"
            R"("records":[{"id":"r1","record_type":"treatment","title":"Canal","content":"Sealed",)"
            R"("created_at":"2025-03-01T09:30:00+00:00"}]})");

  // No such patient, and a patient archived since: both an empty history, not an error.
  EXPECT_EQ(ok("get_patient_history", R"({"patientId":"nobody"})"), Json::array());
  // Archives the patient and leaves the visits alone: their own rows are not flagged, so their
  // disappearance below comes from the patient's flag.
  t.sql("UPDATE patients SET is_deleted = 1 WHERE id = 'p1'");
  EXPECT_EQ(ok("get_patient_history", R"({"patientId":"p1"})"), Json::array());
  EXPECT_EQ(ids(ok("list_appointment_history", "{}")), (std::vector<std::string>{"b1"}));
  // A missing patientId is an argument error, whereas an unknown id above gives an empty list.
  EXPECT_NE(error("get_patient_history", "{}").find("invalid args `patientId`"), std::string::npos);
}

// The table must hold more rows than the upper bound. With 600 visits, a limit of 501 would return
// 501 rows if it were not cut to 500.
TEST_F(PatientChart, HistoryLimitIsClampedIntoOneToFiveHundred) {
  // 600 visits over 600 days, one patient.
  t.sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 599) "
        "INSERT INTO appointments (id, patient_id, date, start_time, end_time) "
        "SELECT printf('v%03d', i), 'p1', date('2020-01-01', '+' || i || ' days'), '09:00', '10:00' FROM n");
  struct Case {
    const char* args;
    std::size_t count;
  };
  // Absent and null both mean the default of 100. Numbers below 1 become 1 and numbers above 500
  // become 500, so 0 gives one row and not none. The last two limits are the ends of the signed
  // 64-bit range, which must be clamped without overflowing on the way.
  const Case cases[] = {
      {R"({})", 100},          {R"({"limit":null})", 100}, {R"({"limit":0})", 1},     {R"({"limit":-5})", 1},
      {R"({"limit":1})", 1},   {R"({"limit":7})", 7},      {R"({"limit":500})", 500}, {R"({"limit":501})", 500},
      {R"({"limit":1000})", 500}, {R"({"limit":9223372036854775807})", 500},
      {R"({"limit":-9223372036854775808})", 1},
  };
  for (const auto& c : cases) {
    auto list = ok("list_appointment_history", c.args);
    EXPECT_EQ(list.size(), c.count) << c.args;
    // Keeps a wrongly empty answer from being indexed; the size check above has already reported
    // it. Dates rise with the number in the id, so v599, dated 2021-08-22, is the newest visit at
    // any limit.
    if (!list.empty()) {
      EXPECT_EQ(list[0]["appointment_id"], "v599") << "newest first: " << c.args;
    }
  }
  // The clamp applies to integers alone. 1.0e3 equals 1000 but is written as a floating-point
  // number, so it is refused like 2.5 and the quoted "10".
  for (const char* refused : {R"({"limit":2.5})", R"({"limit":"10"})", R"({"limit":1.0e3})"})
    EXPECT_NE(error("list_appointment_history", refused).find("invalid args `limit`"), std::string::npos) << refused;
  // get_patient_history has no bound.
  EXPECT_EQ(ok("get_patient_history", R"({"patientId":"p1"})").size(), 600u);
}

// Four visits, two of them on 2025-03-02, are enough to tell the filters apart: a3 starts at 11:00
// and a2 at 09:00, so a3 comes first wherever both appear.
TEST_F(PatientChart, HistoryFiltersCombineAndEmptyTextsFilter) {
  visit("a1", "p1", "2025-03-01", "09:00");
  visit("a2", "p1", "2025-03-02", "09:00");
  visit("a3", "p2", "2025-03-02", "11:00");
  visit("a4", "p2", "2025-03-03", "09:00");
  t.sql("INSERT INTO treatment_plan_templates (id, name) VALUES ('tp1', 'Physio')");
  t.sql("INSERT INTO prescription_templates (id, name) VALUES ('rx1', 'Amoxicillin')");
  t.sql("INSERT INTO appointment_treatment_plans (id, appointment_id, template_id, is_deleted) VALUES "
        "('t1', 'a1', 'tp1', 0), ('t2', 'a4', 'tp1', 1)");
  t.sql("INSERT INTO appointment_prescriptions (id, appointment_id, template_id) VALUES ('x1', 'a3', 'rx1')");
  struct Case {
    const char* args;
    std::vector<std::string> ids;
  };
  // Null switches a filter off, but an empty text is a value to compare with. No patient or
  // template has the id "", so those lists are empty. For the dates, each stored date sorts after
  // "", so an empty dateFrom lets all four visits through and an empty dateTo lets none through.
  // Both date bounds are inclusive, as the range from 2025-03-02 to the same day shows, and a
  // reversed range gives an empty list, not an error.
  const Case cases[] = {
      {R"({})", {"a4", "a3", "a2", "a1"}},
      {R"({"patientId":"p2"})", {"a4", "a3"}},
      {R"({"dateFrom":"2025-03-02","dateTo":"2025-03-02"})", {"a3", "a2"}},
      {R"({"dateFrom":"2025-03-03","dateTo":"2025-03-01"})", {}},
      {R"({"treatmentTemplateId":"tp1"})", {"a1"}},  // a4's session was set aside
      {R"({"prescriptionTemplateId":"rx1","patientId":"p2"})", {"a3"}},
      {R"({"patientId":""})", {}},
      {R"({"treatmentTemplateId":""})", {}},
      {R"({"dateFrom":""})", {"a4", "a3", "a2", "a1"}},
      {R"({"dateTo":""})", {}},
      {R"({"patientId":null,"dateTo":null})", {"a4", "a3", "a2", "a1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(ok("list_appointment_history", c.args)), c.ids) << c.args;
}

TEST_F(PatientChart, HistoryAcrossPatientsLeavesNotesOutWithoutTheRecordsRight) {
  visit("a1", "p1", "2025-03-01", "09:00");
  t.sql("INSERT INTO records (id, patient_id, appointment_id, record_type, title, content) VALUES "
        "('r1', 'p1', 'a1', 'notes', 'Private', 'Clinical detail')");
  // Checks as the owner first that the note is there. Without this, the empty list seen later by
  // the front-desk member could simply mean that the note was never attached.
  EXPECT_EQ(ok("list_appointment_history", "{}")[0]["records"].size(), 1u);

  // A front-desk member: appointments yes, clinical notes no.
  t.sql("INSERT INTO roles (id, name, permissions) VALUES ('role-f', 'front', '[\"appointments:view\"]')");
  t.sql("INSERT INTO org_member_mirror (qv_user_id, email, display_name, role, status, last_synced_at) "
        "VALUES ('u-front', 'front@clinic.test', 'F', 'member', 'active', 'x')");
  // The mirror row above gives this person the general role 'member'; the role 'front' with its
  // short permission list is named here, on the staff row with the same email.
  t.sql("INSERT INTO staff (id, first_name, last_name, email, role) VALUES ('s9', 'Flor', 'Paz', 'front@clinic.test', 'front')");
  // Drops the owner session opened in SetUp, so that the calls below run as the front-desk member.
  app->try_state<session_state::SessionState>()->clear_session_value();
  sign_in("u-front");
  auto listed = ok("list_appointment_history", "{}");
  ASSERT_EQ(listed.size(), 1u);
  // The visit is still listed and its records key is still present, just empty, so a reader of the
  // answer needs no special case for members without the right.
  EXPECT_EQ(listed[0]["records"], Json::array());
  // Searches the whole answer, so the note's text would also be found if it came out under some
  // other key.
  EXPECT_EQ(json::dump(listed).find("Clinical detail"), std::string::npos);
  // The history of one patient is refused outright for lack of records:view, where the list across
  // patients merely omits the notes.
  EXPECT_NE(error("get_patient_history", R"({"patientId":"p1"})").find("records:view"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Follow-ups.

TEST_F(PatientChart, CreateAnswersTheRecordAndWritesOneStampedTransaction) {
  t.sql("INSERT INTO treatment_plan_templates (id, name) VALUES ('tp1', 'Implant')");
  // Covers the conversions on create in one call: the unknown key "ignored" is passed over, the
  // missing channel becomes "phone", and a due time ending in Z is stored with +00:00.
  auto f = ok("create_patient_followup",
              R"({"input":{"patient_id":"p1","treatment_template_id":"tp1","reason":"Post-op call",
                  "notes":null,"due_at":"2025-03-01T09:30:00Z","assigned_to_staff_id":"s1","ignored":true}})");
  const auto id = f["id"].get<std::string>();
  EXPECT_EQ(id.size(), 36u);
  const std::string now = "2023-11-14T22:13:20+00:00";  // the test clock
  // contact_snapshot is a string that itself contains JSON, hence the escaped quotes inside the
  // raw literal. The id is spliced in because it is generated anew for each follow-up.
  EXPECT_EQ(json::dump(f),
            R"({"id":")" + id + R"(","patient_id":"p1","patient_name":"Ana Ruiz","patient_phone":"555-0101",)"
            R"("patient_email":"ana@mail.test","appointment_id":null,"treatment_template_id":"tp1",)"
            R"("treatment_template_name":"Implant","reason":"Post-op call","notes":null,"channel":"phone",)"
            R"("contact_snapshot":"{\"email\":\"ana@mail.test\",\"phone\":\"555-0101\"}",)"
            R"("due_at":"2025-03-01T09:30:00+00:00","assigned_to_staff_id":"s1","completed_at":null,)"
            R"("completed_by_staff_id":null,"outcome":null,"created_at":")" + now + R"(","updated_at":")" + now + R"("})");
  // The row is stamped with this device, and its version matches the one in the changelog entry
  // checked next.
  EXPECT_EQ(t.rows("SELECT sync_version, last_modified_device FROM patient_followups"), (Rows{{"1", ctx->device_id}}));
  // The query has no WHERE clause, so it also shows that nothing else was logged: the patients,
  // staff and template seeded by plain SQL leave no entry.
  EXPECT_EQ(t.rows("SELECT entity_type, entity_id, operation, sync_version FROM sync_changelog"),
            (Rows{{"patient_followup", id, "create", "1"}}));
  EXPECT_EQ(t.rows("SELECT action, entity_type, entity_id FROM audit_log"), (Rows{{"mutate", "patient_followup", id}}));

  // Snapshots of missing and empty contact details; an empty channel is kept.
  auto bare = ok("create_patient_followup", R"({"input":{"patient_id":"p2","reason":"","due_at":"2025-03-01","channel":""}})");
  EXPECT_EQ(bare["contact_snapshot"], R"({"email":null,"phone":null})");
  EXPECT_EQ(bare["patient_phone"], nullptr);
  EXPECT_EQ(bare["channel"], "");
  EXPECT_EQ(bare["reason"], "");
  EXPECT_EQ(bare["due_at"], "2025-03-01");
  // p3's phone is an empty string and stays one in the snapshot, while the NULL email beside it
  // becomes null.
  EXPECT_EQ(ok("create_patient_followup", R"({"input":{"patient_id":"p3","reason":"r","due_at":"x"}})")["contact_snapshot"],
            R"({"email":null,"phone":""})");
}

TEST_F(PatientChart, RefusedCreatesLeaveNothingBehind) {
  struct Case {
    const char* input;
    const char* error;
  };
  // An unknown patient fails with the message for a query that found no row; the other cases fail
  // on a foreign key. An empty staff id is refused on create, although in an update the same value
  // clears the assignment.
  const Case cases[] = {
      {R"({"patient_id":"nobody","reason":"r","due_at":"2025-03-01"})",
       "no rows returned by a query that expected to return at least one row"},
      {R"({"patient_id":"p1","reason":"r","due_at":"2025-03-01","assigned_to_staff_id":"ghost"})",
       "FOREIGN KEY constraint failed"},
      {R"({"patient_id":"p1","reason":"r","due_at":"2025-03-01","assigned_to_staff_id":""})",
       "FOREIGN KEY constraint failed"},
      {R"({"patient_id":"p1","reason":"r","due_at":"2025-03-01","appointment_id":"ghost"})",
       "FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases)
    EXPECT_NE(error("create_patient_followup", std::string(R"({"input":)") + c.input + "}").find(c.error),
              std::string::npos)
        << c.input;
  // These fail while the arguments are read: a missing reason, a missing due_at, an array in place
  // of an object, and a number in place of text.
  for (const char* bad : {R"({"input":{"patient_id":"p1","due_at":"x"}})", R"({"input":{"patient_id":"p1","reason":"r"}})",
                          R"({"input":[]})", R"({"input":{"patient_id":"p1","reason":5,"due_at":"x"}})"})
    EXPECT_NE(error("create_patient_followup", bad).find("invalid args `input`"), std::string::npos) << bad;
  // Adds the three row counts, so a single 0 proves that none of the refused calls above left a
  // follow-up, a changelog entry or an audit entry.
  EXPECT_EQ(t.rows("SELECT (SELECT COUNT(*) FROM patient_followups) + (SELECT COUNT(*) FROM sync_changelog) + "
                   "(SELECT COUNT(*) FROM audit_log)"),
            (Rows{{"0"}}));
}

TEST_F(PatientChart, UpdateChangesOnlyTheGivenFieldsInOneTransaction) {
  const auto id = create_followup(R"({"patient_id":"p1","reason":"Call","notes":"n","channel":"sms",
      "due_at":"2025-03-01T10:00:00Z","assigned_to_staff_id":"s1"})");
  // Reads the row afresh on each call. The staff column is mapped to '-' so that a cleared
  // assignment shows up as plain text. Index 0 is the reason and index 5 the version, which the
  // rollback checks below rely on, so keep the column order.
  const auto row = [&] {
    return t.rows("SELECT reason, notes, channel, due_at, COALESCE(assigned_to_staff_id, '-'), sync_version FROM "
                  "patient_followups WHERE id = '" + id + "'")[0];
  };
  struct Case {
    const char* input;
    std::vector<std::string> after;
  };
  // The cases run in order on one row and build on each other, so inserting or moving one changes
  // the expectations after it. Null leaves a field as it was. An empty channel is stored as "",
  // but an empty staff id clears the assignment. The offset time is converted to UTC: 08:00 at
  // -06:00 becomes 14:00. Even the empty input raises the version, so six calls take it from 1 to
  // 7.
  const Case cases[] = {
      {R"({})", {"Call", "n", "sms", "2025-03-01T10:00:00+00:00", "s1", "2"}},
      {R"({"reason":null,"notes":null})", {"Call", "n", "sms", "2025-03-01T10:00:00+00:00", "s1", "3"}},
      {R"({"notes":"only notes"})", {"Call", "only notes", "sms", "2025-03-01T10:00:00+00:00", "s1", "4"}},
      {R"({"due_at":"2025-03-02T08:00:00-06:00","channel":""})", {"Call", "only notes", "", "2025-03-02T14:00:00+00:00", "s1", "5"}},
      {R"({"assigned_to_staff_id":"s2"})", {"Call", "only notes", "", "2025-03-02T14:00:00+00:00", "s2", "6"}},
      {R"({"assigned_to_staff_id":""})", {"Call", "only notes", "", "2025-03-02T14:00:00+00:00", "-", "7"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ok("update_patient_followup", R"({"followupId":")" + id + R"(","input":)" + c.input + "}"), nullptr);
    EXPECT_EQ(row(), c.after) << c.input;
  }
  // One entry per call, including the two calls that changed no field: six entries for versions 2
  // to 7.
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM sync_changelog WHERE entity_id = '" + id + "' AND operation = 'update'"),
            (Rows{{"6"}}));

  // A refused field rolls every field of the call back.
  EXPECT_EQ(error("update_patient_followup", R"({"followupId":")" + id + R"(","input":{"reason":"New","assigned_to_staff_id":"ghost"}})"),
            "FOREIGN KEY constraint failed");
  EXPECT_EQ(row()[0], "Call");
  EXPECT_EQ(row()[5], "7");

  EXPECT_EQ(error("update_patient_followup", R"({"followupId":"nope","input":{}})"), "Follow-up not found");
  // After deletion the follow-up counts as absent for updates and gives the same message as an id
  // that never existed.
  EXPECT_EQ(ok("delete_patient_followup", R"({"followupId":")" + id + R"("})"), nullptr);
  EXPECT_EQ(error("update_patient_followup", R"({"followupId":")" + id + R"(","input":{"reason":"x"}})"),
            "Follow-up not found");
}

TEST_F(PatientChart, CompleteClosesOnceAndDeleteBumpsEveryTime) {
  const auto id = create_followup(R"({"patient_id":"p1","reason":"Call","due_at":"2025-03-01"})");
  const std::string args = R"({"followupId":")" + id + R"(","input":{"completed_by_staff_id":"s2","outcome":"Reached"}})";
  // The answer tells whether this call closed the follow-up. A repeat gives false, and so does an
  // unknown id, so neither is an error.
  EXPECT_EQ(ok("complete_patient_followup", args), true);
  EXPECT_EQ(ok("complete_patient_followup", R"({"followupId":")" + id + R"(","input":{"outcome":"Again"}})"), false);
  EXPECT_EQ(ok("complete_patient_followup", R"({"followupId":"nope","input":{}})"), false);
  // Version 2 is the create plus one completion. The outcome is still "Reached" and not "Again",
  // so the first caller's details stand.
  EXPECT_EQ(t.rows("SELECT completed_at, completed_by_staff_id, outcome, sync_version FROM patient_followups"),
            (Rows{{"2023-11-14T22:13:20+00:00", "s2", "Reached", "2"}}))
      << "the second completion changed nothing";
  EXPECT_EQ(t.rows("SELECT operation FROM sync_changelog ORDER BY rowid"), (Rows{{"create"}, {"update"}}));

  // A completion naming a staff member that does not exist is refused whole.
  const auto other = create_followup(R"({"patient_id":"p1","reason":"Other","due_at":"2025-03-01"})");
  EXPECT_EQ(error("complete_patient_followup", R"({"followupId":")" + other + R"(","input":{"completed_by_staff_id":"ghost"}})"),
            "FOREIGN KEY constraint failed");
  // '-' stands for NULL here: the follow-up is still open, so the refused staff id did not leave a
  // completion time behind.
  EXPECT_EQ(t.rows("SELECT COALESCE(completed_at, '-') FROM patient_followups WHERE id = '" + other + "'"), (Rows{{"-"}}));

  // An open follow-up set aside can still be closed, as the guard is on completion alone.
  EXPECT_EQ(ok("delete_patient_followup", R"({"followupId":")" + other + R"("})"), nullptr);
  // Deleting again is accepted and stamps the row once more. The version runs 1 for the create, 2
  // for the first delete and 3 for this one; the refused completion above added nothing.
  EXPECT_EQ(ok("delete_patient_followup", R"({"followupId":")" + other + R"("})"), nullptr);
  EXPECT_EQ(t.rows("SELECT is_deleted, sync_version FROM patient_followups WHERE id = '" + other + "'"), (Rows{{"1", "3"}}));
  EXPECT_EQ(ok("complete_patient_followup", R"({"followupId":")" + other + R"(","input":{}})"), true);
  // Deleting an unknown id is an error, unlike completing one, which answers false.
  EXPECT_EQ(error("delete_patient_followup", R"({"followupId":"nope"})"),
            "no rows returned by a query that expected to return at least one row");
}

// Workstations closing the same follow-up at once: exactly one call closes it, the others are told
// it was already closed, and the row is stamped once.
TEST_F(PatientChart, ConcurrentCompletionsCloseAFollowupExactlyOnce) {
  const auto id = create_followup(R"({"patient_id":"p1","reason":"Call","due_at":"2025-03-01"})");
  // Sized before the threads start, so the vector never reallocates and each thread writes to its
  // own element. That is why no lock is needed.
  std::vector<std::string> answers(8);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < answers.size(); ++i)
    callers.emplace_back([&, i] {
      // Uses the plain call instead of the ok helper, so that a failure becomes text in the answer
      // slot and is judged after the join on the test's own thread.
      auto r = kalvoro::testing::call(*gateway, "complete_patient_followup",
                                      R"({"followupId":")" + id + R"(","input":{"outcome":"by )" + std::to_string(i) + R"("}})");
      answers[i] = r ? *r : "error: " + r.error();
    });
  // All threads must be joined before the answers are read, and before the vector goes out of
  // scope: destroying a thread that is still joinable terminates the program.
  for (auto& c : callers) c.join();
  // One "true" and seven "false" account for all eight callers, so an error answer, such as a busy
  // database, would make one of the two counts fall short.
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "true"), 1);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "false"), 7);
  // Version 1 from the create plus one completion. A second write that slipped through would show
  // as 3, even if its caller had been told false.
  EXPECT_EQ(t.rows("SELECT sync_version FROM patient_followups"), (Rows{{"2"}}));
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM sync_changelog WHERE operation = 'update'"), (Rows{{"1"}}));
}

TEST_F(PatientChart, ListsHideDeletedFollowupsAndArchivedPatients) {
  // Created out of due order, so the sorted lists below cannot be explained by the order of
  // insertion.
  const auto late = create_followup(R"({"patient_id":"p1","reason":"Late","due_at":"2025-03-05T09:00:00Z","assigned_to_staff_id":"s1"})");
  const auto done = create_followup(R"({"patient_id":"p1","reason":"Done","due_at":"2025-03-02T09:00:00Z"})");
  const auto day = create_followup(R"({"patient_id":"p1","reason":"Day","due_at":"2025-03-03"})");
  const auto gone = create_followup(R"({"patient_id":"p1","reason":"Gone","due_at":"2025-03-01T09:00:00Z"})");
  const auto other = create_followup(R"({"patient_id":"p2","reason":"Other","due_at":"2025-03-04T09:00:00Z","assigned_to_staff_id":"s2"})");
  ok("complete_patient_followup", R"({"followupId":")" + done + R"(","input":{}})");
  ok("delete_patient_followup", R"({"followupId":")" + gone + R"("})");

  // The inner lambda is called on the spot and its result returned, so the reference to the list
  // is used while the temporary answer passed in still exists. Returning the inner lambda itself
  // would leave that reference dangling.
  const auto names = [](const Json& list) { return [&] {
    std::vector<std::string> out;
    for (const auto& f : list) out.push_back(f["reason"].get<std::string>());
    return out;
  }(); };
  using V = std::vector<std::string>;
  // Sorted by due time, earliest first. Done is hidden because it is completed and Gone because it
  // is deleted.
  EXPECT_EQ(names(ok("list_patient_followups", R"({"patientId":"p1"})")), (V{"Day", "Late"}));
  EXPECT_EQ(names(ok("list_patient_followups", R"({"patientId":"p1","includeCompleted":null})")), (V{"Day", "Late"}));
  EXPECT_EQ(names(ok("list_patient_followups", R"({"patientId":"p1","includeCompleted":true})")), (V{"Done", "Day", "Late"}));
  // The page is cut from the filtered and sorted list: out of Done, Day, Late, offset 1 with limit
  // 1 leaves Day.
  EXPECT_EQ(names(ok("list_patient_followups", R"({"patientId":"p1","includeCompleted":true,"page":{"offset":1,"limit":1}})")),
            (V{"Day"}));
  // A page limit of 0 is refused here, whereas the visit list raises a limit of 0 to 1.
  EXPECT_NE(error("list_patient_followups", R"({"patientId":"p1","page":{"offset":0,"limit":0}})"), "");

  struct Case {
    const char* args;
    V reasons;
  };
  // Completed and deleted follow-ups stay out whatever the date. Other is due on 2025-03-04 at
  // 09:00, so it appears once the limit reaches the end of that day. A null staff id means
  // everybody, in order of due time.
  const Case upcoming[] = {
      {R"({"untilDate":"2025-03-03"})", {"Day"}},  // a bare date is due from the start of its day
      {R"({"untilDate":"2025-03-04T23:59:59+00:00"})", {"Day", "Other"}},
      {R"({"untilDate":"2025-12-31","assignedToStaffId":"s1"})", {"Late"}},
      {R"({"untilDate":"2025-12-31","assignedToStaffId":null})", {"Day", "Other", "Late"}},
      {R"({})", {}},  // nothing is due before the test clock's 2023
  };
  for (const auto& c : upcoming) EXPECT_EQ(names(ok("list_upcoming_followups", c.args)), c.reasons) << c.args;

  // Archived patients' follow-ups disappear from both lists and return with the patient.
  t.sql("UPDATE patients SET is_deleted = 1 WHERE id = 'p1'");
  EXPECT_EQ(names(ok("list_patient_followups", R"({"patientId":"p1","includeCompleted":true})")), V{});
  EXPECT_EQ(names(ok("list_upcoming_followups", R"({"untilDate":"2025-12-31"})")), (V{"Other"}));
  // Creating a follow-up for an archived patient still succeeds. It stays hidden until the patient
  // is restored and then comes first, since its due date of 2025-03-01 is the earliest.
  EXPECT_EQ(ok("create_patient_followup", R"({"input":{"patient_id":"p1","reason":"Archived","due_at":"2025-03-01"}})")["reason"],
            "Archived");
  t.sql("UPDATE patients SET is_deleted = 0 WHERE id = 'p1'");
  EXPECT_EQ(names(ok("list_patient_followups", R"({"patientId":"p1"})")), (V{"Archived", "Day", "Late"}));
  (void)late;
  (void)day;
  (void)other;
}

// ---------------------------------------------------------------------------------------------
// Treatment progress.

// Sessions count once their visit is completed: a course booked up front reads 0; cancelled and
// no-show visits never count; a completed final session or every expected session completes it;
// two completed sessions on one day link to the greater id; detached links and removed visits do
// not count; courses without a completed session come last.
TEST_F(PatientChart, TreatmentProgressCountsDeliveredSessionsOnly) {
  // The expected session counts decide completion: Physio must reach 4 of 4 to be complete, while
  // Root canal, with 3 expected, has to become complete through its final-session flag instead.
  t.sql("INSERT INTO treatment_plan_templates (id, name, expected_sessions) VALUES ('tp-six', 'Orthodontics', 6), "
        "('tp-four', 'Physio', 4), ('tp-final', 'Root canal', 3), ('tp-other', 'Whitening', 2)");
  // One row describes a visit together with its template link. The two deleted flags are separate
  // because either one alone must be enough to drop the session.
  struct Visit {
    const char* id;
    const char* date;
    const char* status;
    const char* template_id;
    int final_session;
    bool link_deleted;
    bool visit_deleted;
  };
  // f5 and f6 are dated after the real last session. If either were counted, tp-four would show
  // more than 4 sessions and a last date in February. f3b stands before f3a so that the greater id
  // is not also the last one inserted.
  const Visit visits[] = {
      // Six booked, none delivered.
      {"o1", "2026-05-01", "scheduled", "tp-six", 0, false, false},
      {"o2", "2026-05-08", "scheduled", "tp-six", 0, false, false},
      {"o3", "2026-05-15", "cancelled", "tp-six", 0, false, false},
      {"o4", "2026-05-22", "no-show", "tp-six", 0, false, false},
      // Four of four delivered, two on the last day; a detached link and a removed visit beside them.
      {"f1", "2026-01-05", "completed", "tp-four", 0, false, false},
      {"f2", "2026-01-12", "completed", "tp-four", 0, false, false},
      {"f3b", "2026-01-19", "completed", "tp-four", 0, false, false},
      {"f3a", "2026-01-19", "completed", "tp-four", 0, false, false},
      {"f5", "2026-02-02", "completed", "tp-four", 0, true, false},
      {"f6", "2026-02-09", "completed", "tp-four", 0, false, true},
      // One of three delivered, flagged as the final session.
      {"r1", "2026-03-03", "completed", "tp-final", 1, false, false},
      {"r2", "2026-03-10", "scheduled", "tp-final", 0, false, false},
  };
  for (const auto& v : visits) {
    visit(v.id, "p1", v.date, "09:00", ", status, is_deleted",
          std::string(", '") + v.status + "', " + (v.visit_deleted ? "1" : "0"));
    // The link id is the visit id with 'l-' in front, which keeps it unique without another column
    // in the table above. The leading std::string is needed because two plain character pointers
    // cannot be joined with +.
    t.sql(std::string("INSERT INTO appointment_treatment_plans (id, appointment_id, template_id, is_final_session, "
                      "is_deleted) VALUES ('l-") +
          v.id + "', '" + v.id + "', '" + v.template_id + "', " + std::to_string(v.final_session) + ", " +
          (v.link_deleted ? "1" : "0") + ")");
  }
  // Another patient's completed session of a template p1 never had.
  visit("x1", "p2", "2026-04-01", "09:00", ", status", ", 'completed'");
  t.sql("INSERT INTO appointment_treatment_plans (id, appointment_id, template_id) VALUES ('l-x1', 'x1', 'tp-other')");

  // Courses come with the latest completed session first: 2026-03-03, then 2026-01-19, then the
  // one without any. Root canal is complete at 1 of 3 because r1 is flagged final. Orthodontics is
  // still listed with 0 sessions and null links, since p1 has booked it, while Whitening is absent
  // because it belongs to p2.
  EXPECT_EQ(json::dump(ok("get_patient_treatment_progress", R"({"patientId":"p1"})")),
            R"([{"template_id":"tp-final","template_name":"Root canal","expected_sessions":3,"completed_sessions":1,)"
            R"("last_session_date":"2026-03-03","last_session_appointment_id":"r1","is_complete":1},)"
            R"({"template_id":"tp-four","template_name":"Physio","expected_sessions":4,"completed_sessions":4,)"
            R"("last_session_date":"2026-01-19","last_session_appointment_id":"f3b","is_complete":1},)"
            R"({"template_id":"tp-six","template_name":"Orthodontics","expected_sessions":6,"completed_sessions":0,)"
            R"("last_session_date":null,"last_session_appointment_id":null,"is_complete":0}])");
  EXPECT_EQ(json::dump(ok("get_patient_treatment_progress", R"({"patientId":"nobody"})")), "[]");
}

}  // namespace
}  // namespace kalvoro::main
