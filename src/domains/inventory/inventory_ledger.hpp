#pragma once
// The material ledger of visits: planned quantities follow their provenance rows, and an item's
// reserved quantity follows the live plans and uses of open appointments.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "store/sqlite.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db {

// Sets the planned row's quantity_planned to the sum of its live provenance quantities when the row
// is live, has at least one live provenance row and differs from that sum by more than machine
// epsilon. Returns the row's item id when it changed the row.
Result<std::optional<std::string>> rederive_planned_quantity(Connection& db, std::string_view planned_id);

// Sets the item's reserved_quantity from the live plans and uses of its open appointments (not
// completed, cancelled or no-show): per appointment MAX(0, planned - MAX(0, used)).
Status recompute_reserved_quantity(Connection& db, std::string_view item_id);

// Gives back `quantity` of the item's reservation, never below 0, and audits the old and new values.
// A missing item or a quantity of 0 is no error. "Failed to release reservation: <error>".
Status release_reservation(Connection& db, const AppContext& ctx, std::string_view item_id, double quantity);

// Stamps the item's current row for replication ("update" change) after its reservation changed.
Status stamp_inventory_item_sync(Connection& db, const AppContext& ctx, std::string_view item_id);

}  // namespace kalvoro::db
