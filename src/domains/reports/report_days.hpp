#pragma once
// What the reports add up, kept per day or month as the rows are written, so that a report over years
// reads a row per day or month and kind instead of every invoice, visit and material of the range:
// - `report_invoice_days`: the live invoices per issue date, status and currency, with their money in
//   whole cents (exact integer sums, the same in any order);
// - `report_service_months`: the services the live visits not cancelled used, per month (its first
//   day), visit type and service, each visit counting a service once (its live service lines, else
//   its own service); a range's days outside its whole months are read from the visits;
// - `report_material_months`: the materials the live visits used, per month and item, with the
//   quantity and the cost in millionths (exact integer sums).
// Tables outside the versioned schema, moved by triggers; each rebuilt (one scan) whenever it or one
// of its triggers is missing or of another form. When one is not current the report reads the rows.
#include "core/result.hpp"
#include "store/sqlite.hpp"

namespace kalvoro::db::reports {

// Creates or rebuilds the three tables and their triggers when they are not current.
Status install_report_days(Connection& db);

Result<bool> invoice_days_current(Connection& db);
Result<bool> service_days_current(Connection& db);
Result<bool> material_days_current(Connection& db);

// The share of one row `r` in the kept figures, as the live reports add it up.
std::string invoice_cents(std::string_view amount);
std::string material_millionths(std::string_view amount);

}  // namespace kalvoro::db::reports
