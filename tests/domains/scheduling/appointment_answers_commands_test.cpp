// Series edits and assignment answers through the gateway with JSON arguments: the scope argument,
// identity taken from the session (the page's assigner and answer fields set aside), the answer of
// a member who is not the assignee, and the access gate on the new commands.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "domains/scheduling/appointment_assignment.hpp"
#include "domains/scheduling/appointment_series.hpp"
#include "support/gateway_call.hpp"
#include "support/gateway_fixture.hpp"

namespace kalvoro::main {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Fixture in which a test starts signed in as the owner u-owner, with one patient and a second
// active member, u-doc. The gateway helpers act for whoever signed in last, so a later sign_in
// changes the identity behind the calls after it, while t reads the tables directly to check what
// was stored.
class AnswerCommands : public kalvoro::testing::GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // here before t is used.
    if (HasFatalFailure()) return;
    // The display name matters later: the notification text in the assignment test opens with
    // "Dra. Vega".
    t.sql("INSERT INTO org_member_mirror (qv_user_id, email, display_name, role, status, last_synced_at) VALUES "
          "('u-owner', 'o@clinic.test', 'Dra. Vega', 'owner', 'active', 'x'), "
          "('u-doc', 'doc@clinic.test', 'Dr. Sol', 'admin', 'active', 'x')");
    sign_in("u-owner");
    t.sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz')");
  }
  // The first visit is on 2026-03-02 and the others follow at seven days, so weekly(4) books
  // 03-02, 03-09, 03-16 and 03-23.
  Json weekly(int count) {
    return ok_json("create_recurring_appointments",
                   R"({"input":{"patient_id":"p1","date":"2026-03-02","start_time":"09:00","end_time":"10:00",)"
                   R"("recurrence_pattern":"weekly","recurrence_count":)" +
                       std::to_string(count) + "}}");
  }
  // Reads the whole table, sorted by date alone. That gives a fixed order because no two visits of
  // the series share a date.
  std::vector<std::string> starts() {
    std::vector<std::string> out;
    for (const auto& r : t.rows("SELECT date || ' ' || start_time FROM appointments ORDER BY date"))
      out.push_back(r.at(0));
    return out;
  }
};

TEST_F(AnswerCommands, ASeriesIsEditedWholeOrFromTheOpenedOccurrenceOn) {
  auto s = weekly(4);
  // Index 2 is the visit of 2026-03-16, so "following" covers this one and 03-23.
  const auto third = s["appointments"][2]["id"].get<std::string>();
  // The new date is one day after the opened visit's own date, and the later visit moves by the
  // same day: 03-16 becomes 03-17 and 03-23 becomes 03-24. The first two visits keep their date
  // and hour.
  auto following = ok_json("update_appointment_series",
                           R"({"id":")" + third + R"(","scope":"following","input":{"start_time":"11:00",)"
                           R"("end_time":"11:30","date":"2026-03-17"}})");
  EXPECT_EQ(following["parent_id"], s["parent_id"]);
  EXPECT_EQ(following["created_count"], 2);
  EXPECT_EQ(starts(), (std::vector<std::string>{"2026-03-02 09:00", "2026-03-09 09:00", "2026-03-17 11:00",
                                                "2026-03-24 11:00"}));
  auto all = ok_json("update_appointment_series", R"({"id":")" + third + R"(","input":{"notes":"bring x-rays"}})");
  EXPECT_EQ(all["created_count"], 4) << "no scope is the whole series";
  EXPECT_EQ(all["appointments"][0]["recurrence_pattern"], "weekly");
  // With no scope this edit is for the whole series, where a date is refused. The same field was
  // accepted above with "following".
  EXPECT_EQ(error("update_appointment_series", R"({"id":")" + third + R"(","input":{"date":"2026-03-18"}})"),
            db::appointments::kSeriesDateRefused);
  EXPECT_EQ(error("update_appointment_series", R"({"id":")" + third + R"(","scope":"some","input":{}})"),
            R"(Unknown series scope: some (expected "all" or "following"))");
  // Two updates from the "following" edit and four from the notes edit make six, so the two
  // refused calls logged none.
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'appointment' AND operation = 'update'"),
            (Rows{{"6"}}));
}

TEST_F(AnswerCommands, TheAssignerAndTheAnswerAreTheSignedInMembers) {
  const auto id = ok_json("create_appointment", R"({"input":{"patient_id":"p1","date":"2026-03-07",)"
                                                R"("start_time":"09:30","end_time":"10:00","staff_id":"u-doc",)"
                                                R"("assigned_by":"u-someone-else"}})")["id"]
                      .get<std::string>();
  // An unfinished JSON object, ending in a comma: each use must add the "input" member and the
  // closing brace.
  const auto ref = R"({"id":")" + id + R"(",)";
  EXPECT_EQ(t.rows("SELECT assigned_by, assignment_status FROM appointments"), (Rows{{"u-owner", "pending"}}))
      << "booking records who is signed in";
  // The page cannot accept on the assignee's behalf through an edit, nor name another assigner.
  auto edited = ok_json("update_appointment", ref + R"("input":{"assignment_status":"accepted","assigned_by":"u-x"}})");
  EXPECT_EQ(edited["assignment_status"], "pending");
  EXPECT_EQ(edited["assigned_by"], "u-owner");
  // An explicit null takes the doctor off the visit, so the assignment on the next line starts
  // from an unassigned visit.
  ok_json("update_appointment", ref + R"("input":{"staff_id":null}})");
  ok_json("assign_appointment", ref + R"("input":{"staff_id":"u-doc","assigned_by":"u-x","language":"es"}})");
  EXPECT_EQ(t.rows("SELECT assigned_by, assignment_status FROM appointments"), (Rows{{"u-owner", "pending"}}));
  // The whole table is compared, so the single row also shows that neither the booking with a
  // staff member nor the edits left a notification. With language "es" the text is Spanish and the
  // date is written day first.
  EXPECT_EQ(t.rows("SELECT user_id, message FROM notifications"),
            (Rows{{"u-doc", "Dra. Vega le asignó una cita con Ana Ruiz el 07/03/2026 a las 09:30"}}));

  // Signed in as the owner, naming the doctor as the one answering: refused.
  EXPECT_EQ(error("respond_to_assignment", ref + R"("input":{"response":"accepted","responder_id":"u-doc"}})"),
            db::appointments::kAnswerNotNeeded);
  // This command lists for the staffId it is given, while get_my_pending_assignments lists for the
  // session, which is still the owner's.
  EXPECT_EQ(ok_json("get_pending_assignments", R"({"staffId":"u-doc"})").size(), 1u);
  EXPECT_EQ(ok_json("get_my_pending_assignments").size(), 0u);
  sign_in("u-doc");
  EXPECT_EQ(ok_json("get_my_pending_assignments").size(), 1u);
  // The arguments are the same as in the refused call above. Only the signed-in member differs.
  auto accepted = ok_json("respond_to_assignment", ref + R"("input":{"response":"accepted","responder_id":"u-doc"}})");
  EXPECT_EQ(accepted["assignment_status"], "accepted");
  // The answer is reported to the assigner. The filter on type leaves out the earlier row sent to
  // u-doc.
  EXPECT_EQ(t.rows("SELECT user_id, title FROM notifications WHERE type = 'assignment_response'"),
            (Rows{{"u-owner", "Appointment Accepted"}}));
  EXPECT_EQ(ok_json("get_my_pending_assignments").size(), 0u);
  EXPECT_NE(error("respond_to_assignment", ref + R"("input":{"responder_id":"u-doc"}})").find("missing field `response`"),
            std::string::npos);
}

TEST_F(AnswerCommands, AMemberWithoutEditRightsCannotAssignOrAnswer) {
  t.sql("INSERT INTO staff (id, first_name, last_name, email, role) VALUES ('st-r', 'R', 'R', 'r@clinic.test', 'desk')");
  t.sql("INSERT INTO roles (id, name, permissions) VALUES ('r1', 'desk', '[\"appointments:view\"]')");
  t.sql("INSERT INTO org_member_mirror (qv_user_id, email, display_name, role, status, last_synced_at) VALUES "
        "('u-desk', 'r@clinic.test', 'Desk', 'member', 'active', 'x')");
  // Booked while the owner is still signed in, and without staff, so any assignment that got
  // through would show in the staff_id check below.
  const auto id = ok_json("create_appointment", R"({"input":{"patient_id":"p1","date":"2026-03-07",)"
                                                R"("start_time":"09:30","end_time":"10:00"}})")["id"]
                      .get<std::string>();
  sign_in("u-desk");
  // One set of arguments carries the fields of all three commands. The test asks for an error from
  // each and fixes no wording.
  for (const auto* command : {"assign_appointment", "respond_to_assignment", "update_appointment_series"})
    EXPECT_FALSE(error(command, R"({"id":")" + id +
                                    R"(","input":{"staff_id":"st-r","response":"accepted","responder_id":"st-r"}})")
                     .empty())
        << command;
  // The "-" stands for NULL: the visit still has no staff.
  EXPECT_EQ(t.rows("SELECT COALESCE(staff_id, '-') FROM appointments"), (Rows{{"-"}}));
  // Reading one's own pending list is not refused to this member; it answers with an empty list.
  EXPECT_EQ(ok_json("get_my_pending_assignments").size(), 0u);
}

}  // namespace
}  // namespace kalvoro::main
