#include "domains/billing/bridges.hpp"

#include <fmt/format.h>

#include "store/record.hpp"

#include "domains/billing/billing.hpp"
#include "sync/intent.hpp"

namespace kalvoro::db::billing {

namespace {

// The invoice a payment or line names: the stored row's, else the incoming row's.
Result<std::optional<std::string>> invoice_of(Connection& db, std::string_view table, std::string_view id,
                                              const nlohmann::json* incoming) {
  auto stored = query_scalar<std::optional<std::string>>(
      db, fmt::format("SELECT invoice_id FROM {} WHERE id = ?", table), std::nullopt, id);
  if (!stored) return fail(fmt::format("reading the invoice of {} {}: {}", table, id, stored.error()));
  if (*stored) return *stored;
  if (incoming && incoming->is_object()) {
    auto it = incoming->find("invoice_id");
    if (it != incoming->end() && it->is_string()) return std::optional<std::string>(it->get<std::string>());
  }
  return std::optional<std::string>{};
}

Status check_invoice_readable(Connection& db, std::string_view invoice_id) {
  ASSIGN_OR_RETURN(auto coverage, read_invoice_derivation(db, invoice_id));
  (void)coverage;
  return ok();
}

// Derives the invoice again and logs it as moved by the peer's change: "delete" when it counts as
// deleted now, else "update". An invoice not held here is left for its own arrival.
Status relog_invoice(BridgeScope& scope, std::string_view invoice_id) {
  ASSIGN_OR_RETURN(auto held, query_scalar<std::optional<std::int64_t>>(
                                  scope.db, "SELECT COALESCE(is_deleted, 0) FROM invoices WHERE id = ?", std::nullopt,
                                  invoice_id));
  if (!held) return ok();
  ASSIGN_OR_RETURN(auto liveness, rederive_invoice(scope.db, scope.ctx, invoice_id));
  const bool deleted = liveness ? *liveness : *held != 0;
  return scope.relog("invoices", invoice_id, deleted ? "delete" : "update");
}

}  // namespace

EntityBridge invoice_bridge() {
  EntityBridge b;
  b.check = [](BridgeScope& scope, std::string_view id, const nlohmann::json&) {
    return check_invoice_readable(scope.db, id);
  };
  // A removed invoice is withdrawn: it stays on the books while it holds a live payment.
  b.remove = [](BridgeScope& scope, std::string_view id) -> Status {
    RETURN_IF_ERROR(raise_intent(scope.db, "invoice", id, "withdrawal", 2));
    ASSIGN_OR_RETURN(auto liveness, rederive_invoice(scope.db, scope.ctx, id));
    (void)liveness;
    return ok();
  };
  return b;
}

EntityBridge invoice_row_bridge(std::string_view table) {
  const std::string name(table);
  EntityBridge b;
  b.check = [name](BridgeScope& scope, std::string_view id, const nlohmann::json& incoming) -> Status {
    ASSIGN_OR_RETURN(auto invoice, invoice_of(scope.db, name, id, &incoming));
    if (!invoice) return ok();
    return check_invoice_readable(scope.db, *invoice);
  };
  auto relog_parent = [name](BridgeScope& scope, std::string_view id) -> Status {
    ASSIGN_OR_RETURN(auto invoice, invoice_of(scope.db, name, id, nullptr));
    if (!invoice) return ok();
    return relog_invoice(scope, *invoice);
  };
  b.derive = [relog_parent](BridgeScope& scope, std::string_view id, const nlohmann::json&) {
    return relog_parent(scope, id);
  };
  b.removed = relog_parent;
  return b;
}

EntityBridge service_material_bridge(std::shared_ptr<const ServiceMaterialHooks> hooks) {
  auto changed = [hooks](BridgeScope& scope, std::string_view id) -> Status {
    for (const auto& derive : hooks->changed) RETURN_IF_ERROR(derive(scope, id));
    return ok();
  };
  EntityBridge b;
  b.derive = [changed](BridgeScope& scope, std::string_view id, const nlohmann::json&) { return changed(scope, id); };
  b.removed = changed;
  return b;
}

}  // namespace kalvoro::db::billing
