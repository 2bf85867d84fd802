#pragma once
// How a stock movement bears on its item's total and its lot: the kinds of movement, the latest live
// count of an item, and taking a voided movement back off. A count fixes the level, so after one only
// movements stamped later than it still move the total; voiding anything while a count is live
// recomputes the total from that count instead of adding or subtracting.
//
// Every operation runs on the caller's open write transaction.
#include <optional>
#include <string>
#include <string_view>

#include <cstdint>

#include "core/result.hpp"
#include "store/sqlite.hpp"

namespace kalvoro::db::inventory {

enum class MovementKind { Addition, Withdrawal, Adjustment, Unknown };

// Exact, case-sensitive: "add", "return", "restock", "initial" add; "use", "remove", "waste",
// "expired" take; "adjustment" counts; any other text is unknown.
MovementKind classify_movement_type(std::string_view transaction_type);

struct MovementStamp {
  std::string id;
  std::string created_at;
};

// True when movement a comes after movement b: the later creation stamp, equal stamps by the byte-wise
// greater id. Stamps that do not both read as times are compared as text.
bool movement_later(const MovementStamp& a, const MovementStamp& b);

// The item's live adjustment that no other live adjustment is later than, or none.
Result<std::optional<MovementStamp>> latest_adjustment(Connection& db, std::string_view item_id);

// The net effect of the item's live movements later than `reference`, in millionths of the item's
// unit (as inventory's Units): additions +quantity, withdrawals -quantity (whole, whatever they
// took), other kinds 0.
Result<std::int64_t> derive_item_quantity(Connection& db, std::string_view item_id, const MovementStamp& reference);

// Takes a tombstoned movement's effect off its item and lot. Answers whether the item must be
// recounted: only when an adjustment was voided and no live adjustment is left to count from. A row
// still live is refused; a missing row or an unknown type changes nothing and answers false.
Result<bool> unwind_movement(Connection& db, std::string_view movement_id, std::string_view now);

}  // namespace kalvoro::db::inventory
