#pragma once
// The stock a visit takes out and gives back: the item's stock, the lots a use draws on (first expiry
// first out, never an expired lot) or a return fills, and one movement per lot drawn, each logged as
// created. Uses that no unexpired lot covers still leave stock, on a movement of their own.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "domains/inventory/inventory.hpp"
#include "store/sqlite.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::db::inventory {

inline constexpr std::string_view kNoUnexpiredLot = "No unexpired batch on file for this quantity";

// Whether the item tracks lots: it says so, or it has a live lot.
Result<bool> is_lot_tracked_item(Connection& db, std::string_view item_id);

struct VisitStockMove {
  std::string appointment_id;
  std::string item_id;
  Units quantity = 0;
  std::optional<std::string> notes;          // a use's own notes; a return always says why
  std::optional<std::string> completion_id;  // the completion the movement counts towards
  std::string now;
  std::string expiry_cutoff;                 // lots expiring before it are not drawn on
};

struct VisitStockMoved {
  std::vector<std::string> movement_ids;
  Units uncovered = 0;  // the part no unexpired lot held or took
  bool tracked = false;
};

// On the caller's write transaction. A use never takes the stock below 0; the caller checks the
// quantity against the stock first.
Result<VisitStockMoved> withdraw_for_visit(WriteTransaction& tx, const VisitStockMove& move);
Result<VisitStockMoved> return_for_visit(WriteTransaction& tx, const VisitStockMove& move);

}  // namespace kalvoro::db::inventory
