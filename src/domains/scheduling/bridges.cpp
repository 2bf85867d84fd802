#include "domains/scheduling/bridges.hpp"

#include <fmt/format.h>

#include "store/record.hpp"

#include "domains/inventory/inventory_ledger.hpp"
#include "domains/scheduling/material_sources.hpp"
#include "sync/natural_key.hpp"

namespace kalvoro::db::appointments {

namespace {

// Both edges of a change run the same follow-up.
EntityBridge both_ways(std::function<Status(BridgeScope&, std::string_view)> follow_up) {
  EntityBridge b;
  b.derive = [follow_up](BridgeScope& scope, std::string_view id, const nlohmann::json&) { return follow_up(scope, id); };
  b.removed = follow_up;
  return b;
}

// Every item planned on the visit, deleted plans included, recomputes its reservation.
Status refresh_planned_item_reservations(BridgeScope& scope, std::string_view appointment_id) {
  ASSIGN_OR_RETURN(auto items, query_column<std::string>(
                                   scope.db, "SELECT DISTINCT item_id FROM appointment_materials_planned WHERE appointment_id = ?",
                                   appointment_id));
  for (const auto& item : items) RETURN_IF_ERROR(recompute_reserved_quantity(scope.db, item));
  return ok();
}

// The plan a provenance row feeds follows its live sources; when that moved the plan, its item
// recomputes its reservation.
Status refresh_source_plan_reservation(BridgeScope& scope, std::string_view source_id) {
  ASSIGN_OR_RETURN(auto planned, query_scalar<std::optional<std::string>>(
                                     scope.db, "SELECT planned_id FROM appointment_material_sources WHERE id = ?",
                                     std::nullopt, source_id));
  if (!planned) return ok();
  ASSIGN_OR_RETURN(auto item, rederive_planned_quantity(scope.db, *planned));
  if (!item) return ok();
  return recompute_reserved_quantity(scope.db, *item);
}

}  // namespace

EntityBridge appointment_bridge() { return both_ways(refresh_planned_item_reservations); }

EntityBridge material_row_bridge(std::string_view table) {
  const std::string name(table);
  return both_ways([name](BridgeScope& scope, std::string_view id) -> Status {
    auto item = query_scalar<std::optional<std::string>>(scope.db, fmt::format("SELECT item_id FROM {} WHERE id = ?", name),
                                                         std::nullopt, id);
    if (!item) return fail("reading the material row's item failed: " + item.error());
    if (!*item) return ok();  // an other expense holds no stock
    return recompute_reserved_quantity(scope.db, **item);
  });
}

EntityBridge material_source_bridge() { return both_ways(refresh_source_plan_reservation); }

EntityBridge service_line_bridge() {
  return both_ways([](BridgeScope& scope, std::string_view id) {
    return rederive_plans_for_source(scope.db, kAppointmentServicesKey, id);
  });
}

Status rederive_plans_of_service_material(BridgeScope& scope, std::string_view service_material_id) {
  return rederive_plans_for_source(scope.db, kServiceMaterialsKey, service_material_id);
}

}  // namespace kalvoro::db::appointments
