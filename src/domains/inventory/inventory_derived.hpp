#pragma once
// What every opening of a database makes sure of for inventory, outside the numbered schema: the
// indexes behind the paged item lists and movement histories, lot expiry held as a calendar date or
// nothing, and movements kept append-only.
#include "core/result.hpp"
#include "store/pool.hpp"
#include "store/sqlite.hpp"

namespace kalvoro::db::inventory {

Status install_inventory_structures(Connection& db);
Status install_inventory_structures(const PoolHandle& pool);

}  // namespace kalvoro::db::inventory
