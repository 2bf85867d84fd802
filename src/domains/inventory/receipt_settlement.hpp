#pragma once
// An order received on two devices before they met: each minted its own receipt and its own "add"
// movements. When replication brings both, every device keeps the earliest-minted receipt (receipt ids
// start with their minting time), sets the other's movements aside and places the counting receipt's
// stock at the point of the item's history where the order was first received here, rewriting the
// totals, the lots, what later withdrawals took and the stock-before of orders received after it.
//
// The set-asides and rewritten totals are local consequences: nothing here writes change-log rows.
// Every operation runs on the caller's open write transaction.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "domains/inventory/stock_replay.hpp"
#include "store/sqlite.hpp"

namespace kalvoro::db::inventory {

// The receipt movement predicate, as SQL text.
inline constexpr std::string_view kReceiptMovement =
    "reference_type = 'purchase_order' AND transaction_type = 'add' AND reference_id IS NOT NULL AND receipt_id IS "
    "NOT NULL";

// An order with the position at which its receipt stands in an item's history.
using OrderPlacement = std::pair<std::string, std::int64_t>;

// One live movement of an item as stored.
struct HistoryRow {
  std::int64_t rowid = 0;
  std::string id;
  std::string created_at;
  std::string transaction_type;
  Units quantity = 0;
  std::optional<std::string> lot_id;
  std::optional<std::string> reference_type;
  std::optional<std::string> reference_id;
  std::optional<std::string> receipt_id;
  std::optional<Units> applied_quantity;

  bool is_receipt() const;  // the receipt movement predicate on this row
};

// For each order, the smallest row number among the item's receipt movements of it (set-aside ones
// included): where the order's receipt first entered this device's history of the item.
Result<std::map<std::string, std::int64_t, std::less<>>> read_receipt_placements(Connection& db,
                                                                                std::string_view item_id);
using AppliedQuantities = std::map<std::string, std::optional<Units>, std::less<>>;

// Puts the item's total in place and records what each replayed withdrawal took, from `threshold` on
// (without a known start, a count governs: only withdrawals from the first count that took effect
// on are known to take what the replay says). `doing` names the work in the error texts.
Status write_replayed_item(Connection& db, std::string_view item_id, Units total, const ItemReplay& replay,
                           const std::vector<ReplayMovement>& movements, std::int64_t threshold,
                           const AppliedQuantities& applied, std::string_view now, std::string_view doing);

// The item's live movements, in no particular order.
Result<std::vector<HistoryRow>> read_item_history(Connection& db, std::string_view item_id);

// The movement's position: a receipt movement stands at its order's placement, any other at its row.
std::int64_t history_position(const HistoryRow& row,
                              const std::map<std::string, std::int64_t, std::less<>>& placements);
ReplayMovement replay_movement_of(const HistoryRow& row, std::int64_t position);

// Soft-deletes a live movement, stamping `now` as its updated_at.
Status set_aside_movement(Connection& db, std::string_view movement_id, std::string_view now);

Status insert_receipt_baseline(Connection& db, std::string_view order_id, std::string_view item_id,
                               std::string_view lot_id, double value);
Result<std::optional<double>> read_receipt_baseline(Connection& db, std::string_view order_id,
                                                    std::string_view item_id, std::string_view lot_id);

// Moves the stock-before of each later order by the change of the level at its placement (the level
// without less the level with the set-aside or re-placed movements). Orders with no level in both
// lists, an unchanged level, or no baseline row are left alone.
Status shift_receipt_baseline(Connection& db, const std::vector<OrderPlacement>& later_orders,
                              std::string_view item_id, std::string_view lot_id,
                              const std::vector<LevelPoint>& levels_with, const std::vector<LevelPoint>& levels_without);

// Takes `set_aside_ids` (live movements of the item) out of its history: the total and the lots move
// by what those movements changed, clamped as the real history clamped; the withdrawals after them
// take what they would have taken without them; orders received after them start from the level they
// would have found; the movements are then set aside. `excluded` is a movement being applied that has
// not touched the stock yet. Nothing here is logged for peers.
Status settle_set_aside_movements(Connection& db, std::string_view item_id, const std::vector<std::string>& set_aside_ids,
                                  std::optional<std::string_view> excluded, std::string_view now);

// Settles the order's receipts of the item that a live receipt movement belongs to. False (nothing
// done) when the movement is not a live receipt movement.
Result<bool> settle_purchase_order_receipts(Connection& db, std::string_view movement_id, std::string_view now);

}  // namespace kalvoro::db::inventory
