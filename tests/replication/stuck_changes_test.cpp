// Counting changes that keep failing, per change and peer, on a real database: four failed passes stay
// out of the report, the fifth puts the change in, a pass that lands it starts the count again, and
// markers count whole directions without ever showing up as changes.
#include "replication/stuck_changes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/time.hpp"
#include "support/replica_fixture.hpp"

namespace kalvoro::local_sync {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// pass() plays the end of one exchange with a peer: `processed` holds the changes it handled,
// `stuck` those that failed. table() shows the rows kept for them and report() the counts drawn
// from those rows, so a test can see a change counted while the report is still empty.
class StuckChanges : public kalvoro::testing::ReplicaFixture {
 protected:
  // The result tells whether anything was written, so a pass with nothing to do gives false.
  bool pass(const std::vector<ChangeKey>& processed, const std::vector<ChangeKey>& stuck, std::string_view peer = "p1") {
    return record_stuck_changes(pool, *ctx->clock, peer, processed, stuck);
  }
  // The last column compares the two failure stamps and reads 1 when they are equal. The test
  // clock stands still between passes, so it stays 1 after several failures.
  Rows table() {
    return rows("SELECT entity_type, entity_id, peer_device_id, failed_passes, first_failed_at = last_failed_at FROM "
                "sync_stuck_changes ORDER BY 1, 2, 3");
  }
  std::vector<StuckCount> report(std::string_view peer = "p1") {
    auto r = count_undelivered_changes(pool, peer);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? r->entries : std::vector<StuckCount>{};
  }
};

const ChangeKey kPatient{"patient", "pat-1"};
const ChangeKey kInvoice{"invoice", "inv-1"};

TEST_F(StuckChanges, TheFifthFailedPassMakesAChangeUndelivered) {
  // kInvoice is processed without having failed before, so it leaves no row; the four failures of
  // kPatient gather in one row.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pass({kInvoice}, {kPatient}));
  EXPECT_EQ(table(), (Rows{{"patient", "pat-1", "p1", "4", "1"}}));
  EXPECT_EQ(report(), std::vector<StuckCount>{}) << "four passes are not yet undelivered";
  ASSERT_TRUE(pass({}, {kPatient}));
  EXPECT_EQ(report(), (std::vector<StuckCount>{{"patient", 1}}));
  EXPECT_EQ(report("p2"), std::vector<StuckCount>{}) << "counted per peer";
}

TEST_F(StuckChanges, ALandedChangeStartsCountingAgain) {
  ASSERT_TRUE(pass({}, {kPatient}));
  ASSERT_TRUE(pass({}, {kPatient}));
  ASSERT_TRUE(pass({kPatient}, {}));
  EXPECT_EQ(table(), Rows{});
  ASSERT_TRUE(pass({}, {kPatient}));
  EXPECT_EQ(table(), (Rows{{"patient", "pat-1", "p1", "1", "1"}}));
}

TEST_F(StuckChanges, NothingToWriteWritesNothing) {
  EXPECT_FALSE(pass({}, {}));
  EXPECT_FALSE(pass({kPatient, kInvoice}, {})) << "processed changes without rows";
  ASSERT_TRUE(pass({kPatient}, {kPatient}));
  EXPECT_EQ(table(), (Rows{{"patient", "pat-1", "p1", "1", "1"}})) << "in both lists: counted as failed";
}

TEST_F(StuckChanges, MarkersCountDirectionsAndStayOutOfReports) {
  // Six failures are past the five that put a change in the report, so the empty report below is
  // due to the row being a marker, not to its count.
  for (int i = 0; i < 6; ++i) record_direction_failure(pool, *ctx->clock, kCatchUpNotBuilt, "p1", true);
  record_direction_failure(pool, *ctx->clock, kChangesNotPrepared, "", true);
  EXPECT_EQ(table(), (Rows{{"__catch_up_not_built__", "", "p1", "6", "1"}, {"__changes_not_prepared__", "", "", "1", "1"}}));
  EXPECT_EQ(report(), std::vector<StuckCount>{});
  record_direction_failure(pool, *ctx->clock, kCatchUpNotBuilt, "p1", false);
  EXPECT_EQ(table(), (Rows{{"__changes_not_prepared__", "", "", "1", "1"}}));
}

TEST_F(StuckChanges, AFollowerWhoseChangesAllLandedGetsAnEmptyReport) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pass({}, {kPatient, kInvoice}));
  EXPECT_EQ(report(), (std::vector<StuckCount>{{"invoice", 1}, {"patient", 1}})) << "ascending by type";
  ASSERT_TRUE(pass({kPatient, kInvoice}, {}));
  // Asked directly, because report() gives an empty list for a failed query too; here the value
  // must exist and be empty.
  auto empty = count_undelivered_changes(pool, "p1");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->entries.empty());
}

}  // namespace
}  // namespace kalvoro::local_sync
