/*
 * Hooks the patient domain into the module registry: its commands, its sample rows, the two tables
 * it owns and the index installers for them.
 */
#include "domains/patients/module.hpp"

#include "domains/patients/patient_chart_commands.hpp"
#include "domains/patients/patient_followups.hpp"
#include "domains/patients/patients.hpp"
#include "domains/patients/patients_commands.hpp"
#include "domains/patients/sample_rows.hpp"

namespace kalvoro::main {

void register_patients_module(ModuleRegistry& registry) {
  registry.begin("patients");
  registry.sample_rows(db::patients::insert_sample_rows);
  register_patient_commands(registry.commands());
  register_patient_chart_commands(registry.commands());
  registry.owns("patients");
  registry.owns("patient_followups");
  // The cast names the exact signature wanted, a pool handle in and a Status out. The follow-up
  // installer below already has that shape and is passed as it is.
  registry.derived("patient search and list indexes", static_cast<Status (*)(const db::PoolHandle&)>(db::patients::install_patient_indexes));
  registry.derived("follow-up indexes", db::patient_followups::install_followup_indexes);
}

}  // namespace kalvoro::main
