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

bool is_clock_form_stamp(std::string_view stamp) {
  // [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T*
  constexpr std::string_view kShape = "dddd-dd-ddT";
  if (stamp.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const char c = stamp[i];
    if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return false;
  }
  return true;
}

Result<std::vector<std::string>> set_aside_newest_stamp_triggers(Connection& db) {
  std::vector<std::string> out;
  ASSIGN_OR_RETURN(auto st, db.prepare("SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = "
                                       "'field_timestamps' AND name IN (?, ?) AND sql IS NOT NULL ORDER BY name"));
  st.bind_all(kTriggers[0], kTriggers[1]);
  std::vector<std::string> names;
  for (;;) {
    ASSIGN_OR_RETURN(bool got, st.step());
    if (!got) break;
    names.push_back(st.text(0));
    out.push_back(st.text(1));
  }
  st.reset();
  for (const auto& name : names) RETURN_IF_ERROR(db.exec("DROP TRIGGER " + quote_identifier(name)));
  return out;
}

Status put_back_newest_stamp_triggers(Connection& db, std::span<const std::string> triggers,
                                      const std::optional<std::string>& newest) {
  if (triggers.empty()) return ok();
  for (const auto& sql : triggers) RETURN_IF_ERROR(db.exec(sql));
  if (!newest) return ok();
  ASSIGN_OR_RETURN(auto st, db.prepare("UPDATE newest_field_stamp SET updated_at = ?1 WHERE id = 1 AND ?1 > "
                                       "COALESCE(updated_at, '')"));
  st.bind(1, *newest);
  return st.run();
}

Result<std::optional<std::string>> scan_newest_stamp(Connection& db) {
  ASSIGN_OR_RETURN(auto v, db.query_value(scan_sql()));
  return text_of(v);
}

}  // namespace kalvoro::db
