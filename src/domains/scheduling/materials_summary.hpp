#pragma once
// The materials summary of a visit: what was planned beside what was used, with their costs.
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "domains/scheduling/appointment_materials.hpp"
#include "store/sqlite.hpp"
#include "domains/scheduling/used_materials.hpp"

namespace kalvoro::db::materials_summary {

struct AppointmentMaterialsSummary {
  std::string appointment_id;
  std::vector<appointment_materials::PlannedMaterialView> planned_materials;
  std::vector<used::UsedMaterialView> used_materials;
  double total_planned_cost = 0;
  double total_used_cost = 0;
  double variance = 0;
  KALVORO_JSON_RECORD(AppointmentMaterialsSummary, appointment_id, planned_materials, used_materials,
                      total_planned_cost, total_used_cost, variance)
};

// The listable planned lines beside the live used lines (other expenses included), read in one
// snapshot; the variance is the used total less the planned total. An unknown appointment gives
// empty lists and zero totals.
Result<AppointmentMaterialsSummary> get_appointment_materials_summary(Connection& db,
                                                                      std::string_view appointment_id);

}  // namespace kalvoro::db::materials_summary
