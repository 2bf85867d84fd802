/*
 * Fills the billing tables of the sample practice from fixed lists, loop counters and the ids in
 * the given set. Rows go in parents first: categories, services, their materials, then each
 * invoice followed by its line and, when paid, its payment. Modular arithmetic spreads services,
 * items, patients and statuses, so the same set gives the same pattern on each run.
 */
#include "domains/billing/sample_rows.hpp"

#include <array>
#include <fmt/format.h>

#include "core/ids.hpp"
#include "database/sample_data_content.hpp"

namespace kalvoro::db::billing {

namespace {

using sample_content::kServices;

struct CategoryRow {
  std::string_view name;
  std::string_view description;
};
constexpr std::array<CategoryRow, 6> kServiceCategories{{
    {"Consultas", "Servicios de consulta médica general y especializada"},
    {"Procedimientos", "Procedimientos médicos y quirúrgicos menores"},
    {"Terapias", "Sesiones de terapia y tratamiento continuo"},
    {"Estudios", "Estudios y pruebas diagnósticas"},
    {"Vacunación", "Aplicación de vacunas y biológicos"},
    {"Urgencias", "Atención de urgencias y primeros auxilios"},
}};
// Indexed by i % 8, so the repeats are weights: the 24 invoices come out as 12 paid, 6 pending, 3
// overdue and 3 draft.
constexpr std::array<std::string_view, 8> kInvoiceStatuses{"paid",    "paid",    "paid",    "paid",
                                                                  "pending", "pending", "overdue", "draft"};
constexpr std::array<std::string_view, 3> kPaymentMethods{"cash", "card", "transfer"};

}  // namespace

// Stops at the first insert that fails and returns its error. It opens no transaction itself, so
// undoing the rows already written is up to the caller.
Status insert_sample_rows(Connection& db, const SampleSet& set) {
  const SampleIds& id = set.ids;
  for (int i = 0; i < 6; ++i) {
    RETURN_IF_ERROR(sample_row(db, "Failed to create sample service category",
                               "INSERT INTO service_categories (id, name, description, created_at, updated_at, "
                               "is_sample) VALUES (?, ?, ?, datetime('now'), datetime('now'), 1)",
                               id.service_categories[i], kServiceCategories[i].name,
                               kServiceCategories[i].description));
  }
  for (int i = 0; i < 28; ++i) {
    const auto& s = kServices[i];
    RETURN_IF_ERROR(sample_row(
        db, "Failed to create sample service",
        "INSERT INTO services (id, name, category, base_price, default_duration, description, is_active, created_at, "
        "updated_at, is_sample) VALUES (?, ?, ?, ?, ?, ?, 1, datetime('now'), datetime('now'), 1)",
        id.services[i], s.name, s.category, s.base_price, static_cast<std::int64_t>(s.minutes), s.description));
  }
  for (int i = 0; i < 28; ++i) {
    // Services of this category get no materials. The test is on the category's text, which must
    // stay spelled as in the services' list.
    if (kServices[i].category == std::string_view("Consultas")) continue;
    for (int k = 0; k < 2; ++k) {
      RETURN_IF_ERROR(sample_row(
          db, "Failed to create sample service material",
          "INSERT INTO service_materials (id, service_id, item_id, quantity_needed, created_at, updated_at, "
          "is_deleted, is_sample) VALUES (?, ?, ?, ?, datetime('now'), datetime('now'), 0, 1)",
          new_uuid_v4(), id.services[i], id.items[(5 * i + 13 * k) % 100], static_cast<double>((i + k) % 4 + 1)));
    }
  }
  for (int i = 0; i < 24; ++i) {
    // 5 and 28 share no factor, so the 24 invoices bill 24 different services.
    const auto& c = kServices[(5 * i) % 28];
    const double total = 15.0 * i + c.base_price;
    const std::string status(kInvoiceStatuses[i % 8]);
    const std::string invoice_id = new_uuid_v4();
    const std::string number = fmt::format("INV-{:04}", i + 1);
    const std::int64_t days = i % 30;
    // The one line and any payment below carry this same total, so subtotal, line and amount paid
    // agree. A paid invoice's payment also takes its issue date, both being `days` before today.
    RETURN_IF_ERROR(sample_row(
        db, "Failed to create sample invoice",
        "INSERT INTO invoices (id, invoice_number, patient_id, status, issue_date, due_date, subtotal, total, "
        "amount_paid, notes, created_at, updated_at, is_sample) VALUES (?, ?, ?, ?, date('now', '-' || ? || ' days'), "
        "date('now', '+30 days'), ?, ?, ?, ?, datetime('now'), datetime('now'), 1)",
        invoice_id, number, id.patients[(3 * i) % kSamplePatients], status, days, total, total, status == "paid" ? total : 0.0,
        fmt::format("Factura por {}", c.name)));
    RETURN_IF_ERROR(sample_row(db, "Failed to create sample invoice item",
                               "INSERT INTO invoice_items (id, invoice_id, description, quantity, unit_price, total, "
                               "item_type, created_at, is_sample) VALUES (?, ?, ?, 1, ?, ?, 'service', "
                               "datetime('now'), 1)",
                               new_uuid_v4(), invoice_id, c.name, total, total));
    if (status != "paid") continue;
    RETURN_IF_ERROR(sample_row(db, "Failed to create sample payment",
                               "INSERT INTO payments (id, invoice_id, amount, payment_method, payment_date, notes, "
                               "created_at, is_sample) VALUES (?, ?, ?, ?, date('now', '-' || ? || ' days'), ?, "
                               "datetime('now'), 1)",
                               new_uuid_v4(), invoice_id, total, kPaymentMethods[i % 3], days,
                               "Pago de la factura " + number));
  }
  return ok();
}

}  // namespace kalvoro::db::billing
