#include "domains/scheduling/materials_summary.hpp"

namespace kalvoro::db::materials_summary {

Result<AppointmentMaterialsSummary> get_appointment_materials_summary(Connection& db,
                                                                      std::string_view appointment_id) {
  // Both lists from one snapshot, so that a write between them cannot show a use without its plan.
  ASSIGN_OR_RETURN(auto snapshot, Transaction::begin(db, Transaction::Kind::Deferred));
  AppointmentMaterialsSummary s;
  s.appointment_id = std::string(appointment_id);
  ASSIGN_OR_RETURN(s.planned_materials, appointment_materials::list_planned_material_views(db, appointment_id));
  ASSIGN_OR_RETURN(s.used_materials, used::list_used_material_views(db, appointment_id));
  snapshot.rollback();
  for (const auto& p : s.planned_materials) s.total_planned_cost += p.line_cost;
  for (const auto& u : s.used_materials) s.total_used_cost += u.total_cost;
  s.variance = s.total_used_cost - s.total_planned_cost;
  return s;
}

}  // namespace kalvoro::db::materials_summary
