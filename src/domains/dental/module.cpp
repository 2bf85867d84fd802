/*
 * Plugs the dental domain into the application: its commands, sample rows, owned tables and one
 * billing hook.
 */
#include "domains/dental/module.hpp"

#include "domains/dental/bridges.hpp"
#include "domains/dental/dental_commands.hpp"
#include "domains/dental/dental_ops_commands.hpp"
#include "domains/dental/sample_rows.hpp"
#include "domains/dental/treatment.hpp"
#include "domains/dental/treatment_commands.hpp"

namespace kalvoro::main {

void register_dental_module(ModuleRegistry& registry) {
  registry.begin("dental");
  registry.sample_rows(db::dental::insert_sample_rows);
  register_dental_commands(registry.commands());
  register_dental_ops_commands(registry.commands());
  register_treatment_commands(registry.commands());
  // Billing calls this with its open transaction when an invoice line goes, so treatment items
  // drop their link to it together with the removal.
  registry.hooks<db::billing::BillingHooks>()->line_removed.push_back(db::treatment::release_invoice_line);
  registry.owns("dental_conditions");
  registry.owns("dental_images");
  registry.owns("perio_exams");
  registry.owns("perio_measurements");
  registry.owns("dental_procedures");
  registry.owns("dental_treatment_items");
  registry.owns("lab_cases");
  // The one table here registered with a bridge.
  registry.owns("patient_recare", db::dental::recare_bridge());
  registry.owns("operatories");
}

}  // namespace kalvoro::main
