#include "domains/reports/visit_days.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace kalvoro::db::reports {

namespace {

// Carried by the triggers' text: triggers of another form are rebuilt.
constexpr std::string_view kForm = "/* live visits per date, status and type */";
constexpr std::array<std::string_view, 3> kTriggers = {"report_visit_days_insert", "report_visit_days_delete",
                                                       "report_visit_days_update"};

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

std::string trigger_sql(std::string_view name) {
  if (name == kTriggers[0])
    return fmt::format("CREATE TRIGGER {} AFTER INSERT ON appointments BEGIN {} {} END", name, kForm, add("NEW"));
  if (name == kTriggers[1])
    return fmt::format("CREATE TRIGGER {} AFTER DELETE ON appointments BEGIN {} {} END", name, kForm, subtract("OLD"));
  return fmt::format(
      "CREATE TRIGGER {} AFTER UPDATE OF date, status, appointment_type, is_deleted ON appointments BEGIN {} {} {} END",
      name, kForm, subtract("OLD"), add("NEW"));
}

Status rebuild(Connection& db) {
  ASSIGN_OR_RETURN(auto tx, Transaction::begin(db, Transaction::Kind::Immediate));
  for (auto t : kTriggers) RETURN_IF_ERROR(db.exec(fmt::format("DROP TRIGGER IF EXISTS {}", t)));
  RETURN_IF_ERROR(db.exec("DROP TABLE IF EXISTS report_visit_days"));
  RETURN_IF_ERROR(db.exec(
      "CREATE TABLE report_visit_days (date TEXT NOT NULL, status_key TEXT NOT NULL, type_key TEXT NOT NULL, status "
      "TEXT, appointment_type TEXT, visits INTEGER NOT NULL, PRIMARY KEY (date, status_key, type_key)) WITHOUT ROWID"));
  RETURN_IF_ERROR(
      db.exec(fmt::format("INSERT INTO report_visit_days (date, status_key, type_key, status, appointment_type, "
                          "visits) SELECT a.date, quote(a.status), quote(a.appointment_type), a.status, "
                          "a.appointment_type, COUNT(*) FROM appointments a WHERE {} GROUP BY a.date, 2, 3",
                          counted("a"))));
  for (auto t : kTriggers) RETURN_IF_ERROR(db.exec(trigger_sql(t)));
  return tx.commit();
}

}  // namespace

Result<bool> visit_days_current(Connection& db) {
  ASSIGN_OR_RETURN(auto found,
                   db.query_value(fmt::format(
                       "SELECT (SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = "
                       "'report_visit_days') + (SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name "
                       "= 'appointments' AND name IN ('{}', '{}', '{}') AND instr(sql, '{}') > 0)",
                       kTriggers[0], kTriggers[1], kTriggers[2], kForm)));
  const auto* n = found ? std::get_if<std::int64_t>(&*found) : nullptr;
  if (!n || *n != 4) return false;
  // A table emptied by hand while live visits exist is rebuilt too.
  ASSIGN_OR_RETURN(
      auto emptied,
      db.query_value(fmt::format(
          "SELECT NOT EXISTS (SELECT 1 FROM report_visit_days) AND EXISTS (SELECT 1 FROM appointments a WHERE {})",
          counted("a"))));
  const auto* e = emptied ? std::get_if<std::int64_t>(&*emptied) : nullptr;
  return e && *e == 0;
}

Status install_visit_days(Connection& db) {
  ASSIGN_OR_RETURN(bool is_current, visit_days_current(db));
  if (is_current) return ok();
  return rebuild(db);
}

}  // namespace kalvoro::db::reports
