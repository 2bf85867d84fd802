#pragma once
// How replication reaches inventory's tables: a peer's delete of a purchase order withdraws it, and a
// receipt movement that landed or left derives its order again, which then travels on as a change
// of its own.
#include "sync/entity_bridge.hpp"

namespace kalvoro::db::inventory {

EntityBridge purchase_order_bridge();
EntityBridge movement_bridge();

}  // namespace kalvoro::db::inventory
