// The calendar queue on a real database: what the appointment hooks write and stamp, the outcomes a
// push records, which links this device may push (the event's own stamp), and the re-queue before
// each drain, which must find exactly the rows the full statements find while looking only at links
// a write touched.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "calendar_fixture.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::testing {
namespace {

using calendar_sync::CalendarProvider;

class CalendarQueue : public CalendarFixture {
 protected:
  // Only the link entries of the change log, in the order they were written, so a test can check
  // both what was logged and its sequence.
  Rows bookkeeping() {
    return t.rows("SELECT entity_id, operation FROM sync_changelog WHERE entity_type = 'calendar_sync_link' ORDER BY rowid");
  }
  // A link as another device's push left it: its event id stamped by `device`.
  void pushed_by(const std::string& link, const std::string& device) {
    // Replaces an earlier stamp for the same link, so calling it again hands the event to another
    // device.
    t.sql("INSERT OR REPLACE INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id) VALUES "
          "('calendar_sync_link', " + db::quote_literal(link) + ", 'external_event_id', '2026-01-01T00:00:00.000000000Z', " +
          db::quote_literal(device) + ")");
  }
};

TEST_F(CalendarQueue, AnUpsertQueuesTheAppointmentForTheDevicesProviderAndStampsIt) {
  appointment("a");
  queue("a");
  // No provider or detail level is set yet, so this row shows the defaults: microsoft and busy.
  // The link id is built from the appointment and the provider.
  EXPECT_EQ(t.rows("SELECT id, appointment_id, provider, sync_status, detail_level, sync_version, last_modified_device "
                   "FROM calendar_sync_links"),
            (Rows{{"cal-a-microsoft", "a", "microsoft", "pending", "busy", "2", ctx->device_id}}));
  // The new link is logged as an "update", not as an insert.
  EXPECT_EQ(bookkeeping(), (Rows{{"cal-a-microsoft", "update"}}));
  queue("a");
  // Queuing again reuses the same link and raises its version from 2 to 3, with one more log
  // entry, rather than adding a second row.
  EXPECT_EQ(t.rows("SELECT COUNT(*), MAX(sync_version) FROM calendar_sync_links"), (Rows{{"1", "3"}}));
  EXPECT_EQ(bookkeeping().size(), 2u);

  struct Case {
    const char* provider;
    const char* detail;
    std::string link;
    const char* level;
  };
  // The provider setting is trimmed but its case matters: " google " is accepted, while "Google"
  // falls back to microsoft. "Full" likewise reads as busy. The third case meets the link the
  // first one made, which is already at full.
  const Case cases[] = {
      {" google ", "full", "cal-b-google", "full"},
      {"Google", "Full", "cal-b-microsoft", "busy"},
      {"google", " full", "cal-b-google", "full"},
  };
  appointment("b");
  for (const auto& c : cases) {
    setting("calendar_provider", c.provider);
    setting("calendar_detail_level", c.detail);
    queue("b");
    EXPECT_EQ(t.rows("SELECT detail_level FROM calendar_sync_links WHERE id = '" + c.link + "'"), (Rows{{c.level}}))
        << c.provider << "/" << c.detail << ": a link keeps the level it was first queued with";
  }
}

TEST_F(CalendarQueue, AnUpsertClearsTheLastErrorAndKeepsRemovalsAndUnlinkedLinks) {
  for (auto id : {"e", "d", "u", "s"}) appointment(id);
  // One link in each state the upsert must tell apart: failed, waiting for removal, unlinked, and
  // synced but marked deleted. All are at full detail while the device's own level is the default
  // busy.
  t.sql("INSERT INTO calendar_sync_links (id, appointment_id, provider, sync_status, last_error, detail_level, "
        "is_deleted, external_event_id) VALUES "
        "('cal-e-microsoft', 'e', 'microsoft', 'error', 'calendar error: x', 'full', 0, NULL), "
        "('cal-d-microsoft', 'd', 'microsoft', 'pending_delete', 'old', 'full', 0, 'ev-d'), "
        "('cal-u-microsoft', 'u', 'microsoft', 'unlinked', 'old', 'full', 1, NULL), "
        "('cal-s-microsoft', 's', 'microsoft', 'synced', NULL, 'full', 1, 'ev-s')");
  for (auto id : {"e", "d", "u", "s"}) queue(id);
  // Queuing clears last_error and is_deleted on all four, but only the failed and the synced link
  // go back to pending. A waiting removal must stay one, or its event would be written again
  // instead of deleted, and an unlinked link stays unlinked. The stored full detail is not
  // replaced by the device's level.
  EXPECT_EQ(t.rows("SELECT id, sync_status, COALESCE(last_error, '-'), is_deleted, detail_level FROM calendar_sync_links "
                   "ORDER BY id"),
            (Rows{{"cal-d-microsoft", "pending_delete", "-", "0", "full"},
                  {"cal-e-microsoft", "pending", "-", "0", "full"},
                  {"cal-s-microsoft", "pending", "-", "0", "full"},
                  {"cal-u-microsoft", "unlinked", "-", "0", "full"}}));
}

TEST_F(CalendarQueue, ADeletionDropsUnpushedLinksAndQueuesPushedEventsForRemoval) {
  appointment("a");
  t.sql("INSERT INTO calendar_sync_links (id, appointment_id, provider, sync_status, external_event_id) VALUES "
        "('cal-a-microsoft', 'a', 'microsoft', 'pending', NULL), ('cal-a-google', 'a', 'google', 'synced', 'ev')");
  // Empties the log so that the comparison below sees only what the removal writes.
  t.sql("DELETE FROM sync_changelog");
  queue_removal("a");
  // The link without an event has nothing to remove at the provider, so its row goes at once. The
  // one with event 'ev' must stay until that event is deleted, since the row holds its id.
  EXPECT_EQ(t.rows("SELECT id, sync_status, sync_version FROM calendar_sync_links"), (Rows{{"cal-a-google", "pending_delete", "2"}}));
  EXPECT_EQ(bookkeeping(), (Rows{{"cal-a-microsoft", "delete"}, {"cal-a-google", "update"}}));
  // An appointment without links is no error: the call succeeds and logs nothing.
  queue_removal("nothing-here");
  EXPECT_EQ(bookkeeping().size(), 2u);
  // A failing stamp leaves the hook's rows as they were.
  t.sql("UPDATE calendar_sync_links SET sync_status = 'synced'");
  // Makes the log insert fail during the stamp. The status was set to synced just before, so a
  // pending_delete left behind would show; reading synced afterwards proves that the status change
  // and its stamp commit or roll back together.
  t.sql("CREATE TRIGGER refuse_log BEFORE INSERT ON sync_changelog BEGIN SELECT RAISE(ABORT, 'log refused'); END");
  auto refused = calendar_sync::enqueue_calendar_delete(*ctx, pool, "a");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("stamp calendar link cal-a-google: ")) << refused.error();
  EXPECT_EQ(t.rows("SELECT sync_status FROM calendar_sync_links"), (Rows{{"synced"}}));
}

TEST_F(CalendarQueue, OutcomesAreRecordedOnlyWhileTheLinkIsPending) {
  for (auto id : {"a", "b", "c"}) {
    appointment(id);
    queue(id);
  }
  // Gives b a calendar id beforehand, to show below that a push without one does not wipe it.
  t.sql("UPDATE calendar_sync_links SET external_calendar_id = 'kept' WHERE id = 'cal-b-microsoft'");
  auto synced = calendar_sync::mark_calendar_link_synced(*ctx, pool, "cal-a-microsoft", "ev-a", "cal-1", "\"1\"");
  ASSERT_TRUE(synced.has_value()) << synced.error();
  EXPECT_TRUE(*synced);
  EXPECT_EQ(link("cal-a-microsoft"), (Rows{{"synced", "ev-a", "cal-1", "\"1\"", "-"}}));
  EXPECT_EQ(t.rows("SELECT device_id FROM field_timestamps WHERE entity_id = 'cal-a-microsoft' AND field_name = "
                   "'external_event_id'"),
            (Rows{{ctx->device_id}}))
      << "the event is this device's";
  // A missing calendar id keeps the stored 'kept', while a missing tag is stored as NULL.
  EXPECT_TRUE(*calendar_sync::mark_calendar_link_synced(*ctx, pool, "cal-b-microsoft", "ev-b", std::nullopt, std::nullopt));
  EXPECT_EQ(link("cal-b-microsoft"), (Rows{{"synced", "ev-b", "kept", "-", "-"}}));
  // The link is synced by now, so the call answers false, which is a normal result and not an
  // error, and 'ev-x' is not recorded.
  EXPECT_FALSE(*calendar_sync::mark_calendar_link_synced(*ctx, pool, "cal-a-microsoft", "ev-x", std::nullopt, std::nullopt))
      << "no longer pending";

  queue_removal("c");  // never pushed: gone
  queue("c");
  // Stands for a removal queued while a push was under way. The late push result must not
  // overwrite it: the link stays pending_delete and 'ev-c' is not stored.
  t.sql("UPDATE calendar_sync_links SET sync_status = 'pending_delete' WHERE id = 'cal-c-microsoft'");
  EXPECT_FALSE(*calendar_sync::mark_calendar_link_synced(*ctx, pool, "cal-c-microsoft", "ev-c", std::nullopt, std::nullopt));
  EXPECT_EQ(link("cal-c-microsoft"), (Rows{{"pending_delete", "-", "-", "-", "-"}}));

  // Unlinking needs a pending link as well. It clears the event id and tag but keeps the calendar
  // id, and the second call answers false because the link is already unlinked.
  t.sql("UPDATE calendar_sync_links SET sync_status = 'pending' WHERE id = 'cal-a-microsoft'");
  EXPECT_TRUE(*calendar_sync::unlink_calendar_event(*ctx, pool, "cal-a-microsoft"));
  EXPECT_EQ(link("cal-a-microsoft"), (Rows{{"unlinked", "-", "cal-1", "-", "-"}}));
  EXPECT_FALSE(*calendar_sync::unlink_calendar_event(*ctx, pool, "cal-a-microsoft"));

  // Taken before the error is recorded, to show that a failure stays local: neither the version
  // nor the captured fields may change.
  const auto version = t.rows("SELECT sync_version FROM calendar_sync_links WHERE id = 'cal-c-microsoft'");
  const auto notes = t.rows("SELECT COUNT(*) FROM sync_field_capture");
  // Unlike the outcomes above, an error is also recorded on a link that is pending_delete. The 700
  // characters are cut to 500.
  calendar_sync::mark_calendar_link_error(*ctx, pool, "cal-c-microsoft", std::string(700, 'e'));
  EXPECT_EQ(t.rows("SELECT sync_status, length(last_error) FROM calendar_sync_links WHERE id = 'cal-c-microsoft'"),
            (Rows{{"error", "500"}}));
  EXPECT_EQ(t.rows("SELECT sync_version FROM calendar_sync_links WHERE id = 'cal-c-microsoft'"), version) << "not stamped";
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM sync_field_capture"), notes);
}

// A device pushes only links without an event or whose event it made; other devices' links never
// take a place in its batch.
TEST_F(CalendarQueue, TheBatchHoldsOnlyThisDevicesLinksOldestFirst) {
  const std::string other = "ffffffffffffffffffffffffffffffff";
  // Forty links older than any of this device's own. If ownership were checked only after a row
  // limit, they could fill the batch and hold up the device's own links. They name this device as
  // last modifier, yet the event stamp says otherwise, and the stamp decides.
  for (int i = 0; i < 40; ++i) {
    const std::string a = "f" + std::to_string(i);
    appointment(a);
    t.sql("INSERT INTO calendar_sync_links (id, appointment_id, provider, sync_status, external_event_id, updated_at, "
          "last_modified_device) VALUES ('cal-" + a + "-microsoft', '" + a + "', 'microsoft', 'pending', 'ev-" + a +
          "', '2026-01-01 08:00:00', '" + ctx->device_id + "')");
    pushed_by("cal-" + a + "-microsoft", other);
  }
  // The event is passed as SQL text, so NULL goes in bare and an id brings its own quotes. No
  // stamp is written here; a caller that wants one adds it with pushed_by().
  const auto own = [&](const std::string& a, const std::string& event, const std::string& at, const std::string& device) {
    appointment(a);
    t.sql("INSERT INTO calendar_sync_links (id, appointment_id, provider, sync_status, external_event_id, updated_at, "
          "last_modified_device) VALUES ('cal-" + a + "-microsoft', '" + a + "', 'microsoft', 'pending', " + event + ", '" +
          at + "', '" + device + "')");
  };
  // No event exists yet, so this device may push it although another device changed the link last.
  own("new", "NULL", "2026-01-01 09:00:02", other);
  // Last changed elsewhere, but the event is stamped by this device, so it belongs in the batch.
  own("mine", "'ev-mine'", "2026-01-01 09:00:01", other);
  pushed_by("cal-mine-microsoft", ctx->device_id);
  // Without a stamp the last modifying device decides: this link is taken, and the next one,
  // changed by the other device, is left out.
  own("legacy", "'ev-legacy'", "2026-01-01 09:00:00", ctx->device_id);
  own("legacy-other", "'ev-lo'", "2026-01-01 09:00:00", other);
  auto batch = calendar_sync::read_calendar_batch(*ctx, pool, CalendarProvider::Microsoft);
  ASSERT_TRUE(batch.has_value()) << batch.error();
  std::vector<std::string> ids;
  for (const auto& r : *batch) ids.push_back(r.id);
  // Ordered by updated_at, oldest first: 09:00:00, 09:00:01, 09:00:02, the reverse of the order in
  // which they were inserted.
  EXPECT_EQ(ids, (std::vector<std::string>{"cal-legacy-microsoft", "cal-mine-microsoft", "cal-new-microsoft"}));
  EXPECT_EQ(ok_json("calendar_status")["pending_count"], 3) << "other devices' links wait for those devices";
}

TEST_F(CalendarQueue, LinksWhoseAppointmentMovedOnAreQueuedAgainBeforeTheBatch) {
  const std::string other = "ffffffffffffffffffffffffffffffff";
  struct Case {
    const char* id;
    const char* appointment_at;  // appointments.updated_at
    const char* extra;           // further appointment columns, "" or ", is_deleted, status" values
    const char* status;          // the link's
    bool foreign;
    const char* after;
  };
  // Every link was last changed at 10:00:00, and only a strictly later edit counts. 10:00:00.250
  // is later by its fraction, the equal time is not, and 11:00:01+01:00 is 10:00:01 in UTC, so it
  // is. "yesterday" cannot be read as a time and never compares as later. The cancelled and
  // deleted rows have an earlier time, so only the removal rule can find them. Links in error,
  // unlinked or owned by another device are left alone.
  const Case cases[] = {
      {"edited", "2026-01-01T10:00:05Z", "", "synced", false, "pending"},
      {"fraction", "2026-01-01T10:00:00.250+00:00", "", "synced", false, "pending"},
      {"whole", "2026-01-01T10:00:00Z", "", "synced", false, "synced"},
      {"earlier", "2026-01-01T09:59:59.999Z", "", "synced", false, "synced"},
      {"zoned", "2026-01-01T11:00:01+01:00", "", "synced", false, "pending"},
      {"unreadable", "yesterday", "", "synced", false, "synced"},
      {"cancelled", "2026-01-01T09:00:00Z", "cancelled", "synced", false, "pending"},
      {"deleted", "2026-01-01T09:00:00Z", "deleted", "synced", false, "pending"},
      {"errored", "2026-01-01T10:00:05Z", "cancelled", "error", false, "error"},
      {"unlinked", "2026-01-01T10:00:05Z", "", "unlinked", false, "unlinked"},
      {"theirs", "2026-01-01T10:00:05Z", "cancelled", "synced", true, "synced"},
  };
  for (const auto& c : cases) {
    const std::string id = c.id;
    const std::string status = std::string(c.extra) == "cancelled" ? "cancelled" : "scheduled";
    const std::string deleted = std::string(c.extra) == "deleted" ? "1" : "0";
    t.sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, is_deleted, updated_at) VALUES ('" +
          id + "', 'p1', '2026-03-14', '09:00', '10:00', '" + status + "', " + deleted + ", '" + c.appointment_at + "')");
    t.sql("INSERT INTO calendar_sync_links (id, appointment_id, provider, sync_status, external_event_id, updated_at) "
          "VALUES ('cal-" + id + "-microsoft', '" + id + "', 'microsoft', '" + c.status + "', 'ev-" + id +
          "', '2026-01-01 10:00:00')");
    pushed_by("cal-" + id + "-microsoft", c.foreign ? other : ctx->device_id);
  }
  // A link whose appointment has no row at all; it must be queued as a removal too.
  t.sql("INSERT INTO calendar_sync_links (id, appointment_id, provider, sync_status, external_event_id, updated_at) VALUES "
        "('cal-gone-microsoft', 'gone', 'microsoft', 'synced', 'ev-gone', '2026-01-01 10:00:00')");
  pushed_by("cal-gone-microsoft", ctx->device_id);
  std::ostringstream out, err;
  const auto counts = calendar_sync::requeue_before_drain(*ctx, pool, CalendarProvider::Microsoft, out, err);
  for (const auto& c : cases)
    EXPECT_EQ(t.rows("SELECT sync_status FROM calendar_sync_links WHERE id = 'cal-" + std::string(c.id) + "-microsoft'"),
              (Rows{{c.after}}))
        << c.id;
  // Removals are set to pending, not pending_delete; a missing date, a deletion or a cancelled
  // status makes is_removal() true once the row is read for the batch.
  EXPECT_EQ(t.rows("SELECT sync_status FROM calendar_sync_links WHERE id = 'cal-gone-microsoft'"), (Rows{{"pending"}}));
  // Changed are edited, fraction and zoned; removed are cancelled, deleted and gone. Each link is
  // counted once.
  EXPECT_EQ(counts.changed, 3);
  EXPECT_EQ(counts.removed, 3);
  EXPECT_EQ(out.str(),
            "[calendar-sync] re-queued 3 event(s) whose appointment changed since the last push\n"
            "[calendar-sync] re-queued 3 removal(s) that were never queued\n");
  EXPECT_EQ(err.str(), "");
  // Nothing touched since: the next pass finds nothing and prints nothing.
  std::ostringstream again;
  // The links queued above are now pending and no longer synced, so a second pass has nothing to
  // pick up.
  const auto idle = calendar_sync::requeue_before_drain(*ctx, pool, CalendarProvider::Microsoft, again, again);
  EXPECT_EQ(idle.changed + idle.removed, 0);
  EXPECT_EQ(again.str(), "");
  // The hints name the links still to be looked at; a finished pass must leave none, or each later
  // drain would look at them again.
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM calendar_requeue_hints"), (Rows{{"0"}}));
}

// The re-queue against the two full statements, on random queues changed at random between passes
// by every kind of write (the write path, raw rows as a peer or the sample data would leave them,
// hard deletes), for both providers. Within a pass both must queue exactly the same links.
TEST_F(CalendarQueue, RequeuePassesQueueWhatTheFullStatementsQueueOnRandomQueues) {
  // A new seed on each run, printed and added to failure messages. To replay a failing run, set
  // this to the printed number.
  const unsigned seed = std::random_device{}();
  std::cout << "[calendar-queue] random seed " << seed << std::endl;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Gives a number from 0 to n - 1.
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::string other = "ffffffffffffffffffffffffffffffff";
  const char* providers[] = {"microsoft", "google"};
  const auto stamp = [&](int second, int millis) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "2026-01-01T10:00:%02d.%03dZ", second, millis);
    return std::string(buf);
  };
  const int kAppointments = 60;
  for (int i = 0; i < kAppointments; ++i) {
    t.sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time, updated_at) VALUES ('a" +
          std::to_string(i) + "', 'p1', '2026-03-14', '09:00', '10:00', '" + stamp(pick(20), pick(1000)) + "')");
    for (const char* p : providers) {
      // Leaves out about a third of the links, so some appointments have one provider, both or
      // neither.
      if (pick(3) == 0) continue;
      const std::string id = "cal-a" + std::to_string(i) + "-" + p;
      // Links are dated second 05 or 15 while appointments fall anywhere from 00.000 to 19.999, so
      // both outcomes of the time comparison come up often.
      t.sql("INSERT INTO calendar_sync_links (id, appointment_id, provider, sync_status, external_event_id, updated_at) "
            "VALUES ('" + id + "', 'a" + std::to_string(i) + "', '" + p + "', 'synced', 'ev', '2026-01-01 10:00:" +
            (pick(2) ? "05" : "15") + "')");
      // About a quarter of the links belong to the other device and must not be queued.
      pushed_by(id, pick(4) == 0 ? other : ctx->device_id);
    }
  }
  // The two statements as written for the queue, with the condition that the link is this device's.
  const auto reference = [&](const char* provider) {
    const std::string own = std::string(calendar_sync::kOwnLinkCondition);
    auto conn = t.open();
    // The statements run on the real tables inside a transaction that is rolled back after the
    // result is read, so the pass under test starts from the same rows the reference saw.
    EXPECT_TRUE(conn.exec("BEGIN IMMEDIATE").has_value());
    // The edit rule runs first and the removal rule second. A link the first one queues is no
    // longer synced, so the second cannot take it again.
    for (const std::string& tail :
         {std::string("AND EXISTS ( SELECT 1 FROM appointments a WHERE a.id = calendar_sync_links.appointment_id AND "
                      "COALESCE(a.is_deleted, 0) = 0 AND strftime('%Y-%m-%d %H:%M:%f', a.updated_at) > "
                      "strftime('%Y-%m-%d %H:%M:%f', calendar_sync_links.updated_at) )"),
          std::string("AND NOT EXISTS ( SELECT 1 FROM appointments a WHERE a.id = calendar_sync_links.appointment_id "
                      "AND COALESCE(a.is_deleted, 0) = 0 AND COALESCE(a.status, '') != 'cancelled' )")}) {
      auto r = conn.execute("UPDATE calendar_sync_links SET sync_status = 'pending', updated_at = datetime('now') WHERE "
                            "provider = ?1 AND sync_status = 'synced' AND external_event_id IS NOT NULL AND "
                            "COALESCE(is_deleted, 0) = 0 " + tail + " AND id IN (SELECT l.id FROM calendar_sync_links l "
                            "WHERE " + own + ")",
                            provider, ctx->device_id);
      EXPECT_TRUE(r.has_value()) << r.error();
    }
    // Only id and status are compared; updated_at is left out because each side writes its own
    // current time.
    auto rows = query_rows(conn, "SELECT id, sync_status FROM calendar_sync_links ORDER BY id");
    EXPECT_TRUE(conn.exec("ROLLBACK").has_value());
    return rows;
  };
  for (int round = 0; round < 12; ++round) {
    // Makes one to eight changes per round. Nothing is reset between rounds, so later passes meet
    // links already queued and appointments already gone.
    for (int change = 0, n = 1 + pick(8); change < n; ++change) {
      const std::string a = "a" + std::to_string(pick(kAppointments));
      const std::string p = providers[pick(2)];
      switch (pick(9)) {
        case 0:  // edited, sometimes within the second the link last changed
          t.sql("UPDATE appointments SET updated_at = '" + stamp(pick(20), pick(1000)) + "' WHERE id = '" + a + "'");
          break;
        case 1:
          // Changes the status without touching updated_at, so the re-queue cannot rely on the
          // time alone to notice it.
          t.sql("UPDATE appointments SET status = '" + std::string(pick(2) ? "cancelled" : "scheduled") + "' WHERE id = '" + a + "'");
          break;
        case 2:
          t.sql("UPDATE appointments SET is_deleted = " + std::to_string(pick(2)) + " WHERE id = '" + a + "'");
          break;
        case 3:  // gone outright, as cleared sample rows go
          t.sql("DELETE FROM appointments WHERE id = '" + a + "'");
          break;
        case 4:  // pushed by this device through the write path
          // Recording an outcome needs a pending link, so the status is set first. The link may
          // not exist in this run, which is why the result is ignored.
          t.sql("UPDATE calendar_sync_links SET sync_status = 'pending' WHERE id = 'cal-" + a + "-" + p + "'");
          (void)calendar_sync::mark_calendar_link_synced(*ctx, pool, "cal-" + a + "-" + p, "ev-" + std::to_string(round),
                                                         std::nullopt, std::nullopt);
          break;
        case 5:  // a peer's row landing: synced, its event stamped by one device or the other
          t.sql("UPDATE calendar_sync_links SET sync_status = 'synced', external_event_id = 'ev-peer', updated_at = "
                "'2026-01-01 10:00:0" + std::to_string(pick(10)) + "' WHERE id = 'cal-" + a + "-" + p + "'");
          pushed_by("cal-" + a + "-" + p, pick(2) ? other : ctx->device_id);
          break;
        case 6:
          // A link marked deleted is skipped by both rules and can come back into play in a later
          // round.
          t.sql("UPDATE calendar_sync_links SET is_deleted = " + std::to_string(pick(2)) + " WHERE id = 'cal-" + a + "-" + p + "'");
          break;
        case 7:  // an appointment that arrives again
          // Has an effect only if an earlier round deleted the appointment; otherwise the existing
          // row is kept.
          t.sql("INSERT OR IGNORE INTO appointments (id, patient_id, date, start_time, end_time, updated_at) VALUES ('" + a +
                "', 'p1', '2026-03-14', '09:00', '10:00', '" + stamp(pick(20), pick(1000)) + "')");
          break;
        default:  // a stamp that changes hands
          // Here neither the link nor the appointment changes, yet a synced link can become this
          // device's to queue, so a new stamp must be noticed as well.
          pushed_by("cal-" + a + "-" + p, pick(2) ? other : ctx->device_id);
          break;
      }
    }
    const char* provider = providers[pick(2)];
    // Must be read before the pass below, which changes the same rows for good.
    const Rows want = reference(provider);
    std::ostringstream sink;
    calendar_sync::requeue_before_drain(*ctx, pool, *calendar_sync::parse_calendar_provider(provider), sink, sink);
    // All links of both providers are compared, so queuing one too many, or one of the other
    // provider, fails as surely as missing one. The assertion is fatal because later rounds would
    // start from the wrong rows.
    ASSERT_EQ(t.rows("SELECT id, sync_status FROM calendar_sync_links ORDER BY id"), want) << "round " << round << " " << provider;
  }
}

}  // namespace
}  // namespace kalvoro::testing
