#include "sync/newest_stamp.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "store/sqlite.hpp"

namespace kalvoro::db {

namespace {

// Only stamps of the write clock's own form count; peers and earlier builds may have left others.
constexpr std::string_view kClockForm = "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T*'";
// Carried by the triggers' text: triggers of another form are rebuilt.
constexpr std::string_view kForm = "/* newest clock-form stamp, raised only */";
constexpr std::array<std::string_view, 2> kTriggers = {"newest_field_stamp_insert", "newest_field_stamp_update"};

std::string trigger_sql(std::string_view name, std::string_view event) {
  return fmt::format(
      "CREATE TRIGGER {0} AFTER {1} ON field_timestamps WHEN NEW.updated_at GLOB {2} AND NEW.updated_at > "
      "COALESCE((SELECT updated_at FROM newest_field_stamp WHERE id = 1), '') BEGIN {3} "
      "UPDATE newest_field_stamp SET updated_at = NEW.updated_at WHERE id = 1; END",
      name, event, kClockForm, kForm);
}

std::optional<std::string> text_of(const std::optional<Value>& v) {
  if (!v) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&*v)) return *s;
  return std::nullopt;
}

// The one scan of every stamp; `lead` goes before the maximum in the select list.
std::string scan_sql(std::string_view lead = "") {
  return fmt::format("SELECT {}MAX(updated_at) FROM field_timestamps WHERE updated_at GLOB {}", lead, kClockForm);
}

Result<bool> current(Connection& db) {
  ASSIGN_OR_RETURN(auto found,
                   db.query_value(fmt::format(
                       "SELECT (SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = "
                       "'newest_field_stamp') + (SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND "
                       "tbl_name = 'field_timestamps' AND name IN ('{}', '{}') AND instr(sql, '{}') > 0)",
                       kTriggers[0], kTriggers[1], kForm)));
  if (!found) return false;
  const auto* n = std::get_if<std::int64_t>(&*found);
  if (!n || *n != 3) return false;
  // The row itself: a table emptied by hand is rebuilt too.
  ASSIGN_OR_RETURN(auto row, db.query_value("SELECT COUNT(*) FROM newest_field_stamp WHERE id = 1"));
  const auto* rows = row ? std::get_if<std::int64_t>(&*row) : nullptr;
  return rows && *rows == 1;
}

Status rebuild(Connection& db) {
  ASSIGN_OR_RETURN(auto tx, Transaction::begin(db, Transaction::Kind::Immediate));
  for (auto t : kTriggers) RETURN_IF_ERROR(db.exec(fmt::format("DROP TRIGGER IF EXISTS {}", t)));
  RETURN_IF_ERROR(db.exec("DROP TABLE IF EXISTS newest_field_stamp"));
  RETURN_IF_ERROR(
      db.exec("CREATE TABLE newest_field_stamp (id INTEGER PRIMARY KEY CHECK (id = 1), updated_at TEXT)"));
  RETURN_IF_ERROR(db.exec(fmt::format("INSERT INTO newest_field_stamp(id, updated_at) {}",
                                      scan_sql("1, "))));
  RETURN_IF_ERROR(db.exec(trigger_sql(kTriggers[0], "INSERT")));
  RETURN_IF_ERROR(db.exec(trigger_sql(kTriggers[1], "UPDATE OF updated_at")));
  return tx.commit();
}

}  // namespace

Status install_newest_stamp(Connection& db) {
  ASSIGN_OR_RETURN(bool is_current, current(db));
  if (is_current) return ok();
  return rebuild(db);
}

Result<std::optional<std::string>> read_newest_stamp(Connection& db) {
  RETURN_IF_ERROR(install_newest_stamp(db));
  ASSIGN_OR_RETURN(auto v, db.query_value("SELECT updated_at FROM newest_field_stamp WHERE id = 1"));
  return text_of(v);
}

Result<std::optional<std::string>> scan_newest_stamp(Connection& db) {
  ASSIGN_OR_RETURN(auto v, db.query_value(scan_sql()));
  return text_of(v);
}

}  // namespace kalvoro::db
