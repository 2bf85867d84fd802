// Editing, completing, cancelling and deleting appointments on a real encrypted database: the edit
// status rules, the stock their planned materials hold before and after each command, repeated
// commands that must not give stock back twice, a completion racing an edit or a deletion on
// another connection, and a failing step that leaves nothing behind.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "core/app_context.hpp"
#include "domains/scheduling/appointments.hpp"
#include "domains/scheduling/booking.hpp"
#include "domains/inventory/inventory_ledger.hpp"
#include "database/open.hpp"
#include "support/open_support.hpp"
#include "domains/inventory/reservations.hpp"
#include "sync/write_path.hpp"
#include "support/query_rows.hpp"

namespace kalvoro::db::appointments {
namespace {

using kalvoro::testing::Rows;
// The time handed to each command. Since the commands take it as an argument, stored values such
// as updated_at, assigned_at and a completion's created_at can be compared exactly.
constexpr const char* kNow = "2026-12-18T10:00:00+00:00";

// Checks the rule as a plain function of two words, without a database. Where several rules could
// apply, the expected refusal also fixes which one is tested first.
TEST(EditStatus, TheMatrixOfAllowedAndRefusedChanges) {
  // A refusal of nullopt means the change is allowed.
  struct Case {
    const char* stored;
    const char* requested;
    std::optional<std::string_view> refusal;
  };
  // Sending back the stored status is allowed even for closed visits, so an edit of other fields
  // can carry it unchanged. The order of the rules shows in the pairs: completed to cancelled
  // answers kUseCancel and not kCompletedReopen, while cancelled to completed answers
  // kCancelledReopen and not kUseComplete.
  const std::vector<Case> cases = {
      {"scheduled", "scheduled", std::nullopt},
      {"scheduled", "confirmed", std::nullopt},
      {"confirmed", "in-progress", std::nullopt},
      {"scheduled", "no-show", std::nullopt},
      {"scheduled", "cancelled", kUseCancel},
      {"scheduled", "completed", kUseComplete},
      {"no-show", "no-show", std::nullopt},
      {"no-show", "scheduled", kNoShowReopen},
      {"no-show", "cancelled", kUseCancel},
      {"no-show", "completed", kUseComplete},  // the completion rule comes before the no-show one
      {"cancelled", "cancelled", std::nullopt},
      {"cancelled", "scheduled", kCancelledReopen},
      {"cancelled", "no-show", kCancelledReopen},
      {"cancelled", "completed", kCancelledReopen},  // reopening comes before completing
      {"completed", "completed", std::nullopt},
      {"completed", "scheduled", kCompletedReopen},
      {"completed", "no-show", kCompletedReopen},
      {"completed", "cancelled", kUseCancel},  // the cancel rule comes first
      {"scheduled", "Cancelled", std::nullopt},  // words compare as exact text
  };
  for (const auto& c : cases)
    EXPECT_EQ(edit_status_refusal(c.stored, c.requested), c.refusal) << c.stored << " -> " << c.requested;
}

// Checks how the staff sent by an edit and the stored assignment combine into the four assignment
// values to store, again without a database.
TEST(EditAssignment, AChangeOfStaffRestartsTheAnswer) {
  using F = json::Field<std::string>;
  using O = std::optional<std::string>;
  // The staff field has three states: F{} is left out of the edit, F::null() clears the staff, and
  // F{"s2"} sets it. An empty O in the other inputs means no value was given or stored.
  struct Case {
    const char* what;
    F staff;
    O status;
    O stored_staff;
    O stored_status;
    O stored_at;
    O staff_out, status_out, at_out, accepted_out;
  };
  // Replacing s1, who had accepted at t0, with s2 gives pending at kNow with no accepted_by. If
  // the edit brings its own answer for a first assignee, that answer is kept: s2, accepted, kNow.
  // When the staff does not change, status and time pass through untouched.
  const std::vector<Case> cases = {
      {"staff removed", F::null(), O{}, "s1", "accepted", "t0", O{}, O{}, O{}, O{}},
      {"staff removed, answer given", F::null(), "accepted", "s1", "accepted", "t0", O{}, O{}, O{}, O{}},
      {"no staff before or after", F{}, O{}, O{}, "pending", "t0", O{}, "pending", "t0", O{}},
      {"new staff", F{"s2"}, O{}, "s1", "accepted", "t0", "s2", "pending", kNow, O{}},
      {"first staff, answered at once", F{"s2"}, "accepted", O{}, O{}, O{}, "s2", "accepted", kNow, "s2"},
      {"same staff keeps the answer", F{"s1"}, O{}, "s1", "accepted", "t0", "s1", "accepted", "t0", "s1"},
      {"staff left out keeps it", F{}, O{}, "s1", "declined", "t0", "s1", "declined", "t0", "s1"},
      {"same staff still pending", F{}, O{}, "s1", "pending", "t0", "s1", "pending", "t0", O{}},
  };
  for (const auto& c : cases) {
    auto r = resolve_assignment_on_staff_change(c.staff, c.status, c.stored_staff, c.stored_status, c.stored_at, kNow);
    EXPECT_EQ(r.staff_id, c.staff_out) << c.what;
    EXPECT_EQ(r.assignment_status, c.status_out) << c.what;
    EXPECT_EQ(r.assigned_at, c.at_out) << c.what;
    // This value follows any answer and not just an acceptance: the declined row also expects s1
    // here, and the pending rows expect it empty.
    EXPECT_EQ(r.accepted_by_staff_id, c.accepted_out) << c.what;
  }
}

// Fixture with a real database in a temporary directory and two visits, 'a' and 'b', that plan
// some of the same stock. The planned materials are inserted by plain SQL, so tests that compare
// reserved stock call statuses() first to store matching reservations. Commands are built as
// closures, so one table can run them in turn, repeat them or hand them to another thread.
class Lifecycle : public ::testing::Test {
 public:
  void SetUp() override {
    ctx = AppContext::for_tests(root.path());
    auto p = open_and_initialize_database(*ctx, active, pools, std::nullopt, OpeningServices{});
    ASSERT_TRUE(p.has_value()) << p.error();
    pool = *p;
    sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'A')");
    sql("INSERT INTO inventory_items (id, name, quantity_in_stock) VALUES ('i1', 'Gauze', 100), ('i2', 'Gloves', 50)");
    // 'a' plans 4 gauze (1 already used) and 2 gloves; 'b', another open visit, plans 2 gauze.
    appointment("a", "scheduled");
    appointment("b", "scheduled");
    sql("INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned) VALUES "
        "('pa1', 'a', 'i1', 4), ('pa2', 'a', 'i2', 2), ('pb1', 'b', 'i1', 2)");
    // A used quantity lowers what the visit still holds: 4 planned less 1 used leaves 3 gauze.
    sql("INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used) VALUES "
        "('ua1', 'a', 'i1', 1)");
  }
  // The pool is null when opening the database failed in SetUp, and TearDown still runs then.
  void TearDown() override {
    if (pool) pool->close();
  }
  // Both reminder columns get a value, so a test can tell whether an edit cleared them or left
  // them alone. The id and status are pasted into the SQL as they are, so they must not contain
  // quotes.
  void appointment(const std::string& id, const std::string& status) {
    sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, appointment_type, "
        "reminded_at, reminded_for) VALUES ('" + id + "', 'p1', '2026-12-20', '09:00', '09:30', '" + status +
        "', 'checkup', 't-r', 'slot')");
  }
  // Sets the statuses, then the stored reservations to what the open visits hold.
  void statuses(const std::string& a, const std::string& b = "scheduled") {
    // Written directly, past the status rules, so any starting state can be set, including a
    // reopened visit or an odd spelling.
    sql("UPDATE appointments SET status = '" + a + "' WHERE id = 'a'");
    sql("UPDATE appointments SET status = '" + b + "' WHERE id = 'b'");
    // The direct updates leave the stored reservations behind, so both items are recomputed. With
    // both visits scheduled that gives 3 + 2 = 5 gauze and 2 gloves; with 'a' completed it gives 2
    // and 0.
    for (const char* item : {"i1", "i2"}) {
      auto c = pool->acquire();
      ASSERT_TRUE(recompute_reserved_quantity(c->get(), item).has_value());
    }
  }
  // The ASSERT macros need a function that returns void. A failure marks the test as failed but
  // returns only from this helper.
  void sql(const std::string& q) {
    auto c = pool->acquire();
    ASSERT_TRUE(c.has_value()) << c.error();
    auto r = c->get().exec(q);
    ASSERT_TRUE(r.has_value()) << r.error() << "\n" << q;
  }
  Rows rows(const std::string& q) {
    auto c = pool->acquire();
    return kalvoro::testing::query_rows(c->get(), q);
  }
  // Gives "gauze/gloves" as one string. The %g format drops the empty decimals, so 5.0 and 2.0
  // read "5/2".
  std::string reserved() {
    auto r = rows("SELECT printf('%g/%g', (SELECT reserved_quantity FROM inventory_items WHERE id = 'i1'), "
                  "(SELECT reserved_quantity FROM inventory_items WHERE id = 'i2'))");
    return r.at(0).at(0);
  }
  // Gives "status/deleted", such as "completed/0", with a NULL flag read as 0. Deletion only sets
  // the flag, so the row of a deleted visit can still be read here.
  std::string status(const char* id = "a") {
    return rows(std::string("SELECT status || '/' || COALESCE(is_deleted, 0) FROM appointments WHERE id = '") + id +
                "'")
        .at(0)
        .at(0);
  }
  // Compares the stored reservations with a fresh recomputation, which would expose a stored total
  // that no longer matches the visits. The message reads drift->front() only when the expectation
  // fails, and then the list is not empty.
  void expect_consistent() {
    auto c = pool->acquire();
    auto drift = reservation_drift(c->get());
    ASSERT_TRUE(drift.has_value()) << drift.error();
    EXPECT_TRUE(drift->empty()) << drift->front().item_id << " stored " << drift->front().stored << " recomputed "
                                << drift->front().recomputed;
  }
  // The rows that record writes, to show that a refused or failed command left nothing.
  Rows trail() {
    // Takes one snapshot over five tables: full rows for visits and items, row counts for the
    // changelog, audit log and completions. The leading letter names the table, each SELECT fills
    // eight columns because UNION ALL needs equal counts, and the sort makes two snapshots
    // comparable.
    return rows("SELECT 'a', id, status, COALESCE(notes, ''), COALESCE(cancellation_reason, ''), is_deleted, "
                "sync_version, updated_at FROM appointments UNION ALL SELECT 'i', id, reserved_quantity, "
                "quantity_in_stock, '', '', sync_version, '' FROM inventory_items UNION ALL SELECT 'c', COUNT(*), '', "
                "'', '', '', '', '' FROM sync_changelog UNION ALL SELECT 'l', COUNT(*), '', '', '', '', '', '' FROM "
                "audit_log UNION ALL SELECT 'v', COUNT(*), '', '', '', '', '', '' FROM visit_completions ORDER BY 1, 2");
  }

  using Command = std::function<Status()>;
  // Nothing runs until the returned closure is called, hence complete()(). The id is captured as a
  // pointer, so it must outlive the closure, as a string literal does. The appointment in the
  // result is dropped so that the commands share one type.
  Command complete(const char* id = "a") {
    return [=, this]() -> Status {
      auto r = complete_appointment(*ctx, pool, id, kNow);
      return r ? ok() : fail(r.error());
    };
  }
  Command cancel(std::optional<std::string> reason = std::nullopt) {
    return [=, this]() -> Status {
      auto r = cancel_appointment(*ctx, pool, "a", reason, kNow);
      return r ? ok() : fail(r.error());
    };
  }
  Command remove(const char* id = "a") {
    return [=, this]() -> Status {
      auto r = delete_appointment(*ctx, pool, id, kNow);
      return r ? ok() : fail(r.error());
    };
  }
  // The input is captured by value, so the command can run more than once, or later on another
  // thread, after the caller's own copy is gone.
  Command edit(UpdateAppointmentInput in) {
    return [=, this]() -> Status {
      auto r = update_appointment(*ctx, pool, "a", in, kNow);
      return r ? ok() : fail(r.error());
    };
  }
  // Sets the status alone. Fields left out of an edit keep their stored values.
  static UpdateAppointmentInput to_status(const char* s) {
    UpdateAppointmentInput in;
    in.status = s;
    return in;
  }

  // Members are destroyed in reverse order, so the directory goes last, after the pool and the
  // context that use its path.
  testing::MemoryTempDir root;
  std::shared_ptr<AppContext> ctx;
  ActiveDatabase active;
  DatabasePool pools;
  PoolHandle pool;
};

// Reserved gauze/gloves: 'a' holds 3 gauze (4 planned, 1 used) and 2 gloves, 'b' 2 gauze.
TEST_F(Lifecycle, EachCommandGivesBackOnlyWhatAnOpenVisitStillHolds) {
  // The command member takes the fixture and returns the Command to run, so the table only
  // describes calls; each one runs after the loop has reset the data.
  struct Case {
    const char* what;
    const char* before;
    std::function<Command(Lifecycle&)> command;
    const char* error;  // empty: succeeds
    const char* after_status;
    const char* after_reserved;
  };
  // A visit that stops being open takes its 3 gauze and 2 gloves off the totals, so 5/2 becomes
  // 2/0. The spelling "Scheduled" is refused by completion, which compares exact text, yet it
  // still holds its stock. Deleting an unknown id succeeds and changes nothing, while completing
  // one is an error.
  const std::vector<Case> cases = {
      {"complete scheduled", "scheduled", [](Lifecycle& l) { return l.complete(); }, "", "completed/0", "2/0"},
      {"complete confirmed", "confirmed", [](Lifecycle& l) { return l.complete(); }, "", "completed/0", "2/0"},
      {"complete in another case", "Scheduled", [](Lifecycle& l) { return l.complete(); },
       "Cannot complete appointment with status 'Scheduled'. Only scheduled or confirmed appointments can be "
       "completed.",
       "Scheduled/0", "5/2"},
      {"complete no-show", "no-show", [](Lifecycle& l) { return l.complete(); },
       "Cannot complete appointment with status 'no-show'. Only scheduled or confirmed appointments can be completed.",
       "no-show/0", "2/0"},
      {"cancel scheduled", "scheduled", [](Lifecycle& l) { return l.cancel("ill"); }, "", "cancelled/0", "2/0"},
      {"cancel completed", "completed", [](Lifecycle& l) { return l.cancel(); },
       "Only scheduled or confirmed appointments can be cancelled (this one is already completed, cancelled, or a "
       "no-show).",
       "completed/0", "2/0"},
      {"cancel cancelled", "cancelled", [](Lifecycle& l) { return l.cancel(); },
       "Only scheduled or confirmed appointments can be cancelled (this one is already completed, cancelled, or a "
       "no-show).",
       "cancelled/0", "2/0"},
      {"delete open", "confirmed", [](Lifecycle& l) { return l.remove(); }, "", "confirmed/1", "2/0"},
      {"delete completed keeps stock as it is", "completed", [](Lifecycle& l) { return l.remove(); }, "",
       "completed/1", "2/0"},
      {"delete unknown", "scheduled", [](Lifecycle& l) { return l.remove("zz"); }, "", "scheduled/0", "5/2"},
      {"edit to no-show", "scheduled", [](Lifecycle& l) { return l.edit(to_status("no-show")); }, "", "no-show/0",
       "2/0"},
      {"edit to another open status", "scheduled", [](Lifecycle& l) { return l.edit(to_status("confirmed")); }, "",
       "confirmed/0", "5/2"},
      {"edit to cancelled", "scheduled", [](Lifecycle& l) { return l.edit(to_status("cancelled")); },
       kUseCancel.data(), "scheduled/0", "5/2"},
      {"edit reopening a no-show", "no-show", [](Lifecycle& l) { return l.edit(to_status("scheduled")); },
       kNoShowReopen.data(), "no-show/0", "2/0"},
      {"complete unknown", "scheduled", [](Lifecycle& l) { return l.complete("zz"); }, "Appointment not found",
       "scheduled/0", "5/2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A completion record left by an earlier row would make the next completion of 'a' fail as
    // already completed.
    sql("DELETE FROM visit_completions");
    // Must come before statuses(): a deleted visit holds no stock, so the recomputation there
    // would otherwise leave out 'a'.
    sql("UPDATE appointments SET is_deleted = 0");
    statuses(c.before);
    // Taken after the reset, so that only the command under test can make a difference.
    const Rows before = trail();
    auto r = c.command(*this)();
    if (*c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(trail(), before) << "a refusal writes nothing";
    } else {
      EXPECT_TRUE(r.has_value()) << r.error();
    }
    EXPECT_EQ(status(), c.after_status);
    EXPECT_EQ(reserved(), c.after_reserved);
    // 'b' shares the gauze with 'a' and must come through each command untouched.
    EXPECT_EQ(status("b"), "scheduled/0");
    expect_consistent();
  }
}

TEST_F(Lifecycle, RepeatingACommandNeverGivesStockBackTwice) {
  const std::vector<std::pair<const char*, std::function<Command(Lifecycle&)>>> commands = {
      {"complete", [](Lifecycle& l) { return l.complete(); }},
      {"cancel", [](Lifecycle& l) { return l.cancel(); }},
      {"delete", [](Lifecycle& l) { return l.remove(); }},
      {"no-show", [](Lifecycle& l) { return l.edit(to_status("no-show")); }},
  };
  for (const auto& [what, command] : commands) {
    SCOPED_TRACE(what);
    // The same reset as above: the completion record and the deleted flag must go before the
    // reservations are recomputed.
    sql("DELETE FROM visit_completions");
    sql("UPDATE appointments SET is_deleted = 0");
    statuses("scheduled");
    // The first run takes the totals from 5/2 to 2/0.
    ASSERT_TRUE(command(*this)().has_value());
    EXPECT_EQ(reserved(), "2/0");
    auto again = command(*this)();
    (void)again;  // refused, or accepted as no change
    // A second release of the 3 gauze would eat into the 2 that 'b' holds.
    EXPECT_EQ(reserved(), "2/0") << "the other visit keeps its 2";
    expect_consistent();
  }
}

TEST_F(Lifecycle, CompletionRecordsTheVisitOnceAndCannotBeRepeatedElsewhere) {
  statuses("scheduled");
  auto done = complete_appointment(*ctx, pool, "a", kNow);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(done->status, "completed");
  EXPECT_EQ(done->updated_at, kNow);
  // The id is compared only by its "vc-" prefix because the rest is not fixed by the test. The
  // exact match on one row also shows that a single completion was recorded.
  auto visits = rows("SELECT appointment_id, substr(id, 1, 3), created_at FROM visit_completions");
  EXPECT_EQ(visits, (Rows{{"a", "vc-", kNow}}));
  // The whole command adds one changelog row for the visit, although it changes both its status
  // and the stock.
  EXPECT_EQ(rows("SELECT operation FROM sync_changelog WHERE entity_id = 'a'"), (Rows{{"update"}}));
  EXPECT_EQ(rows("SELECT COUNT(*) > 0 FROM audit_log WHERE entity_id = 'a'"), (Rows{{"1"}}));

  // A completion replicated from another device for 'b', whose status still reads scheduled.
  sql("INSERT INTO visit_completions (id, appointment_id, created_at) VALUES ('vc-x', 'b', 't')");
  // Taken after the replicated row is in place, so that row is not counted as a change.
  const Rows before = trail();
  // The status of 'b' would allow completion; it is the record in visit_completions that blocks
  // it. This covers a completion that arrives before the matching status does.
  auto refused = complete_appointment(*ctx, pool, "b", kNow);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kVisitAlreadyCompleted);
  EXPECT_EQ(trail(), before);
}

TEST_F(Lifecycle, CancellationKeepsTheReasonAsGivenAndDeletionIsLogged) {
  // No reason, an empty reason and a real one are three different inputs.
  for (const auto& reason : {std::optional<std::string>{}, std::optional<std::string>{""},
                             std::optional<std::string>{"patient ill"}}) {
    // Puts 'a' back to scheduled, since a visit that is already cancelled cannot be cancelled
    // again.
    statuses("scheduled");
    auto r = cancel_appointment(*ctx, pool, "a", reason, kNow);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->cancellation_reason, reason);
    // Two columns are read because COALESCE alone would make NULL and an empty text look the same:
    // no reason gives "1" and "", an empty reason gives "0" and "".
    EXPECT_EQ(rows("SELECT cancellation_reason IS NULL, COALESCE(cancellation_reason, '') FROM appointments WHERE "
                   "id = 'a'"),
              (Rows{{reason ? "0" : "1", reason.value_or("")}}));
  }
  statuses("scheduled");
  ASSERT_TRUE(remove()().has_value());
  // The cancellations above have logged rows for 'a' too, so only the newest one is read.
  EXPECT_EQ(rows("SELECT operation FROM sync_changelog WHERE entity_id = 'a' ORDER BY rowid DESC LIMIT 1"),
            (Rows{{"delete"}}));
  // Two layers are checked: the query itself succeeds, and the optional inside it is empty because
  // a deleted visit counts as not found.
  auto gone = get_appointment(pool->acquire()->get(), "a");
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
  auto cancel_gone = cancel_appointment(*ctx, pool, "a", std::nullopt, kNow);
  ASSERT_FALSE(cancel_gone.has_value());
  EXPECT_EQ(cancel_gone.error(), kAppointmentNotFound);
}

TEST_F(Lifecycle, AnEditMergesKeepsClearsAndResetsTheReminderOnlyWhenMoved) {
  // Set by plain SQL, and accepted_by_staff_id is left unset on purpose of the check below, which
  // expects the edit to fill it.
  sql("UPDATE appointments SET notes = 'old', staff_id = 's1', assignment_status = 'accepted', service_fee = 20 "
      "WHERE id = 'a'");
  // Three kinds of field in one edit: notes gets a value, service_fee is cleared with an explicit
  // null, and the rest are left out and must stay.
  UpdateAppointmentInput notes_only;
  notes_only.notes = std::string("new");
  notes_only.service_fee = json::Field<double>::null();
  auto r = update_appointment(*ctx, pool, "a", notes_only, kNow);
  ASSERT_TRUE(r.has_value()) << r.error();
  // accepted_by_staff_id reads "s1" because the edit works it out again from the stored staff and
  // the accepted status. The reminder stays at "t-r" since the visit did not move.
  EXPECT_EQ(rows("SELECT notes, service_fee IS NULL, staff_id, assignment_status, accepted_by_staff_id, reminded_at, "
                 "date, appointment_type FROM appointments WHERE id = 'a'"),
            (Rows{{"new", "1", "s1", "accepted", "s1", "t-r", "2026-12-20", "checkup"}}));

  UpdateAppointmentInput moved;
  moved.start_time = std::string("11:00");
  moved.end_time = std::string("11:30");
  moved.staff_id = std::string("s2");
  ASSERT_TRUE(update_appointment(*ctx, pool, "a", moved, kNow).has_value());
  // The new time clears both reminder columns, and the new staff member restarts the answer as
  // pending at kNow.
  EXPECT_EQ(rows("SELECT start_time, staff_id, assignment_status, assigned_at, accepted_by_staff_id IS NULL, "
                 "reminded_at IS NULL, reminded_for IS NULL FROM appointments WHERE id = 'a'"),
            (Rows{{"11:00", "s2", "pending", kNow, "1", "1", "1"}}));
}

// A completion committed on another connection while an edit or a deletion waits for its turn:
// the waiting command decides on what the completion left, never on what it read before.
TEST_F(Lifecycle, ACompletionOnAnotherConnectionIsNeitherUndoneNorReleasedTwice) {
  // The first racer also sends the status "scheduled", as an edit would that was prepared before
  // the completion.
  const std::vector<std::pair<const char*, std::function<Command(Lifecycle&)>>> racers = {
      {"edit of the notes", [](Lifecycle& l) {
         UpdateAppointmentInput in;
         in.notes = std::string("late note");
         in.status = std::string("scheduled");
         return l.edit(in);
       }},
      {"edit to no-show", [](Lifecycle& l) { return l.edit(to_status("no-show")); }},
      {"delete", [](Lifecycle& l) { return l.remove(); }},
      {"cancel", [](Lifecycle& l) { return l.cancel(); }},
  };
  for (const auto& [what, racer] : racers) {
    SCOPED_TRACE(what);
    sql("DELETE FROM visit_completions");
    sql("UPDATE appointments SET is_deleted = 0");
    statuses("scheduled");
    // Written by the other thread and read only after join(), so it needs no lock.
    Status raced = ok();
    {
      // The completion holds the writer's turn on its own connection.
      std::optional<WriteTransaction> tx;
      {
        auto begun = WriteTransaction::begin(*ctx, pool);
        ASSERT_TRUE(begun.has_value()) << begun.error();
        // Moved into an optional declared outside this block, so the transaction outlives the
        // block and can be ended at a chosen moment by reset().
        tx.emplace(std::move(*begun));
      }
      // Done step by step on the open transaction instead of through complete_appointment, because
      // the test has to hold the transaction open while the other command starts.
      ASSERT_TRUE(tx->db().exec("UPDATE appointments SET status = 'completed' WHERE id = 'a'").has_value());
      // Runs in the same transaction as the status change, so the waiting command sees both or
      // neither.
      ASSERT_TRUE(release_appointment_reservations(*tx, "a").has_value());
      // The command is built on this thread and moved into the closure. It starts while the
      // transaction is open, so it has to wait for its turn to write.
      std::thread other([&, run = racer(*this)] { raced = run(); });
      // Gives the other thread time to reach its wait. If it arrives later, it starts after the
      // commit and the expected results are the same.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      ASSERT_TRUE(tx->commit().has_value());
      tx.reset();  // gives the writer's turn to the waiting command
      other.join();
    }
    // The first nine characters are the word "completed". The deleted flag after it is cut off
    // because the delete racer may set it.
    EXPECT_EQ(status().substr(0, 9), "completed");
    // The completion released the 3 gauze and 2 gloves once; a second release by the racer would
    // lower the 2 held by 'b'.
    EXPECT_EQ(reserved(), "2/0");
    expect_consistent();
    // Only this racer has its result checked. For the others the state of the visit and the stock
    // is what counts.
    if (std::string(what) == "edit of the notes") {
      // The edit asked for "scheduled": that would reopen a completed visit, so it is refused whole.
      ASSERT_FALSE(raced.has_value());
      EXPECT_EQ(raced.error(), kCompletedReopen);
    }
  }
}

TEST_F(Lifecycle, AFailingStepLeavesNothingBehind) {
  const std::vector<std::pair<const char*, std::function<Command(Lifecycle&)>>> commands = {
      {"complete", [](Lifecycle& l) { return l.complete(); }},
      {"cancel", [](Lifecycle& l) { return l.cancel("x"); }},
      {"delete", [](Lifecycle& l) { return l.remove(); }},
      {"no-show", [](Lifecycle& l) { return l.edit(to_status("no-show")); }},
  };
  statuses("scheduled");
  // Makes any later write to the reserved stock fail in the middle of a command. It is created
  // after statuses(), which has to store the starting reservations first.
  sql("CREATE TRIGGER fault BEFORE UPDATE OF reserved_quantity ON inventory_items BEGIN SELECT RAISE(ABORT, "
      "'stock refused'); END");
  for (const auto& [what, command] : commands) {
    SCOPED_TRACE(what);
    // There is no reset between the commands: an unchanged trail means the next one starts from
    // the same scheduled visit.
    const Rows before = trail();
    auto r = command(*this)();
    ASSERT_FALSE(r.has_value());
    // The trigger's own message reaches the caller, which shows that the command failed at the
    // stock step and not earlier.
    EXPECT_NE(r.error().find("stock refused"), std::string::npos) << r.error();
    EXPECT_EQ(trail(), before);
  }
  sql("DROP TRIGGER fault");
  // With the trigger gone the same completion succeeds, so the failed attempts left neither a
  // record nor an open transaction that would block it.
  EXPECT_TRUE(complete()().has_value());
  expect_consistent();
}

}  // namespace
}  // namespace kalvoro::db::appointments
