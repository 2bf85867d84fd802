// The hosting device's report to a follower, read from a real stuck-change table through a running
// server's coordinator: only changes failed five times or more, per type, markers never; an empty
// report is sent too; a report that cannot be counted or delivered is only logged.
#include "replication/undelivered_report.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "replication/stuck_changes.hpp"
#include "support/replica_fixture.hpp"

namespace kalvoro::local_sync {
namespace {

// Each test calls `report` and then reads what was handed to the sender from `sent` and what was
// logged from `err`; both keep growing until a test clears them.
class UndeliveredReport : public kalvoro::testing::ReplicaFixture {
 protected:
  // Without a server the state holds no pool to count from, which is how a test makes the count
  // fail.
  std::shared_ptr<ManagedCoordinator> coordinator(bool with_server = true) {
    auto host = std::make_shared<LanSyncHost>();
    host->context = ctx;
    host->log = std::make_shared<LanLog>(out, err);
    auto c = std::make_shared<ManagedCoordinator>();
    // `cs` lives until the function returns, so the config and the server are both filled in under
    // the same guard.
    auto cs = (*c->try_write())->state->try_write();
    (*cs)->config = CoordinatorConfig{host, "dev-host", "org-1"};
    if (with_server) {
      auto server = std::make_shared<RwLocked<SyncServerState>>();
      (*server->try_write())->pool = pool;
      (*cs)->server = SyncServerHandle{make_stop_channel().first, server, 41235};
    }
    return c;
  }
  // The flag is taken by value, so the coroutine needs nothing from the lambda that called it.
  static boost::asio::awaitable<bool> answer(bool delivered) { co_return delivered; }
  void report(std::shared_ptr<ManagedCoordinator> c, bool delivered = true) {
    DirectedFrameSender send = [this, delivered](std::string recipient, SyncMessage m) {
      // The frame is recorded before the answer is made, so a refused delivery still shows up in
      // `sent`.
      sent.emplace_back(std::move(recipient), std::move(m));
      return answer(delivered);
    };
    std::exception_ptr error;
    bool done = false;
    boost::asio::co_spawn(io, send_undelivered_report(std::move(c), "follower", send), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    // A context that ran out of work stays stopped; without the restart, a second `report` in one
    // test would return from `run` at once.
    io.restart();
    io.run();
    if (error) std::rethrow_exception(error);
    // `run` also returns when nothing is left to do, so this proves the coroutine reached its end.
    EXPECT_TRUE(done);
  }
  void stuck(const std::string& type, const std::string& id, int passes, const std::string& peer = "follower") {
    ASSERT_TRUE(t.db.execute("INSERT INTO sync_stuck_changes (entity_type, entity_id, peer_device_id, failed_passes, "
                             "first_failed_at, last_failed_at) VALUES (?, ?, ?, ?, 't', 't')",
                             type, id, peer, passes));
  }
  static SyncMessage message(std::vector<StuckCount> entries) {
    return SyncMessage::make<MessageKind::UndeliveredReport>(UndeliveredReportPayload{std::move(entries)});
  }

  boost::asio::io_context io;
  std::ostringstream out, err;
  std::vector<std::pair<std::string, SyncMessage>> sent;
};

// Of the patient rows p1 (5) and p2 (9) count, giving 2, and a1 (5) gives 1. The invoice stops at
// 4, p3 belongs to another peer, and both markers are left out despite 12 passes. Appointment
// comes first although patients were inserted first.
TEST_F(UndeliveredReport, CountsChangesFailedFiveTimesPerTypeAndNeverMarkers) {
  stuck("patient", "p1", 5);
  stuck("patient", "p2", 9);
  stuck("invoice", "i1", 4);
  stuck("appointment", "a1", 5);
  stuck("patient", "p3", 7, "someone-else");
  stuck(std::string(kChangesNotPrepared), "", 12);
  stuck(std::string(kCatchUpNotBuilt), "", 12);
  auto c = coordinator();
  report(c);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "follower");
  EXPECT_EQ(sent[0].second, message({{"appointment", 1}, {"patient", 2}}));

  t.sql("DELETE FROM sync_stuck_changes");
  report(c);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].second, message({})) << "an empty report tells the follower nothing is stuck any more";
  EXPECT_EQ(err.str(), "");
}

TEST_F(UndeliveredReport, WhatCannotBeCountedOrDeliveredIsOnlyLogged) {
  report(coordinator(), /*delivered=*/false);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(err.str(), "[LocalSync] could not send follower its undelivered report; the next one replaces it\n");
  // Cleared so that the check below sees only the second call's log.
  err.str("");
  report(coordinator(/*with_server=*/false));
  // Still the one frame from the first call.
  EXPECT_EQ(sent.size(), 1u) << "nothing counted, nothing sent";
  EXPECT_TRUE(err.str().starts_with("[LocalSync] could not count the changes of follower still not taken; its next "
                                    "report will: Failed to count the stuck changes: "))
      << err.str();
}

}  // namespace
}  // namespace kalvoro::local_sync
