#pragma once
// How replication reaches scheduling's tables: a visit, a planned or used material, a provenance row
// or a service line that a peer changed derives again what the visit plans and the stock it reserves;
// a visit's completion rows belong to its settlement, so a peer's removal of them is not taken, and a
// used line set aside by that settlement stays removed.
#include <string_view>

#include "core/result.hpp"
#include "sync/entity_bridge.hpp"

namespace kalvoro::db::appointments {

EntityBridge appointment_bridge();
// `table` is "appointment_materials_planned" or "appointment_materials_used".
EntityBridge material_row_bridge(std::string_view table);
EntityBridge material_source_bridge();
EntityBridge service_line_bridge();
EntityBridge visit_completion_bridge();
EntityBridge visit_completion_line_bridge();
// The plans fed by a service's material entry, derived again (billing's service_materials).
Status rederive_plans_of_service_material(BridgeScope& scope, std::string_view service_material_id);
// After a snapshot import: every completed visit settled again, and the material plans held before
// or fed by service lines derived again (their items' reservations follow).
ImportHooks import_hooks();
// Where a stock movement from a peer is placed before it moves the stock (inventory's movements).
Status place_movement(BridgeScope& scope, std::string_view movement_id);

}  // namespace kalvoro::db::appointments
