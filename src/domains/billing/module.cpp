/*
 * Registers the billing domain with the registry: its sample rows, its commands, the tables it
 * owns with the bridges for them, and the work to run after an import. It also hands over the step
 * that builds its indexes, which the registry gets as a function taking the connection pool.
 */
#include "domains/billing/module.hpp"

#include "domains/billing/billing.hpp"
#include "domains/billing/bridges.hpp"
#include "domains/billing/billing_commands.hpp"
#include "domains/billing/sample_rows.hpp"
#include "domains/billing/services.hpp"
#include "domains/billing/services_commands.hpp"

namespace kalvoro::main {

namespace {

// Both installs share one pooled connection, and a failure of the first returns before the service
// search is touched.
Status install_billing_indexes(const db::PoolHandle& pool) {
  ASSIGN_OR_RETURN(auto conn, pool->acquire());
  RETURN_IF_ERROR(db::billing::install_billing_indexes(conn.get()));
  return db::services::install_service_search(conn.get());
}

}  // namespace

void register_billing_module(ModuleRegistry& registry) {
  registry.begin("billing");
  registry.sample_rows(db::billing::insert_sample_rows);
  register_billing_commands(registry.commands(), registry.hooks<db::billing::BillingHooks>());
  register_services_commands(registry.commands());
  register_visit_billing_commands(registry.commands());
  registry.owns("service_categories");
  registry.owns("services");
  registry.owns("invoices", db::billing::invoice_bridge());
  registry.owns("invoice_items", db::billing::invoice_row_bridge("invoice_items"));
  registry.owns("payments", db::billing::payment_bridge());
  registry.owns("service_materials",
                db::billing::service_material_bridge(registry.hooks<db::billing::ServiceMaterialHooks>()));
  registry.owns_local("legacy_invoice_rows");
  registry.after_import(db::billing::import_hooks());
  registry.derived("billing indexes", install_billing_indexes);
}

}  // namespace kalvoro::main
