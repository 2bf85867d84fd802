#pragma once
// A table outside the versioned schema that triggers keep in step with another table: a summary the
// write path maintains so that readers need not scan. It is current when the table and every one of
// its triggers are there, each trigger's text carries the form marker, and the contents check holds;
// otherwise the table is dropped, made and filled again, and its triggers put back, in one
// transaction. A file from an older build, a trigger dropped by hand or a table emptied by hand is
// thus rebuilt at the next opening.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "store/sqlite.hpp"

namespace kalvoro::db {

struct KeptTable {
  std::string name;
  std::string watched;  // the table the triggers are on (a trigger of `trigger_sql` may watch another)
  std::string form;     // an SQL comment each trigger carries
  std::vector<std::string> triggers;
  // The CREATE TRIGGER statement of one of `triggers`, carrying `form` in its body.
  std::function<std::string(std::string_view trigger)> trigger_sql;
  std::string create_sql;
  std::string fill_sql;
  // A query answering 1 while the contents can be trusted (a row that must be there, a table not
  // emptied while its source holds rows); empty when the table being there is enough.
  std::string holds_sql;
};

// The three triggers of a summary that counts the rows of `t.watched`: "<prefix>_insert" adds the
// new row (`add("NEW")`), "<prefix>_delete" subtracts the old one (`subtract("OLD")`), and
// "<prefix>_update", on an update of `update_of`, does both. Answers `t` with its triggers set.
struct CountingTriggers {
  std::string prefix;
  std::string update_of;  // the columns whose change moves a row between counts
  std::function<std::string(std::string_view row)> add;
  std::function<std::string(std::string_view row)> subtract;
};
KeptTable counted_by_triggers(KeptTable t, CountingTriggers counting);

// An amount as whole units of 1/`per_unit` (cents: "100"), 0 for NULL: kept sums of these are exact
// integers, the same in any order of rows.
std::string whole_units(std::string_view amount, std::string_view per_unit);

Result<bool> kept_table_current(Connection& db, const KeptTable& t);
// Rebuilds the table when it is not current; writes nothing otherwise.
Status install_kept_table(Connection& db, const KeptTable& t);

}  // namespace kalvoro::db
