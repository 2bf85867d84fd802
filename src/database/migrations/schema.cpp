/*
 * Gives the schema steps their probes, conditional column additions, transaction wrappers and
 * table rebuild. The probes reduce a query to one value and keep a failed query apart from a
 * negative answer, so a step never alters a table on the strength of an error. The wrappers look
 * at whether a transaction is open and then nest in it, commit it or start one. The rebuild and
 * the plain statement helpers open none, so a caller that needs several statements to hold
 * together has to wrap them.
 */
#include "database/migrations/schema.hpp"

#include <fmt/format.h>

namespace kalvoro::db::migrations {

// A real is cut toward zero (2.9 gives 2), and text or a blob counts as 0. Only a failed query
// gives an error.
Result<std::int64_t> query_count(Connection& db, std::string_view sql) {
  auto v = db.query_value(sql);
  if (!v) return fail(v.error());
  if (!*v) return std::int64_t{0};
  if (auto* i = std::get_if<std::int64_t>(&**v)) return *i;
  if (auto* d = std::get_if<double>(&**v)) return static_cast<std::int64_t>(*d);
  return std::int64_t{0};
}

// Numbers are not converted: a value that is not text comes back empty, just like NULL or no row.
Result<std::optional<std::string>> query_text(Connection& db, std::string_view sql) {
  auto v = db.query_value(sql);
  if (!v) return fail(v.error());
  if (!*v) return std::optional<std::string>{};
  if (auto* s = std::get_if<std::string>(&**v)) return std::optional<std::string>{*s};
  return std::optional<std::string>{};
}

Result<bool> has_column(Connection& db, std::string_view table, std::string_view column) {
  auto n = query_count(
      db, fmt::format("SELECT COUNT(*) FROM pragma_table_info('{}') WHERE name = '{}'", table, column));
  if (!n) return fail(n.error());
  return *n > 0;
}

Result<bool> has_object(Connection& db, std::string_view type, std::string_view name) {
  auto n = query_count(
      db, fmt::format("SELECT COUNT(*) FROM sqlite_master WHERE type = '{}' AND name = '{}'", type, name));
  if (!n) return fail(n.error());
  return *n > 0;
}

void exec_ignoring_error(Connection& db, std::string_view sql) { (void)db.exec(sql); }

// When the table itself is missing, the probe says no and the ALTER then fails, so the caller gets
// that error.
Status add_column_if_missing(Connection& db, std::string_view table, std::string_view column,
                             std::string_view definition) {
  auto present = has_column(db, table, column);
  if (!present) return fail(present.error());
  if (*present) return ok();
  return db.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, definition));
}

Status in_transaction(Connection& db, const std::function<Status(Connection&)>& body) {
  // SQLite refuses a BEGIN inside a transaction, so a nested call takes a savepoint. Reusing its
  // name is fine, as SQLite matches the most recent one.
  if (db.in_transaction()) {
    if (auto r = db.exec("SAVEPOINT step_part"); !r) return r;
    if (auto r = body(db); !r) {
      // ROLLBACK TO leaves the savepoint in place, hence the RELEASE. Some errors make SQLite roll
      // back the whole transaction by itself, and then there is no savepoint left to undo.
      if (db.in_transaction()) (void)db.exec("ROLLBACK TO step_part; RELEASE step_part");
      return r;
    }
    return db.exec("RELEASE step_part");
  }
  auto tx = Transaction::begin(db);
  if (!tx) return fail(tx.error());
  if (auto r = body(db); !r) return r;  // the transaction rolls back as it leaves scope
  return tx->commit();
}

// What the step did before this call stays committed even if `body` fails, so it must be complete
// in itself. After a failure, or when `body` closed the connection, no new transaction is opened.
Status outside_step_transaction(Connection& db, const std::function<Status(Connection&)>& body) {
  if (!db.in_transaction()) return body(db);
  if (auto r = db.commit_guarded(); !r) return r;
  auto result = body(db);
  if (!result || !db) return result;
  return db.begin_guarded();
}

Status with_foreign_keys_off(Connection& db, const std::function<Status(Connection&)>& body) {
  if (db.in_transaction()) return outside_step_transaction(db, [&](Connection& c) { return with_foreign_keys_off(c, body); });
  auto enforced = query_count(db, "PRAGMA foreign_keys");
  if (!enforced) return fail(enforced.error());
  if (*enforced) {
    if (auto r = db.exec("PRAGMA foreign_keys = OFF"); !r) return r;
  }
  auto result = in_transaction(db, body);
  if (*enforced) {
    auto restored = db.exec("PRAGMA foreign_keys = ON");
    if (result && !restored) return restored;
  }
  return result;
}

Result<bool> has_column_bound(Connection& db, std::string_view table, std::string_view column) {
  auto v = db.query_value("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?", table, column);
  if (!v) return fail(v.error());
  return *v && std::holds_alternative<std::int64_t>(**v) && std::get<std::int64_t>(**v) > 0;
}

Result<bool> has_table_bound(Connection& db, std::string_view table) {
  auto v = db.query_value("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", table);
  if (!v) return fail(v.error());
  return *v && std::holds_alternative<std::int64_t>(**v) && std::get<std::int64_t>(**v) > 0;
}

// Statements that ran before the failing one keep their effect unless the caller's transaction
// undoes them.
Status run_all(Connection& db, std::initializer_list<std::string_view> statements) {
  for (auto sql : statements) RETURN_IF_ERROR(db.exec(sql));
  return ok();
}

Status add_column_if_missing_bound(Connection& db, std::string_view table, std::string_view column,
                                   std::string_view definition) {
  ASSIGN_OR_RETURN(bool present, has_column_bound(db, table, column));
  if (present) return ok();
  // Only values can be bound, so the names are written into the ALTER itself.
  return db.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, definition));
}

Status rebuild_table(Connection& db, const std::vector<TableRebuild>& rebuilds) {
  for (const auto& t : rebuilds) {
    const std::string from = "CREATE TABLE " + t.table;
    const std::string to = "CREATE TABLE " + t.table + "_new";
    std::string create = t.create_sql;
    // The search resumes past the replacement, because "CREATE TABLE items_new" still contains
    // "CREATE TABLE items" and would match forever. `create_sql` must use exactly this spelling;
    // with IF NOT EXISTS in between, nothing is renamed.
    for (std::size_t pos = create.find(from); pos != std::string::npos; pos = create.find(from, pos + to.size())) {
      create.replace(pos, from.size(), to);
    }
    // The old table must go before the rename frees its name, and the copy must come before both.
    // A leftover _new table from an earlier attempt would make the create fail.
    const std::string statements[] = {
        fmt::format("DROP TABLE IF EXISTS {}_new", t.table),
        create,
        fmt::format("INSERT INTO {}_new ({}) SELECT {} FROM {}", t.table, t.columns, t.select, t.table),
        fmt::format("DROP TABLE {}", t.table),
        fmt::format("ALTER TABLE {}_new RENAME TO {}", t.table, t.table),
    };
    for (const auto& sql : statements) {
      if (auto r = db.exec(sql); !r) return r;
    }
    // DROP TABLE took the old indexes with it, and their names are free only now.
    for (const auto& sql : t.indexes) {
      if (auto r = db.exec(sql); !r) return r;
    }
  }
  return ok();
}

// The column has no default, so existing rows read NULL.
Status ensure_tax_rounding_column(Connection& db, std::string_view table) {
  auto n = query_count(
      db, fmt::format("SELECT COUNT(*) FROM pragma_table_info('{}') WHERE name = 'tax_rounding'", table));
  if (!n) return fail(n.error());
  if (*n != 0) return ok();
  return db.exec(fmt::format("ALTER TABLE {} ADD COLUMN tax_rounding TEXT", table));
}

}  // namespace kalvoro::db::migrations
