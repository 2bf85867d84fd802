/*
 * Keeps four summary tables in step with invoices, visits, materials and patients, so that reports
 * can read ready counts and sums. For each table the code builds SQL text for creating it, filling
 * it from the source rows, adding one row's share and taking it out again. Triggers run the add
 * text on NEW and the subtract text on OLD, and an update does both, subtracting first. The fill
 * and the triggers use the same condition and amount helpers, because a difference between them
 * would make the kept figures drift from the source. The descriptions are built once and serve
 * both installing and checking.
 */
#include "domains/reports/report_days.hpp"

#include <fmt/format.h>

#include "store/kept_table.hpp"

#include <array>
#include <string>
#include <string_view>

namespace kalvoro::db::reports {

namespace {

// ---- Invoices: money per issue date, status and currency ------------------------------------------

constexpr std::string_view kInvoiceForm = "/* live invoices per issue date, status and currency, in cents */";

// The argument r is a row name pasted into the SQL: NEW or OLD in a trigger, a table alias in the
// fill. An invoice without an issue date is left out, as the date is part of the table's key.
std::string invoice_counted(std::string_view r) {
  return fmt::format("COALESCE({0}.is_deleted, 0) = 0 AND {0}.issue_date IS NOT NULL", r);
}
// Folds spellings of a currency together: " usd " becomes "USD", and an empty or blank one becomes
// NULL.
std::string bucket(std::string_view r) { return fmt::format("NULLIF(TRIM(UPPER({}.currency)), '')", r); }

// These names are also columns of report_invoice_days, and their order has to match
// invoice_shares, which is paired with them by index.
constexpr std::array<std::string_view, 4> kMoney = {"billed", "collected", "outstanding", "credit"};

// The row's share of billed, collected, outstanding and credit, as the summary adds them up.
std::array<std::string, 4> invoice_shares(std::string_view r) {
  // Outstanding and credit are taken per invoice and never go below 0, so an overpaid invoice does
  // not hide another's debt. A total of 100 with 30 paid gives 70 outstanding and 0 credit; a
  // total of 50 with 80 paid gives 0 and 30.
  return {invoice_cents(fmt::format("{}.total", r)), invoice_cents(fmt::format("{}.amount_paid", r)),
          invoice_cents(fmt::format("MAX(0, COALESCE({0}.total, 0) - COALESCE({0}.amount_paid, 0))", r)),
          invoice_cents(fmt::format("MAX(0, COALESCE({0}.amount_paid, 0) - COALESCE({0}.total, 0))", r))};
}

// "pattern" filled with each figure's name and the row's share, joined by ", ".
std::string each_money(std::string_view r, std::string_view pattern) {
  // In the pattern {0} is the column and {1} its share: "{0} = {0} - {1}" starts with "billed =
  // billed - " and the cents of the total, then goes on with the other three. The pattern is only
  // known at run time, so fmt checks it then and throws on a bad one.
  const auto s = invoice_shares(r);
  std::string out;
  for (size_t k = 0; k < kMoney.size(); ++k)
    out += (k ? ", " : "") + fmt::format(fmt::runtime(pattern), kMoney[k], s[k]);
  return out;
}

// Inserts a row with a count of 1, or adds to the row already there. The keys hold quote() of
// status and currency because a NULL would not conflict with another NULL: quote(NULL) is the
// plain text NULL, while the string 'NULL' keeps its quotes and stays a separate key.
std::string add_invoice(std::string_view r) {
  return fmt::format(
      "INSERT INTO report_invoice_days (date, status_key, bucket_key, status, bucket, invoices, billed, collected, "
      "outstanding, credit) SELECT {0}.issue_date, quote({0}.status), quote({1}), {0}.status, {1}, 1, {2} WHERE {3} "
      "ON CONFLICT (date, status_key, bucket_key) DO UPDATE SET invoices = invoices + 1, {4};",
      r, bucket(r), each_money(r, "{1}"), invoice_counted(r), each_money(r, "{0} = {0} + excluded.{0}"));
}

// Finds the row by the same key expressions as add_invoice, lowers it, then removes it once no
// invoice is left. The update has to carry invoice_counted: a deleted or undated invoice was never
// added, so it must not be taken out.
std::string subtract_invoice(std::string_view r) {
  const std::string key =
      fmt::format("date = {0}.issue_date AND status_key = quote({0}.status) AND bucket_key = quote({1})", r, bucket(r));
  return fmt::format(
      "UPDATE report_invoice_days SET invoices = invoices - 1, {2} WHERE {0} AND {1}; DELETE FROM report_invoice_days "
      "WHERE {0} AND invoices <= 0;",
      key, invoice_counted(r), each_money(r, "{0} = {0} - {1}"));
}

// The static is built on the first call and lives until the program ends, so the returned
// reference stays valid.
const KeptTable& invoice_days_table() {
  // The column list handed over with the two functions names each column that the condition, the
  // key and the shares read; a new figure that reads another column needs it there too. In the
  // fill, GROUP BY 2, 3 means the quoted status and currency. The last query gives 1 when the
  // table has rows, or when no invoice counts and it is rightly empty; it gives 0 when it is empty
  // although invoices count.
  static const KeptTable t = counted_by_triggers(
      KeptTable{
          "report_invoice_days",
          "invoices",
          std::string(kInvoiceForm),
          {},
          nullptr,
          "CREATE TABLE report_invoice_days (date TEXT NOT NULL, status_key TEXT NOT NULL, bucket_key TEXT NOT NULL, "
          "status TEXT, bucket TEXT, invoices INTEGER NOT NULL, billed INTEGER NOT NULL, collected INTEGER NOT NULL, "
          "outstanding INTEGER NOT NULL, credit INTEGER NOT NULL, PRIMARY KEY (date, status_key, bucket_key)) WITHOUT "
          "ROWID",
          fmt::format("INSERT INTO report_invoice_days (date, status_key, bucket_key, status, bucket, invoices, billed, "
                      "collected, outstanding, credit) SELECT i.issue_date, quote(i.status), quote({0}), i.status, {0}, "
                      "COUNT(*), {1} FROM invoices i WHERE {2} GROUP BY i.issue_date, 2, 3",
                      bucket("i"), each_money("i", "SUM({1})"), invoice_counted("i")),
          fmt::format("SELECT CASE WHEN EXISTS (SELECT 1 FROM report_invoice_days) THEN 1 ELSE NOT EXISTS (SELECT 1 FROM "
                      "invoices i WHERE {}) END",
                      invoice_counted("i")),
      },
      {"report_invoice_days", "issue_date, status, currency, total, amount_paid, is_deleted", add_invoice,
       subtract_invoice});
  return t;
}

// ---- Services and materials: kept per month ------------------------------------------------------

// A visit's month, as its first day: a month's rows are one key, the month runs compare with it.
std::string month_of(std::string_view v) { return fmt::format("(substr({}.date, 1, 7) || '-01')", v); }

// ---- Services: the services the visits used, per month, visit type and service --------------------

constexpr std::string_view kServiceForm = "/* services of live visits per month, type and service */";

// A visit counts while it is live, dated and not cancelled, as top services reads it.
std::string visit_counted(std::string_view v) {
  // A NULL status makes the comparison NULL, so such a visit is not counted either.
  return fmt::format("{0}.date IS NOT NULL AND {0}.status != 'cancelled' AND COALESCE({0}.is_deleted, 0) = 0", v);
}

// The services a visit counts once each: those of its live lines, else its own.
std::string services_of(std::string_view v) {
  // DISTINCT makes two lines of one service count once. The second half yields a row only when no
  // live line exists, so a visit with its own service A and a live line B counts for B alone. A
  // visit with neither gives one NULL service, kept under the key text NULL.
  return fmt::format(
      "SELECT DISTINCT l.service_id AS s FROM appointment_services l WHERE l.appointment_id = {0}.id AND "
      "COALESCE(l.is_deleted, 0) = 0 UNION ALL SELECT {0}.service_id WHERE NOT EXISTS (SELECT 1 FROM "
      "appointment_services l WHERE l.appointment_id = {0}.id AND COALESCE(l.is_deleted, 0) = 0)",
      v);
}

// Adds 1 for each service of the visit. Lines stored before their visit are picked up here, since
// add_line finds no visit to count them on until then.
std::string add_visit_services(std::string_view v) {
  return fmt::format(
      "INSERT INTO report_service_months (month, type_key, service_key, appointment_type, service_id, visits) SELECT "
      "{3}, quote({0}.appointment_type), quote(s), {0}.appointment_type, s, 1 FROM ({1}) WHERE {2} ON CONFLICT "
      "(month, type_key, service_key) DO UPDATE SET visits = visits + 1;",
      v, services_of(v), visit_counted(v), month_of(v));
}

// Works out the services from the lines as they stand when it runs, so those lines must still be
// the ones that were counted. The delete is limited to the visit's month and type, and removes any
// service there that has reached 0.
std::string subtract_visit_services(std::string_view v) {
  return fmt::format(
      "UPDATE report_service_months SET visits = visits - 1 WHERE month = {3} AND type_key = "
      "quote({0}.appointment_type) AND service_key IN (SELECT quote(s) FROM ({1})) AND {2}; DELETE FROM "
      "report_service_months WHERE month = {3} AND type_key = quote({0}.appointment_type) AND visits <= 0;",
      v, services_of(v), visit_counted(v), month_of(v));
}

// One more (or one less) visit using `service` on the counted visit of the line `r`, when `when` holds.
std::string bump_service(std::string_view r, std::string_view service, std::string_view when, bool more) {
  // Month and type come from the visit's stored row, not from the line. If the visit is missing or
  // not counted, the SELECT is empty and nothing changes.
  if (more)
    return fmt::format(
        "INSERT INTO report_service_months (month, type_key, service_key, appointment_type, service_id, visits) "
        "SELECT {4}, quote(a.appointment_type), quote({1}), a.appointment_type, {1}, 1 FROM appointments a WHERE a.id = "
        "{0}.appointment_id AND {2} AND {3} ON CONFLICT (month, type_key, service_key) DO UPDATE SET visits = visits + "
        "1;",
        r, service, visit_counted("a"), when, month_of("a"));
  // As the visit is looked up, lines removed after their visit has gone change nothing. The
  // visit's own delete trigger has already taken its services out, so they are not subtracted
  // twice.
  return fmt::format(
      "UPDATE report_service_months SET visits = visits - 1 WHERE (month, type_key, service_key) IN (SELECT {4}, "
      "quote(a.appointment_type), quote({1}) FROM appointments a WHERE a.id = {0}.appointment_id AND {2} AND {3}); "
      "DELETE FROM report_service_months WHERE visits <= 0 AND (month, type_key) IN (SELECT {4}, "
      "quote(a.appointment_type) FROM appointments a WHERE a.id = {0}.appointment_id);",
      r, service, visit_counted("a"), when, month_of("a"));
}

// Whether the visit of the line `r` has other live lines (of the same service when `same`).
std::string other_lines(std::string_view r, bool same) {
  // Leaves out the line itself, which is already stored when an insert or update trigger runs. IS
  // and IS NOT also compare NULLs, so two lines without a service count as the same service.
  return fmt::format(
      "EXISTS (SELECT 1 FROM appointment_services o WHERE o.appointment_id = {0}.appointment_id AND o.id IS NOT "
      "{0}.id AND COALESCE(o.is_deleted, 0) = 0{1})",
      r, same ? fmt::format(" AND o.service_id IS {}.service_id", r) : "");
}

// A live line laid on a visit: the first replaces the visit's own service, a later one adds its
// service unless another line has it. Taking one away is the reverse.
std::string add_line(std::string_view r) {
  // Take a visit with its own service A. A first line B takes 1 from A and gives 1 to B; a second
  // line C gives 1 to C; another line B changes nothing, because B is already counted for this
  // visit. A line marked deleted meets neither condition.
  const std::string live = fmt::format("COALESCE({}.is_deleted, 0) = 0", r);
  const std::string first = fmt::format("{} AND NOT {}", live, other_lines(r, false));
  const std::string later = fmt::format("{} AND {} AND NOT {}", live, other_lines(r, false), other_lines(r, true));
  // The conditions exclude each other, so a line acts either as the first or as a later one. When
  // the first line has the visit's own service, the minus and the plus cancel out.
  return bump_service(r, "a.service_id", first, false) + " " +
         bump_service(r, fmt::format("{}.service_id", r), first, true) + " " +
         bump_service(r, fmt::format("{}.service_id", r), later, true);
}
std::string subtract_line(std::string_view r) {
  // With lines B and C on a visit of service A, removing C takes 1 from C; removing B then takes 1
  // from B and gives 1 back to A. If another live line has the same service, nothing changes.
  const std::string live = fmt::format("COALESCE({}.is_deleted, 0) = 0", r);
  const std::string last = fmt::format("{} AND NOT {}", live, other_lines(r, false));
  const std::string one_of = fmt::format("{} AND {} AND NOT {}", live, other_lines(r, false), other_lines(r, true));
  return bump_service(r, fmt::format("{}.service_id", r), last, false) + " " +
         bump_service(r, "a.service_id", last, true) + " " +
         bump_service(r, fmt::format("{}.service_id", r), one_of, false);
}

// Describes the table per month, visit type and service, together with its six triggers: three on
// the visits and three on their lines. Both sides are needed, since a change to either can alter
// what a visit counts for.
const KeptTable& service_days_table() {
  static const KeptTable t = [] {
    // In the fill, UNION rather than UNION ALL drops repeated pairs of visit and service, which
    // matches the DISTINCT in services_of. The visit's id is among the columns so that two visits
    // with equal date, type and service remain two.
    KeptTable k{
        "report_service_months",
        "appointments",
        std::string(kServiceForm),
        {"report_service_visit_insert", "report_service_visit_delete", "report_service_visit_update",
         "report_service_line_insert", "report_service_line_delete", "report_service_line_update"},
        nullptr,
        "CREATE TABLE report_service_months (month TEXT NOT NULL, type_key TEXT NOT NULL, service_key TEXT NOT "
        "NULL, appointment_type TEXT, service_id TEXT, visits INTEGER NOT NULL, PRIMARY KEY (month, type_key, "
        "service_key)) WITHOUT ROWID",
        fmt::format("INSERT INTO report_service_months (month, type_key, service_key, appointment_type, service_id, "
                    "visits) SELECT {1}, quote(type), quote(service), type, service, COUNT(*) FROM (SELECT s.id, "
                    "s.date, s.appointment_type AS type, l.service_id AS service FROM appointments s JOIN "
                    "appointment_services l ON l.appointment_id = s.id AND COALESCE(l.is_deleted, 0) = 0 WHERE {0} "
                    "UNION SELECT s.id, s.date, s.appointment_type, s.service_id FROM appointments s WHERE {0} AND NOT "
                    "EXISTS (SELECT 1 FROM appointment_services l WHERE l.appointment_id = s.id AND "
                    "COALESCE(l.is_deleted, 0) = 0)) AS u GROUP BY 1, 2, 3",
                    visit_counted("s"), month_of("u")),
        fmt::format("SELECT CASE WHEN EXISTS (SELECT 1 FROM report_service_months) THEN 1 ELSE NOT EXISTS (SELECT 1 FROM "
                    "appointments a WHERE {}) END",
                    visit_counted("a")),
    };
    // The lambda outlives this block inside the static table, so it holds its own copy of the
    // text. Each trigger carries that text as an SQL comment in its body.
    const std::string form(kServiceForm);
    k.trigger_sql = [form](std::string_view name) -> std::string {
      // A visit's services are taken out before it goes, while its lines are still there.
      if (name == "report_service_visit_insert")
        return fmt::format("CREATE TRIGGER {} AFTER INSERT ON appointments BEGIN {} {} END", name, form,
                           add_visit_services("NEW"));
      if (name == "report_service_visit_delete")
        return fmt::format("CREATE TRIGGER {} BEFORE DELETE ON appointments BEGIN {} {} END", name, form,
                           subtract_visit_services("OLD"));
      // The listed columns are those that the month, the type, the service and visit_counted read,
      // plus the id that ties lines to the visit. Updates of other columns do not fire the
      // trigger.
      if (name == "report_service_visit_update")
        return fmt::format("CREATE TRIGGER {} AFTER UPDATE OF id, date, status, appointment_type, service_id, "
                           "is_deleted ON appointments BEGIN {} {} {} END",
                           name, form, subtract_visit_services("OLD"), add_visit_services("NEW"));
      if (name == "report_service_line_insert")
        return fmt::format("CREATE TRIGGER {} AFTER INSERT ON appointment_services BEGIN {} {} END", name, form,
                           add_line("NEW"));
      if (name == "report_service_line_delete")
        return fmt::format("CREATE TRIGGER {} AFTER DELETE ON appointment_services BEGIN {} {} END", name, form,
                           subtract_line("OLD"));
      // Reached for any name not matched above, which among the listed ones is the line update.
      // Changing a visit's only line from B to C, with A as its own service, gives B -1 and A +1
      // from OLD, then A -1 and C +1 from NEW.
      return fmt::format("CREATE TRIGGER {} AFTER UPDATE OF id, appointment_id, service_id, is_deleted ON "
                         "appointment_services BEGIN {} {} {} END",
                         name, form, subtract_line("OLD"), add_line("NEW"));
    };
    return k;
  }();
  return t;
}

// ---- Materials: what the visits used, per date and item ---------------------------------------------

constexpr std::string_view kMaterialForm = "/* materials of live visits per month and item, in millionths */";

std::string use_live(std::string_view u) { return fmt::format("COALESCE({}.is_deleted, 0) = 0", u); }
// Unlike visit_counted this does not look at the status, so materials used on a cancelled visit
// still count.
std::string visit_live(std::string_view v) {
  return fmt::format("COALESCE({0}.is_deleted, 0) = 0 AND {0}.date IS NOT NULL", v);
}
// Amounts are kept as whole millionths, 1.5 being 1500000, so that adding and later subtracting
// the same use returns to the same number. Sums of floating-point values could leave a remainder.
std::string quantity(std::string_view u) { return material_millionths(fmt::format("{}.quantity_used", u)); }
// Quantity times unit cost is converted once per use, and the fill sums those converted values,
// just as the triggers add them one at a time.
std::string cost(std::string_view u) {
  return material_millionths(fmt::format("{0}.quantity_used * {0}.unit_cost", u));
}

// Adds the excluded values rather than a fixed 1, so the same clause serves a single use and a
// whole group from visit_uses.
constexpr std::string_view kMaterialUpsert =
    "ON CONFLICT (month, item_key) DO UPDATE SET uses = uses + excluded.uses, quantity = quantity + excluded.quantity, "
    "cost = cost + excluded.cost;";

std::string add_use(std::string_view r) {
  // A use stored before its visit finds no row in appointments and adds nothing; the visit's
  // insert trigger counts it later. The condition on the visit also keeps uses of a deleted or
  // undated visit out.
  return fmt::format(
      "INSERT INTO report_material_months (month, item_key, item_id, uses, quantity, cost) SELECT {6}, "
      "quote({0}.item_id), {0}.item_id, 1, {1}, {2} FROM appointments a WHERE a.id = {0}.appointment_id AND {3} AND {4} "
      "{5}",
      r, quantity(r), cost(r), visit_live("a"), use_live(r), kMaterialUpsert, month_of("a"));
}
std::string subtract_use(std::string_view r) {
  // When the visit is gone or no longer live, the subquery gives NULL and the update matches no
  // month, so a use already taken out with its visit is not taken out again. The delete looks at
  // all months of the item and removes only rows without uses.
  return fmt::format(
      "UPDATE report_material_months SET uses = uses - 1, quantity = quantity - {1}, cost = cost - {2} WHERE item_key = "
      "quote({0}.item_id) AND month = (SELECT {5} FROM appointments a WHERE a.id = {0}.appointment_id AND {3}) AND "
      "{4}; DELETE FROM report_material_months WHERE item_key = quote({0}.item_id) AND uses <= 0;",
      r, quantity(r), cost(r), visit_live("a"), use_live(r), month_of("a"));
}

// A visit's uses grouped as the table keeps them, each column named as the table's with "g_" before it.
std::string visit_uses(std::string_view v) {
  // The columns come in the order of the table's own, which add_visit_uses relies on with its
  // SELECT *. Because of GROUP BY, a visit without live uses gives no row at all, instead of one
  // row with NULL sums.
  return fmt::format(
      "SELECT {5} AS g_month, quote(u.item_id) AS g_item_key, u.item_id AS g_item_id, COUNT(*) AS g_uses, "
      "SUM({1}) AS g_quantity, SUM({2}) AS g_cost FROM appointment_materials_used u WHERE u.appointment_id = {0}.id "
      "AND {3} AND {4} GROUP BY 2",
      v, quantity("u"), cost("u"), use_live("u"), visit_live(v), month_of(v));
}
std::string add_visit_uses(std::string_view v) {
  // SQLite could take the ON of ON CONFLICT for a join condition after a bare FROM; the WHERE 1
  // settles how it is parsed.
  return fmt::format(
      "INSERT INTO report_material_months (month, item_key, item_id, uses, quantity, cost) SELECT * FROM ({}) WHERE 1 "
      "{}",
      visit_uses(v), kMaterialUpsert);
}
// Subtracts whole groups: a visit with two uses of an item lowers that item's uses by 2 and its
// quantity and cost by their sums. The uses must still be stored and unchanged when this runs.
std::string subtract_visit_uses(std::string_view v) {
  // A trigger's UPDATE cannot name its table under another name: the group's columns differ instead.
  return fmt::format(
      "UPDATE report_material_months SET uses = uses - g_uses, quantity = quantity - g_quantity, cost = cost - g_cost "
      "FROM ({1}) WHERE month = g_month AND item_key = g_item_key; DELETE FROM report_material_months WHERE month = "
      "{2} AND uses <= 0;",
      v, visit_uses(v), month_of(v));
}

// Describes the table per month and item with three triggers on the uses and three on the visits,
// as a visit that moves to another month or is deleted shifts all its uses at once.
const KeptTable& material_days_table() {
  static const KeptTable t = [] {
    KeptTable k{
        "report_material_months",
        "appointment_materials_used",
        std::string(kMaterialForm),
        {"report_material_use_insert", "report_material_use_delete", "report_material_use_update",
         "report_material_visit_insert", "report_material_visit_delete", "report_material_visit_update"},
        nullptr,
        "CREATE TABLE report_material_months (month TEXT NOT NULL, item_key TEXT NOT NULL, item_id TEXT, uses INTEGER "
        "NOT NULL, quantity INTEGER NOT NULL, cost INTEGER NOT NULL, PRIMARY KEY (month, item_key)) WITHOUT ROWID",
        fmt::format("INSERT INTO report_material_months (month, item_key, item_id, uses, quantity, cost) SELECT {}, "
                    "quote(u.item_id), u.item_id, COUNT(*), SUM({}), SUM({}) FROM appointments a JOIN "
                    "appointment_materials_used u ON u.appointment_id = a.id WHERE {} AND {} GROUP BY 1, 2",
                    month_of("a"), quantity("u"), cost("u"), visit_live("a"), use_live("u")),
        fmt::format("SELECT CASE WHEN EXISTS (SELECT 1 FROM report_material_months) THEN 1 ELSE NOT EXISTS (SELECT 1 FROM "
                    "appointment_materials_used u JOIN appointments a ON a.id = u.appointment_id WHERE {} AND {}) END",
                    visit_live("a"), use_live("u")),
    };
    const std::string form(kMaterialForm);
    k.trigger_sql = [form](std::string_view name) -> std::string {
      if (name == "report_material_use_insert")
        return fmt::format("CREATE TRIGGER {} AFTER INSERT ON appointment_materials_used BEGIN {} {} END", name, form,
                           add_use("NEW"));
      if (name == "report_material_use_delete")
        return fmt::format("CREATE TRIGGER {} AFTER DELETE ON appointment_materials_used BEGIN {} {} END", name, form,
                           subtract_use("OLD"));
      // The visit link, the item, both factors of the cost and the deletion mark are what add_use
      // and subtract_use read from the row. A new column used there has to be listed here too.
      if (name == "report_material_use_update")
        return fmt::format("CREATE TRIGGER {} AFTER UPDATE OF appointment_id, item_id, quantity_used, unit_cost, "
                           "is_deleted ON appointment_materials_used BEGIN {} {} {} END",
                           name, form, subtract_use("OLD"), add_use("NEW"));
      if (name == "report_material_visit_insert")
        return fmt::format("CREATE TRIGGER {} AFTER INSERT ON appointments BEGIN {} {} END", name, form,
                           add_visit_uses("NEW"));
      // Taken out before the visit goes, while its uses are still there.
      if (name == "report_material_visit_delete")
        return fmt::format("CREATE TRIGGER {} BEFORE DELETE ON appointments BEGIN {} {} END", name, form,
                           subtract_visit_uses("OLD"));
      // The status is not listed because visit_live ignores it. Moving a visit from 2024-03-17 to
      // 2024-04-02 takes its uses out of the key 2024-03-01 and adds them to 2024-04-01.
      return fmt::format("CREATE TRIGGER {} AFTER UPDATE OF id, date, is_deleted ON appointments BEGIN {} {} {} END",
                         name, form, subtract_visit_uses("OLD"), add_visit_uses("NEW"));
    };
    return k;
  }();
  return t;
}

// ---- Patients: registrations per month, by gender, by city and by birth year -----------------------

constexpr std::string_view kPatientForm = "/* live patients per registration month, by gender, city and birth year */";

// A patient counts while live and registered at an instant that starts with a year and a month; a
// registration of another form is read from the patients (report_patient_rows's third part).
std::string patient_counted(std::string_view p) {
  // The form is pasted between single quotes, so it must not contain one itself.
  return fmt::format("COALESCE({0}.is_deleted, 0) = 0 AND {1} GLOB '{2}'", p, registration_text(p),
                     kRegistrationMonthForm);
}

// The figures a patient counts in, each as (kind, key): the gender and the city as the summary names
// them, and the birth date's year when it is a date (any other birth value keeps its text after "?").
std::string patient_key(std::string_view p, char kind) {
  // Only blank values become 'Unknown'; any other keeps its exact spelling, so "Paris" and "
  // Paris" are two keys.
  if (kind == 'g') return fmt::format("CASE WHEN TRIM(COALESCE({0}.gender, '')) = '' THEN 'Unknown' ELSE {0}.gender END", p);
  if (kind == 'c') return fmt::format("CASE WHEN TRIM(COALESCE({0}.city, '')) = '' THEN 'Unknown' ELSE {0}.city END", p);
  // Any kind other than g and c ends here. '1980-05-17' gives '1980', 'spring 1980' gives '?spring
  // 1980' and a NULL gives '?', so a value that is not a date cannot be mistaken for a year.
  return fmt::format("CASE WHEN {1} THEN substr({0}.date_of_birth, 1, 4) ELSE '?' || COALESCE(CAST({0}.date_of_birth AS "
                     "TEXT), '') END",
                     p, birth_date_is_date(p));
}

// Each counted patient appears once under every kind, so figures may be added up only within one
// kind. The fill writes no UNION ALL before 'g', which therefore has to stay first.
constexpr char kPatientKinds[] = {'g', 'c', 'b'};

// Yields three upserts in one text, one per kind, for the body of a single trigger.
std::string add_patient(std::string_view p) {
  std::string out;
  for (char kind : kPatientKinds)
    out += fmt::format(
        "INSERT INTO report_patient_months (kind, month, key, patients) SELECT '{1}', substr({2}, 1, 7), {3}, 1 WHERE "
        "{4} ON CONFLICT (kind, month, key) DO UPDATE SET patients = patients + 1; ",
        p, kind, registration_text(p), patient_key(p, kind), patient_counted(p));
  return out;
}

std::string subtract_patient(std::string_view p) {
  std::string out;
  for (char kind : kPatientKinds) {
    // The same key serves the update and the delete and is built from the helpers add_patient
    // uses, so a patient leaves exactly the rows it entered.
    const std::string key = fmt::format("kind = '{}' AND month = substr({}, 1, 7) AND key = {}", kind,
                                        registration_text(p), patient_key(p, kind));
    out += fmt::format(
        "UPDATE report_patient_months SET patients = patients - 1 WHERE {0} AND {1}; DELETE FROM report_patient_months "
        "WHERE {0} AND patients <= 0; ",
        key, patient_counted(p));
  }
  return out;
}

const KeptTable& patient_months_table() {
  static const KeptTable t = [] {
    // Joins one grouped SELECT per kind into a single INSERT. GROUP BY 2, 3 means the month and
    // the key.
    std::string fill = "INSERT INTO report_patient_months (kind, month, key, patients) ";
    for (char kind : kPatientKinds)
      fill += fmt::format("{}SELECT '{}', substr({}, 1, 7), {}, COUNT(*) FROM patients p WHERE {} GROUP BY 2, 3",
                          kind == 'g' ? "" : " UNION ALL ", kind, registration_text("p"), patient_key("p", kind),
                          patient_counted("p"));
    // The column list covers what patient_counted and patient_key read. The closing query works as
    // for the invoices: an empty table is accepted only when no patient counts.
    return counted_by_triggers(
        KeptTable{
            "report_patient_months",
            "patients",
            std::string(kPatientForm),
            {},
            nullptr,
            // The key keeps its value's own class, so that it groups as the patients' values do.
            "CREATE TABLE report_patient_months (kind TEXT NOT NULL, month TEXT NOT NULL, key NOT NULL, patients "
            "INTEGER NOT NULL, PRIMARY KEY (kind, month, key)) WITHOUT ROWID",
            fill,
            fmt::format("SELECT CASE WHEN EXISTS (SELECT 1 FROM report_patient_months) THEN 1 ELSE NOT EXISTS (SELECT "
                        "1 FROM patients p WHERE {}) END",
                        patient_counted("p")),
        },
        {"report_patient_months", "created_at, gender, city, date_of_birth, is_deleted", add_patient,
         subtract_patient});
  }();
  return t;
}

}  // namespace

std::string registration_text(std::string_view p) {
  // Brings both stored forms to one: '2024-03-05 14:22:10.123' and '2024-03-05T14:22:10Z' both
  // give '2024-03-05T14:22:10', without fraction or offset. An empty p gives the bare column name.
  return fmt::format("REPLACE(SUBSTR({}{}created_at, 1, 19), ' ', 'T')", p, p.empty() ? "" : ".");
}

std::string birth_date_is_date(std::string_view p) {
  const std::string d = fmt::format("{}{}date_of_birth", p, p.empty() ? "" : ".");
  // The pattern checks the shape and date() checks the calendar: '2023-02-30' has the right shape,
  // but SQLite turns it into '2023-03-02', which differs. IS yields 0 rather than NULL when date()
  // cannot read the text, so the result is always 0 or 1. Only the first ten characters are
  // tested, so a time after the date is allowed.
  return fmt::format("(typeof({0}) = 'text' AND substr({0}, 1, 10) GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]' "
                     "AND date(substr({0}, 1, 10)) IS substr({0}, 1, 10))",
                     d);
}

Status install_patient_report_indexes(Connection& db) {
  // The patients of a birth year by registration (a summary's ages on a year's edge), and the live
  // registrations of another form than a year and a month (usually none).
  constexpr std::string_view registered = "REPLACE(SUBSTR(created_at, 1, 19), ' ', 'T')";
  // SQLite uses an index on an expression only when the query has the same expression, so the text
  // above must stay equal to what registration_text gives. The same holds for the WHERE of a
  // partial index, which the query's own conditions have to imply.
  RETURN_IF_ERROR(db.exec(fmt::format("CREATE INDEX IF NOT EXISTS idx_patients_live_born ON patients(date_of_birth, "
                                      "{}) WHERE COALESCE(is_deleted, 0) = 0",
                                      registered)));
  return db.exec(fmt::format("CREATE INDEX IF NOT EXISTS idx_patients_live_registered_odd ON patients({0}) WHERE "
                             "COALESCE(is_deleted, 0) = 0 AND NOT ({0} GLOB '{1}')",
                             registered, kRegistrationMonthForm));
}

// Cents for money and millionths for materials: changing a factor changes the meaning of the sums
// already stored.
std::string invoice_cents(std::string_view amount) { return whole_units(amount, "100"); }

std::string material_millionths(std::string_view amount) { return whole_units(amount, "1000000"); }

// Installs one after another and stops at the first failure, leaving the later tables untouched by
// this call.
Status install_report_days(Connection& db) {
  RETURN_IF_ERROR(install_kept_table(db, invoice_days_table()));
  RETURN_IF_ERROR(install_kept_table(db, service_days_table()));
  RETURN_IF_ERROR(install_kept_table(db, material_days_table()));
  RETURN_IF_ERROR(install_patient_report_indexes(db));
  return install_kept_table(db, patient_months_table());
}

// These checks pass the same descriptions that install_report_days uses, so a table is judged by
// the definition it was installed with.
Result<bool> invoice_days_current(Connection& db) { return kept_table_current(db, invoice_days_table()); }
Result<bool> service_days_current(Connection& db) { return kept_table_current(db, service_days_table()); }
Result<bool> material_days_current(Connection& db) { return kept_table_current(db, material_days_table()); }
Result<bool> patient_months_current(Connection& db) { return kept_table_current(db, patient_months_table()); }

}  // namespace kalvoro::db::reports
