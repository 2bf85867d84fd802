#include "domains/reports/visit_days.hpp"

#include <fmt/format.h>

#include "store/kept_table.hpp"

#include <string_view>

namespace kalvoro::db::reports {

namespace {

// Carried by the triggers' text: triggers of another form are rebuilt.
constexpr std::string_view kForm = "/* live visits per date, status and type */";

// A visit counts when it is live, as the reports read it; one without a date is
// in no range.
std::string counted(std::string_view r) {
  return fmt::format("COALESCE({0}.is_deleted, 0) = 0 AND {0}.date IS NOT NULL", r);
}

// quote() keeps NULL apart from any text, as GROUP BY does.
std::string add(std::string_view r) {
  return fmt::format(
      "INSERT INTO report_visit_days (date, status_key, type_key, status, appointment_type, visits) SELECT {0}.date, "
      "quote({0}.status), quote({0}.appointment_type), {0}.status, {0}.appointment_type, 1 WHERE {1} ON CONFLICT "
      "(date, status_key, type_key) DO UPDATE SET visits = visits + 1;",
      r, counted(r));
}

std::string subtract(std::string_view r) {
  const std::string key =
      fmt::format("date = {0}.date AND status_key = quote({0}.status) AND type_key = quote({0}.appointment_type)", r);
  return fmt::format(
      "UPDATE report_visit_days SET visits = visits - 1 WHERE {0} AND {1}; DELETE FROM report_visit_days WHERE {0} AND "
      "visits <= 0;",
      key, counted(r));
}

const KeptTable& visit_days_table() {
  static const KeptTable t = counted_by_triggers(
      KeptTable{
        "report_visit_days",
        "appointments",
        std::string(kForm),
        {},
        nullptr,
        "CREATE TABLE report_visit_days (date TEXT NOT NULL, status_key TEXT NOT NULL, type_key TEXT NOT NULL, status "
        "TEXT, appointment_type TEXT, visits INTEGER NOT NULL, PRIMARY KEY (date, status_key, type_key)) WITHOUT ROWID",
        fmt::format("INSERT INTO report_visit_days (date, status_key, type_key, status, appointment_type, visits) "
                    "SELECT a.date, quote(a.status), quote(a.appointment_type), a.status, a.appointment_type, COUNT(*) "
                    "FROM appointments a WHERE {} GROUP BY a.date, 2, 3",
                    counted("a")),
        // A table emptied by hand while live visits exist is rebuilt too.
        fmt::format("SELECT CASE WHEN EXISTS (SELECT 1 FROM report_visit_days) THEN 1 ELSE NOT EXISTS (SELECT 1 FROM "
                    "appointments a WHERE {}) END",
                    counted("a")),
      },
      {"report_visit_days", "date, status, appointment_type, is_deleted", add, subtract});
  return t;
}

}  // namespace

Result<bool> visit_days_current(Connection& db) { return kept_table_current(db, visit_days_table()); }

Status install_visit_days(Connection& db) { return install_kept_table(db, visit_days_table()); }

}  // namespace kalvoro::db::reports
