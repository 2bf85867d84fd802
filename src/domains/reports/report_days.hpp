#pragma once
// What the reports add up, kept per day or month as the rows are written, so that a report over years
// reads a row per day or month and kind instead of every invoice, visit and material of the range:
// - `report_invoice_days`: the live invoices per issue date, status and currency, with their money in
//   whole cents (exact integer sums, the same in any order);
// - `report_service_months`: the services the live visits not cancelled used, per month (its first
//   day), visit type and service, each visit counting a service once (its live service lines, else
//   its own service); a range's days outside its whole months are read from the visits;
// - `report_material_months`: the materials the live visits used, per month and item, with the
//   quantity and the cost in millionths (exact integer sums);
// - `report_patient_months`: the live patients per registration month (the first seven characters
//   of the registration instant as the summary compares it), by gender, by city and by birth year
//   (a birth value that is not a date keeps its own text); an age depends on the day it is read, so
//   the summary reads the patients of the few birth years whose age changes within the year, and
//   the range's registrations outside its whole months, from the patients.
// Tables outside the versioned schema, moved by triggers; each rebuilt (one scan) whenever it or one
// of its triggers is missing or of another form. When one is not current the report reads the rows.
#include "core/result.hpp"
#include "store/sqlite.hpp"

namespace kalvoro::db::reports {

// Creates or rebuilds the four tables and their triggers when they are not current.
Status install_report_days(Connection& db);

Result<bool> invoice_days_current(Connection& db);
Result<bool> service_days_current(Connection& db);
Result<bool> material_days_current(Connection& db);
Result<bool> patient_months_current(Connection& db);

// A registration kept per month starts with a year and a month (GLOB pattern).
inline constexpr std::string_view kRegistrationMonthForm = "[0-9][0-9][0-9][0-9]-[0-9][0-9]*";
// The registration instant of the patient row `p` in the one form the summary compares (either
// stored separator read as "T"), and whether its birth value is a text starting with a date.
std::string registration_text(std::string_view p);
std::string birth_date_is_date(std::string_view p);

// The share of one row `r` in the kept figures, as the live reports add it up.
std::string invoice_cents(std::string_view amount);
std::string material_millionths(std::string_view amount);

}  // namespace kalvoro::db::reports
