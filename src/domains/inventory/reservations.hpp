#pragma once
// Stock reservations: the part of an item's stock that open appointments have planned to use.
// Incremental changes (reserve, release) run on the caller's write transaction; the recompute in
// inventory_ledger derives the figure anew, and `reservation_drift` tells where the two disagree.
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "store/sqlite.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::db {

// Adds `quantity` to the item's reservation and audits the old and new values, on the caller's write
// transaction. The quantity must be finite and not negative ("Reserved quantity must be ... (got
// <value>)."); a missing item is no error. "Failed to restore reservation: <error>" when the update
// fails.
Status reserve_material(WriteTransaction& tx, std::string_view item_id, double quantity);

// Gives back `quantity` of the item's reservation, never below 0, and audits the old and new values.
// A missing item or a quantity of 0 is no error. "Failed to release reservation: <error>".
Status release_reservation(WriteTransaction& tx, std::string_view item_id, double quantity);

struct ReservationDrift {
  std::string item_id;
  double stored = 0;
  double recomputed = 0;
  bool operator==(const ReservationDrift&) const = default;
};

// Every live item whose stored reserved quantity differs (by more than a millionth of a unit) from
// what the live planned and used materials of its open appointments imply. Empty when consistent.
Result<std::vector<ReservationDrift>> reservation_drift(Connection& db);

}  // namespace kalvoro::db
