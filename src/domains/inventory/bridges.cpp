#include "domains/inventory/bridges.hpp"

#include <cmath>

#include <fmt/format.h>

#include "store/record.hpp"

#include "domains/inventory/inventory_ledger.hpp"
#include "domains/inventory/purchase_orders.hpp"
#include "domains/inventory/stock_effects.hpp"
#include "domains/inventory/stock_import.hpp"
#include "domains/inventory/stock_order.hpp"
#include "sync/intent.hpp"

namespace kalvoro::db::inventory {

namespace {

constexpr std::string_view kReceiptMovement =
    "reference_type = 'purchase_order' AND transaction_type = 'add' AND reference_id IS NOT NULL AND receipt_id IS "
    "NOT NULL";
constexpr std::string_view kVisitMovement =
    "reference_type = 'appointment' AND reference_id IS NOT NULL AND completion_id IS NOT NULL";

// Whether the order is held here and, after deriving it again, counts as deleted.
Result<std::optional<bool>> derive_order(BridgeScope& scope, std::string_view order_id) {
  ASSIGN_OR_RETURN(auto held, query_scalar<std::optional<std::int64_t>>(
                                  scope.db, "SELECT COALESCE(is_deleted, 0) FROM purchase_orders WHERE id = ?",
                                  std::nullopt, order_id));
  if (!held) return std::optional<bool>{};
  ASSIGN_OR_RETURN(auto changed, purchasing::derive_purchase_order_state(scope.db, order_id));
  (void)changed;
  auto deleted = query_scalar<std::int64_t>(scope.db, "SELECT COALESCE(is_deleted, 0) FROM purchase_orders WHERE id = ?",
                                            0, order_id);
  if (!deleted) return fail(fmt::format("reading purchase order {}: {}", order_id, deleted.error()));
  return std::optional<bool>(*deleted != 0);
}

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
  ASSIGN_OR_RETURN(auto deleted, derive_order(scope, **order));
  if (!deleted) return ok();
  return scope.relog("purchase_orders", **order, *deleted ? "delete" : "update");
}

Result<bool> movement_is(BridgeScope& scope, std::string_view id, std::string_view predicate) {
  auto found = query_scalar<std::int64_t>(
      scope.db, fmt::format("SELECT 1 FROM inventory_transactions WHERE id = ? AND {}", predicate), 0, id);
  if (!found) return fail(fmt::format("reading movement {}: {}", id, found.error()));
  return *found == 1;
}

bool text_member(const nlohmann::json* row, std::string_view name, std::string_view equals = {}) {
  if (!row || !row->is_object()) return false;
  auto it = row->find(std::string(name));
  if (it == row->end() || !it->is_string()) return false;
  const auto& s = it->get_ref<const std::string&>();
  return equals.empty() ? !s.empty() : s == equals;
}

}  // namespace

EntityBridge purchase_order_bridge() {
  EntityBridge b;
  b.derive = [](BridgeScope& scope, std::string_view id, RowChange& change) -> Status {
    if (change.kind != PeerChange::Field && change.incoming)
      RETURN_IF_ERROR(apply_incoming_intents(scope.db, "purchase_order", id, *change.incoming));
    ASSIGN_OR_RETURN(auto deleted, derive_order(scope, id));
    if (change.kind != PeerChange::Field && deleted && *deleted) change.operation = "delete";
    return ok();
  };
  // A removed order is withdrawn: it stays visible while a live receipt movement holds it.
  b.remove = [](BridgeScope& scope, std::string_view id) {
    return scope.mark_removed("purchase_orders", id, "withdrawal = 2", "COALESCE(withdrawal, 0) < 2");
  };
  b.removed = [](BridgeScope& scope, std::string_view id, RowChange& change) -> Status {
    ASSIGN_OR_RETURN(auto deleted, derive_order(scope, id));
    const bool gone = deleted && *deleted;
    if (change.kind == PeerChange::Deleted && !gone) change.operation = "update";
    if (change.kind == PeerChange::Restored && gone) change.refused = true;
    return ok();
  };
  return b;
}

EntityBridge movement_bridge(std::shared_ptr<const MovementHooks> hooks) {
  EntityBridge b;
  // A movement moves this device's stock once, when it arrives; a movement is never rewritten, so an
  // update of its other columns moves nothing.
  b.derive = [hooks](BridgeScope& scope, std::string_view id, RowChange& change) -> Status {
    if (change.kind != PeerChange::Created) return ok();
    Status placed = hooks && hooks->place ? hooks->place(scope, id) : apply_movement_to_stock(scope.db, id, scope.time());
    if (!placed)
      return fail(fmt::format("applying inventory movement {} to the local total failed: {}", id, placed.error()));
    // Where the arrival order decided what a withdrawal could take, the shared order decides instead.
    RETURN_IF_ERROR(settle_after_arrival(scope.db, id, scope.time()));
    return relog_order_of_movement(scope, id);
  };
  // Receipts and the movements of completed visits belong to their settlements, and a removed
  // movement stays removed: its effect was taken back.
  b.keep = [](BridgeScope& scope, std::string_view id, PeerChange kind,
              const nlohmann::json* incoming) -> Result<std::optional<std::string>> {
    using Why = std::optional<std::string>;
    switch (kind) {
      case PeerChange::Deleted: {
        ASSIGN_OR_RETURN(bool receipt, movement_is(scope, id, kReceiptMovement));
        if (receipt) return Why(fmt::format("[sync] ignoring a peer's removal of purchase order receipt row {}", id));
        ASSIGN_OR_RETURN(bool visit, movement_is(scope, id, kVisitMovement));
        if (visit) return Why(fmt::format("[sync] ignoring a peer's removal of inventory_transaction {}", id));
        return Why{};
      }
      case PeerChange::Restored:
        return Why(fmt::format("[sync] ignoring a restore of stock movement {}", id));
      case PeerChange::Tombstone: {
        const bool receipt = text_member(incoming, "receipt_id") && text_member(incoming, "reference_type", "purchase_order");
        const bool visit = text_member(incoming, "completion_id") && text_member(incoming, "reference_type", "appointment");
        if (receipt || visit) return Why(std::string());
        return Why{};
      }
      default:
        return Why{};
    }
  };
  b.removed = [](BridgeScope& scope, std::string_view id, RowChange& change) -> Status {
    if (change.kind != PeerChange::Deleted) return ok();
    auto unwound = unwind_movement(scope.db, id, scope.time());
    if (!unwound)
      return fail(fmt::format("unwinding voided inventory movement {} from the local total failed: {}", id,
                              unwound.error()));
    RETURN_IF_ERROR(settle_after_removal(scope.db, id, scope.time()));
    return relog_order_of_movement(scope, id);
  };
  return b;
}

EntityBridge lot_bridge() {
  EntityBridge b;
  // A lot that still holds stock is not removed.
  b.remove = [](BridgeScope& scope, std::string_view id) {
    return scope.mark_removed("inventory_lots", id, "is_deleted = 1",
                              "COALESCE(is_deleted, 0) = 0 AND COALESCE(quantity, 0) <= 0.000000001");
  };
  // A lot travels with its quantity before its movements: the receiver applies them again.
  b.outgoing = [](Connection& db, std::string_view id, nlohmann::json& row) -> Status {
    auto it = row.find("quantity");
    if (it == row.end() || !it->is_number()) return ok();
    auto before = lot_quantity_from_movements(db, id, it->get<double>());
    if (!before) return fail(fmt::format("Failed to read the movements of batch {}: {}", id, before.error()));
    *it = std::isfinite(*before) ? nlohmann::json(*before) : nlohmann::json(nullptr);
    return ok();
  };
  return b;
}

ImportHooks import_hooks(std::shared_ptr<const MovementHooks> hooks) {
  ImportHooks h;
  h.stock = [hooks](BridgeScope& scope, ImportedStock stock) {
    PlaceMovement place = [hooks](BridgeScope& s, std::string_view id) -> Status {
      return hooks && hooks->place ? hooks->place(s, id) : apply_movement_to_stock(s.db, id, s.time());
    };
    return prepare_stock_import(std::move(place), scope, std::move(stock));
  };
  h.purchase_orders = [](ImportScope& import) -> Status {
    auto ids = query_column<std::string>(import.bridge.db, "SELECT id FROM purchase_orders ORDER BY rowid");
    if (!ids) return fail("Failed to read the purchase orders after import: " + ids.error());
    for (const auto& id : *ids)
      if (auto r = purchasing::derive_purchase_order_state(import.bridge.db, id); !r)
        return fail(fmt::format("Failed to re-derive purchase order {} after import: {}", id, r.error()));
    return ok();
  };
  h.reservations = [](ImportScope& import) -> Status {
    for (const auto& item : import.items)
      if (auto r = recompute_reserved_quantity(import.bridge.db, item); !r)
        return fail(fmt::format("Failed to re-derive the reservation on item {} after import: {}", item, r.error()));
    return ok();
  };
  return h;
}

}  // namespace kalvoro::db::inventory
