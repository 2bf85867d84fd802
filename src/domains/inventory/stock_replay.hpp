#pragma once
// Replays of one item's stock history in memory. Replication can place a movement into the past of
// an item (a later completion's withdrawal taken back, a receipt recorded on two devices); the stored
// levels and the recorded `applied_quantity` of the withdrawals after it must then read as if the
// history had always been the one now stored. These functions compute that and touch no database.
//
// Movements come in replay order (the caller sorts them by position). An instant is a position at
// which the caller wants the level: it takes the level before the first movement at or after it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domains/inventory/stock_effects.hpp"

namespace kalvoro::db::inventory {

struct ReplayMovement {
  std::string id;
  std::string created_at;
  std::optional<std::string> batch_id;  // not read by the replay; callers pick a batch's movements by it
  std::int64_t position = 0;
  Units quantity = 0;
  MovementKind kind = MovementKind::Unknown;
};

// An addition that belongs to the history but is not among the movements: it stands before all of
// them, so its effect is in the level at every instant.
struct PendingAddition {
  std::string id;
  std::string created_at;
  Units quantity = 0;
};

struct LevelPoint {
  std::int64_t instant = 0;
  Units level = 0;
  bool operator==(const LevelPoint&) const = default;
};

struct StockLevels {
  Units final_level = 0;
  std::vector<LevelPoint> points;  // ascending by instant, one per instant given
};

// What one withdrawal took: `taken` is set only when the level before it was short of its quantity.
struct WithdrawalOutcome {
  std::string movement_id;
  std::optional<Units> taken;
  bool operator==(const WithdrawalOutcome&) const = default;
};

struct ItemReplay {
  bool reset_applied = false;
  std::int64_t first_reset_position = 0;  // meaningful only with reset_applied
  std::vector<LevelPoint> points;
  std::vector<WithdrawalOutcome> withdrawals;  // in replay order
  Units final_level = 0;
};

// A movement the replay has passed, for the supersession test.
struct SeenMovement {
  std::string id;
  std::string created_at;
  Units quantity = 0;
  MovementKind kind = MovementKind::Unknown;
};

// Levels without stock counts (batches have none of their own): additions add, withdrawals take
// (never below 0), counts and unknown kinds do nothing. The level starts at start + added.
StockLevels replay_stock_levels(const std::vector<ReplayMovement>& movements, std::vector<std::int64_t> instants,
                                Units start, Units added);

// The item's levels with stock counts. `prior` is the history before the replayed part (already in
// `start`); it only takes part in the supersession test. A movement stamped before a count that the
// replay has already passed is held by that count and does not move the level.
ItemReplay replay_item_history(const std::vector<ReplayMovement>& prior, const std::vector<ReplayMovement>& movements,
                               const std::vector<PendingAddition>& pending, Units start,
                               std::vector<std::int64_t> instants);

// The level that must have stood before `movements` so that replaying them ends at `recorded`, using
// what each withdrawal recorded as taken (`applied`, movement id -> applied quantity). None when a
// count among them governs. A negative result is reported on standard error and replaced by 0.
std::optional<Units> derive_starting_stock(const std::vector<ReplayMovement>& prior,
                                           const std::vector<ReplayMovement>& movements,
                                           const std::map<std::string, std::optional<Units>, std::less<>>& applied,
                                           const std::vector<PendingAddition>& pending, Units recorded);

// True when `seen` holds a count later (by creation stamp, then id) than the movement given.
bool superseded_by_reset(const std::vector<SeenMovement>& seen, std::string_view created_at, std::string_view id);

}  // namespace kalvoro::db::inventory
