// Series edits and the assignment answers on a real encrypted database: the scopes of a series edit
// over series that cross a change of daylight-saving time, dates laid out again by the pattern, the
// occurrences a series edit leaves alone, answers by the wrong member, the notices in both languages,
// and the stock the planned materials hold, recounted after every command.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/app_context.hpp"
#include "domains/scheduling/appointment_assignment.hpp"
#include "domains/scheduling/appointment_series.hpp"
#include "domains/scheduling/appointments.hpp"
#include "domains/inventory/inventory_ledger.hpp"
#include "database/open.hpp"
#include "support/open_support.hpp"
#include "domains/inventory/reservations.hpp"
#include "sync/write_path.hpp"
#include "support/query_rows.hpp"
#include "support/visit_fixture.hpp"

namespace kalvoro::db::appointments {
namespace {

using kalvoro::testing::Rows;
// The clock handed to the edits, assignments and answers below. Stamps they write can be compared
// as exact text and told apart from seeded values such as 't0' and 'old'.
constexpr const char* kNow = "2026-12-18T10:00:00+00:00";

// Holds one patient and one item, so every reservation figure in these tests comes from that
// single stock row.
class Series : public kalvoro::testing::VisitFixture {
 public:
  void SetUp() override {
    VisitFixture::SetUp();
    // A fatal assertion only leaves the function it is in, so the base set-up can fail and still
    // return here; without this check the seeding would run on a half-built fixture.
    if (HasFatalFailure()) return;
    patient("p1", "Ana", "Ruiz");
    item("i1", "Gauze", 100);
  }
  // A series 's' of the given dates at 09:00-09:30, each occurrence 's<n>' planning one gauze, the
  // first carrying the pattern; the stored reservation then matches what the open ones hold.
  void series(const std::vector<std::string>& dates, const std::string& pattern = "weekly") {
    // One test calls this once per case with the same ids. Without the clearing, a three-date
    // series after a five-date one would still show the old s3 and s4 in book().
    sql("DELETE FROM appointments; DELETE FROM appointment_materials_planned;");
    for (std::size_t i = 0; i < dates.size(); ++i) {
      const std::string id = "s" + std::to_string(i);
      // Only s0 has a pattern and no parent; the later rows name 's0' as parent and carry no
      // pattern. The reminder, staff and assignment columns get recognisable values, so a test can
      // see which of them an edit cleared, replaced or kept.
      sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, recurrence_pattern, "
          "recurrence_parent_id, reminded_at, reminded_for, staff_id, assignment_status, assigned_by, assigned_at) "
          "VALUES ('" + id + "', 'p1', '" + dates[i] + "', '09:00', '09:30', 'scheduled', " +
          (i == 0 ? "'" + pattern + "', NULL" : "NULL, 's0'") + ", 'r', 'slot', 'doc', 'accepted', 'u-boss', 't0')");
      sql("INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned) VALUES ('m" +
          id + "', '" + id + "', 'i1', 1)");
    }
    // Must follow the inserts: the rows were written with plain SQL, so the item's stored
    // reservation does not know about them yet.
    recount();
  }
  // Reads the first item row only, which is enough while the fixture has one item. The %g format
  // gives "2" rather than "2.0".
  std::string reserved() { return rows("SELECT printf('%g', reserved_quantity) FROM inventory_items").at(0).at(0); }
  // "id date start status" of every live row, by id.
  std::vector<std::string> book() {
    std::vector<std::string> out;
    // A null is_deleted counts as live. One text per row, such as "s1 2026-03-08 09:00 completed",
    // lets a whole series be compared in one expectation.
    for (const auto& r : rows("SELECT id || ' ' || date || ' ' || start_time || ' ' || status FROM appointments "
                              "WHERE COALESCE(is_deleted, 0) = 0 ORDER BY id"))
      out.push_back(r.at(0));
    return out;
  }
};

// Sets only the two times. The default end of 11:00 is what the scope test expects on each edited
// occurrence, so changing it here changes that check.
UpdateAppointmentInput start_at(const char* start, const char* end = "11:00") {
  UpdateAppointmentInput in;
  in.start_time = std::string(start);
  in.end_time = std::string(end);
  return in;
}

// Weekly over the March change in North America (8th) and in Europe (29th), monthly over the
// October one: wall-clock dates and times, so every occurrence keeps its time of day.
TEST_F(Series, ScopesAndMovesAcrossDaylightSavingChanges) {
  // Five dates seven days apart; the position in the list is the number in the id, so s3 is
  // 2026-03-22.
  const std::vector<std::string> weekly = {"2026-03-01", "2026-03-08", "2026-03-15", "2026-03-22", "2026-03-29"};
  struct Case {
    const char* what;
    std::vector<std::string> dates;
    const char* pattern;
    // The occurrence the edit is issued from. It need not be the first of the series, and for
    // Following it is where the edit begins.
    const char* opened;
    SeriesScope scope;
    // Empty means the edit carries no date and only the times change.
    std::optional<std::string> move_to;
    std::vector<std::string> closed;  // occurrences completed before the edit
    std::vector<std::string> expected;
    // How many occurrences the edit should touch, closed ones not counted. It is also the expected
    // number of cleared reminders.
    std::int32_t count;
  };
  // A closed occurrence keeps its place in the pattern: with s1 moved to 2026-03-09, s2 lands on
  // the 16th, the completed s3 stays on the 22nd while its turn passes, and s4 lands on the 30th,
  // not the 23rd. Monthly dates are counted from the moved one, not from the one before: 31 August
  // gives 30 September and then 31 October, where stepping on from 30 September would give 30
  // October.
  const std::vector<Case> cases = {
      {"whole series from the first", weekly, "weekly", "s0", SeriesScope::All, {}, {},
       {"s0 2026-03-01 10:30 scheduled", "s1 2026-03-08 10:30 scheduled", "s2 2026-03-15 10:30 scheduled",
        "s3 2026-03-22 10:30 scheduled", "s4 2026-03-29 10:30 scheduled"},
       5},
      {"whole series from a later one", weekly, "weekly", "s3", SeriesScope::All, {}, {"s1"},
       {"s0 2026-03-01 10:30 scheduled", "s1 2026-03-08 09:00 completed", "s2 2026-03-15 10:30 scheduled",
        "s3 2026-03-22 10:30 scheduled", "s4 2026-03-29 10:30 scheduled"},
       4},
      {"this and following", weekly, "weekly", "s2", SeriesScope::Following, {}, {},
       {"s0 2026-03-01 09:00 scheduled", "s1 2026-03-08 09:00 scheduled", "s2 2026-03-15 10:30 scheduled",
        "s3 2026-03-22 10:30 scheduled", "s4 2026-03-29 10:30 scheduled"},
       3},
      {"this and following moved a day later", weekly, "weekly", "s1", SeriesScope::Following, "2026-03-09", {"s3"},
       {"s0 2026-03-01 09:00 scheduled", "s1 2026-03-09 10:30 scheduled", "s2 2026-03-16 10:30 scheduled",
        "s3 2026-03-22 09:00 completed", "s4 2026-03-30 10:30 scheduled"},
       3},
      {"this and following moved back across the change", weekly, "weekly", "s1", SeriesScope::Following,
       "2026-03-04", {},
       {"s0 2026-03-01 09:00 scheduled", "s1 2026-03-04 10:30 scheduled", "s2 2026-03-11 10:30 scheduled",
        "s3 2026-03-18 10:30 scheduled", "s4 2026-03-25 10:30 scheduled"},
       4},
      {"monthly moved to the 31st keeps each month's last day", {"2026-09-15", "2026-10-15", "2026-11-15"},
       "monthly", "s0", SeriesScope::Following, "2026-08-31", {},
       {"s0 2026-08-31 10:30 scheduled", "s1 2026-09-30 10:30 scheduled", "s2 2026-10-31 10:30 scheduled"}, 3},
      {"every occurrence closed", {"2026-10-20", "2026-10-27"}, "weekly", "s0", SeriesScope::All, {}, {"s0", "s1"},
       {"s0 2026-10-20 09:00 completed", "s1 2026-10-27 09:00 completed"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    series(c.dates, c.pattern);
    for (const auto& id : c.closed) sql("UPDATE appointments SET status = 'completed' WHERE id = '" + id + "'");
    // Closing by SQL does not release the planned gauze, so the stored figure is recounted before
    // it is taken as the baseline. With s1 completed out of five, the baseline is 4; with both of
    // two completed, it is 0.
    recount();
    const std::string held = reserved();
    auto in = start_at("10:30");
    in.date = c.move_to;
    auto r = update_appointment_series(*ctx, pool, c.opened, in, c.scope, std::nullopt, kNow);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(book(), c.expected);
    // The answer names the first occurrence as parent even when the edit was opened from s2 or s3.
    // The created count here is the number of occurrences edited, since book() shows that no row
    // was added.
    EXPECT_EQ(r->parent_id, "s0");
    EXPECT_EQ(r->created_count, c.count);
    ASSERT_EQ(r->appointments.size(), static_cast<std::size_t>(c.count));
    // Starting at 1 compares each entry with the one before it and also copes with the case where
    // nothing was edited, because the loop then does not run.
    for (std::size_t i = 1; i < r->appointments.size(); ++i)
      EXPECT_LT(r->appointments[i - 1].date, r->appointments[i].date) << "in date order";
    for (const auto& a : r->appointments) {
      EXPECT_EQ(a.updated_at, kNow);
      EXPECT_EQ(a.end_time, "11:00");
    }
    EXPECT_EQ(reserved(), held) << "a series edit holds the same stock";
    expect_consistent();
    // The reminder was for the old time: every edited occurrence is due again, the others keep theirs.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM appointments WHERE reminded_at IS NULL").at(0).at(0),
              std::to_string(c.count));
  }
}

TEST_F(Series, RefusalsLeaveEveryOccurrenceAsItWas) {
  series({"2026-03-01", "2026-03-08", "2026-03-15"});
  // Takes every column, so a refused edit that touched even a timestamp would show up in the
  // comparison after the loop.
  const auto before = rows("SELECT * FROM appointments ORDER BY id");
  struct Case {
    const char* what;
    const char* id;
    SeriesScope scope;
    std::optional<std::string> date;
    std::optional<std::string> status;
    std::string error;
  };
  // The whole-series scope refuses a new date, while Following accepts one if it exists in the
  // calendar. Neither scope accepts a different status.
  const std::vector<Case> cases = {
      {"another date for the whole series", "s1", SeriesScope::All, "2026-03-09", {}, std::string(kSeriesDateRefused)},
      {"a status for the whole series", "s1", SeriesScope::All, {}, "confirmed", std::string(kSeriesStatusRefused)},
      {"a status for the following", "s1", SeriesScope::Following, {}, "no-show", std::string(kSeriesStatusRefused)},
      {"a date that is no date", "s1", SeriesScope::Following, "2026-02-30", {},
       "Invalid date format: input is out of range"},
      {"an unknown appointment", "nope", SeriesScope::All, {}, {}, std::string(kAppointmentNotFound)},
  };
  for (const auto& c : cases) {
    // The new start time is acceptable by itself. If a refusal came after part of the edit had
    // been written, some row would show 07:00 and differ from the snapshot.
    auto in = start_at("07:00");
    in.date = c.date;
    in.status = c.status;
    auto r = update_appointment_series(*ctx, pool, c.id, in, c.scope, std::nullopt, kNow);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  EXPECT_EQ(rows("SELECT * FROM appointments ORDER BY id"), before);
  // The refused edits must leave nothing to synchronise either. The zero also fixes the starting
  // point for the count of 3 at the end, one entry per edited occurrence.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'appointment'"), (Rows{{"0"}}));

  // The occurrence's own date and status pass and are not written.
  auto in = start_at("07:00");
  // This is s1's own date, unlike the 2026-03-09 refused above, so it counts as no change. Were it
  // written across the series, s0 and s2 would both move to 8 March.
  in.date = std::string("2026-03-08");
  in.status = std::string("scheduled");
  auto r = update_appointment_series(*ctx, pool, "s1", in, SeriesScope::All, std::nullopt, kNow);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(book(), (std::vector<std::string>{"s0 2026-03-01 07:00 scheduled", "s1 2026-03-08 07:00 scheduled",
                                              "s2 2026-03-15 07:00 scheduled"}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'appointment'"), (Rows{{"3"}}));
}

TEST_F(Series, TheStaffRuleRunsPerOccurrenceAndTheAssignerIsTheSignedInMember) {
  series({"2026-03-01", "2026-03-08", "2026-03-15"});
  // With the next line this gives three starting points: s0 is accepted by another member, s1
  // already waits for the nurse, and s2 has nobody but still names an old assigner.
  sql("UPDATE appointments SET staff_id = 'nurse', assignment_status = 'pending' WHERE id = 's1'");
  sql("UPDATE appointments SET staff_id = NULL, assignment_status = NULL, assigned_by = 'u-old' WHERE id = 's2'");
  UpdateAppointmentInput in;
  in.staff_id = std::string("nurse");
  auto r = update_appointment_series(*ctx, pool, "s0", in, SeriesScope::All, std::string("u-me"), kNow);
  ASSERT_TRUE(r.has_value()) << r.error();
  // Only a real change of member is stamped. s0 and s2 get the signed-in member and the current
  // time; s1 already had the nurse and keeps 'u-boss' and 't0'.
  EXPECT_EQ(rows("SELECT id, staff_id, assignment_status, assigned_by, assigned_at, "
                 "COALESCE(accepted_by_staff_id, '-') FROM appointments ORDER BY id"),
            (Rows{{"s0", "nurse", "pending", "u-me", kNow, "-"},
                  {"s1", "nurse", "pending", "u-boss", "t0", "-"},
                  {"s2", "nurse", "pending", "u-me", kNow, "-"}}));

  UpdateAppointmentInput removal;
  // An explicit null asks for the member to be taken off, which differs from leaving the field
  // unset.
  removal.staff_id = json::Field<std::string>::null();
  // Empties the staff member but leaves the assigner and time from the edit above. The removal
  // then finds nothing to remove on s2 and keeps them, while s0 and s1 lose all four values.
  sql("UPDATE appointments SET staff_id = NULL, assignment_status = NULL WHERE id = 's2'");
  r = update_appointment_series(*ctx, pool, "s2", removal, SeriesScope::All, std::string("u-me"), kNow);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(rows("SELECT id, COALESCE(staff_id, '-'), COALESCE(assignment_status, '-'), COALESCE(assigned_by, '-'), "
                 "COALESCE(assigned_at, '-') FROM appointments ORDER BY id"),
            (Rows{{"s0", "-", "-", "-", "-"}, {"s1", "-", "-", "-", "-"}, {"s2", "-", "-", "u-me", kNow}}))
      << "an occurrence that had nobody keeps who assigned it";
}

// A completion committed on another connection while the series edit waits for the writer's turn:
// the edit sees the occurrence closed and leaves it as the completion left it.
TEST_F(Series, AnOccurrenceCompletedMeanwhileIsLeftAlone) {
  series({"2026-03-01", "2026-03-08", "2026-03-15"});
  // Starts as a failure, so the check after the join passes only if the thread has stored a
  // successful result.
  Result<AppointmentSeriesResult> raced = fail(std::string("not run"));
  {
    // An optional lets the transaction be ended at a chosen point, before the join, while the
    // inner block drops the moved-from result at once.
    std::optional<WriteTransaction> tx;
    {
      auto begun = WriteTransaction::begin(*ctx, pool);
      ASSERT_TRUE(begun.has_value()) << begun.error();
      tx.emplace(std::move(*begun));
    }
    ASSERT_TRUE(tx->db().exec("UPDATE appointments SET status = 'completed' WHERE id = 's1'").has_value());
    // Runs in the same transaction as the status change, so the waiting edit sees the closed
    // occurrence and its released gauze together or not at all.
    ASSERT_TRUE(release_appointment_reservations(*tx, "s1").has_value());
    std::thread other([&] { raced = update_appointment_series(*ctx, pool, "s0", start_at("12:00", "12:30"),
                                                              SeriesScope::All, std::nullopt, kNow); });
    // Gives the other thread time to reach the wait for the writer. If it is slower than this, it
    // simply starts after the commit and the same result is expected.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_TRUE(tx->commit().has_value());
    // The transaction is gone before the join, so this thread does not wait for the edit while
    // holding what the edit waits for. The result is read only after the join.
    tx.reset();
    other.join();
  }
  ASSERT_TRUE(raced.has_value()) << raced.error();
  EXPECT_EQ(raced->created_count, 2);
  EXPECT_EQ(book(), (std::vector<std::string>{"s0 2026-03-01 12:00 scheduled", "s1 2026-03-08 09:00 completed",
                                              "s2 2026-03-15 12:00 scheduled"}));
  // Three occurrences held one gauze each and the completion released one; the edit must neither
  // take it back nor release another.
  EXPECT_EQ(reserved(), "2");
  expect_consistent();
}

// Adds one appointment planning two units, and two signed-in accounts: one assigns, the other
// answers.
class Assignment : public Series {
 public:
  void SetUp() override {
    Series::SetUp();
    if (HasFatalFailure()) return;
    sql("INSERT INTO org_member_mirror (qv_user_id, email, display_name, role, status, last_synced_at) VALUES "
        "('u-boss', 'boss@clinic.test', 'Dra. Vega', 'owner', 'active', 'x'), "
        "('u-doc', 'doc@clinic.test', 'Dr. Sol', 'member', 'active', 'x')");
    // The address differs from the account's in case and by a trailing space on purpose. The
    // answer through the e-mail link succeeds only while the matching ignores both.
    sql("INSERT INTO staff (id, first_name, last_name, email) VALUES ('st-doc', 'Pablo', 'Sol', 'DOC@clinic.test ')");
    sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status) VALUES "
        "('a', 'p1', '2026-03-07', '09:30', '10:00', 'scheduled')");
    sql("INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned) VALUES "
        "('ma', 'a', 'i1', 2)");
    recount();
  }
  Result<Appointment> assign(const std::string& staff, std::optional<std::string> language = std::nullopt) {
    return assign_appointment(*ctx, pool, "a", AssignAppointmentInput{staff, std::move(language)}, "u-boss", kNow);
  }
  Result<Appointment> answer(const std::string& response, const std::string& responder, const std::string& user,
                             std::optional<std::string> delegate = std::nullopt,
                             std::optional<std::string> language = std::nullopt) {
    // The claimed responder and the signed-in account are separate arguments. The staff ids the
    // account may answer for are looked up here, so a test can pair a responder with the wrong
    // account.
    auto c = pool->acquire();
    auto own = member_staff_ids(c->get(), user);
    EXPECT_TRUE(own.has_value());
    // Gives the connection back before the command runs, as the command works with the same pool.
    c = {};
    return respond_to_assignment(*ctx, pool, "a",
                                 RespondAssignmentInput{response, responder, std::move(delegate), std::move(language)},
                                 *own, kNow);
  }
  Rows notices() {
    // Ordering by rowid gives the order of writing: the assignment notice first, then the answer
    // to it.
    return rows("SELECT user_id, type, title, message, priority FROM notifications ORDER BY rowid");
  }
};

TEST_F(Assignment, OnlyTheAssignedMemberAnswersAndOnlyOnce) {
  struct Case {
    const char* what;
    const char* response;
    const char* responder;
    const char* signed_in;
    std::optional<std::string> delegate;
    std::optional<std::string> error;
    Rows after;  // staff, status, assigned_at, accepted by
  };
  // The responder must be the very id the appointment was assigned to, and also one of the
  // signed-in account's ids. 'u-doc' is therefore refused here, where 'st-doc' was assigned, yet
  // accepted in the notices test, where 'u-doc' was. Declining empties the member but keeps the
  // time of assignment; delegating to oneself leaves the answer pending again.
  const std::vector<Case> cases = {
      {"another member names the assignee", "accepted", "st-doc", "u-boss", {}, std::string(kAnswerNotNeeded),
       {{"st-doc", "pending", kNow, "-"}}},
      {"the assignee's own account id", "declined", "u-doc", "u-doc", {}, std::string(kAnswerNotNeeded),
       {{"st-doc", "pending", kNow, "-"}}},
      {"the assignee through the e-mail link", "accepted", "st-doc", "u-doc", {}, std::nullopt,
       {{"st-doc", "accepted", kNow, "st-doc"}}},
      {"declined", "declined", "st-doc", "u-doc", {}, std::nullopt, {{"-", "declined", kNow, "-"}}},
      {"delegated to oneself", "delegated", "st-doc", "u-doc", "st-doc", std::nullopt,
       {{"st-doc", "pending", kNow, "-"}}},
      {"delegated without a delegate", "delegated", "st-doc", "u-doc", {}, std::string(kDelegateRequired),
       {{"st-doc", "pending", kNow, "-"}}},
      {"an unknown answer", "maybe", "st-doc", "u-doc", {}, std::string(kInvalidResponse),
       {{"st-doc", "pending", kNow, "-"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one appointment. The stale stamp shows that assigning the same member again
    // writes a new time, and the assignment returns the row to pending after an earlier case
    // accepted or declined it.
    sql("UPDATE appointments SET assigned_at = 'old' WHERE id = 'a'");
    ASSERT_TRUE(assign("st-doc").has_value());
    auto r = answer(c.response, c.responder, c.signed_in, c.delegate);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->assignment_status, rows("SELECT assignment_status FROM appointments WHERE id = 'a'").at(0).at(0));
      // The same answer again finds nothing waiting, unless it was handed back to the same member.
      auto again = answer(c.response, c.responder, c.signed_in, c.delegate);
      if (std::string(c.response) != "delegated") {
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error(), kAnswerNotNeeded);
      }
    }
    EXPECT_EQ(rows("SELECT COALESCE(staff_id, '-'), assignment_status, assigned_at, "
                   "COALESCE(accepted_by_staff_id, '-') FROM appointments WHERE id = 'a'"),
              c.after);
    // Answers do not touch planned materials, so the two units stay held whether the case accepts,
    // declines, delegates or is refused.
    EXPECT_EQ(reserved(), "2");
    expect_consistent();
  }
}

TEST_F(Assignment, ClosedAppointmentsTakeNoAssignmentOrAnswer) {
  ASSERT_TRUE(assign("st-doc").has_value());
  sql("UPDATE appointments SET status = 'cancelled' WHERE id = 'a'");
  // The cancellation was plain SQL, so this recount is what takes the reservation from 2 to 0; the
  // refused calls below must leave it there.
  recount();
  auto r = assign("st-doc");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Cannot assign members to a cancelled appointment.");
  auto a = answer("accepted", "st-doc", "u-doc");
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error(), "Cannot respond to an assignment on a cancelled appointment.");
  auto c = pool->acquire();
  auto pending = get_pending_assignments(c->get(), "st-doc");
  ASSERT_TRUE(pending.has_value());
  ASSERT_EQ(pending->size(), 1u) << "the list has no status filter";
  EXPECT_EQ(reserved(), "0");
  expect_consistent();
}

TEST_F(Assignment, NoticesGoBothWaysInTheLanguageAskedFor) {
  struct Case {
    std::optional<std::string> language;
    Rows notices;
  };
  // Only the exact text "es" selects Spanish; "ES", "es-MX" and no language all give English. The
  // date order follows the language: 7 March is 07/03/2026 in Spanish and 03/07/2026 in English.
  const std::vector<Case> cases = {
      {"es",
       {{"u-doc", "appointment_assignment", "Nueva cita asignada",
         "Dra. Vega le asignó una cita con Ana Ruiz el 07/03/2026 a las 09:30", "high"},
        {"u-boss", "assignment_response", "Cita aceptada", "Dr. Sol aceptó la cita con Ana Ruiz el 07/03/2026",
         "normal"}}},
      {"ES",
       {{"u-doc", "appointment_assignment", "New Appointment Assignment",
         "Dra. Vega has assigned you an appointment with Ana Ruiz on 03/07/2026 at 09:30", "high"},
        {"u-boss", "assignment_response", "Appointment Accepted",
         "Dr. Sol has accepted the appointment with Ana Ruiz on 03/07/2026", "normal"}}},
      {"es-MX",
       {{"u-doc", "appointment_assignment", "New Appointment Assignment",
         "Dra. Vega has assigned you an appointment with Ana Ruiz on 03/07/2026 at 09:30", "high"},
        {"u-boss", "assignment_response", "Appointment Accepted",
         "Dr. Sol has accepted the appointment with Ana Ruiz on 03/07/2026", "normal"}}},
      {std::nullopt,
       {{"u-doc", "appointment_assignment", "New Appointment Assignment",
         "Dra. Vega has assigned you an appointment with Ana Ruiz on 03/07/2026 at 09:30", "high"},
        {"u-boss", "assignment_response", "Appointment Accepted",
         "Dr. Sol has accepted the appointment with Ana Ruiz on 03/07/2026", "normal"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language.value_or("none"));
    // notices() reads the whole table, so rows from the previous language would otherwise appear
    // in this comparison.
    sql("DELETE FROM notifications");
    ASSERT_TRUE(assign("u-doc", c.language).has_value());
    auto r = answer("accepted", "u-doc", "u-doc", std::nullopt, c.language);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(notices(), c.notices);
  }

  // A member nobody can be found for: the assignment stands, no notice is written.
  sql("DELETE FROM notifications");
  auto r = assign("nobody-known");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->assignment_status, "pending");
  EXPECT_TRUE(notices().empty());
  // An answer to an assignment nobody is recorded as having made notifies nobody.
  sql("UPDATE appointments SET staff_id = 'u-doc', assigned_by = NULL WHERE id = 'a'");
  // The answer is accepted because the row is still pending from the assignment to the unknown
  // member; only its staff id and assigner were replaced.
  ASSERT_TRUE(answer("declined", "u-doc", "u-doc").has_value());
  EXPECT_TRUE(notices().empty());
  // Single-digit months and days are padded, and false puts the month first. Text that is no date
  // comes back unchanged, as the next line shows.
  EXPECT_EQ(format_display_date("2026-3-7", false), "03/07/2026");
  EXPECT_EQ(format_display_date("soon", true), "soon");
}

}  // namespace
}  // namespace kalvoro::db::appointments
