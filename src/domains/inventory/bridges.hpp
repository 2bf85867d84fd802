#pragma once
// How replication reaches inventory's tables: a movement that arrives moves this device's stock and a
// removed one is taken back off it (receipts and visit movements stay: their settlements own them), a
// peer's delete of a purchase order withdraws it, a lot that still holds stock is not removed, and a
// receipt movement that landed or left derives its order again, which then travels on as a change of
// its own.
#include <functional>
#include <memory>
#include <string_view>

#include "core/result.hpp"
#include "sync/entity_bridge.hpp"

namespace kalvoro::db::inventory {

// Where a movement that arrived from a peer is placed before it moves the stock. Visits fill it in
// (a movement of a visit completed twice must not count twice); without it the movement is applied
// to the stock as it is.
struct MovementHooks {
  std::function<Status(BridgeScope&, std::string_view movement_id)> place;
};

EntityBridge purchase_order_bridge();
EntityBridge movement_bridge(std::shared_ptr<const MovementHooks> hooks);
EntityBridge lot_bridge();

// After a snapshot import: the stock history of the document's items put back in order, every
// purchase order derived again, and the reservations of the import's items recomputed.
ImportHooks import_hooks(std::shared_ptr<const MovementHooks> hooks);

}  // namespace kalvoro::db::inventory
