// Operatories, recare schedules, lab cases and the reminder worklist through the gateway with JSON
// arguments, on a real migrated database under a held clock: what each write stores and answers,
// its bookkeeping, the retiring of reminded marks, and which entries the worklist holds in what order.
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "support/gateway_call.hpp"
#include "support/gateway_fixture.hpp"

namespace kalvoro::main {
namespace {

using Rows = std::vector<std::vector<std::string>>;
// The answer expected below when a write names a row that does not exist or, for assigning, an
// operatory that has been deleted.
constexpr std::string_view kNoRows = "no rows returned by a query that expected to return at least one row";

// Holds the clock at a fixed noon, so due dates and the worklist window can be written as plain
// dates. The patients differ in how they can be reached: p1 has a phone, p2 a blank phone and an
// e-mail address, p3 neither. The worklist test reads its channels from that.
class DentalOpsCommands : public kalvoro::testing::GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    // The lines below use the context and the gateway, so a base SetUp that failed has to stop
    // here.
    if (HasFatalFailure()) return;
    // Monday 2025-03-10 12:00:00 UTC.
    ctx->manual_clock()->set_wall(std::chrono::system_clock::time_point{std::chrono::seconds{1'741'608'000}});
    sign_in_owner();
    t.sql("INSERT INTO patients (id, first_name, last_name, phone, email) VALUES "
          "('p1', 'Ana', 'Ruiz', '+34 600 000 001', NULL), ('p2', 'Luis', '', '   ', 'luis@mail.test'), "
          "('p3', 'Eva', 'Sanz', NULL, NULL)");
  }
  // Inserts straight into the table, so dates in the past and any status can be set up. The values
  // are pasted into the SQL and must hold no single quotes. The fixed type 'cleaning' comes back
  // as the detail of a worklist entry.
  void appointment(const std::string& id, const std::string& patient, const std::string& date,
                   const std::string& time, const std::string& status = "scheduled") {
    t.sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, appointment_type) VALUES ('" +
          id + "', '" + patient + "', '" + date + "', '" + time + "', '23:59', '" + status + "', 'cleaning')");
  }
  // Adds a hygiene recare for p1 and gives back its id, or an empty string when the answer is not
  // an object. extra is pasted in raw and must start with a comma.
  std::string recare(const std::string& extra) {
    auto r = ok_json("upsert_recare", R"({"input":{"patient_id":"p1","recare_type":"hygiene")" + extra + "}}");
    return r.is_object() ? r["id"].get<std::string>() : "";
  }
};

TEST_F(DentalOpsCommands, OperatoriesListAssignAndDeleteUnassigning) {
  auto a = ok_json("upsert_operatory", R"({"input":{"name":"chair b"}})");
  EXPECT_EQ(a["name"], "chair b");
  EXPECT_EQ(a["is_active"], 1);
  EXPECT_EQ(a["sort_order"], 0);
  EXPECT_EQ(a["id"].get<std::string>().size(), 36u);
  const std::string id = a["id"].get<std::string>();
  ok_json("upsert_operatory", R"({"input":{"name":"Chair C","is_active":false}})");
  auto off = ok_json("upsert_operatory", R"({"input":{"id":")" + id + R"(","name":"chair b","is_active":false}})");
  EXPECT_EQ(off["is_active"], 0);
  // Leaving is_active out of a change does not keep the stored value: the operatory that was just
  // switched off is active again.
  EXPECT_EQ(ok_json("upsert_operatory", R"({"input":{"id":")" + id + R"(","name":"chair b"}})")["is_active"], 1);
  // The new row starts at 2, and the two changes bring it to 4.
  EXPECT_EQ(t.rows("SELECT sync_version FROM operatories WHERE id = '" + id + "'"), (Rows{{"4"}}));
  // Equal positions by name in byte order: upper case first.
  auto list = ok_json("list_operatories");
  // Chair C was saved as inactive and is still listed.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "Chair C");
  // The listed record with a number for the flag is not an input.
  EXPECT_TRUE(error("upsert_operatory", R"({"input":{"name":"x","is_active":1}})").starts_with("invalid args `input`"));

  // All three get the operatory first; a3 is then flagged as deleted, to see whether deleting the
  // operatory reaches such an appointment too.
  appointment("a1", "p1", "2025-03-11", "09:00");
  appointment("a2", "p1", "2025-03-12", "09:00");
  appointment("a3", "p2", "2025-03-13", "09:00");
  for (std::string appt : {"a1", "a2", "a3"})
    EXPECT_EQ(ok_text("set_appointment_operatory", R"({"appointmentId":")" + appt + R"(","operatoryId":")" + id + R"("})"),
              "null");
  EXPECT_EQ(ok_json("get_appointment_operatory", R"({"appointmentId":"a1"})"), id);
  // Reading an unknown appointment answers null, while setting one is an error.
  EXPECT_EQ(ok_text("get_appointment_operatory", R"({"appointmentId":"nope"})"), "null");
  EXPECT_EQ(error("set_appointment_operatory", R"({"appointmentId":"nope","operatoryId":")" + id + R"("})"), kNoRows);
  EXPECT_EQ(error("set_appointment_operatory", R"({"appointmentId":"a1","operatoryId":"nope"})"), kNoRows);
  t.sql("UPDATE appointments SET is_deleted = 1 WHERE id = 'a3'");

  EXPECT_EQ(ok_text("delete_operatory", R"({"id":")" + id + R"("})"), "null");
  // The count has no filter on is_deleted, so it shows that a3 lost its operatory along with a1
  // and a2.
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM appointments WHERE operatory_id IS NOT NULL"), (Rows{{"0"}}));
  EXPECT_EQ(ok_json("list_operatories").size(), 1u);
  EXPECT_EQ(error("set_appointment_operatory", R"({"appointmentId":"a1","operatoryId":")" + id + R"("})"), kNoRows);
  // A null operatory clears the assignment, and is accepted although the delete has already
  // cleared it.
  EXPECT_EQ(ok_text("set_appointment_operatory", R"({"appointmentId":"a1","operatoryId":null})"), "null");
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'operatory' AND action = 'delete'"),
            (Rows{{"1"}}));
  // Unlike recare schedules and lab cases, an unknown operatory can be deleted without an error.
  EXPECT_EQ(ok_text("delete_operatory", R"({"id":"unknown"})"), "null");
}

TEST_F(DentalOpsCommands, RecareUpsertDefaultsKeepsPatientAndRetiresMovedMarks) {
  auto r = ok_json("upsert_recare", R"({"input":{"patient_id":"p1","recare_type":"hygiene"}})");
  const std::string id = r["id"].get<std::string>();
  // Comparing the whole record pins the defaults at once: an interval of 6 months, no dates, and
  // active.
  EXPECT_EQ(r, (Json{{"id", id},
                     {"patient_id", "p1"},
                     {"recare_type", "hygiene"},
                     {"interval_months", 6},
                     {"last_visit_at", nullptr},
                     {"next_due_at", nullptr},
                     {"is_active", 1}}));
  EXPECT_EQ(t.rows("SELECT sync_version FROM patient_recare"), (Rows{{"2"}}));

  // Marked with no due date: saving still without one keeps the mark; each move retires it.
  EXPECT_EQ(ok_text("mark_reminded", R"({"kind":"recare","id":")" + id + R"("})"), "null");
  EXPECT_EQ(t.rows("SELECT reminded_for FROM patient_recare"), (Rows{{""}}));
  struct Step {
    std::string due;  // JSON
    bool kept;
  };
  // The first step saves the same missing due date and keeps the mark; the second goes from none
  // to a date and loses it. Both send p2 as the patient, which the check after the loops shows to
  // be ignored.
  for (const auto& s : std::vector<Step>{{"null", true}, {R"("2025-04-01")", false}}) {
    ok_json("upsert_recare", R"({"input":{"id":")" + id + R"(","patient_id":"p2","recare_type":"hygiene","next_due_at":)" +
                                 s.due + "}}");
    EXPECT_EQ(t.rows("SELECT reminded_at IS NOT NULL FROM patient_recare")[0][0], s.kept ? "1" : "0") << s.due;
    // Marks again for the due date just saved, so the next step starts from a marked row whatever
    // happened in this one.
    ok_text("mark_reminded", R"({"kind":"recare","id":")" + id + R"("})");
  }
  // Starts with the date already stored, which keeps the mark. Moving to another date, and then to
  // none, each retires it.
  for (std::string due : {R"("2025-04-01")", R"("2025-05-01")", "null"}) {
    ok_json("upsert_recare", R"({"input":{"id":")" + id + R"(","patient_id":"p1","recare_type":"hygiene","next_due_at":)" +
                                 due + "}}");
    EXPECT_EQ(t.rows("SELECT reminded_at IS NOT NULL FROM patient_recare")[0][0], due == R"("2025-04-01")" ? "1" : "0")
        << due;
    ok_text("mark_reminded", R"({"kind":"recare","id":")" + id + R"("})");
  }
  EXPECT_EQ(t.rows("SELECT patient_id FROM patient_recare"), (Rows{{"p1"}}));
  auto paused = ok_json("upsert_recare", R"({"input":{"id":")" + id + R"(","patient_id":"p1","recare_type":"exam","is_active":false}})");
  EXPECT_EQ(paused["is_active"], 0);
  // A paused schedule still shows for its patient, although the due list leaves it out.
  EXPECT_EQ(ok_json("get_patient_recare", R"({"patientId":"p1"})").size(), 1u);

  EXPECT_NE(error("upsert_recare", R"({"input":{"patient_id":"nobody","recare_type":"exam"}})"), "");
  EXPECT_EQ(ok_text("delete_recare", R"({"id":")" + id + R"("})"), "null");
  EXPECT_EQ(ok_text("delete_recare", R"({"id":")" + id + R"("})"), "null");
  EXPECT_EQ(error("delete_recare", R"({"id":"nope"})"), kNoRows);
  EXPECT_EQ(ok_json("get_patient_recare", R"({"patientId":"p1"})").size(), 0u);
  // The listing is empty but the row remains, flagged as deleted. The count of one also shows that
  // the refused insert for the unknown patient left nothing behind.
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM patient_recare"), (Rows{{"1"}}));
}

// With the clock at noon on 2025-03-10, a schedule due that day is in and one due the next day is
// not. An empty due date counts as due and comes first, as empty text sorts before a date. A
// paused schedule, a deleted one and one whose patient is deleted are each left out despite a past
// date.
TEST_F(DentalOpsCommands, DueRecareFollowsTheUtcTimeAndTheFlags) {
  recare(R"(,"next_due_at":"2025-03-10")");
  recare(R"(,"next_due_at":"2025-03-11")");
  recare(R"(,"next_due_at":"")");
  recare(R"(,"next_due_at":"2025-03-01","is_active":false)");
  const std::string gone = recare(R"(,"next_due_at":"2025-03-02")");
  ok_text("delete_recare", R"({"id":")" + gone + R"("})");
  ok_json("upsert_recare", R"({"input":{"patient_id":"p3","recare_type":"exam","next_due_at":"2025-03-03"}})");
  t.sql("UPDATE patients SET is_deleted = 1 WHERE id = 'p3'");
  auto due = ok_json("get_due_recare");
  std::vector<std::string> dates;
  for (const auto& r : due) dates.push_back(r["next_due_at"].get<std::string>());
  EXPECT_EQ(dates, (std::vector<std::string>{"", "2025-03-10"}));
}

TEST_F(DentalOpsCommands, LabCasesReplaceTheirFieldsAndKeepThePatient) {
  auto c = ok_json("upsert_lab_case", R"({"input":{"patient_id":"p1","case_type":"crown"}})");
  EXPECT_EQ(c["status"], "draft");
  EXPECT_EQ(c["cost"], nullptr);
  const std::string id = c["id"].get<std::string>();
  // The change names p2, but the case stays with p1: the patient is set only when the case is
  // created.
  auto sent = ok_json("upsert_lab_case", R"({"input":{"id":")" + id +
                                             R"(","patient_id":"p2","case_type":"crown","lab_vendor":"Lab One",)"
                                             R"("status":"sent","cost":300,"note":"shade A2","due_at":"2025-03-20"}})");
  EXPECT_EQ(sent["patient_id"], "p1");
  // Compared as text because JSON numbers 300 and 300.0 are equal by value; this pins that the
  // cost comes back as a floating-point number.
  EXPECT_EQ(sent["cost"].dump(), "300.0");
  EXPECT_EQ(sent["lab_vendor"], "Lab One");
  // Fields left out are cleared; the page therefore always sends the whole case.
  auto bare = ok_json("upsert_lab_case", R"({"input":{"id":")" + id + R"(","patient_id":"p1","case_type":"crown"}})");
  EXPECT_EQ(bare["status"], "draft");
  EXPECT_EQ(bare["note"], nullptr);
  // One create and two changes: 2, 3, 4.
  EXPECT_EQ(t.rows("SELECT sync_version FROM lab_cases"), (Rows{{"4"}}));

  ok_json("upsert_lab_case", R"({"input":{"patient_id":"p1","case_type":"bridge"}})");
  // Both cases were created at the same held time, which would leave their order open. Moving the
  // first one back makes the bridge the newer, and it is expected first.
  t.sql("UPDATE lab_cases SET created_at = '2025-03-01 10:00:00' WHERE id = '" + id + "'");
  auto list = ok_json("get_lab_cases", R"({"patientId":"p1"})");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["case_type"], "bridge");
  EXPECT_NE(error("upsert_lab_case", R"({"input":{"patient_id":"nobody","case_type":"crown"}})")
                .find("FOREIGN KEY constraint failed"),
            std::string::npos);
  EXPECT_EQ(ok_text("delete_lab_case", R"({"id":")" + id + R"("})"), "null");
  EXPECT_EQ(ok_text("delete_lab_case", R"({"id":")" + id + R"("})"), "null");
  EXPECT_EQ(error("delete_lab_case", R"({"id":"nope"})"), kNoRows);
  EXPECT_EQ(ok_json("get_lab_cases", R"({"patientId":"p1"})").size(), 1u);
}

// Creation and change times come from the program's clock (held here far from the real date), for
// each of the three kinds of row; a change keeps the creation time.
TEST_F(DentalOpsCommands, WritesAreTimedByTheProgramClock) {
  const std::string made = "2025-03-10T12:00:00+00:00";
  const std::string changed = "2025-03-10T12:05:00+00:00";
  // input holds the members without braces, so the same text serves the create on its own and the
  // change after an id.
  struct Case {
    std::string table, command, input;
  };
  const std::vector<Case> cases = {
      {"operatories", "upsert_operatory", R"("name":"Chair 1")"},
      {"patient_recare", "upsert_recare", R"("patient_id":"p1","recare_type":"hygiene","next_due_at":"2025-09-10")"},
      {"lab_cases", "upsert_lab_case", R"("patient_id":"p1","case_type":"crown","status":"sent")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    // The previous case left the clock five minutes ahead, so each one sets it back before
    // creating its row.
    ctx->manual_clock()->set_wall(std::chrono::system_clock::time_point{std::chrono::seconds{1'741'608'000}});
    const auto id = ok_json(c.command, R"({"input":{)" + c.input + "}}")["id"].get<std::string>();
    EXPECT_EQ(t.rows("SELECT created_at, updated_at FROM " + c.table + " WHERE id = '" + id + "'"), (Rows{{made, made}}));
    ctx->manual_clock()->set_wall(std::chrono::system_clock::time_point{std::chrono::seconds{1'741'608'300}});
    // The same command becomes a change once it carries an id. The clock is now 300 seconds later,
    // so only updated_at should move.
    ok_json(c.command, R"({"input":{"id":")" + id + "\"," + c.input + "}}");
    EXPECT_EQ(t.rows("SELECT created_at, updated_at FROM " + c.table + " WHERE id = '" + id + "'"),
              (Rows{{made, changed}}));
  }
}

// 2025-05-09 is 60 days after the held date: 21 left in March, 30 in April and 9 in May. day60 and
// day61 thus sit on either side of the widest window, and the no-show shares day60's date and time
// so that only its status can keep it out.
TEST_F(DentalOpsCommands, WorklistWindowEntriesChannelsAndOrder) {
  appointment("yesterday", "p1", "2025-03-09", "10:00");
  appointment("today-past", "p1", "2025-03-10", "09:30");
  appointment("today-later", "p2", "2025-03-10", "10:00");
  appointment("day60", "p3", "2025-05-09", "08:00", "confirmed");
  appointment("day61", "p1", "2025-05-10", "08:00");
  appointment("day60-noshow", "p1", "2025-05-09", "08:00", "no-show");
  recare(R"(,"next_due_at":"2025-03-09")");
  // Due tomorrow, and in none of the lists below, even at 60 days: the window widens the
  // appointments only, while recare shows once it is due.
  recare(R"(,"next_due_at":"2025-03-11")");
  ok_json("upsert_recare", R"({"input":{"patient_id":"p2","recare_type":"exam","next_due_at":"2025-03-10"}})");

  // Reduces each entry to its kind and time, so that one comparison checks both which entries are
  // there and their order.
  auto order = [&](std::int64_t window) {
    std::vector<std::string> out;
    for (const auto& e : ok_json("get_reminder_worklist", R"({"windowDays":)" + std::to_string(window) + "}"))
      out.push_back(e["kind"].get<std::string>() + " " + e["datetime"].get<std::string>());
    return out;
  };
  // Entries sort by their datetime text. Recare has a bare date, which is a prefix of that day's
  // appointment times and so comes before them. The 09:30 appointment is in although it is already
  // noon, and the overdue recare from the day before stays.
  const std::vector<std::string> today{"recare 2025-03-09", "recare 2025-03-10", "appointment 2025-03-10T09:30",
                                       "appointment 2025-03-10T10:00"};
  struct Case {
    std::int64_t window;
    bool with_day60;
  };
  // A negative window still gives today's entries. 365 gives the same list as 60, without day61,
  // so wider requests are held to 60 days.
  for (const auto& c : std::vector<Case>{{-5, false}, {0, false}, {7, false}, {60, true}, {365, true}}) {
    auto expected = today;
    if (c.with_day60) expected.push_back("appointment 2025-05-09T08:00");
    EXPECT_EQ(order(c.window), expected) << c.window;
  }

  auto entries = ok_json("get_reminder_worklist", R"({"windowDays":3})");
  ASSERT_EQ(entries.size(), 4u);
  std::vector<std::string> keys;
  for (auto it = entries[0].begin(); it != entries[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "id", "patient_id", "patient_name", "patient_phone",
                                            "preferred_channel", "datetime", "detail", "reminded_at"}));
  EXPECT_EQ(entries[0]["patient_name"], "Ana Ruiz");
  EXPECT_EQ(entries[0]["preferred_channel"], "whatsapp");
  EXPECT_EQ(entries[0]["detail"], "hygiene");
  // p2 has an empty last name, and the joined name carries no trailing space.
  EXPECT_EQ(entries[1]["patient_name"], "Luis");
  EXPECT_EQ(entries[1]["patient_phone"], "   ");
  // A phone of blanks is passed on as stored but does not count as a number, so the channel falls
  // to e-mail.
  EXPECT_EQ(entries[1]["preferred_channel"], "email");
  // For an appointment the detail is its type; for recare, as in the first entry, it is the recare
  // type.
  EXPECT_EQ(entries[3]["detail"], "cleaning");
  // Index 4 is day60, the entry that only the wider window adds. Its patient p3 has neither phone
  // nor e-mail.
  EXPECT_EQ(ok_json("get_reminder_worklist", R"({"windowDays":60})")[4]["preferred_channel"], "none");

  // Marking an appointment shows on its entry until the appointment moves.
  EXPECT_EQ(error("mark_reminded", R"({"kind":"Appointment","id":"today-past"})"),
            "Unknown reminder kind 'Appointment'");
  EXPECT_EQ(ok_text("mark_reminded", R"({"kind":"appointment","id":"today-past"})"), "null");
  // Marking twice is accepted and each mark is recorded, which gives the two changelog rows
  // counted below.
  EXPECT_EQ(ok_text("mark_reminded", R"({"kind":"appointment","id":"today-past"})"), "null");
  EXPECT_NE(ok_json("get_reminder_worklist", R"({"windowDays":3})")[2]["reminded_at"], nullptr);
  // The mark keeps the date and time it was made for, joined by a space, while the worklist joins
  // them with a T.
  EXPECT_EQ(t.rows("SELECT reminded_for FROM appointments WHERE id = 'today-past'"), (Rows{{"2025-03-10 09:30"}}));
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM sync_changelog WHERE entity_id = 'today-past' AND operation = 'update'"),
            (Rows{{"2"}}));
  t.sql("UPDATE appointments SET is_deleted = 1 WHERE id = 'yesterday'");
  EXPECT_EQ(error("mark_reminded", R"({"kind":"appointment","id":"yesterday"})"),
            "Reminder target not found or already deleted.");
}

}  // namespace
}  // namespace kalvoro::main
