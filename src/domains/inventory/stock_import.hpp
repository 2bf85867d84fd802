#pragma once
// The stock history of the items a snapshot document brings. A document carries the source's
// movements, batches and totals; this device may hold movements of those items the source never saw
// and voids the source has not heard of. Before the rows land, this device's history of each item is
// read; once they are in, the items' movements are laid back in the source's order, this device's
// own movements after them (applied to the stock again), its voids taken back out, and the source's
// receipt baselines put in place of this device's.
#include <functional>
#include <string_view>

#include "core/result.hpp"
#include "sync/entity_bridge.hpp"

namespace kalvoro::db::inventory {

// Where a movement laid back is placed before it moves the stock (the visit's completion rules, or
// the stock itself).
using PlaceMovement = std::function<Status(BridgeScope&, std::string_view movement_id)>;

// Reads this device's history of the document's items; answers the step that puts it back.
Result<std::function<Status(BridgeScope&)>> prepare_stock_import(PlaceMovement place, BridgeScope& scope,
                                                                ImportedStock stock);

}  // namespace kalvoro::db::inventory
