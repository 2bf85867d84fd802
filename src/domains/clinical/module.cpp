/*
 * Adds the clinical commands, the tables the module owns and its record index installer to the
 * registry.
 */
#include "domains/clinical/module.hpp"

#include "domains/clinical/records.hpp"
#include "domains/clinical/records_commands.hpp"
#include "domains/clinical/sample_rows.hpp"
#include "domains/clinical/templates_commands.hpp"

namespace kalvoro::main {

// The sample-row and index functions are handed over uncalled, so this body runs neither. A new
// clinical table needs its own owns line beside the others.
void register_clinical_module(ModuleRegistry& registry) {
  registry.begin("clinical");
  registry.sample_rows(db::clinical::insert_sample_rows);
  register_record_commands(registry.commands());
  register_treatment_plan_commands(registry.commands());
  register_prescription_template_commands(registry.commands());
  registry.owns("records");
  registry.owns("prescription_templates");
  registry.owns("prescription_template_items");
  registry.owns("treatment_plan_templates");
  registry.owns("treatment_template_milestones");
  registry.owns("treatment_template_materials");
  registry.owns("record_templates");
  registry.derived("record indexes", db::records::install_record_indexes);
}

}  // namespace kalvoro::main
