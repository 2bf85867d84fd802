#include "sync/newest_stamp.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "store/kept_table.hpp"
#include "store/sqlite.hpp"

namespace kalvoro::db {

namespace {

// Only stamps of the write clock's own form count; peers and earlier builds may have left others.
constexpr std::string_view kClockForm = "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T*'";
// Carried by the triggers' text: triggers of another form are rebuilt.
constexpr std::string_view kForm = "/* newest clock-form stamp, raised only */";
constexpr std::array<std::string_view, 2> kTriggers = {"newest_field_stamp_insert", "newest_field_stamp_update"};

std::optional<std::string> text_of(const std::optional<Value>& v) {
  if (!v) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&*v)) return *s;
  return std::nullopt;
}

// The one scan of every stamp; `lead` goes before the maximum in the select list.
std::string scan_sql(std::string_view lead = "") {
  return fmt::format("SELECT {}MAX(updated_at) FROM field_timestamps WHERE updated_at GLOB {}", lead, kClockForm);
}

std::string trigger_sql(std::string_view name) {
  return fmt::format(
      "CREATE TRIGGER {0} AFTER {1} ON field_timestamps WHEN NEW.updated_at GLOB {2} AND NEW.updated_at > "
      "COALESCE((SELECT updated_at FROM newest_field_stamp WHERE id = 1), '') BEGIN {3} "
      "UPDATE newest_field_stamp SET updated_at = NEW.updated_at WHERE id = 1; END",
      name, name == kTriggers[0] ? "INSERT" : "UPDATE OF updated_at", kClockForm, kForm);
}

const KeptTable& newest_stamp_table() {
  static const KeptTable t{
      "newest_field_stamp",
      "field_timestamps",
      std::string(kForm),
      {std::string(kTriggers[0]), std::string(kTriggers[1])},
      trigger_sql,
      "CREATE TABLE newest_field_stamp (id INTEGER PRIMARY KEY CHECK (id = 1), updated_at TEXT)",
      "INSERT INTO newest_field_stamp(id, updated_at) " + scan_sql("1, "),
      // The row itself: a table emptied by hand is rebuilt too.
      "SELECT COUNT(*) FROM newest_field_stamp WHERE id = 1",
  };
  return t;
}

}  // namespace

Status install_newest_stamp(Connection& db) { return install_kept_table(db, newest_stamp_table()); }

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
