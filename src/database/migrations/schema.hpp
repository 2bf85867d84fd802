#pragma once
// Probes and statement helpers shared by the schema steps. Table and column names passed here
// always come from the steps' own constants, never from outside input.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "store/sqlite.hpp"

namespace kalvoro::db::migrations {

// First column of the first row as an integer (0 when there is no row or it is NULL).
Result<std::int64_t> query_count(Connection& db, std::string_view sql);
// First column of the first row as optional text.
Result<std::optional<std::string>> query_text(Connection& db, std::string_view sql);

// "SELECT COUNT(*) FROM pragma_table_info('<table>') WHERE name = '<column>'" > 0.
Result<bool> has_column(Connection& db, std::string_view table, std::string_view column);
// "SELECT COUNT(*) FROM sqlite_master WHERE type = '<type>' AND name = '<name>'" > 0.
Result<bool> has_object(Connection& db, std::string_view type, std::string_view name);
inline Result<bool> has_table(Connection& db, std::string_view table) { return has_object(db, "table", table); }

// Runs a statement or script; the first error fails.
inline Status exec(Connection& db, std::string_view sql) { return db.exec(sql); }
// Runs a statement whose failure is expected on some layouts and harmless (a column that exists).
void exec_ignoring_error(Connection& db, std::string_view sql);

// The same probes with the names bound as values instead of written into the statement.
Result<bool> has_column_bound(Connection& db, std::string_view table, std::string_view column);
Result<bool> has_table_bound(Connection& db, std::string_view table);

// Runs each statement in order; the first error fails.
Status run_all(Connection& db, std::initializer_list<std::string_view> statements);

// Adds `column` with `definition` when the bound probe does not find it; a failed probe fails.
Status add_column_if_missing_bound(Connection& db, std::string_view table, std::string_view column,
                                   std::string_view definition);

// Adds `column` with `definition` (type and default) when the probe does not find it.
Status add_column_if_missing(Connection& db, std::string_view table, std::string_view column,
                             std::string_view definition);

// Runs `body` with foreign-key enforcement off and inside one BEGIN IMMEDIATE transaction, then
// restores enforcement. Table rebuilds need both: dropping a parent table with enforcement on
// deletes or orphans its children, and a half-done rebuild must never be left behind.
Status with_foreign_keys_off(Connection& db, const std::function<Status(Connection&)>& body);
// Runs `body` inside one BEGIN IMMEDIATE transaction, or inside a savepoint of the transaction the
// runner holds for the step.
Status in_transaction(Connection& db, const std::function<Status(Connection&)>& body);
// Runs `body` outside the step's transaction: commits what the step did so far (a finished group)
// and opens a fresh one afterwards. For work that cannot run inside a transaction, such as
// switching foreign-key enforcement.
Status outside_step_transaction(Connection& db, const std::function<Status(Connection&)>& body);

struct TableRebuild {
  std::string table;
  std::string create_sql;  // "CREATE TABLE <table> (...)"
  std::string columns;     // columns of the new table filled from the old one
  std::string select;      // one expression over the old table per entry of `columns`
  std::vector<std::string> indexes;
};

// Copies each table into its new shape: drop leftover <table>_new, create it, copy, drop the old
// table, rename. Opens no transaction of its own; atomicity is the caller's.
Status rebuild_table(Connection& db, const std::vector<TableRebuild>& rebuilds);

// Adds tax_rounding TEXT to `table` when it is missing. `table` must be a fixed name.
Status ensure_tax_rounding_column(Connection& db, std::string_view table);

}  // namespace kalvoro::db::migrations
