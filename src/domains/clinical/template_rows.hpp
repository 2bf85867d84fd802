#pragma once
// What the template pages' tables share (prescription templates and treatment plan templates): the
// live templates read by name, one template read by id, the stamp of a line, and a delete that
// retires a template its issued rows still use.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/result.hpp"
#include "store/record.hpp"
#include "store/sqlite.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::db::template_rows {

// The templates shown: the live ones, and unless `include_inactive` only the active among them.
std::string live_filter(bool include_inactive);

// The live templates of `table` that `filter` keeps, by name.
template <class T>
Result<std::vector<T>> read_live(Connection& db, std::string_view table, std::string_view filter) {
  return query_records<T>(db, fmt::format("SELECT {} FROM {} WHERE {} ORDER BY name COLLATE NOCASE, created_at, id",
                                          record_columns<T>(), table, filter));
}

// One row of `table` by id, deleted or not; NotFound when there is none.
template <class T>
Result<T> read_by_id(Connection& db, std::string_view table, std::string_view id) {
  ASSIGN_OR_RETURN(auto row, query_record<T>(db, fmt::format("SELECT {} FROM {} WHERE id = ?", record_columns<T>(), table), id));
  if (!row) return fail(std::string(kNoRowsError), ErrorKind::NotFound);
  return std::move(*row);
}

// One live template of `table` by id, if there is one.
template <class T>
Result<std::optional<T>> read_live_by_id(Connection& db, std::string_view table, std::string_view id) {
  return query_record<T>(
      db, fmt::format("SELECT {} FROM {} WHERE id = ? AND (is_deleted = 0 OR is_deleted IS NULL)", record_columns<T>(), table),
      id);
}

// The line's stamp of the change: its record leaves `updated_at` to the writer.
Status set_updated_at(Connection& db, std::string_view table, std::string_view id, std::string_view now);

// Deletes the template `id` of `table` when no live row of `uses_table` names it, else retires it
// (inactive, kept for the rows that name it). True when retired. The caller commits.
Result<bool> delete_or_retire(WriteTransaction& tx, std::string_view table, std::string_view uses_table, std::string_view id,
                              std::string_view now);

}  // namespace kalvoro::db::template_rows
