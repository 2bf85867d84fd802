// Replaying an item's stock history in memory: short withdrawals record what they took, a count
// holds what was stamped before it and re-applies what came later, instants read the level before
// the movement at their position, and the starting level is derived back from a recorded level.
#include "domains/inventory/stock_replay.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kalvoro::db::inventory {
namespace {

// Levels are whole numbers of millionths, so 2.75 is 2,750,000 and sums compare exactly, without
// rounding error.
constexpr Units U = 1'000'000;

// Builds a movement with two separate orders: position says when it is replayed, while created_at
// and then id say whether a count holds it. The shared default stamp means that ids alone decide
// between movements given none. The cast cuts off anything below a millionth.
ReplayMovement mv(std::string id, MovementKind kind, double quantity, std::int64_t position,
                  std::string created_at = "2024-03-01T10:00:00+00:00") {
  return {std::move(id), std::move(created_at), std::nullopt, position, static_cast<Units>(quantity * U), kind};
}
constexpr auto Add = MovementKind::Addition;
constexpr auto Take = MovementKind::Withdrawal;
constexpr auto Count = MovementKind::Adjustment;
constexpr auto Other = MovementKind::Unknown;

// start and final_level are in whole things and are scaled by U when compared. reset_applied tells
// whether a count took effect during the replay.
struct HistoryCase {
  const char* name;
  double start;
  std::vector<ReplayMovement> movements;
  double final_level;
  // One outcome for each withdrawal: the amount taken when stock ran short, or nullopt when it was
  // covered or already held by a count. A recorded 0 is different from nullopt: it means that
  // nothing was there to take.
  std::vector<WithdrawalOutcome> withdrawals;
  bool reset_applied;
};

TEST(StockReplay, ItemHistoryCases) {
  // In the clamping case the level goes from 0 to 1, the use of 9 takes that 1, and the count then
  // gives 5 + 1 - 9 = -3, stopped at 0. Clamping at each step would not show that the sum uses the
  // stated 9. In the equal-stamp case "a" sorts before the count "b" and is held, while "c" sorts
  // after it: 7 + 3 = 10.
  const std::vector<HistoryCase> cases = {
      {"a short withdrawal records what was there", 3, {mv("w", Take, 5, 1)}, 0, {{"w", 3 * U}}, false},
      {"a covered withdrawal records nothing", 5, {mv("w", Take, 5, 1)}, 0, {{"w", std::nullopt}}, false},
      {"from an empty level a withdrawal records 0", 0, {mv("w", Take, 2, 1)}, 0, {{"w", 0}}, false},
      {"a count later than an addition replayed after it holds the addition",
       0,
       {mv("c", Count, 10, 1, "2024-03-01T12:00:00+00:00"), mv("a", Add, 4, 2, "2024-03-01T11:00:00+00:00")},
       10,
       {},
       true},
      {"a count replayed after a later withdrawal re-applies it",
       0,
       {mv("w", Take, 2, 1, "2024-03-01T13:00:00+00:00"), mv("c", Count, 10, 2, "2024-03-01T12:00:00+00:00")},
       8,
       {{"w", 0}},
       true},
      {"a withdrawal held by a later count records nothing and leaves the level",
       0,
       {mv("c", Count, 10, 1, "2024-03-01T12:00:00+00:00"), mv("w", Take, 4, 2, "2024-03-01T11:00:00+00:00")},
       10,
       {{"w", std::nullopt}},
       true},
      {"the re-applied sum counts withdrawals whole and clamps once",
       0,
       {mv("a", Add, 1, 1, "2024-03-01T13:00:00+00:00"), mv("w", Take, 9, 2, "2024-03-01T13:00:01+00:00"),
        mv("c", Count, 5, 3, "2024-03-01T12:00:00+00:00")},
       0,
       {{"w", 1 * U}},
       true},
      {"equal stamps order by id", 0,
       {mv("b", Count, 7, 1, "2024-03-01T12:00:00+00:00"), mv("a", Add, 3, 2, "2024-03-01T12:00:00+00:00"),
        mv("c", Add, 3, 3, "2024-03-01T12:00:00+00:00")},
       10, {}, true},
      {"unknown kinds do nothing", 4, {mv("x", Other, 9, 1), mv("w", Take, 1, 2)}, 3, {{"w", std::nullopt}}, false},
  };
  for (const auto& c : cases) {
    // No prior movements, pending additions or instants here, so the outcome depends on the start
    // and the listed movements alone.
    auto r = replay_item_history({}, c.movements, {}, static_cast<Units>(c.start * U), {});
    EXPECT_EQ(r.final_level, static_cast<Units>(c.final_level * U)) << c.name;
    EXPECT_EQ(r.withdrawals, c.withdrawals) << c.name;
    EXPECT_EQ(r.reset_applied, c.reset_applied) << c.name;
  }
}

TEST(StockReplay, PriorMovementsOnlyDecideSupersession) {
  // The count stands before the replayed part; the start already holds it.
  std::vector<ReplayMovement> prior = {mv("c", Count, 10, 1, "2024-03-01T12:00:00+00:00")};
  // The old addition, at 11:00, is held by the prior count at 12:00 and the new one is not, so the
  // level is 10 + 1 = 11. The prior count's own 10 is not applied again.
  auto r = replay_item_history(prior,
                               {mv("old", Add, 4, 2, "2024-03-01T11:00:00+00:00"),
                                mv("new", Add, 1, 3, "2024-03-01T13:00:00+00:00")},
                               {}, 10 * U, {});
  EXPECT_EQ(r.final_level, 11 * U);
  EXPECT_FALSE(r.reset_applied) << "a prior count is not one that took effect here";
}

TEST(StockReplay, TheFirstCountThatTakesEffectIsRemembered) {
  // Each count is stamped later than those replayed before it, so all three take effect and the
  // level ends at 6. The remembered position stays at the first of them, 4, although later ones
  // override its level.
  auto r = replay_item_history({},
                               {mv("late", Count, 3, 4, "2024-03-01T09:00:00+00:00"),
                                mv("c1", Count, 10, 7, "2024-03-01T12:00:00+00:00"),
                                mv("c2", Count, 6, 9, "2024-03-01T14:00:00+00:00")},
                               {}, 0, {});
  ASSERT_TRUE(r.reset_applied);
  EXPECT_EQ(r.first_reset_position, 4);
  EXPECT_EQ(r.final_level, 6 * U);

  // The same rule in the other order: the later stamp is replayed first, so c1 at 12:00 finds a
  // count at 14:00 already standing and changes neither the level nor the remembered position.
  auto held = replay_item_history({},
                                  {mv("c2", Count, 6, 2, "2024-03-01T14:00:00+00:00"),
                                   mv("c1", Count, 10, 5, "2024-03-01T12:00:00+00:00")},
                                  {}, 0, {});
  EXPECT_EQ(held.first_reset_position, 2) << "c1 is held by the later c2 and never takes effect";
  EXPECT_EQ(held.final_level, 6 * U);
}

TEST(StockReplay, PendingAdditionsStandBeforeEveryMovementInIdOrder) {
  std::vector<PendingAddition> pending = {{"p2", "2024-03-01T11:00:00+00:00", 2 * U},
                                          {"p1", "2024-03-01T13:00:00+00:00", 1 * U}};
  // p2 is held by the prior count (stamped after it); p1 is not.
  std::vector<ReplayMovement> prior = {mv("c", Count, 5, 1, "2024-03-01T12:00:00+00:00")};
  // Only p1 counts, so the level before the first movement is 5 + 1 = 6. Instant 3 shares the
  // withdrawal's position and still reads 6; instant 4 reads 6 - 4 = 2.
  auto r = replay_item_history(prior, {mv("w", Take, 4, 3, "2024-03-01T14:00:00+00:00")}, pending, 5 * U, {2, 3, 4});
  EXPECT_EQ(r.points, (std::vector<LevelPoint>{{2, 6 * U}, {3, 6 * U}, {4, 2 * U}}));
  EXPECT_EQ(r.final_level, 2 * U);
}

TEST(StockReplay, InstantsTakeTheLevelBeforeTheMovementAtTheirPosition) {
  std::vector<ReplayMovement> history = {mv("a", Add, 5, 10), mv("w", Take, 2, 20),
                                         mv("c", Count, 1, 30, "2024-03-01T12:00:00+00:00")};
  // Given out of order and with 20 twice: the points come back sorted by position, and the
  // duplicate keeps its own entry.
  std::vector<std::int64_t> instants = {40, 20, 10, 20, 5, 25};
  // The addition makes 5, the withdrawal 3, and the count at position 30 sets 1, holding both
  // because its stamp is later. Each instant at a movement's position reads the level from before
  // it, so 10 reads 0 and 20 reads 5.
  const std::vector<LevelPoint> expected = {{5, 0}, {10, 0}, {20, 5 * U}, {20, 5 * U}, {25, 3 * U}, {40, 1 * U}};
  EXPECT_EQ(replay_item_history({}, history, {}, 0, instants).points, expected);

  // The same history without the count's effect: 5 - 2 = 3, also at instant 40, where the item
  // replay above reads 1.
  auto batch = replay_stock_levels(history, instants, 0, 0);
  EXPECT_EQ(batch.final_level, 3 * U) << "batch levels ignore counts";
  EXPECT_EQ(batch.points.back(), (LevelPoint{40, 3 * U}));
  // With no movements the two amounts are simply added, 2 + 1 = 3, for both copies of the instant.
  EXPECT_EQ(replay_stock_levels({}, {7, 7}, 2 * U, 1 * U).points, (std::vector<LevelPoint>{{7, 3 * U}, {7, 3 * U}}));
}

TEST(StockReplay, BatchLevelsStartWithTheAddedAmountAndNeverGoBelowZero) {
  // The level starts at 1 + 3 = 4. The withdrawal of 9 takes it to 0, not -5, so the later
  // addition ends at 2. Instant 2 reads 0 because it comes before the addition at its own
  // position.
  auto r = replay_stock_levels({mv("w", Take, 9, 1), mv("a", Add, 2, 2)}, {1, 2}, 1 * U, 3 * U);
  EXPECT_EQ(r.points, (std::vector<LevelPoint>{{1, 4 * U}, {2, 0}}));
  EXPECT_EQ(r.final_level, 2 * U);
}

TEST(StockReplay, SupersessionNeedsALaterCount) {
  // An addition and a count on the same stamp, so the checks below turn on the id: "b" sorts
  // before the count "c" and is held, "d" sorts after it and is not.
  std::vector<SeenMovement> seen = {{"a", "2024-03-01T12:00:00+00:00", U, Add},
                                    {"c", "2024-03-01T12:00:00+00:00", U, Count}};
  EXPECT_FALSE(superseded_by_reset({}, "2024-03-01T12:00:00+00:00", "a"));
  EXPECT_TRUE(superseded_by_reset(seen, "2024-03-01T12:00:00+00:00", "b"));
  EXPECT_FALSE(superseded_by_reset(seen, "2024-03-01T12:00:00+00:00", "d")) << "same stamp, greater id";
  EXPECT_FALSE(superseded_by_reset(seen, "2024-03-01T12:00:00+00:00", "c")) << "not later than itself";
  // The stamp is compared before the id: one millisecond earlier is enough to be held, even with
  // an id that sorts last.
  EXPECT_TRUE(superseded_by_reset(seen, "2024-03-01T11:59:59.999+00:00", "z"));
  // A later addition holds nothing; only counts do.
  EXPECT_FALSE(superseded_by_reset({{"a", "2024-03-01T13:00:00+00:00", U, Add}}, "2024-03-01T12:00:00+00:00", "b"));
}

TEST(StockReplay, StartingStockIsDerivedFromWhatWithdrawalsTook) {
  // Recorded 5 after +2 and a use of 4 that took 1: there were 4 before.
  std::map<std::string, std::optional<Units>, std::less<>> applied = {{"w", 1 * U}, {"a", std::nullopt}};
  auto start = derive_starting_stock({}, {mv("a", Add, 2, 1), mv("w", Take, 4, 2)}, applied, {}, 5 * U);
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(*start, 4 * U);

  // Without a recorded applied quantity a withdrawal counts whole; pending additions count too.
  auto whole = derive_starting_stock({}, {mv("w", Take, 4, 2)}, {}, {{"p", "2024-03-01T10:00:00+00:00", 3 * U}},
                                     5 * U);
  EXPECT_EQ(whole, std::optional<Units>(6 * U));
}

TEST(StockReplay, ANegativeStartingStockIsReportedOnStandardErrorAndClamped) {
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // 2 - 5 = -3, which becomes 0. The message gives the amount in whole things, not in millionths,
  // and goes to standard error alone.
  auto start = derive_starting_stock({}, {mv("a", Add, 5, 1)}, {}, {}, 2 * U);
  auto out = ::testing::internal::GetCapturedStdout();
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(start, std::optional<Units>(0));
  EXPECT_EQ(err, "[sync] a purchase order placement derived a negative starting stock (-3); using 0\n");
  EXPECT_EQ(out, "");

  ::testing::internal::CaptureStderr();
  // 0.5 - 2.75 = -2.25: the printed amount keeps its fraction, where the whole number above has no
  // decimals.
  auto fraction = derive_starting_stock({}, {mv("a", Add, 2.75, 1)}, {}, {}, U / 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[sync] a purchase order placement derived a negative starting stock (-2.25); using 0\n");
  EXPECT_EQ(fraction, std::optional<Units>(0));

  ::testing::internal::CaptureStderr();
  // The count fixes the level whatever stood before it, so no starting level can be worked out and
  // the answer is empty. Without the count the same numbers would give -3 and the message.
  auto governed = derive_starting_stock({}, {mv("a", Add, 5, 1), mv("c", Count, 1, 2, "2024-03-01T12:00:00+00:00")},
                                        {}, {}, 2 * U);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a count that takes effect prints nothing";
  EXPECT_FALSE(governed.has_value());
}

}  // namespace
}  // namespace kalvoro::db::inventory
