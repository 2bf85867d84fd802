// Applying catch-up batches on a real database: a row whose parent comes later in the batch lands on
// the next pass, a row that never lands is counted stuck and holds the sender's cursor while the rest
// of the batch is still applied, restarted or backward answers reset the cursor, held rows and pages
// beyond the cursor never move it, oversized changes are refused, and groups of any size give the
// same result.
#include "replication/batch_apply.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "replication/catch_up.hpp"
#include "replication/stuck_report.hpp"
#include "support/replica_fixture.hpp"

namespace kalvoro::local_sync {
namespace {

using kalvoro::testing::kPeer;
using kalvoro::testing::stamp_at;
using kalvoro::testing::stamps_of;
using kalvoro::testing::TempDatabase;
using Rows = std::vector<std::vector<std::string>>;

// Feeds hand-built answer pages from one peer into `apply_sync_response` on a temporary database,
// then checks the returned outcome, the stored rows, the peer's cursor, the stuck counts and the
// recorded events. The static helpers build the payloads and `apply` runs them with this device as
// the receiver. The cursor is state shared between calls: a page is judged against the stored
// position, so tests set or rely on that position before applying. The last test turns the roles
// round, with the fixture's database as the sender and a second database as the receiver.
class BatchApply : public kalvoro::testing::ReplicaFixture {
 protected:
  // Every member of `row` gets the same stamp and the same device, so one `at` value decides for
  // the whole row whether it wins or loses against stored stamps.
  static EntitySyncPayload change(const std::string& type, const std::string& id, const nlohmann::json& row,
                                  std::int64_t at = 1000) {
    auto m = kalvoro::testing::entity_sync(type, id, row, stamps_of(row, stamp_at(at), kPeer));
    return *m.get<MessageKind::EntitySync>();
  }
  // The last name repeats the id, so a test can tell from the stored name alone that this very row
  // landed.
  static EntitySyncPayload patient(const std::string& id) {
    return change("patient", id, {{"first_name", "Ana"}, {"last_name", id}});
  }
  // `patient_id` is what makes this row depend on another: it can only land once that patient is
  // stored.
  static EntitySyncPayload lab_case(const std::string& id, const std::string& patient_id) {
    return change("lab_case", id, {{"patient_id", patient_id}, {"case_type", "crown"}});
  }
  // A page covers the positions after `since` up to and including `current`. The change id is
  // derived from `current`, so a moved cursor can be checked by both parts: a page ending at 2
  // must leave position 2 and id "c2".
  static SyncResponsePayload page(std::vector<EntitySyncPayload> changes, std::int64_t since, std::int64_t current) {
    SyncResponsePayload r;
    r.changes = std::move(changes);
    r.since_version = since;
    r.current_version = current;
    r.sender_device_id = std::string(kPeer);
    r.current_change_id = "c" + std::to_string(current);
    return r;
  }
  BatchOutcome apply(const SyncResponsePayload& response, const std::vector<ChangeKey>& held = {},
                     std::size_t group_rows = kBatchGroupRows, bool events = true) {
    return apply_sync_response(ApplyScope{*replica, events}, kHere_, response, held, group_rows);
  }
  std::int64_t cursor() { return read_peer_cursor(pool, kPeer); }
  // Writes position and change id as a pair, in the same "c" plus number form that `page` uses, so
  // a cursor set here looks like one left by an applied page.
  void set_cursor(std::int64_t at) { write_peer_cursor(pool, *ctx->clock, kPeer, at, "c" + std::to_string(at)); }
  // Sorted by type and id, not by the order of failure, so expected rows must be listed
  // alphabetically.
  Rows stuck_rows() { return rows("SELECT entity_type, entity_id, failed_passes FROM sync_stuck_changes ORDER BY 1, 2"); }

  static constexpr std::string_view kHere_ = kalvoro::testing::kHere;
};

TEST_F(BatchApply, AChildBeforeItsParentLandsOnTheNextPass) {
  // With groups of one, the child and its parent fall into different groups; with two, both fit in
  // one. The outcome must not depend on which it is.
  for (std::size_t group_rows : {std::size_t{1}, std::size_t{2}, kBatchGroupRows}) {
    SCOPED_TRACE(group_rows);
    // The ids carry the group size because the database is kept between rounds. With fixed ids the
    // parent would already be stored in the second round and the child would land on the first
    // pass.
    const std::string p = "p" + std::to_string(group_rows), c = "lc" + std::to_string(group_rows);
    // The previous round left the cursor at 2; back at 0, the page from 0 has a move to make
    // again.
    set_cursor(0);
    const auto out = apply(page({lab_case(c, p), patient(p)}, 0, 2), {}, group_rows);
    // `processed` lists rows in the order they landed, not in page order: the patient lands on the
    // first pass, the lab case, first in the page, on the second.
    EXPECT_EQ(out.processed, (std::vector<ChangeKey>{{"patient", p}, {"lab_case", c}}));
    EXPECT_TRUE(out.stuck.empty());
    EXPECT_EQ(out.applied, 2u);
    EXPECT_EQ(out.touched_types, (std::set<std::string>{"lab_case", "patient"}));
    EXPECT_TRUE(out.cursor_moved);
    EXPECT_EQ(cursor(), 2);
    EXPECT_EQ(read_cursor_change_id(pool, kPeer), "c2");
    EXPECT_EQ(one("SELECT patient_id FROM lab_cases WHERE id = '" + c + "'"), p);
  }
  const auto names = event_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "sync://batch-complete"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "sync://version-updated"), names.end());
}

TEST_F(BatchApply, ARowThatNeverLandsIsStuckAndHoldsTheCursorWhileTheRestLands) {
  // The cursor stands exactly where the page begins, so a clean page would move it from 4 to 6.
  // That it is still 4 afterwards can only come from the stuck row.
  set_cursor(4);
  ::testing::internal::CaptureStderr();
  const auto out = apply(page({lab_case("orphan", "nobody"), patient("p1")}, 4, 6));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.stuck, (std::vector<ChangeKey>{{"lab_case", "orphan"}}));
  EXPECT_EQ(out.processed, (std::vector<ChangeKey>{{"patient", "p1"}}));
  EXPECT_EQ(one("SELECT last_name FROM patients WHERE id = 'p1'"), "p1") << "the rest of the batch still lands";
  EXPECT_FALSE(out.cursor_moved);
  EXPECT_EQ(cursor(), 4);
  EXPECT_EQ(stuck_rows(), (Rows{{"lab_case", "orphan", "1"}}));
  EXPECT_NE(err.find("[sync] catch-up: skipping change lab_case orphan - apply failed, batch continues: "),
            std::string::npos)
      << err;

  // Its parent arrives: the retried page lands whole and the count goes.
  auto retry = page({patient("nobody"), lab_case("orphan", "nobody")}, 4, 6);
  // The same range 4 to 6 is sent again, now with the parent included. Since the cursor was held
  // at 4 the page still starts from it, and with both rows landed it moves to 6.
  retry.retry_pass = true;
  const auto again = apply(retry);
  EXPECT_TRUE(again.stuck.empty());
  EXPECT_EQ(cursor(), 6);
  EXPECT_EQ(stuck_rows(), Rows{});
}

// A further pass only helps if the last one landed something that a failed row may have waited
// for. Here neither parent exists, so the first pass lands nothing and one log line per row is
// expected, two in all.
TEST_F(BatchApply, WhenEveryRowOfAPassFailsNoFurtherPassRuns) {
  ::testing::internal::CaptureStderr();
  const auto out = apply(page({lab_case("a", "nobody"), lab_case("b", "nobody")}, 0, 2));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.stuck, (std::vector<ChangeKey>{{"lab_case", "a"}, {"lab_case", "b"}}));
  std::size_t lines = 0;
  // The search resumes one character after the last hit; resuming at the hit itself would find the
  // same line for ever.
  for (auto at = err.find("skipping change"); at != std::string::npos; at = err.find("skipping change", at + 1)) ++lines;
  EXPECT_EQ(lines, 2u) << err;
}

TEST_F(BatchApply, TheCursorMovesOnlyForAWholePageFromWithinIt) {
  struct Case {
    const char* name;
    std::int64_t stored;
    SyncResponsePayload response;
    std::vector<ChangeKey> held;
    std::int64_t expected;
  };
  auto restarted = page({patient("r1")}, 0, 1);
  restarted.restarted = true;
  // With the cursor at 3, a page from 4 leaves position 4 unseen, so moving to 8 would lose it. An
  // answer whose head 20 lies below its own start 30 sets the cursor to 0, while a restarted one
  // takes the page's end, 1, though 50 was stored. The held key need not be in the page to hold
  // the cursor.
  const std::vector<Case> cases = {
      {"a page from the cursor", 3, page({patient("a1")}, 3, 5), {}, 5},
      {"a page from before the cursor", 3, page({patient("a2")}, 1, 5), {}, 5},
      {"a page beyond the cursor", 3, page({patient("a3")}, 4, 8), {}, 3},
      {"a restarted answer", 50, restarted, {}, 1},
      {"an answer that went back", 50, page({patient("a4")}, 30, 20), {}, 0},
      {"a held row", 3, page({patient("a5")}, 3, 5), {{"patient", "held"}}, 3},
      {"an empty page", 3, page({}, 3, 9), {}, 9},
  };
  for (const auto& c : cases) {
    // Each case overwrites the position left by the one before, so the cases stand alone. Their
    // patient ids differ as well.
    set_cursor(c.stored);
    apply(c.response, c.held);
    EXPECT_EQ(cursor(), c.expected) << c.name;
  }
}

// A row whose write fails after it has written (its row and stamps in, its change-log row refused)
// leaves nothing of itself, not even the audit rows of its lost fields, while the rows before and
// after it in its group land; it is tried on the next pass and counted stuck.
TEST_F(BatchApply, ARowThatFailsHalfWayLeavesNothingOfItselfAndTheRestOfItsGroupLands) {
  // The second size splits the page: three rows do not fit a group of two, so the failure is also
  // tried with a group boundary inside the page.
  for (std::size_t group_rows : {kBatchGroupRows, std::size_t{2}}) {
    SCOPED_TRACE(group_rows);
    const std::string bad = "bad" + std::to_string(group_rows), before = "b" + std::to_string(group_rows),
                      after = "a" + std::to_string(group_rows);
    // The first landing gives the row stored values, stamps and one change-log entry to fall back
    // to. It also leaves the cursor at 1, where the tested page starts, so only the failed row can
    // keep that page from moving it.
    ASSERT_TRUE(apply(page({change("patient", bad, {{"first_name", "Ana"}, {"last_name", "Old"}}, 1000)}, 0, 1))
                    .stuck.empty());
    // Its last name was edited here later, so the peer's next last name loses (an audited discard).
    t.sql("UPDATE field_timestamps SET updated_at = '" + stamp_at(5000) + "' WHERE entity_id = '" + bad +
          "' AND field_name = 'last_name'");
    // In SQLite, `RAISE(ABORT)` undoes only the statement that fired the trigger and leaves the
    // transaction open. What was written for this row before its change-log insert therefore stays
    // unless the apply code takes it back itself, which is the point under test.
    t.sql("CREATE TRIGGER refuse_bad BEFORE INSERT ON sync_changelog WHEN NEW.entity_id = '" + bad +
          "' BEGIN SELECT RAISE(ABORT, 'refused for the test'); END");
    const Rows stamps_before = rows("SELECT field_name, updated_at FROM field_timestamps WHERE entity_id = '" + bad +
                                    "' ORDER BY 1");
    // Audit rows and events pile up over both rounds, so both are compared with what was there
    // just before the page.
    const std::string audits_before = one("SELECT COUNT(*) FROM audit_log");
    const std::size_t events_before = ctx->recorded_events()->events().size();

    ::testing::internal::CaptureStderr();
    // The stamp 3000 beats the stored 1000 of the first name and loses to the 5000 of the last
    // name. The row thus has one field to write and one to discard, and both traces must vanish
    // with it.
    const auto out = apply(page({patient(before), change("patient", bad, {{"first_name", "Eva"}, {"last_name", "New"}}, 3000),
                                 patient(after)},
                                1, 4),
                           {}, group_rows);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The trigger has to go before the next round, which creates one of the same name.
    t.sql("DROP TRIGGER refuse_bad");

    EXPECT_EQ(out.stuck, (std::vector<ChangeKey>{{"patient", bad}}));
    EXPECT_EQ(out.processed, (std::vector<ChangeKey>{{"patient", before}, {"patient", after}}));
    EXPECT_NE(err.find("skipping change patient " + bad + " - apply failed, batch continues: "), std::string::npos) << err;
    EXPECT_EQ(rows("SELECT first_name, last_name FROM patients WHERE id = '" + bad + "'"), (Rows{{"Ana", "Old"}}));
    EXPECT_EQ(rows("SELECT field_name, updated_at FROM field_timestamps WHERE entity_id = '" + bad + "' ORDER BY 1"),
              stamps_before);
    EXPECT_EQ(one("SELECT COUNT(*) FROM audit_log"), audits_before) << "no audit row of the failed row's lost field";
    // The one entry left is from the first landing; the failed attempt must not add a second.
    EXPECT_EQ(one("SELECT COUNT(*) FROM sync_changelog WHERE entity_id = '" + bad + "'"), "1");
    for (const auto& id : {before, after}) {
      EXPECT_EQ(one("SELECT last_name FROM patients WHERE id = '" + id + "'"), id);
      EXPECT_EQ(one("SELECT COUNT(*) FROM field_timestamps WHERE entity_id = '" + id + "'"), "2");
      EXPECT_EQ(one("SELECT COUNT(*) FROM sync_changelog WHERE entity_id = '" + id + "'"), "1");
    }
    std::vector<std::string> told;
    const auto events = ctx->recorded_events()->events();
    // Starts at the count taken before the page, so the events of the first landing and of the
    // earlier round are not mixed in.
    for (std::size_t i = events_before; i < events.size(); ++i)
      if (events[i].name == "sync://data-updated") told.push_back(events[i].payload["entityId"].get<std::string>());
    EXPECT_EQ(told, (std::vector<std::string>{before, after})) << "only the rows that landed are told";
    EXPECT_FALSE(out.cursor_moved);
  }
}

TEST_F(BatchApply, AnOversizedChangeIsRefusedAndStuck) {
  nlohmann::json row{{"first_name", "Ana"}, {"last_name", "Big"}};
  // 511 extra members and the two names make 513, one over the limit of 512 that the message
  // quotes.
  for (int i = 0; i < 511; ++i) row["x" + std::to_string(i)] = i;  // 513 members
  ::testing::internal::CaptureStderr();
  const auto out = apply(page({change("patient", "big", row), patient("ok")}, 0, 2));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.stuck, (std::vector<ChangeKey>{{"patient", "big"}}));
  EXPECT_NE(err.find("skipping change patient big - apply failed, batch continues: oversized change (limit 512 fields)"),
            std::string::npos)
      << err;
}

// A change stamped more than a day ahead of this clock, and a removed row carrying such a stamp,
// are stuck on every pass and hold the cursor; the rest of the page lands. After five passes the
// stuck-changes report names them as not saved here.
TEST_F(BatchApply, AChangeStampedMoreThanADayAheadIsStuckAndReported) {
  // One millisecond more than the 86,400,000 of a full day, the smallest step over the limit.
  const auto ahead = change("patient", "ahead", {{"first_name", "Eva"}, {"last_name", "Far"}}, 86'400'001);
  SyncResponsePayload response = page({ahead, patient("ok")}, 0, 3);
  EntityDeletePayload removed;
  removed.entity_type = "patient";
  removed.entity_id = "gone-ahead";
  removed.device_id = std::string(kPeer);
  removed.sync_version = 2;
  // The removal carries the same row and stamps as the refused change, so the stamp that is too
  // far ahead reaches the apply code through the deletion's body.
  removed.body = EntityDeleteBody{ahead.entity_data, ahead.field_timestamps};
  response.deletions.push_back(removed);
  // The same page can be applied again because its stuck rows keep the cursor at 0. Each call adds
  // one to the rows' failed passes, which end at 5.
  for (int pass = 1; pass <= 5; ++pass) {
    ::testing::internal::CaptureStderr();
    const auto out = apply(response);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The deletion comes before the change in the stuck list; the table read further down is
    // sorted by id and shows them the other way round.
    EXPECT_EQ(out.stuck, (std::vector<ChangeKey>{{"patient", "gone-ahead"}, {"patient", "ahead"}}));
    EXPECT_NE(err.find("skipping change patient ahead - apply failed, batch continues: refusing patient/ahead: the "
                       "stamp of first_name is 24 hours ahead of this device's clock"),
              std::string::npos)
        << err;
  }
  EXPECT_EQ(cursor(), 0);
  EXPECT_EQ(rows("SELECT id FROM patients ORDER BY id"), (Rows{{"ok"}}));
  EXPECT_EQ(stuck_rows(), (Rows{{"patient", "ahead", "5"}, {"patient", "gone-ahead", "5"}}));
  auto report = read_stuck_changes_report(pool, false);
  ASSERT_TRUE(report) << report.error();
  // The report counts by type: the refused change and the refused removal are both patients, which
  // makes 2.
  EXPECT_EQ(report->not_saved_here, (std::vector<StuckCount>{{"patient", 2}}));
}

TEST_F(BatchApply, DeletionsAndRestorationsCountAndEventsFollowTheHandle) {
  // Each row is stored in the state opposite to the one it must end in, so both flags have to flip
  // and neither result can be there from the start.
  t.sql("INSERT INTO patients (id, first_name, last_name, is_deleted) VALUES ('gone', 'A', 'B', 0), ('back', 'C', "
        "'D', 1)");
  auto r = page({}, 0, 2);
  r.deletions.push_back(EntityDeletePayload{"patient", "gone", stamp_at(10), std::string(kPeer), 2});
  r.restorations.push_back(EntityRestorePayload{"patient", "back", stamp_at(10), std::string(kPeer), 2});
  const auto out = apply(r, {}, kBatchGroupRows, /*events=*/false);
  EXPECT_EQ(out.applied, 2u);
  EXPECT_EQ(rows("SELECT id, is_deleted FROM patients ORDER BY id"), (Rows{{"back", "0"}, {"gone", "1"}}));
  const auto names = event_names();
  EXPECT_EQ(std::find(names.begin(), names.end(), "sync://version-updated"), names.end()) << "no handle, no event";
}

// A second device walks this device's log page by page, one position a page: the lab case logged
// before its patient is stuck on its page, the walk goes on, comes back on a retry pass once the
// patient landed, and ends with both rows and the cursor at the head.
TEST_F(BatchApply, AWalkOverTheLogComesBackForARowWhoseParentCameLater) {
  const std::string here(kalvoro::testing::kHere);
  t.sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz')");
  t.sql("INSERT INTO lab_cases (id, patient_id, case_type) VALUES ('lc1', 'p1', 'crown')");
  // The rows above were inserted with plain SQL, so the stamps for their fields are supplied by
  // hand, under this device's id.
  for (const auto& [type, id, field] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"lab_case", "lc1", "patient_id"}, {"lab_case", "lc1", "case_type"},
           {"patient", "p1", "first_name"},  {"patient", "p1", "last_name"}})
    ASSERT_TRUE(t.db.execute("INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id) "
                             "VALUES (?, ?, ?, ?, ?)",
                             type, id, field, stamp_at(1000), here));
  int n = 0;
  // Logs the lab case at position 1 and its patient at position 2, the order that leaves the child
  // without its parent on the first page.
  for (const auto& [type, id] : std::vector<ChangeKey>{{"lab_case", "lc1"}, {"patient", "p1"}})
    ASSERT_TRUE(t.db.execute("INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, sync_version, "
                             "device_id) VALUES (?, ?, ?, 'create', '{}', 1, ?)",
                             "c" + std::to_string(++n), type, id, here));

  TempDatabase other;
  auto other_ctx = AppContext::for_tests(other.dir() / "app", std::string(kPeer));
  auto opened = db::Pool::open(db::ConnectOptions{other.path(), db::OpenMode::ReadWrite, TempDatabase::kKeyText},
                               db::active_pool_options());
  ASSERT_TRUE(opened.has_value()) << opened.error();
  auto other_replica = std::make_shared<Replica>(other_ctx, *opened, main::program_modules().bridges());
  const CatchUpSource source{pool, &replica->bridges(), ctx->clock.get()};

  ::testing::internal::CaptureStderr();
  // The receiver has no cursor for this device yet, so with the log's head at 2 the first request
  // starts from 0.
  std::optional<SyncRequestPayload> request = carry_catch_up_cursor(*opened, *other_ctx->clock, here, 2);
  std::vector<std::pair<std::int64_t, bool>> asked;  // position, retry pass
  // The limit of 20 ends the loop if requests keep coming, and the comparison below then fails
  // instead of the test hanging.
  while (request && asked.size() < 20) {
    asked.emplace_back(request->since_version, request->retry_pass);
    // A budget of one byte is below the size of any page, so every page shrinks to a single
    // position.
    auto answer = build_catch_up_response(source, *request, here, /*budget=*/1);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    apply_sync_response(ApplyScope{*other_replica, false}, kPeer, *answer);
    request = read_catch_up_cursor(*opened, *answer);
  }
  ::testing::internal::GetCapturedStderr();
  // The page from 0 leaves the lab case stuck and the cursor at 0. The page from 1 lands the
  // patient but starts beyond the cursor, which stays. At the head the cursor is still behind, so
  // a retry pass starts at 0: the lab case lands, the cursor goes to 1, then to 2, and nothing
  // more is asked.
  EXPECT_EQ(asked, (std::vector<std::pair<std::int64_t, bool>>{{0, false}, {1, false}, {0, true}, {1, true}}));
  EXPECT_EQ(read_peer_cursor(*opened, here), 2);
  EXPECT_EQ(other.rows("SELECT l.id, p.last_name FROM lab_cases l JOIN patients p ON p.id = l.patient_id"),
            (Rows{{"lc1", "Ruiz"}}));
  EXPECT_EQ(other.rows("SELECT COUNT(*) FROM sync_stuck_changes"), (Rows{{"0"}}));
  // The replica was built on this pool, so it is let go before the pool is closed.
  other_replica.reset();
  (*opened)->close();
}

}  // namespace
}  // namespace kalvoro::local_sync
