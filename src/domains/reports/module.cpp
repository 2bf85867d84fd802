/*
 * Registers the reports module: its name comes first, then its commands, then two index
 * installers, which are passed on as functions and not called here.
 */
#include "domains/reports/module.hpp"

#include "domains/reports/audit_queries.hpp"
#include "domains/reports/reports.hpp"
#include "domains/reports/reports_commands.hpp"

namespace kalvoro::main {

void register_reports_module(ModuleRegistry& registry) {
  registry.begin("reports");
  register_report_commands(registry.commands());
  registry.derived("audit indexes", db::audit::install_audit_indexes);
  registry.derived("report indexes", db::reports::install_report_indexes);
}

}  // namespace kalvoro::main
