// Inventory: the indexes behind the paged item lists and movement histories, lot expiry kept as a
// calendar date, and movements kept append-only.
#include "domains/inventory/inventory.hpp"
#include "database/migrations/steps.hpp"

namespace kalvoro::db::migrations {

Status step_99(Connection& db, const StepContext&) { return inventory::install_inventory_schema(db); }

}  // namespace kalvoro::db::migrations
