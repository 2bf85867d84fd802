/*
 * Describes, checks and rebuilds summary tables kept by triggers. A description can pass through
 * `counted_by_triggers` to gain its three triggers; `install_kept_table` then asks
 * `kept_table_current` and rebuilds only on a false answer. A database error during the check is
 * passed up, not taken for an outdated table.
 */
#include "store/kept_table.hpp"

#include <fmt/format.h>

namespace kalvoro::db {

namespace {

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + quote_literal(n);
  return out;
}

Result<bool> answers_one(Connection& db, const std::string& sql) {
  ASSIGN_OR_RETURN(auto v, db.query_value(sql));
  const auto* n = v ? std::get_if<std::int64_t>(&*v) : nullptr;
  return n && *n == 1;
}

}  // namespace

KeptTable counted_by_triggers(KeptTable t, CountingTriggers c) {
  const std::string insert = c.prefix + "_insert", remove = c.prefix + "_delete", update = c.prefix + "_update";
  t.triggers = {insert, remove, update};
  // The names are built before `c` is moved into the closure. The trigger's statements follow
  // `form` on the same line, so it has to be a block comment, and the text from `add` and
  // `subtract` must end in its own semicolon.
  t.trigger_sql = [c = std::move(c), watched = t.watched, form = t.form, insert,
                   remove](std::string_view name) -> std::string {
    if (name == insert)
      return fmt::format("CREATE TRIGGER {} AFTER INSERT ON {} BEGIN {} {} END", name, watched, form, c.add("NEW"));
    if (name == remove)
      return fmt::format("CREATE TRIGGER {} AFTER DELETE ON {} BEGIN {} {} END", name, watched, form,
                         c.subtract("OLD"));
    return fmt::format("CREATE TRIGGER {} AFTER UPDATE OF {} ON {} BEGIN {} {} {} END", name, c.update_of, watched,
                       form, c.subtract("OLD"), c.add("NEW"));
  };
  return t;
}

std::string whole_units(std::string_view amount, std::string_view per_unit) {
  // Rounding comes before the cast, which truncates: 0.29 * 100 is 28.999999999999996 in binary
  // and would become 28 instead of 29.
  return fmt::format("COALESCE(CAST(ROUND(({}) * {}) AS INTEGER), 0)", amount, per_unit);
}

Result<bool> kept_table_current(Connection& db, const KeptTable& t) {
  ASSIGN_OR_RETURN(auto found,
                   db.query_value(fmt::format(
                       "SELECT (SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = {}) + (SELECT "
                       "COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name IN ({}) AND instr(sql, {}) > 0)",
                       quote_literal(t.name), quoted_list(t.triggers), quote_literal(t.form))));
  const auto* n = found ? std::get_if<std::int64_t>(&*found) : nullptr;
  // With three triggers the sum must be 4: one table and three triggers whose text holds `form`.
  if (!n || *n != static_cast<std::int64_t>(t.triggers.size()) + 1) return false;
  if (t.holds_sql.empty()) return true;
  return answers_one(db, t.holds_sql);
}

Status install_kept_table(Connection& db, const KeptTable& t) {
  ASSIGN_OR_RETURN(bool is_current, kept_table_current(db, t));
  if (is_current) return ok();
  ASSIGN_OR_RETURN(auto tx, Transaction::begin(db, Transaction::Kind::Immediate));
  // Dropped by name, because triggers sitting on another table survive the drop of the kept table.
  for (const auto& trigger : t.triggers)
    RETURN_IF_ERROR(db.exec(fmt::format("DROP TRIGGER IF EXISTS {}", quote_identifier(trigger))));
  RETURN_IF_ERROR(db.exec(fmt::format("DROP TABLE IF EXISTS {}", quote_identifier(t.name))));
  RETURN_IF_ERROR(db.exec(t.create_sql));
  // Filled before the triggers exist; the immediate transaction keeps other writers out between
  // the two steps, so no row is missed or counted twice.
  RETURN_IF_ERROR(db.exec(t.fill_sql));
  for (const auto& trigger : t.triggers) RETURN_IF_ERROR(db.exec(t.trigger_sql(trigger)));
  return tx.commit();
}

}  // namespace kalvoro::db
