#include "domains/scheduling/module.hpp"

#include "domains/scheduling/appointment_answers_commands.hpp"
#include "domains/scheduling/appointment_plans_commands.hpp"
#include "domains/scheduling/appointment_prescriptions_commands.hpp"
#include "domains/scheduling/appointment_services_commands.hpp"
#include "domains/scheduling/appointments.hpp"
#include "domains/scheduling/appointments_commands.hpp"
#include "domains/scheduling/bridges.hpp"
#include "domains/billing/bridges.hpp"
#include "domains/inventory/bridges.hpp"
#include "domains/scheduling/sample_rows.hpp"
#include "domains/scheduling/visit_completion_commands.hpp"

namespace kalvoro::main {

void register_scheduling_module(ModuleRegistry& registry) {
  registry.begin("scheduling");
  registry.sample_rows(db::scheduling::insert_sample_rows);
  register_appointment_commands(registry.commands());
  register_appointment_service_commands(registry.commands());
  register_appointment_answer_commands(registry.commands());
  register_visit_completion_commands(registry.commands());
  register_appointment_plan_commands(registry.commands());
  register_appointment_prescription_commands(registry.commands());
  namespace appointments = db::appointments;
  registry.owns("appointments", appointments::appointment_bridge());
  registry.owns("appointment_treatment_plans");
  registry.owns("appointment_prescriptions");
  registry.owns("appointment_services", appointments::service_line_bridge());
  registry.owns("appointment_materials_planned", appointments::material_row_bridge("appointment_materials_planned"));
  registry.owns("appointment_materials_used", appointments::material_row_bridge("appointment_materials_used"));
  registry.owns("visit_completions", appointments::visit_completion_bridge());
  registry.owns("visit_completion_lines", appointments::visit_completion_line_bridge());
  registry.owns("appointment_material_sources", appointments::material_source_bridge());
  // A service's material entry is billing's row; the plans it feeds are this domain's.
  registry.hooks<db::billing::ServiceMaterialHooks>()->changed.push_back(appointments::rederive_plans_of_service_material);
  // A stock movement of a visit is placed by the visit's completion rules.
  registry.hooks<db::inventory::MovementHooks>()->place = appointments::place_movement;
  registry.after_import(appointments::import_hooks());
  registry.derived("appointment indexes", static_cast<Status (*)(const db::PoolHandle&)>(db::appointments::install_appointment_indexes));
  registry.derived("appointment search index", db::appointments::install_appointment_search);
}

}  // namespace kalvoro::main
