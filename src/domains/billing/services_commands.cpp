/*
 * Binds command names to the functions of the service catalogue and of visit invoicing. A handler
 * that takes a Connection reads; one that takes a Writer hands the writer's app context and pool
 * to a domain function, which does the change. Argument structs name the fields a command accepts,
 * and results and errors go back to the registry as the domain functions return them. Nothing is
 * kept here between calls, so rules about prices, quantities or conflicts belong in the domain
 * functions.
 */
#include "domains/billing/services_commands.hpp"

#include "core/ids.hpp"
#include "domains/billing/billing_visits.hpp"
#include "domains/billing/cfdi.hpp"
#include "domains/billing/services.hpp"
#include "domains/practice/branding_commands.hpp"
#include "gateway/common.hpp"

namespace kalvoro::main {
namespace {

namespace svc = db::services;
namespace billing = db::billing;

// Used where the id is a service's. Commands that take IdArgs name the row itself, which for a
// recipe command is the recipe row.
struct ServiceIdArgs {
  std::string service_id;
  KALVORO_ARGS(ServiceIdArgs, service_id)
};
struct CreateCategoryArgs {
  svc::CreateServiceCategoryInput input;
  KALVORO_ARGS(CreateCategoryArgs, input)
};
struct UpdateCategoryArgs {
  std::string id;
  svc::UpdateServiceCategoryInput input;
  KALVORO_ARGS(UpdateCategoryArgs, id, input)
};
struct CreateServiceArgs {
  svc::CreateServiceInput input;
  KALVORO_ARGS(CreateServiceArgs, input)
};
struct UpdateServiceArgs {
  std::string id;
  svc::UpdateServiceInput input;
  KALVORO_ARGS(UpdateServiceArgs, id, input)
};
struct AddMaterialArgs {
  svc::AddServiceMaterialInput input;
  KALVORO_ARGS(AddMaterialArgs, input)
};
// `id` is the recipe row's own id, neither the service's nor the item's.
struct UpdateMaterialArgs {
  std::string id;
  svc::UpdateServiceMaterialInput input;
  KALVORO_ARGS(UpdateMaterialArgs, id, input)
};

struct AppointmentInvoiceArgs {
  std::string appointment_id;
  std::optional<std::string> tax_base;
  std::optional<double> tax_rate;
  std::optional<std::string> currency;
  std::optional<std::string> tax_rounding;
  KALVORO_ARGS(AppointmentInvoiceArgs, appointment_id, tax_base, tax_rate, currency, tax_rounding)
};
struct InvoiceIdArgs {
  std::string invoice_id;
  KALVORO_ARGS(InvoiceIdArgs, invoice_id)
};

// `query` narrows the list to the services whose name holds it, at most `limit`.
struct ServiceListArgs {
  // Absent and empty differ: without a query the whole list is returned, while an empty string
  // that passes check_search still goes to the search.
  std::optional<std::string> query;
  // Reaches the search alone; a limit sent without a query is checked but does not shorten the
  // full list.
  std::optional<std::int64_t> limit;
  KALVORO_ARGS(ServiceListArgs, query, limit)
};

}  // namespace

void register_services_commands(CommandRegistry& registry) {
  registry.command("get_service_categories", [](db::Connection& db) { return svc::list_service_categories(db); });
  registry.command("get_service_category", [](db::Connection& db, IdArgs a) { return svc::get_service_category(db, a.id); });
  // The id is made here, one per call, so sending the same input twice asks for two rows with
  // different ids.
  registry.command("create_service_category", [](Writer& w, CreateCategoryArgs a) {
    return svc::create_service_category(w.app(), w.pool, a.input, new_uuid_v4(), w.now);
  });
  registry.command("update_service_category", [](Writer& w, UpdateCategoryArgs a) {
    return svc::update_service_category(w.app(), w.pool, a.id, a.input, w.now);
  });
  registry.command("delete_service_category",
                   [](Writer& w, IdArgs a) { return svc::delete_service_category(w.app(), w.pool, a.id); });

  registry.command("get_services", [](db::Connection& db, ServiceListArgs a) -> Result<std::vector<svc::Service>> {
    // Runs before the branch, so a refused query or limit ends the command before anything is
    // read.
    RETURN_IF_ERROR(check_search(a.query, a.limit, false));
    if (!a.query) return svc::list_services(db);
    return svc::search_services(db, *a.query, a.limit);
  });
  registry.command("get_services_with_materials",
                   [](db::Connection& db) { return svc::list_services_with_materials(db); });
  // Returns the service with its recipe, cost and capacity, unlike get_services, whose rows carry
  // the stored fields alone.
  registry.command("get_service", [](db::Connection& db, IdArgs a) { return svc::get_service(db, a.id); });
  registry.command("create_service", [](Writer& w, CreateServiceArgs a) {
    return svc::create_service(w.app(), w.pool, a.input, new_uuid_v4(), w.now);
  });
  registry.command("update_service", [](Writer& w, UpdateServiceArgs a) {
    return svc::update_service(w.app(), w.pool, a.id, a.input, w.now);
  });
  registry.command("delete_service", [](Writer& w, IdArgs a) { return svc::delete_service(w.app(), w.pool, a.id); });

  registry.command("get_service_materials",
                   [](db::Connection& db, ServiceIdArgs a) { return svc::list_service_materials(db, a.service_id); });
  registry.command("get_service_material_conflicts", [](db::Connection& db, ServiceIdArgs a) {
    return svc::get_service_material_conflicts(db, a.service_id);
  });
  // Capacity is worked out from the rows get_service_materials shows, so set-aside duplicates do
  // not count. A result of 3 limited by an item named Gauze is sent as [3, "Gauze"]. A failed read
  // returns its error, not the [null, null] pair.
  registry.command("calculate_service_capacity", [](db::Connection& db, ServiceIdArgs a) -> Result<Json> {
    ASSIGN_OR_RETURN(auto materials, svc::list_service_materials(db, a.service_id));
    return svc::capacity_json(svc::service_capacity(materials));
  });
  // No new id is passed, unlike the other creates, because a recipe row is keyed by its service
  // and item.
  registry.command("add_service_material", [](Writer& w, AddMaterialArgs a) {
    return svc::add_service_material(w.app(), w.pool, a.input, w.now);
  });
  // No time is passed: a recipe row has a creation time but no update stamp.
  registry.command("update_service_material", [](Writer& w, UpdateMaterialArgs a) {
    return svc::update_service_material(w.app(), w.pool, a.id, a.input);
  });
  // The id picks one row, but its whole (service, item) pair goes; otherwise a set-aside duplicate
  // could take the removed row's place.
  registry.command("remove_service_material",
                   [](Writer& w, IdArgs a) { return svc::remove_service_material(w.app(), w.pool, a.id); });
}

void register_visit_billing_commands(CommandRegistry& registry) {
  registry.command("create_invoice_from_appointment", [](Writer& w, AppointmentInvoiceArgs a) {
    // The braces fill the options by position. Three of the four values are optional strings, so
    // keep this order: a swap could compile and send the currency as the tax base.
    return billing::create_invoice_for_appointment(w.app(), w.pool, a.appointment_id,
                                                   {a.tax_base, a.tax_rate, a.currency, a.tax_rounding});
  });
  registry.command("reconcile_invoice_materials", [](Writer& w, InvoiceIdArgs a) {
    return billing::reconcile_invoice_material_lines(w.app(), w.pool, a.invoice_id);
  });
  // What a stamping provider would refuse in the invoice's pre-invoice, read before it is saved.
  registry.command("check_invoice_prefactura", [](CommandContext& ctx, db::Connection& db, InvoiceIdArgs a)
                                                   -> Result<std::vector<db::cfdi::PrefacturaProblem>> {
    // Builds the document with the same call as export_invoice_prefactura, so the check judges
    // what an export of the same data would hold. If the build fails, its error is returned and no
    // problem list is made.
    ASSIGN_OR_RETURN(auto doc, db::cfdi::export_invoice_prefactura(db, a.invoice_id, [&] { return load_practice_branding(ctx); }));
    return db::cfdi::prefactura_problems(doc);
  });
  registry.command("export_invoice_prefactura", [](CommandContext& ctx, db::Connection& db, InvoiceIdArgs a) {
    // Branding is passed as a callable, leaving the exporter to decide when to load it. It
    // captures `ctx` by reference, so it must not be kept after the handler returns.
    return db::cfdi::export_invoice_prefactura(db, a.invoice_id, [&] { return load_practice_branding(ctx); });
  });
}

}  // namespace kalvoro::main
