#pragma once
// An item's reserved quantity follows the live plans and uses of its open appointments.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "store/sqlite.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::db {

// Sets the item's reserved_quantity from the live plans and uses of its open appointments (not
// completed, cancelled or no-show): per appointment MAX(0, planned - MAX(0, used)). A reservation
// that already holds that figure is left as it is (its updated_at too).
Status recompute_reserved_quantity(Connection& db, std::string_view item_id);

// Stamps the item's current row for replication ("update" change) after its reservation or stock
// changed, on the caller's write transaction.
Status stamp_inventory_item_sync(WriteTransaction& tx, std::string_view item_id);

}  // namespace kalvoro::db
