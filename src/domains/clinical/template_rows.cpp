/*
 * Builds the SQL shared by the template tables and decides whether a delete removes a row or only
 * deactivates it. Table names are formatted into the statements because SQL cannot bind them, so
 * they must be constants from code; ids and times are bound.
 */
#include "domains/clinical/template_rows.hpp"

namespace kalvoro::db::template_rows {

std::string live_filter(bool include_inactive) {
  // A NULL is_deleted counts as live, but a NULL is_active does not count as active.
  return include_inactive ? "(is_deleted = 0 OR is_deleted IS NULL)" : "(is_deleted = 0 OR is_deleted IS NULL) AND is_active = 1";
}

Status set_updated_at(Connection& db, std::string_view table, std::string_view id, std::string_view now) {
  ASSIGN_OR_RETURN(auto st, db.prepare(fmt::format("UPDATE {} SET updated_at = ? WHERE id = ?", table)));
  st.bind_all(now, id);
  return st.run();
}

Result<bool> delete_or_retire(WriteTransaction& tx, std::string_view table, std::string_view uses_table, std::string_view id,
                              std::string_view now) {
  ASSIGN_OR_RETURN(auto uses, query_scalar<std::int64_t>(
                                  tx.db(),
                                  fmt::format("SELECT COUNT(*) FROM {} WHERE template_id = ? AND (is_deleted = 0 OR is_deleted IS NULL)",
                                              uses_table),
                                  0, id));
  if (uses == 0) {
    RETURN_IF_ERROR(tx.deleted(table, id));
    return false;
  }
  // Live rows still name this template, so its row stays and only drops out of the active list.
  ASSIGN_OR_RETURN(auto st, tx.db().prepare(fmt::format("UPDATE {} SET is_active = 0, updated_at = ? WHERE id = ?", table)));
  st.bind_all(now, id);
  RETURN_IF_ERROR(st.run());
  RETURN_IF_ERROR(tx.updated(table, id, json::Json{{"is_active", 0}}));
  return true;
}

}  // namespace kalvoro::db::template_rows
