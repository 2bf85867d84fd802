#pragma once
// Materials planned on appointments: one row per item and appointment, reserving its quantity in
// stock, with the share of every cause (a service line, a treatment plan template, an entry made by
// hand) kept as a provenance row so that removing one cause gives back only its share.
//
// Planning and stamping run on the caller's open write transaction; the removals below run their own.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "domains/scheduling/appointments.hpp"
#include "domains/scheduling/material_sources.hpp"
#include "store/pool.hpp"
#include "store/sqlite.hpp"
#include "sync/write_path.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db::appointment_materials {

inline constexpr std::string_view kPlannedEntity = "appointment_material_planned";
inline constexpr std::string_view kPlannedNotFound = "Planned material not found";

struct AppointmentMaterialPlanned {
  std::string id;
  std::string appointment_id;
  std::string item_id;
  double quantity_planned = 0;
  std::optional<std::string> notes;
  std::string created_at;
  static constexpr std::string_view table_name = "appointment_materials_planned";
  KALVORO_JSON_RECORD(AppointmentMaterialPlanned, id, appointment_id, item_id, quantity_planned, notes, created_at)
};

// A planned row as the appointment screen lists it, with its item's name, unit and cost.
struct PlannedMaterialView {
  std::string id;
  std::string appointment_id;
  std::string item_id;
  std::string item_name;
  std::optional<std::string> item_unit;
  double item_cost_per_unit = 0;
  double item_quantity_in_stock = 0;
  double quantity_planned = 0;
  double line_cost = 0;
  std::optional<std::string> notes;
  KALVORO_JSON_RECORD(PlannedMaterialView, id, appointment_id, item_id, item_name, item_unit, item_cost_per_unit,
                      item_quantity_in_stock, quantity_planned, line_cost, notes)
};

// What a planning routine changed, for the stamping routine.
struct Touched {
  std::vector<std::pair<std::string, std::string>> planned;  // (planned row, item), one per material, in order
  std::vector<std::string> sources;                          // provenance rows written or raised

  // Adds the planned row and the provenance rows, each once however often it is noted.
  void note(const std::string& planned_id, const std::string& item_id, const std::vector<std::string>& source_ids);
};

// The replication data of a planned row.
nlohmann::ordered_json planned_material_to_json(const AppointmentMaterialPlanned& row);

// Plans the service's visible materials on the appointment, each tied to the service line by a
// 'service' provenance row of its own.
Result<Touched> plan_service_materials(WriteTransaction& tx, std::string_view appointment_id, std::string_view service_id,
                                       std::string_view line_id, const std::string& now);
// Plans the template's live materials, the template's share kept in one 'treatment_template' row per
// planned row.
Result<Touched> plan_template_materials(WriteTransaction& tx, std::string_view appointment_id,
                                        std::string_view template_id, const std::string& now);
// Takes back what one cause (a treatment plan template, a prescription's template) holds on the
// appointment's planned rows, whatever that cause would plan today: each row holding a share is
// lowered by the share, at most to 0, and with `give_back` the reservation the lowered quantity held
// beyond recorded use is released. Other causes' shares stay.
Status withdraw_cause_share(WriteTransaction& tx, std::string_view appointment_id, const MaterialCause& cause,
                            bool give_back, const std::string& now, Touched& touched);
// Records every touched planned row, item and provenance row as a replication change.
Status stamp_planned_material_sync(WriteTransaction& tx, const Touched& touched);

struct AddPlannedMaterialInput {
  std::string appointment_id;
  std::string item_id;
  double quantity_planned = 0;
  std::optional<std::string> notes;
  KALVORO_JSON_RECORD(AddPlannedMaterialInput, appointment_id, item_id, quantity_planned, notes)
};

using appointments::kAppointmentRemoved;
inline constexpr std::string_view kItemNotFound = "Item not found";

// Plans an item by hand on its own new row, reserving it while the visit is open; refused when the
// item's free stock is below the quantity.
Result<AppointmentMaterialPlanned> add_planned_material(const AppContext& ctx, const PoolHandle& pool,
                                                        const AddPlannedMaterialInput& input, const std::string& now);

// The appointment's live rows whose quantity is above nothing and whose item exists.
Result<std::vector<PlannedMaterialView>> list_planned_material_views(Connection& db, std::string_view appointment_id);

// Removes one live row in its own transaction: its causes other than natural-key service lines drop
// to 0, and an open visit gives back what the row held beyond recorded use.
Status remove_planned_material(const AppContext& ctx, const PoolHandle& pool, std::string_view id);
// Removes every live row of the appointment, one transaction each; stops at the first failure.
Status clear_planned_materials(const AppContext& ctx, const PoolHandle& pool, std::string_view appointment_id);

}  // namespace kalvoro::db::appointment_materials
