#include "domains/inventory/bridges.hpp"

#include <fmt/format.h>

#include "store/record.hpp"

#include "domains/inventory/purchase_orders.hpp"
#include "sync/intent.hpp"

namespace kalvoro::db::inventory {

namespace {

// The order a receipt movement belongs to derives again and is logged as moved by the peer's change:
// "delete" when it counts as deleted now, else "update". Other movements, and orders not held here,
// log nothing.
Status relog_order_of_movement(BridgeScope& scope, std::string_view movement_id) {
  auto order = query_scalar<std::optional<std::string>>(
      scope.db,
      "SELECT reference_id FROM inventory_transactions WHERE id = ? AND reference_type = 'purchase_order' AND "
      "transaction_type = 'add'",
      std::nullopt, movement_id);
  if (!order) return fail(fmt::format("reading the order of movement {}: {}", movement_id, order.error()));
  if (!*order) return ok();
  ASSIGN_OR_RETURN(auto held, query_scalar<std::optional<std::int64_t>>(
                                  scope.db, "SELECT COALESCE(is_deleted, 0) FROM purchase_orders WHERE id = ?",
                                  std::nullopt, **order));
  if (!held) return ok();
  ASSIGN_OR_RETURN(auto changed, purchasing::derive_purchase_order_state(scope.db, **order));
  const bool deleted = changed ? *changed : *held != 0;
  return scope.relog("purchase_orders", **order, deleted ? "delete" : "update");
}

}  // namespace

EntityBridge purchase_order_bridge() {
  EntityBridge b;
  // A removed order is withdrawn: it stays visible while a live receipt movement holds it.
  b.remove = [](BridgeScope& scope, std::string_view id) -> Status {
    RETURN_IF_ERROR(raise_intent(scope.db, "purchase_order", id, "withdrawal", 2));
    ASSIGN_OR_RETURN(auto changed, purchasing::derive_purchase_order_state(scope.db, id));
    (void)changed;
    return ok();
  };
  return b;
}

EntityBridge movement_bridge() {
  EntityBridge b;
  b.derive = [](BridgeScope& scope, std::string_view id, const nlohmann::json&) {
    return relog_order_of_movement(scope, id);
  };
  b.removed = relog_order_of_movement;
  return b;
}

}  // namespace kalvoro::db::inventory
