#pragma once
// How a stock movement bears on its item's total and its lot, on every device alike: the effect is
// never copied between devices; each device applies a movement to its own totals when the movement
// arrives (or is recorded here) and takes it back when the movement is voided or removed.
//
// - Kinds: additions add, withdrawals take (never below 0; what a clamped withdrawal really took is
//   kept in the movement's device-local `applied_quantity`), a count (adjustment) fixes the level.
// - A count governs the movements stamped before it: after the latest live count, only movements
//   later than it (by creation stamp, then id) still move the total, whatever order they arrive in.
//
// The void command and replication call the same operations. Every one runs on the caller's open
// write transaction; `now` is the `updated_at` the totals receive.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "store/sqlite.hpp"

namespace kalvoro::db::inventory {

using Units = std::int64_t;  // millionths of the item's unit, as inventory.hpp counts them

enum class MovementKind { Addition, Withdrawal, Adjustment, Unknown };

// Exact, case-sensitive: "add", "return", "restock", "initial" add; "use", "remove", "waste",
// "expired" take; "adjustment" counts; any other text is unknown.
MovementKind classify_movement_type(std::string_view transaction_type);

struct MovementStamp {
  std::string id;
  std::string created_at;
};

// True when movement a comes after movement b: the later creation stamp, equal stamps by the byte-wise
// greater id (the write-stamp order of replication).
bool movement_later(const MovementStamp& a, const MovementStamp& b);

// The item's live adjustment that no other live adjustment is later than, or none.
Result<std::optional<MovementStamp>> latest_adjustment(Connection& db, std::string_view item_id);

// The net effect of the item's live movements later than `reference`: additions +quantity,
// withdrawals -quantity (whole, whatever they took), other kinds 0.
Result<Units> derive_item_quantity(Connection& db, std::string_view item_id, const MovementStamp& reference);

// Applies a live movement to its item's total and its lot. A movement stamped before the item's
// latest count leaves the total (the count already holds it) but still moves its lot. A missing or
// voided movement, or an unknown type (one line on standard error), changes nothing; a negative or
// oversized quantity is refused.
Status apply_movement_to_stock(Connection& db, std::string_view movement_id, std::string_view now);

// Takes a voided movement's effect off its item and lot. Answers whether the item must be recounted:
// only when a count was voided and no live count is left to count from. With a live count left, the
// total becomes that count plus the movements after it. A row still live is refused; a missing row or
// an unknown type changes nothing and answers false.
Result<bool> unwind_movement(Connection& db, std::string_view movement_id, std::string_view now);

// `amount` less the net effect of the lot's live movements, at least 0: the lot's quantity before its
// movements, for a row whose movements arrive with it.
Result<double> lot_quantity_from_movements(Connection& db, std::string_view lot_id, double amount);

}  // namespace kalvoro::db::inventory
