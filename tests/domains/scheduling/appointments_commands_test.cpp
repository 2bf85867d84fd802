// The appointment book through the gateway with JSON arguments, on a real migrated database:
// booking single visits and series (all or nothing), treatment-plan sessions with their reserved
// materials, the overlap check at its boundaries, and the lists with their date ranges and pages.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/json.hpp"
#include "domains/scheduling/appointments.hpp"
#include "support/gateway_call.hpp"
#include "support/gateway_fixture.hpp"

namespace kalvoro::main {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Runs each appointment command through the gateway against a fresh database and checks three
// things in turn: the JSON answer, the rows left behind, and the side records such as change log,
// reservations and calendar links. Tests seed by plain SQL where a state has to exist already, and
// go through book or series where the command's own writes are under test. A refused command is
// followed by counts that must be zero or unchanged, since the error text alone would not show a
// half-finished write. All tests rely on SetUp having signed in u-owner and stored patients p1 and
// p2.
class AppointmentCommands : public kalvoro::testing::GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    // A fatal assertion inside the base SetUp only returns from that function, so without this
    // check the lines below would go on with a fixture that is not ready.
    if (HasFatalFailure()) return;
    // The indexes are put in before any row is written; the query plan test at the end looks for
    // one of them by name.
    auto installed = db::appointments::install_appointment_indexes(t.db);
    ASSERT_TRUE(installed.has_value()) << installed.error();
    t.sql("INSERT INTO org_member_mirror (qv_user_id, email, display_name, role, status, last_synced_at) "
          "VALUES ('u-owner', 'o@clinic.test', 'O', 'owner', 'active', 'x')");
    // Signs in under the id of the member row just inserted, so the row has to come first.
    sign_in("u-owner");
    t.sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz'), ('p2', 'Luis', 'Mora')");
  }

  // Takes only the inner object and adds the {"input": ...} envelope, so callers must not pass the
  // envelope themselves.
  Json book(const std::string& input) { return ok_json("create_appointment", R"({"input":)" + input + "}"); }
  Json series(const std::string& input) {
    return ok_json("create_recurring_appointments", R"({"input":)" + input + "}");
  }
  // Answers -1 unless the query gives exactly one row with one column, so a query of the wrong
  // shape cannot pass for an expected count of 0. The cell must be numeric text, because
  // std::stoll throws on anything else.
  std::int64_t count(const std::string& sql) {
    auto rows = t.rows(sql);
    return rows.size() == 1 && rows[0].size() == 1 ? std::stoll(rows[0][0]) : -1;
  }

  // "date start-end" of each appointment of an answer.
  static std::vector<std::string> slots(const Json& list) {
    std::vector<std::string> out;
    for (const auto& a : list)
      out.push_back(a["date"].get<std::string>() + " " + a["start_time"].get<std::string>() + "-" +
                    a["end_time"].get<std::string>());
    return out;
  }
};

TEST_F(AppointmentCommands, BookingWritesTheRowWithItsDefaultsAndBookkeeping) {
  // Besides the plain fields this sends a recurrence pattern and an unknown key. The single
  // booking must drop both: the expected answer has recurrence_pattern null and no trace of
  // "unknown". The negative reminder, by contrast, has to come back as -30.
  auto a = book(R"({"patient_id":"p1","date":"2026-03-09","start_time":"09:00","end_time":"09:45",
                   "staff_id":"u-doc","assigned_by":"u-owner","service_fee":12.5,"reminder_minutes_before":-30,
                   "recurrence_pattern":"weekly","unknown":1})");
  const auto id = a["id"].get<std::string>();
  // 36 characters is the text length of a UUID with its hyphens. The check is fatal because the id
  // is built into the expected text and the lookup below.
  ASSERT_EQ(id.size(), 36u);
  // The creation time differs on each run, so it is taken from the answer and reused for
  // assigned_at and updated_at. The comparison therefore also demands that all three stamps are
  // identical.
  const std::string now = a["created_at"].get<std::string>();
  // Comparing the dumped text rather than single fields pins the key order, the explicit nulls and
  // the number format, and makes an extra or missing key fail.
  EXPECT_EQ(json::dump(a), R"({"id":")" + id +
                               R"(","patient_id":"p1","date":"2026-03-09","start_time":"09:00","end_time":"09:45",)"
                               R"("status":"scheduled","appointment_type":"consultation","service_id":null,)"
                               R"("service_fee":12.5,"notes":null,"cancellation_reason":null,"staff_id":"u-doc",)"
                               R"("assignment_status":"pending","assigned_by":"u-owner","assigned_at":")" +
                               now + R"(","created_at":")" + now + R"(","updated_at":")" + now +
                               R"(","recurrence_pattern":null,"recurrence_parent_id":null,)"
                               R"("reminder_minutes_before":-30})");
  EXPECT_EQ(ok_json("get_appointment", R"({"id":")" + id + R"("})"), a) << "read back as answered";
  // Covers columns that the answer does not carry. A single visit leaves recurrence_count null,
  // and the row must already hold a sync version above 1 and the device that wrote it.
  EXPECT_EQ(t.rows("SELECT sync_version > 1, last_modified_device IS NOT NULL, recurrence_count IS NULL, "
                   "operatory_id IS NULL FROM appointments"),
            (Rows{{"1", "1", "1", "1"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'appointment' AND operation = 'create'"), 1);

  // Without a staff member the assignment stays empty even when an assigner is named; a null type
  // is the default and an empty one is kept.
  auto b = book(R"({"patient_id":"p1","date":"2026-03-09","start_time":"10:00","end_time":"10:30",
                   "assigned_by":"u-owner","appointment_type":null})");
  // Status and time of assignment depend on staff_id, which is absent here, while assigned_by is
  // stored as sent. The three fields can therefore disagree on purpose.
  EXPECT_EQ(b["assignment_status"], nullptr);
  EXPECT_EQ(b["assigned_at"], nullptr);
  EXPECT_EQ(b["assigned_by"], "u-owner");
  EXPECT_EQ(b["appointment_type"], "consultation");
  // Also sends the date as 2026-3-9: unpadded dates are accepted on input, unlike unpadded times.
  EXPECT_EQ(book(R"({"patient_id":"p1","date":"2026-3-9","start_time":"11:00","end_time":"11:30","appointment_type":""})")
                ["appointment_type"],
            "") << "an empty type is kept";
  // The start time 11:00 belongs to this booking alone, so it picks out the row without needing
  // its id. Padding matters because dates are compared and sorted as text, where "2026-3-9" would
  // land after "2026-12-01".
  EXPECT_EQ(t.rows("SELECT date FROM appointments WHERE start_time = '11:00'"), (Rows{{"2026-03-09"}}))
      << "the date is stored in full";
}

TEST_F(AppointmentCommands, DatesAndTimesThatWouldNotSortAreRefused) {
  // Each pair holds the fields to splice into the input and the exact message expected. 9:30 is
  // refused because as text it sorts after 10:00, 24:00 because hours end at 23, and a visit of
  // zero length counts as ending too early.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("date":"31/12/2026","start_time":"09:00","end_time":"10:00")",
       "Invalid date format: input contains invalid characters"},
      {R"("date":"2026-02-30","start_time":"09:00","end_time":"10:00")", "Invalid date format: input is out of range"},
      {R"("date":"2026-03-09","start_time":"9:30","end_time":"10:00")", "Invalid start time: 9:30 (expected HH:MM)"},
      {R"("date":"2026-03-09","start_time":"09:30","end_time":"24:00")", "Invalid end time: 24:00 (expected HH:MM)"},
      {R"("date":"2026-03-09","start_time":"09:30","end_time":"09:30")", "End time must be after start time"},
      {R"("date":"2026-03-09","start_time":"10:00","end_time":"09:00")", "End time must be after start time"},
  };
  // Single and series booking must refuse with the same words, so every case runs through both
  // commands.
  for (const auto* command : {"create_appointment", "create_recurring_appointments"})
    for (const auto& [fields, message] : cases)
      EXPECT_EQ(error(command, R"({"input":{"patient_id":"p1",)" + fields + "}}"), message) << command << " " << fields;
  EXPECT_EQ(count("SELECT COUNT(*) FROM appointments"), 0);
}

TEST_F(AppointmentCommands, InputsAreDecodedBeforeAnythingRuns) {
  // The second half of each pair is only a fragment of the message, as the decoder puts further
  // text around it. A count of 2.5 and a fee sent as text are refused instead of being rounded or
  // converted, and the last input is a bare string where an object is needed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"date":"2026-03-09","start_time":"09:00","end_time":"10:00"})", "missing field `patient_id`"},
      {R"({"patient_id":"p1","date":"2026-03-09","start_time":"09:00","end_time":"10:00","recurrence_count":2.5})",
       "floating point `2.5`, expected i32"},
      {R"({"patient_id":"p1","date":"2026-03-09","start_time":"09:00","end_time":"10:00","service_fee":"5"})",
       "string \"5\", expected f64"},
      {R"("tomorrow at nine")", "struct CreateAppointmentInput"},
  };
  for (const auto& [input, part] : cases) {
    const auto e = error("create_recurring_appointments", R"({"input":)" + input + "}");
    EXPECT_NE(e.find(part), std::string::npos) << input << " -> " << e;
  }
  // A decoding error must come before the first write, so not even one occurrence may exist.
  EXPECT_EQ(count("SELECT COUNT(*) FROM appointments"), 0);
}

TEST_F(AppointmentCommands, ArchivedOrUnknownPatientsGetNothingBooked) {
  // p2 is archived by its flag while "nobody" was never stored; both must give the same message.
  t.sql("UPDATE patients SET is_deleted = 1 WHERE id = 'p2'");
  // The recurrence fields are sent to both commands. The single booking has no use for them, which
  // lets one input serve both.
  for (const auto* command : {"create_appointment", "create_recurring_appointments"})
    for (const auto* patient : {"p2", "nobody"})
      EXPECT_EQ(error(command, std::string(R"({"input":{"patient_id":")") + patient +
                                   R"(","date":"2026-03-09","start_time":"09:00","end_time":"10:00",)"
                                   R"("recurrence_pattern":"daily","recurrence_count":3}})"),
                "This patient was removed. Refresh and try again.")
          << command << " " << patient;
  EXPECT_EQ(count("SELECT COUNT(*) FROM appointments"), 0);
  // An entry here without its appointment would announce a visit that does not exist, so the log
  // is checked along with the table.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'appointment'"), 0);
  // A malformed series date is refused before the patient is even looked at.
  EXPECT_EQ(error("create_recurring_appointments",
                  R"({"input":{"patient_id":"p2","date":"2024-02-30","start_time":"09:00","end_time":"10:00"}})"),
            "Invalid date format: input is out of range");
}

TEST_F(AppointmentCommands, ASeriesLinksItsOccurrencesToTheFirst) {
  // Two limits compete: a count of 4 would reach 23 March, but the end date stops the series on 16
  // March. The earlier limit wins and the end date itself is included, giving the 2nd, 9th and
  // 16th.
  auto s = series(R"({"patient_id":"p1","date":"2026-03-02","start_time":"09:00","end_time":"10:00",
                     "recurrence_pattern":"weekly","recurrence_count":4,"recurrence_end_date":"2026-03-16"})");
  const auto parent = s["parent_id"].get<std::string>();
  EXPECT_EQ(s["created_count"], 3);
  EXPECT_EQ(slots(s["appointments"]),
            (std::vector<std::string>{"2026-03-02 09:00-10:00", "2026-03-09 09:00-10:00", "2026-03-16 09:00-10:00"}));
  // The series has no id of its own: parent_id is the id of the first occurrence, and the later
  // ones point to it.
  EXPECT_EQ(s["appointments"][0]["id"], parent);
  EXPECT_EQ(s["appointments"][0]["recurrence_pattern"], "weekly");
  EXPECT_EQ(s["appointments"][1]["recurrence_parent_id"], parent);
  EXPECT_EQ(s["appointments"][1]["recurrence_pattern"], nullptr);
  // Only the first row carries the series data, and its recurrence_count is the 3 visits booked,
  // not the 4 requested. The subquery compares every created_at with the smallest one, so the
  // whole series must share a single time stamp.
  EXPECT_EQ(t.rows("SELECT recurrence_pattern, recurrence_end_date, recurrence_count, recurrence_parent_id IS NULL, "
                   "created_at = (SELECT MIN(created_at) FROM appointments) FROM appointments ORDER BY date"),
            (Rows{{"weekly", "2026-03-16", "3", "1", "1"},
                  {"<null>", "<null>", "<null>", "0", "1"},
                  {"<null>", "<null>", "<null>", "0", "1"}}));
  // Pattern "none" keeps its text and books one.
  auto none = series(R"({"patient_id":"p1","date":"2026-04-01","start_time":"09:00","end_time":"10:00",
                        "recurrence_pattern":"none","recurrence_count":5})");
  // The requested count of 5 is ignored for this pattern, and the stored count is again what was
  // booked, 1.
  EXPECT_EQ(none["created_count"], 1);
  EXPECT_EQ(t.rows("SELECT recurrence_pattern, recurrence_count FROM appointments WHERE date = '2026-04-01'"),
            (Rows{{"none", "1"}}));
}

TEST_F(AppointmentCommands, ASeriesWhoseTenthOccurrenceFailsLeavesNone) {
  // The database refuses the tenth row, as a full disk or a broken constraint would.
  t.sql("CREATE TRIGGER refuse_tenth BEFORE INSERT ON appointments WHEN NEW.date = '2026-03-10' "
        "BEGIN SELECT RAISE(ABORT, 'refused for the test'); END");
  // The trigger's own text must reach the caller unchanged.
  EXPECT_EQ(error("create_recurring_appointments",
                  R"({"input":{"patient_id":"p1","date":"2026-03-01","start_time":"09:00","end_time":"10:00",
                     "recurrence_pattern":"daily","recurrence_count":12}})"),
            "refused for the test");
  EXPECT_EQ(count("SELECT COUNT(*) FROM appointments"), 0);
  // Counted without a filter: the nine earlier occurrences must take all their log entries back
  // with them, whatever entity type those have.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_changelog"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'appointments'"), 0);
}

TEST_F(AppointmentCommands, TreatmentPlanSessionsAreNumberedAndTheirMaterialsReserved) {
  // One unit is reserved beforehand, so the later total shows that a booking adds to the existing
  // reservation and does not overwrite it.
  t.sql("INSERT INTO inventory_items (id, name, quantity_in_stock, reserved_quantity) VALUES ('gl', 'Gloves', 100, 1)");
  t.sql("INSERT INTO treatment_plan_templates (id, name, expected_sessions, is_active) VALUES "
        "('tp', 'Ortho', 6, 1), ('off', 'Old', 1, 0), ('gone', 'Gone', 1, 1)");
  t.sql("UPDATE treatment_plan_templates SET is_deleted = 1 WHERE id = 'gone'");
  // Two rows for the same item, 2 and 0.5, make 2.5 per session. The fraction would reveal any
  // rounding to whole units.
  t.sql("INSERT INTO treatment_template_materials (id, template_id, inventory_item_id, planned_quantity) VALUES "
        "('m1', 'tp', 'gl', 2), ('m2', 'tp', 'gl', 0.5)");
  // One earlier session on a cancelled appointment, one on a deleted appointment (not counted), one
  // of another patient (not counted).
  t.sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status) VALUES "
        "('old1', 'p1', '2026-01-01', '09:00', '10:00', 'cancelled'), "
        "('old2', 'p1', '2026-01-02', '09:00', '10:00', 'scheduled'), "
        "('old3', 'p2', '2026-01-03', '09:00', '10:00', 'scheduled')");
  t.sql("UPDATE appointments SET is_deleted = 1 WHERE id = 'old2'");
  // Only l1 counts towards p1's next session, which is therefore number 2. Counting the deleted
  // visit's link l2 as well would make it 3.
  t.sql("INSERT INTO appointment_treatment_plans (id, appointment_id, template_id, session_number) VALUES "
        "('l1', 'old1', 'tp', 1), ('l2', 'old2', 'tp', 2), ('l3', 'old3', 'tp', 1)");

  auto s = series(R"({"patient_id":"p1","date":"2026-03-02","start_time":"09:00","end_time":"10:00",
                     "recurrence_pattern":"weekly","recurrence_count":4,"treatment_plan_template_id":"tp"})");
  // Fatal, because the totals below all assume four sessions.
  ASSERT_EQ(s["created_count"], 4);
  // The date filter leaves out the seeded January visits. Numbers run on from 2 to 5, and since
  // the template expects 6 sessions none of them is marked final.
  EXPECT_EQ(t.rows("SELECT a.date, atp.session_number, atp.is_final_session FROM appointment_treatment_plans atp "
                   "JOIN appointments a ON a.id = atp.appointment_id WHERE a.date >= '2026-03-01' ORDER BY a.date"),
            (Rows{{"2026-03-02", "2", "0"}, {"2026-03-09", "3", "0"}, {"2026-03-16", "4", "0"}, {"2026-03-23", "5", "0"}}));
  // Both template rows of the item merge into one planned row per appointment, all reserved.
  EXPECT_EQ(t.rows("SELECT COUNT(*), SUM(quantity_planned) FROM appointment_materials_planned"), (Rows{{"4", "10.0"}}));
  // 4 appointments times 2.5 is 10, plus the 1 reserved at the start gives 11.
  EXPECT_EQ(t.rows("SELECT reserved_quantity FROM inventory_items"), (Rows{{"11.0"}}));
  // Each appointment keeps a source entry with the merged amount of 2.5, so the origin of its
  // reservation stays on record.
  EXPECT_EQ(count("SELECT COUNT(*) FROM appointment_material_sources WHERE source_kind = 'treatment_template' "
                  "AND quantity = 2.5"),
            4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'appointment_treatment_plan'"), 4);

  // An unusable template fails the whole booking: no appointment, link, plan or reservation.
  for (const auto* template_id : {"off", "gone", "", "missing"}) {
    // Inactive and deleted templates must give the same message as an id that does not exist. The
    // date 2026-05-01 is used nowhere else in the test, so the count below sees only these
    // attempts.
    EXPECT_EQ(error("create_appointment", std::string(R"({"input":{"patient_id":"p2","date":"2026-05-01",)"
                                                      R"("start_time":"09:00","end_time":"10:00",)"
                                                      R"("treatment_plan_template_id":")") +
                                              template_id + R"("}})"),
              "This treatment plan template is no longer available. Refresh and pick another.")
        << template_id;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM appointments WHERE date = '2026-05-01'"), 0);
  // Still the 11 from the successful series: a refused booking must not leave stock reserved.
  EXPECT_EQ(t.rows("SELECT reserved_quantity FROM inventory_items"), (Rows{{"11.0"}}));
}

TEST_F(AppointmentCommands, BookingsAreHandedToTheCalendarOnlyWhenItsSyncIsOn) {
  // Written with its envelope, which the substr calls below take off again: 9 characters for
  // {"input": at the front and 1 for the closing brace, hence size minus 10. The series helper
  // then adds its own envelope.
  const std::string input = R"({"input":{"patient_id":"p1","date":"2026-03-02","start_time":"09:00","end_time":"10:00",
      "recurrence_pattern":"weekly","recurrence_count":3}})";
  series(input.substr(9, input.size() - 10));
  EXPECT_EQ(count("SELECT COUNT(*) FROM calendar_sync_links"), 0) << "sync off: nothing queued";

  // On, with no provider chosen: each occurrence is queued for Microsoft.
  t.sql("INSERT INTO settings (key, value) VALUES ('calendar_sync_enabled', '1')");
  // Books the same dates again for the same patient. Nothing refuses the overlap, so the three
  // runs of this input can pile up.
  auto first = series(input.substr(9, input.size() - 10));
  Rows links;
  for (const auto& a : first["appointments"])
    links.push_back({"cal-" + a["id"].get<std::string>() + "-microsoft", "microsoft", "pending"});
  // The link ids contain generated appointment ids, so their order is not the order of the dates.
  // Sorting by the first column matches the ORDER BY id of the query.
  std::sort(links.begin(), links.end());
  EXPECT_EQ(t.rows("SELECT id, provider, sync_status FROM calendar_sync_links ORDER BY id"), links);

  // A queue that cannot take the work: the booking stands and each occurrence is reported.
  t.sql("CREATE TRIGGER refuse_links BEFORE INSERT ON calendar_sync_links BEGIN SELECT RAISE(ABORT, 'refused'); END");
  ::testing::internal::CaptureStderr();
  auto booked = series(input.substr(9, input.size() - 10));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  // Removed before the last part, which has to be able to queue a link again.
  t.sql("DROP TRIGGER refuse_links");
  EXPECT_EQ(booked["created_count"], 3);
  // Three runs of three visits each; the run whose queueing failed kept its bookings too.
  EXPECT_EQ(count("SELECT COUNT(*) FROM appointments"), 9);
  for (const auto& a : booked["appointments"])
    EXPECT_NE(printed.find("[recurring] calendar-sync enqueue failed for " + a["id"].get<std::string>() + ": "),
              std::string::npos)
        << printed;
  // Cleared so that the unfiltered query at the end can expect exactly one link.
  t.sql("DELETE FROM calendar_sync_links");

  // Sync is still switched on from above; only the provider changes, and with it the suffix of the
  // link id.
  t.sql("INSERT INTO settings (key, value) VALUES ('calendar_provider', 'google')");
  auto single = book(R"({"patient_id":"p1","date":"2026-03-03","start_time":"09:00","end_time":"10:00"})");
  EXPECT_EQ(t.rows("SELECT id, appointment_id, sync_status FROM calendar_sync_links"),
            (Rows{{"cal-" + single["id"].get<std::string>() + "-google", single["id"].get<std::string>(), "pending"}}));
}

TEST_F(AppointmentCommands, TheOverlapCheckHonoursItsBoundaries) {
  // Each row tests one reason to be counted or left out: status, another staff member, no staff
  // member, deletion or an unpadded time. Without its deletion, "gone" (09:30 to 10:30) would turn
  // up in the very first case, which asks for 10:00 to 11:00.
  t.sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, staff_id) VALUES "
        "('a', 'p1', '2026-03-09', '09:00', '10:00', 'scheduled', 'doc'), "
        "('done', 'p1', '2026-03-09', '12:00', '13:00', 'completed', 'doc'), "
        "('off', 'p1', '2026-03-09', '14:00', '15:00', 'cancelled', 'doc'), "
        "('ns', 'p1', '2026-03-09', '14:00', '15:00', 'no-show', 'doc'), "
        "('other', 'p2', '2026-03-09', '09:00', '10:00', 'scheduled', 'nurse'), "
        "('nobody', 'p2', '2026-03-09', '09:00', '10:00', 'scheduled', NULL), "
        "('gone', 'p2', '2026-03-09', '09:30', '10:30', 'scheduled', 'doc'), "
        "('early', 'p2', '2026-03-09', '9:30', '9:45', 'scheduled', 'doc')");
  t.sql("UPDATE appointments SET is_deleted = 1 WHERE id = 'gone'");
  struct Case {
    const char* what;
    std::string args;
    std::vector<std::string> ids;
  };
  // The quote that ends endTime is added by hand so that extra can follow it. An extra part must
  // therefore begin with its own comma, as the excludeId cases do.
  auto ask = [](const std::string& start, const std::string& end, const std::string& extra = "") {
    return R"({"staffId":"doc","date":"2026-03-09","startTime":")" + start + R"(","endTime":")" + end + "\"" + extra +
           "}";
  };
  // A visit conflicts when it starts before the asked end and ends after the asked start, both
  // strictly. For "a" (09:00 to 10:00), asking 09:59 to 10:30 overlaps by one minute, while asking
  // 10:00 to 11:00 only touches. In the unpadded case 9:00 to 9:50, "early" matches but "a" does
  // not, because its end "10:00" sorts before "9:00" as text.
  const std::vector<Case> cases = {
      {"ends as the other starts", ask("10:00", "11:00"), {}},
      {"starts as the other ends", ask("08:00", "09:00"), {}},
      {"a minute inside", ask("09:59", "10:30"), {"a"}},
      {"encloses it", ask("08:00", "11:00"), {"a"}},
      {"completed visits count", ask("12:30", "12:45"), {"done"}},
      {"cancelled and no-show do not", ask("14:00", "15:00"), {}},
      // Times compare as text: "9:30" sorts after "10:00".
      {"unpadded times compare as text", ask("09:00", "11:00"), {"a"}},
      {"unpadded stored time", ask("9:00", "9:50"), {"early"}},
      {"the edited one is left out", ask("09:00", "10:00", R"(,"excludeId":"a")"), {}},
      {"an empty exclusion leaves nothing out", ask("09:00", "10:00", R"(,"excludeId":"")"), {"a"}},
      {"a null exclusion leaves nothing out", ask("09:00", "10:00", R"(,"excludeId":null)"), {"a"}},
      {"start equal to end asks nothing", ask("09:00", "09:00"), {}},
      {"start after end asks nothing", ask("10:00", "09:00"), {}},
      {"no staff member asks nothing", R"({"date":"2026-03-09","startTime":"09:00","endTime":"10:00"})", {}},
      {"an empty staff member asks nothing",
       R"({"staffId":"","date":"2026-03-09","startTime":"09:00","endTime":"10:00"})", {}},
  };
  for (const auto& c : cases) {
    auto got = ok_json("check_appointment_conflicts", c.args);
    std::vector<std::string> ids;
    for (const auto& a : got) ids.push_back(a["id"].get<std::string>());
    EXPECT_EQ(ids, c.ids) << c.what;
  }
  // A missing staff member yields an empty list, but a missing end time is an error that names the
  // field.
  EXPECT_NE(error("check_appointment_conflicts", R"({"staffId":"doc","date":"2026-03-09","startTime":"09:00"})")
                .find("endTime"),
            std::string::npos);
}

TEST_F(AppointmentCommands, ListsFilterByTheirColumnAndRangeAndPageWithoutOverlap) {
  // Thirty days with three visits each, one of them the doctor's; one deleted visit in the middle.
  std::string values;
  // Makes 90 visits by hour: 09 is p1 with the doctor, 11 is p2, and 15 is p1 and cancelled. The
  // ids are zero-padded day and hour, as in a06-09, so sorting them as text equals sorting by date
  // and start time.
  for (int d = 1; d <= 30; ++d)
    for (int h : {9, 11, 15}) {
      // The sizes leave room for the terminating zero: 10 characters of date and 5 of time fill
      // theirs exactly.
      char date[11], id[16], start[6];
      std::snprintf(date, sizeof date, "2026-04-%02d", d);
      std::snprintf(id, sizeof id, "a%02d-%02d", d, h);
      std::snprintf(start, sizeof start, "%02d:00", h);
      if (!values.empty()) values += ", ";
      values += std::string("('") + id + "', '" + (h == 11 ? "p2" : "p1") + "', '" + date + "', '" + start +
                "', '23:00', '" + (h == 15 ? "cancelled" : "scheduled") + "', " + (h == 9 ? "'doc'" : "NULL") + ")";
    }
  t.sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, staff_id) VALUES " + values);
  // This is p2's visit, so p1's total of 60 stays untouched while the whole book drops from 90 to
  // 89.
  t.sql("UPDATE appointments SET is_deleted = 1 WHERE id = 'a10-11'");

  // Both ends of the range are included: the 6th to the 12th are seven days, 21 visits less one.
  auto week = ok_json("get_appointments", R"({"from":"2026-04-06","to":"2026-04-12"})");
  EXPECT_EQ(week.size(), 20u) << "seven days of three, less the deleted one";
  EXPECT_EQ(week.front()["id"], "a12-15") << "latest first";
  EXPECT_EQ(week.back()["id"], "a06-09");
  EXPECT_EQ(ok_json("get_appointments").size(), 89u) << "without a range: the whole book";

  // The list of a single day runs from early to late, the reverse of the range list above.
  EXPECT_EQ(slots(ok_json("get_appointments_by_date", R"({"date":"2026-04-10"})")),
            (std::vector<std::string>{"2026-04-10 09:00-23:00", "2026-04-10 15:00-23:00"}));
  EXPECT_EQ(ok_json("get_appointments_by_staff", R"({"staffId":"doc","from":"2026-04-01","to":"2026-04-05"})").size(),
            5u);
  EXPECT_EQ(ok_json("get_appointments_by_status", R"({"status":"Cancelled"})").size(), 0u) << "exact text";
  // One cancelled visit per day, the one at 15:00.
  EXPECT_EQ(ok_json("get_appointments_by_status", R"({"status":"cancelled"})").size(), 30u);
  EXPECT_EQ(ok_json("get_appointment", R"({"id":"a10-11"})"), nullptr) << "deleted: none";

  // Pages of one patient's list cover it once, in order, with the total.
  std::vector<std::string> ids;
  // Offsets run from 0 to 56, so there are eight full pages of 7 and a last one of 4. The total
  // must stay 60 on every page, including the short one.
  for (int offset = 0; offset < 60; offset += 7) {
    auto page = ok_json("get_appointments_by_patient",
                        R"({"patientId":"p1","page":{"offset":)" + std::to_string(offset) + R"(,"limit":7}})");
    EXPECT_EQ(page["total"], 60);
    for (const auto& a : page["appointments"]) ids.push_back(a["id"].get<std::string>());
  }
  // Fatal, as front and back must not be called on an empty list.
  ASSERT_EQ(ids.size(), 60u);
  EXPECT_EQ(ids.front(), "a30-15");
  EXPECT_EQ(ids.back(), "a01-09");
  // Read backwards the ids must ascend, which means the joined pages run from latest to earliest
  // without a jump at a page border.
  EXPECT_TRUE(std::is_sorted(ids.rbegin(), ids.rend()));

  // Either end of the range is checked even when it comes alone, and the message quotes the
  // offending value. For the page limits only the field name is looked for. A limit of 0 is
  // refused, not taken to mean an empty page or no limit.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"from":"2026-04-31"})", "Invalid date range: 2026-04-31: input is out of range"},
      {R"({"to":"tomorrow"})", "Invalid date range: tomorrow: input contains invalid characters"},
      {R"({"page":{"offset":0,"limit":0}})", "limit"},
      {R"({"page":{"offset":-1,"limit":5}})", "offset"},
  };
  for (const auto& [args, part] : refused) {
    const auto e = error("get_appointments", args);
    EXPECT_NE(e.find(part), std::string::npos) << args << " -> " << e;
  }
}

TEST_F(AppointmentCommands, TheCalendarRangeIsServedByAnIndex) {
  // Takes the SQL from the function that builds the list query, not from a copy, so a change to
  // that query is tested here as well.
  const auto q = db::appointments::list_query(
      {db::appointments::AppointmentList::All, {}, std::string("2026-04-06"), std::string("2026-04-12")}, std::nullopt);
  // EXPLAIN QUERY PLAN describes how SQLite would run the statement without running it, so the
  // table can stay empty.
  auto plan = t.rows("EXPLAIN QUERY PLAN " + q.sql);
  std::string text;
  // The readable description is the last column of each plan row. The line break added here is
  // what lets the check below tell a bare table scan from a scan that names an index.
  for (const auto& row : plan) text += row.back() + "\n";
  EXPECT_NE(text.find("USING INDEX idx_appointments_date"), std::string::npos) << text;
  EXPECT_EQ(text.find("SCAN appointments\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace kalvoro::main

namespace kalvoro::main {
namespace {

// The lifecycle commands through the gateway: an edit keeps what it leaves out, a cancellation
// answers the cancelled row, a deletion answers null (also for an id already gone) and hands a
// pushed calendar event to the push for removal.
TEST_F(AppointmentCommands, EditCancelAndDeleteAnswerThroughTheGateway) {
  const auto id =
      book(R"({"patient_id":"p1","date":"2026-03-09","start_time":"09:00","end_time":"09:45","notes":"first"})")["id"]
          .get<std::string>();
  // Shows the difference between a field left out and one sent as null: date is absent and stays,
  // notes is null and is cleared. Moving only the start to 10:00 leaves a visit that ends at
  // 09:45, which an edit accepts although a booking would refuse it.
  auto edited = ok_json("update_appointment", R"({"id":")" + id + R"(","input":{"start_time":"10:00","notes":null}})");
  EXPECT_EQ(edited["start_time"], "10:00");
  EXPECT_EQ(edited["end_time"], "09:45") << "edits are not validated beyond the status rules";
  EXPECT_EQ(edited["notes"], nullptr);
  EXPECT_EQ(edited["date"], "2026-03-09");
  // Completion has its own command, so an edit may not set that status.
  EXPECT_EQ(error("update_appointment", R"({"id":")" + id + R"(","input":{"status":"completed"}})"),
            db::appointments::kUseComplete);
  EXPECT_EQ(error("update_appointment", R"({"id":"nope","input":{}})"), db::appointments::kAppointmentNotFound);

  // No reason is sent; the cancellation still succeeds and the reason stays null.
  auto cancelled = ok_json("cancel_appointment", R"({"id":")" + id + R"("})");
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_EQ(cancelled["cancellation_reason"], nullptr);
  // A visit that is already cancelled cannot be cancelled again, so a late reason does not get in
  // this way.
  EXPECT_EQ(error("cancel_appointment", R"({"id":")" + id + R"(","reason":"again"})"),
            db::appointments::kCancelRefused);

  // Stands for an event that was already pushed: it is synced and has an external id, so there is
  // something to remove from the calendar.
  t.sql("INSERT INTO calendar_sync_links (id, appointment_id, provider, sync_status, external_event_id) VALUES "
        "('cal-x', '" + id + "', 'google', 'synced', 'ev1')");
  EXPECT_EQ(ok_json("delete_appointment", R"({"id":")" + id + R"("})"), nullptr);
  EXPECT_EQ(t.rows("SELECT is_deleted FROM appointments WHERE id = '" + id + "'"), (Rows{{"1"}}));
  // The link row stays, marked for deletion, because the push still needs its external id to
  // remove the event.
  EXPECT_EQ(t.rows("SELECT sync_status FROM calendar_sync_links"), (Rows{{"pending_delete"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'appointment' AND operation = 'delete'"), 1);
  EXPECT_EQ(ok_json("delete_appointment", R"({"id":")" + id + R"("})"), nullptr) << "already gone: nothing more";
  // Still 1 after the second deletion: repeating the command succeeds but logs nothing new.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'appointment' AND operation = 'delete'"), 1);
  // For the other commands a deleted visit counts as not found, though its row is still in the
  // table.
  EXPECT_EQ(error("complete_appointment", R"({"id":")" + id + R"("})"), db::appointments::kAppointmentNotFound);
}

}  // namespace
}  // namespace kalvoro::main
