/*
 * Builds and runs the SQL that stores a change received from another device, and ties such a
 * change to one unit that is kept or undone. Helpers that take a table name pass it, with their
 * column names, through check_names first, because names are spliced into the statement text while
 * values are bound. A caller opens a PeerTransaction in one of three ways, takes the capture mark
 * before writing, runs the helpers on its db(), and ends with commit or rollback. Those two look
 * at tx_ and undo_ to choose between a real transaction, a flag for the caller and a savepoint.
 */
#include "sync/peer_writes.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/app_context.hpp"
#include "core/ids.hpp"
#include "core/time.hpp"
#include "sync/column_rules.hpp"
#include "sync/field_capture.hpp"
#include "sync/registry.hpp"

namespace kalvoro::db {

namespace {

// The name is fixed, so nested uses share it. SQLite resolves RELEASE and ROLLBACK TO to the most
// recent savepoint of that name, which pairs them correctly as long as an inner change ends before
// the outer one.
constexpr std::string_view kSavepoint = "peer_change";

// Must run before the names are joined into SQL. An empty span checks the table alone, which is
// how the helpers without columns call it.
Status check_names(std::string_view table, std::span<const PeerColumn> columns) {
  if (!find_synced_entity_by_table(table)) return fail("no replicated table is called " + std::string(table));
  for (const auto& c : columns)
    if (!local_sync::is_safe_identifier(c.name)) return fail("not a column name: " + std::string(c.name));
  return ok();
}

// Columns a and b with suffix " = ?" and separator ", " give a = ?, b = ? with each name quoted.
// No columns give an empty text without a separator, so callers add their own comma only when
// there are columns.
std::string join_quoted(std::span<const PeerColumn> columns, std::string_view suffix, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) out += separator;
    out += quote_identifier(columns[i].name);
    out += suffix;
  }
  return out;
}

// "INSERT INTO t (id[, created_at], cols..., sync_version, last_modified_device, updated_at, is_deleted)".
std::string insert_text(std::string_view table, bool with_created_at, std::span<const PeerColumn> columns,
                        std::string_view tail) {
  std::string names = "id";
  // Counts the names as they are added, so that each gets one mark: with created_at and two
  // columns, 1 + 1 + 2 + 4 = 8. A name added without its count makes SQLite reject the statement.
  std::size_t n = 1;
  if (with_created_at) {
    names += ", created_at";
    ++n;
  }
  if (!columns.empty()) {
    names += ", " + join_quoted(columns, "", ", ");
    n += columns.size();
  }
  names += ", sync_version, last_modified_device, updated_at, is_deleted";
  n += 4;
  std::string marks;
  for (std::size_t i = 0; i < n; ++i) marks += i ? ", ?" : "?";
  return "INSERT INTO " + quote_identifier(table) + " (" + names + ") VALUES (" + marks + ")" + std::string(tail);
}

// Binds in the order in which insert_text lists the names, so the two must change together, and
// created_at must be given here exactly when with_created_at was true there. Returns the next free
// index, 9 after an insert of eight values.
int bind_insert(Statement& st, std::string_view id, std::optional<std::string_view> created_at,
                std::span<const PeerColumn> columns, const PeerStamp& stamp, int removed) {
  int i = 1;
  st.bind(i++, id);
  if (created_at) st.bind(i++, *created_at);
  // The pointer must be set: SQL NULL is asked for with a JSON null, not with a null pointer.
  for (const auto& c : columns) bind_peer_value(st, i++, *c.value);
  st.bind(i++, stamp.sync_version);
  st.bind(i++, stamp.device);
  st.bind(i++, stamp.updated_at);
  st.bind(i++, removed);
  return i;
}

}  // namespace

void bind_peer_value(Statement& st, int index, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      st.bind(index, nullptr);
      break;
    case nlohmann::json::value_t::boolean:
      st.bind(index, static_cast<std::int64_t>(v.get<bool>() ? 1 : 0));
      break;
    case nlohmann::json::value_t::number_integer:
      st.bind(index, v.get<std::int64_t>());
      break;
    // nlohmann's parser gives non-negative integers this kind, so ordinary positive numbers pass
    // here too. 9223372036854775807 still binds as an integer; 9223372036854775808 binds as a
    // double, which may lose low digits at this size but does not wrap to a negative number.
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        st.bind(index, static_cast<std::int64_t>(u));
      else
        st.bind(index, static_cast<double>(u));
      break;
    }
    case nlohmann::json::value_t::number_float:
      st.bind(index, v.get<double>());
      break;
    case nlohmann::json::value_t::string:
      st.bind(index, std::string_view(v.get_ref<const std::string&>()));
      break;
    default:
      // The replace handler substitutes U+FFFD for invalid UTF-8 inside nested texts, where the
      // default handler would throw out of this function.
      st.bind(index, v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      break;
  }
}

Status insert_peer_row(Connection& db, std::string_view table, std::string_view id,
                       std::optional<std::string_view> created_at, std::span<const PeerColumn> columns,
                       const PeerStamp& stamp) {
  RETURN_IF_ERROR(check_names(table, columns));
  // With no conflict clause, an id or other unique value already present makes run() fail, and the
  // caller gets that error.
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(insert_text(table, created_at.has_value(), columns, "")));
  bind_insert(st, id, created_at, columns, stamp, 0);
  return st.run();
}

Result<bool> insert_removed_peer_row(Connection& db, std::string_view table, std::string_view id,
                                     std::optional<std::string_view> created_at, std::span<const PeerColumn> columns,
                                     const PeerStamp& stamp) {
  RETURN_IF_ERROR(check_names(table, columns));
  // DO NOTHING without a conflict target covers the primary key and all unique constraints; a NOT
  // NULL or CHECK violation still comes back as an error.
  ASSIGN_OR_RETURN(auto st,
                   db.prepare_cached(insert_text(table, created_at.has_value(), columns, " ON CONFLICT DO NOTHING")));
  bind_insert(st, id, created_at, columns, stamp, 1);
  RETURN_IF_ERROR(st.run());
  // changes() tells of the last completed write on this connection, so no other statement may run
  // between run() and this line.
  return db.changes() > 0;
}

Status update_peer_row(Connection& db, std::string_view table, std::string_view id,
                       std::span<const PeerColumn> columns, const PeerStamp& stamp) {
  RETURN_IF_ERROR(check_names(table, columns));
  std::string sql = "UPDATE " + quote_identifier(table) + " SET ";
  // The comma belongs to the column part: without columns the statement begins at sync_version and
  // only stamps the row.
  if (!columns.empty()) sql += join_quoted(columns, " = ?", ", ") + ", ";
  sql += "sync_version = ?, last_modified_device = ?, updated_at = ? WHERE id = ?";
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(sql));
  int i = 1;
  for (const auto& c : columns) bind_peer_value(st, i++, *c.value);
  st.bind(i++, stamp.sync_version);
  st.bind(i++, stamp.device);
  st.bind(i++, stamp.updated_at);
  // Bound last because it stands in the WHERE clause. An id without a row goes unreported: nothing
  // changes and the status is still ok.
  st.bind(i++, id);
  return st.run();
}

Result<bool> update_peer_field(Connection& db, std::string_view table, std::string_view id, std::string_view column,
                               const nlohmann::json& value, std::string_view device, std::string_view updated_at) {
  // Wraps the single column as a span so that check_names applies the same rules as for a list.
  const PeerColumn one[] = {{column, &value}};
  RETURN_IF_ERROR(check_names(table, one));
  ASSIGN_OR_RETURN(auto st, db.prepare_cached("UPDATE " + quote_identifier(table) + " SET " + quote_identifier(column) +
                                              " = ?, last_modified_device = ?, updated_at = ? WHERE id = ?"));
  bind_peer_value(st, 1, value);
  st.bind(2, device);
  st.bind(3, updated_at);
  st.bind(4, id);
  RETURN_IF_ERROR(st.run());
  return db.changes() > 0;
}

Status upsert_peer_stamp(Connection& db, std::string_view entity_type, std::string_view id, std::string_view field,
                         std::string_view updated_at, std::string_view device,
                         const std::optional<std::string>& value_hash) {
  // The conflict target needs a unique index on exactly these three columns, or SQLite refuses to
  // prepare the statement. The update does not compare times, so whether the peer's stamp wins
  // must be settled before the call.
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(
                                "INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, "
                                "device_id, value_hash) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(entity_type, entity_id, "
                                "field_name) DO UPDATE SET updated_at = excluded.updated_at, device_id = "
                                "excluded.device_id, value_hash = excluded.value_hash"));
  st.bind_all(entity_type, id, field, updated_at, device, value_hash);
  return st.run();
}

Status upsert_peer_stamps(Connection& db, std::span<const PeerStampRow> rows) {
  // 960 parameters a statement, under the oldest engines' limit of 999.
  constexpr std::size_t kRowsPerStatement = 160;
  // 400 rows run as statements of 160, 160 and 80; an empty span runs none. When a later statement
  // fails, the earlier ones have already run, so only a surrounding transaction makes the set all
  // or nothing.
  for (std::size_t at = 0; at < rows.size();) {
    const std::size_t n = std::min(kRowsPerStatement, rows.size() - at);
    std::string sql =
        "INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id, value_hash) VALUES ";
    for (std::size_t i = 0; i < n; ++i) sql += i == 0 ? "(?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?)";
    sql += " ON CONFLICT(entity_type, entity_id, field_name) DO UPDATE SET updated_at = excluded.updated_at, device_id = "
           "excluded.device_id, value_hash = excluded.value_hash";
    ASSIGN_OR_RETURN(auto st, db.prepare_cached(sql));
    // Runs on across the rows: the second row of a statement starts at parameter 7, and a full
    // statement ends at 960.
    int p = 1;
    for (std::size_t i = at; i < at + n; ++i) {
      const auto& r = rows[i];
      st.bind(p++, r.entity_type);
      st.bind(p++, r.entity_id);
      st.bind(p++, r.field);
      st.bind(p++, r.updated_at);
      st.bind(p++, r.device);
      st.bind(p++, r.value_hash);
    }
    RETURN_IF_ERROR(st.run());
    at += n;
  }
  return ok();
}

Result<bool> mark_removed_by_peer(Connection& db, std::string_view table, std::string_view id,
                                  std::string_view set_sql, std::string_view guard_sql, const PeerStamp& stamp) {
  RETURN_IF_ERROR(check_names(table, {}));
  // set_sql must not be empty, since a comma follows it, and neither fragment may hold a
  // placeholder, since that would shift the four bound here. guard_sql follows AND without
  // brackets, so a guard with a top-level OR must bring its own. A local version 7 against a
  // peer's 5 stays 7; COALESCE is there because MAX with a NULL argument yields NULL.
  ASSIGN_OR_RETURN(auto st, db.prepare_cached("UPDATE " + quote_identifier(table) + " SET " + std::string(set_sql) +
                                              ", sync_version = MAX(COALESCE(sync_version, 0), ?), "
                                              "last_modified_device = ?, updated_at = ? WHERE id = ? AND " +
                                              std::string(guard_sql)));
  st.bind_all(stamp.sync_version, stamp.device, stamp.updated_at, id);
  RETURN_IF_ERROR(st.run());
  return db.changes() > 0;
}

// The two deletes are separate statements, so a failure of the second leaves the row gone and its
// stamps in place unless the caller's transaction is undone. entity_type must be the name under
// which the table's stamps are filed.
Status drop_duplicate_row(Connection& db, std::string_view table, std::string_view entity_type, std::string_view id) {
  RETURN_IF_ERROR(check_names(table, {}));
  ASSIGN_OR_RETURN(auto row, db.prepare_cached("DELETE FROM " + quote_identifier(table) + " WHERE id = ?"));
  row.bind(1, id);
  RETURN_IF_ERROR(row.run());
  ASSIGN_OR_RETURN(auto stamps, db.prepare_cached("DELETE FROM field_timestamps WHERE entity_type = ? AND entity_id = ?"));
  stamps.bind_all(entity_type, id);
  return stamps.run();
}

Result<bool> restore_by_peer(Connection& db, std::string_view table, std::string_view id, const PeerStamp& stamp) {
  RETURN_IF_ERROR(check_names(table, {}));
  // The version is assigned, not raised: a local 9 becomes 4 when the peer sends 4, unlike in
  // mark_removed_by_peer. The is_deleted test gives false for a live row and a missing one alike.
  ASSIGN_OR_RETURN(auto st, db.prepare_cached("UPDATE " + quote_identifier(table) +
                                              " SET is_deleted = 0, sync_version = ?, last_modified_device = ?, "
                                              "updated_at = ? WHERE id = ? AND is_deleted = 1"));
  st.bind_all(stamp.sync_version, stamp.device, stamp.updated_at, id);
  RETURN_IF_ERROR(st.run());
  return db.changes() > 0;
}

Status rehash_field_stamp(Connection& db, std::string_view entity_type, std::string_view id, std::string_view field,
                          const nlohmann::json& value) {
  // The conflict branch sets value_hash alone, which is what leaves an existing time and device
  // untouched.
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(
                                "INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, "
                                "device_id, value_hash) VALUES (?, ?, ?, '', '', ?) ON CONFLICT(entity_type, "
                                "entity_id, field_name) DO UPDATE SET value_hash = excluded.value_hash"));
  st.bind_all(entity_type, id, field, value_hash(value));
  return st.run();
}

Status audit_peer_event(Connection& db, const AppContext& ctx, std::string_view action, std::string_view entity_type,
                        std::string_view entity_id, std::string_view new_values) {
  // user_id and old_values are literal NULLs, so the bound values follow the remaining six columns
  // in order.
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(
                                "INSERT INTO audit_log (id, user_id, action, entity_type, entity_id, old_values, "
                                "new_values, created_at) VALUES (?, NULL, ?, ?, ?, NULL, ?, ?)"));
  st.bind_all("audit-" + new_uuid_v4(), action, entity_type, entity_id, new_values, utc_timestamp_now(*ctx.clock));
  return st.run();
}

Status offer_change_again(Connection& db, std::string_view change_id, std::string_view new_id,
                          std::string_view created_at) {
  // Copies the row inside SQLite and leaves the original as it is. The marks are, in order, the
  // copy's id, its created_at and the id looked up; an unknown change_id copies nothing and still
  // returns ok.
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(
                                "INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, "
                                "sync_version, device_id, created_at, is_synced) SELECT ?, entity_type, entity_id, "
                                "operation, data, sync_version, device_id, ?, 0 FROM sync_changelog WHERE id = ?"));
  st.bind_all(new_id, created_at, change_id);
  return st.run();
}

// db is passed apart from conn because the two forms inside a caller's transaction have no pooled
// connection, only the caller's.
PeerTransaction::PeerTransaction(const AppContext& ctx, WriterTurn turn, PooledConnection conn, Connection* db,
                                 std::optional<Transaction> tx)
    : turn_(std::move(turn)), ctx_(&ctx), conn_(std::move(conn)), db_(db), tx_(std::move(tx)) {}

// Clearing open_ in the source keeps its destructor from rolling back the change that now belongs
// to the new object.
PeerTransaction::PeerTransaction(PeerTransaction&& o) noexcept
    : turn_(std::move(o.turn_)),
      ctx_(o.ctx_),
      conn_(std::move(o.conn_)),
      db_(o.db_),
      tx_(std::move(o.tx_)),
      undo_(o.undo_),
      changes_at_start_(o.changes_at_start_),
      mark_(o.mark_),
      open_(std::exchange(o.open_, false)) {}

// Covers each early return between opening and commit. The status is dropped since a destructor
// cannot return it; call rollback() directly where a failure matters.
PeerTransaction::~PeerTransaction() {
  if (open_) (void)rollback();
}

Result<PeerTransaction> PeerTransaction::begin(const AppContext& ctx, const PoolHandle& pool) {
  // The turn comes before the connection, so a caller that fails to get it holds nothing from the
  // pool. turn_ is also the first member, hence destroyed last, after the transaction and the
  // connection.
  ASSIGN_OR_RETURN(auto turn, WriterTurn::take(pool->connect_options().path));
  ASSIGN_OR_RETURN(auto conn, pool->acquire());
  Connection* db = &conn.get();
  // Immediate takes SQLite's write lock now, so the change cannot read first and then fail to
  // become a writer.
  ASSIGN_OR_RETURN(auto tx, Transaction::begin(*db, Transaction::Kind::Immediate));
  return PeerTransaction(ctx, std::move(turn), std::move(conn), db, std::move(tx));
}

Result<PeerTransaction> PeerTransaction::within(const AppContext& ctx, Connection& db) {
  // Outside a transaction SAVEPOINT would start one itself, and releasing it would commit.
  if (!db.in_transaction()) return fail(std::string("a catch-up group applies only inside its write transaction"));
  RETURN_IF_ERROR(db.exec("SAVEPOINT " + std::string(kSavepoint)));
  return PeerTransaction(ctx, WriterTurn{}, PooledConnection{}, &db, std::nullopt);
}

Result<PeerTransaction> PeerTransaction::within_undone_by_caller(const AppContext& ctx, Connection& db, bool* undo) {
  if (!db.in_transaction()) return fail(std::string("a catch-up group applies only inside its write transaction"));
  PeerTransaction tx(ctx, WriterTurn{}, PooledConnection{}, &db, std::nullopt);
  tx.undo_ = undo;
  // The baseline for rollback(): total changes only grow on a connection, so a different count
  // later means that rows were written.
  tx.changes_at_start_ = sqlite3_total_changes64(db.handle());
  return tx;
}

// Must come before the change's own writes, or their captures fall before the mark and survive
// commit. Until it runs mark_ is 0, and commit uses it as it stands.
Status PeerTransaction::take_capture_mark() {
  ASSIGN_OR_RETURN(mark_, read_capture_mark(*db_));
  return ok();
}

Status PeerTransaction::log_applied(std::string_view entity_type, std::string_view entity_id,
                                    std::string_view operation, std::string_view from_device, std::string_view data,
                                    std::int64_t sync_version) {
  // Written through db_, so the log row is kept or undone together with the change it describes.
  ASSIGN_OR_RETURN(auto st, db_->prepare_cached(
                                "INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, "
                                "sync_version, device_id, created_at, is_synced) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1)"));
  st.bind_all(new_uuid_v4(), entity_type, entity_id, operation, data, sync_version, from_device,
              utc_timestamp_now(*ctx_->clock));
  return st.run();
}

Status PeerTransaction::commit(std::string_view discard_error, std::string_view commit_error) {
  if (!open_) return fail(std::string(commit_error) + "the change already ended");
  // Runs before the commit so that the discard lands together with the writes. On failure open_
  // stays true, and the caller or the destructor still rolls back.
  if (auto d = discard_captures_after(*db_, mark_); !d) return fail(std::string(discard_error) + d.error());
  // With undo_ set there is nothing to end here, since the caller's transaction carries the rows.
  Status done = tx_ ? tx_->commit() : undo_ ? ok() : db_->exec("RELEASE " + std::string(kSavepoint));
  if (!done) {
    (void)rollback();
    return fail(std::string(commit_error) + done.error());
  }
  open_ = false;
  return ok();
}

Status PeerTransaction::rollback() {
  // Makes a second call, or one after a successful commit, do nothing.
  if (!open_) return ok();
  // Cleared before the work, so a failed rollback is not tried again by the destructor.
  open_ = false;
  if (tx_) {
    tx_->rollback();
    return ok();
  }
  if (undo_) {
    // A statement that failed took back its own rows; any row this change kept before it is the caller's to undo.
    if (sqlite3_total_changes64(db_->handle()) != changes_at_start_) *undo_ = true;
    return ok();
  }
  // ROLLBACK TO undoes the writes but leaves the savepoint on SQLite's stack; RELEASE then removes
  // it.
  return db_->exec("ROLLBACK TO " + std::string(kSavepoint) + "; RELEASE " + std::string(kSavepoint));
}

}  // namespace kalvoro::db
