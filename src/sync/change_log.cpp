/*
 * Carries out the page's change-log commands, each on a pooled connection and answering JSON. The
 * commands that name an entity resolve it through the registry first, so the table name placed in
 * SQL comes from the registry entry and not from the page. Recording runs in two transactions: the
 * log entry is found or inserted and committed, then the row's fields are stamped, and after that
 * the event is emitted. Raising a version updates and reads back in one transaction.
 */
#include "sync/change_log.hpp"

#include <iostream>

#include "core/app_context.hpp"
#include "core/ids.hpp"
#include "core/time.hpp"
#include "sync/field_capture.hpp"
#include "sync/registry.hpp"
#include "sync/bookkeeping.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::db {

namespace {

// The page names types by their entity type first, their table second.
const SyncedEntity* resolve_page_type(std::string_view name) {
  // A name that is one entry's type and another's table resolves to the type here, the reverse of
  // entity_type_for_table.
  if (const auto* e = find_synced_entity_by_type(name)) return e;
  return find_synced_entity_by_table(name);
}

// Columns are read by position, so the indexes follow the order of kEntryColumns: moving a column
// there means moving it here.
nlohmann::ordered_json entry_from(Statement& st) {
  nlohmann::ordered_json j;
  j["id"] = st.text(0);
  j["entity_type"] = st.text(1);
  j["entity_id"] = st.text(2);
  j["operation"] = st.text(3);
  j["data"] = st.text(4);
  j["sync_version"] = st.int64(5);
  j["device_id"] = st.text(6);
  j["created_at"] = st.text(7);
  j["synced_at"] = st.is_null(8) ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(st.text(8));
  j["is_synced"] = static_cast<std::int32_t>(st.is_null(9) ? 0 : st.int64(9));
  return j;
}

constexpr std::string_view kEntryColumns =
    "id, entity_type, entity_id, operation, data, sync_version, device_id, created_at, synced_at, is_synced";

// The stored row as a JSON object of its columns (blobs left out).
Result<std::optional<nlohmann::json>> stored_row(Connection& db, std::string_view table, std::string_view id) {
  auto st = db.prepare("SELECT * FROM " + quote_identifier(table) + " WHERE id = ?");
  if (!st) return fail(st.error());
  st->bind(1, id);
  auto row = st->step();
  if (!row) return fail(row.error());
  // No row is a successful but empty answer, which the caller tells apart from a failed read.
  if (!*row) return std::optional<nlohmann::json>{};
  nlohmann::json obj = nlohmann::json::object();
  for (int i = 0; i < st->column_count(); ++i) {
    // The type is taken from each value because a SQLite column can hold values of mixed types. A
    // NULL keeps its key with a null value, while a blob gets no key at all.
    switch (sqlite3_column_type(st->handle(), i)) {
      case SQLITE_INTEGER: obj[st->column_name(i)] = st->int64(i); break;
      case SQLITE_FLOAT: obj[st->column_name(i)] = st->real(i); break;
      case SQLITE_TEXT: obj[st->column_name(i)] = st->text(i); break;
      case SQLITE_NULL: obj[st->column_name(i)] = nullptr; break;
      default: break;
    }
  }
  return std::optional<nlohmann::json>{std::move(obj)};
}

}  // namespace

Result<nlohmann::ordered_json> record_sync_change(const AppContext& ctx, const PoolHandle& pool,
                                                  const RecordChangeInput& input) {
  const auto* entity = resolve_page_type(input.entity_type);
  if (!entity) return fail(unknown_entity_type(input.entity_type));
  auto conn = pool->acquire();
  if (!conn) return fail(conn.error());
  Connection& db = conn->get();

  nlohmann::ordered_json entry;
  {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    // Type, id, operation and version must all match. If an update at version 4 is logged and
    // undelivered, a second call for it answers that entry; version 5, or a version 4 already
    // delivered, inserts a new one. `data` is not compared, so a found entry answers its stored
    // text.
    auto find = db.prepare("SELECT " + std::string(kEntryColumns) +
                           " FROM sync_changelog WHERE entity_type = ? AND entity_id = ? AND operation = ? AND "
                           "sync_version = ? AND COALESCE(is_synced, 0) = 0 ORDER BY created_at, id LIMIT 1");
    if (!find) return fail(find.error());
    find->bind_all(entity->entity_type, input.entity_id, input.operation, input.sync_version);
    auto row = find->step();
    if (!row) return fail(row.error());
    if (*row) {
      entry = entry_from(*find);
    } else {
      const std::string id = new_uuid_v4();
      const std::string now = utc_timestamp_now(*ctx.clock);
      if (auto w = db.execute(
              "INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, sync_version, device_id, "
              "created_at, is_synced) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0)",
              id, entity->entity_type, input.entity_id, input.operation, input.data, input.sync_version,
              ctx.device_id, now);
          !w)
        return fail(w.error());
      // Has the same keys in the same order as entry_from, so the page gets one shape whether the
      // entry was found or inserted.
      entry = nlohmann::ordered_json{{"id", id},
                                     {"entity_type", entity->entity_type},
                                     {"entity_id", input.entity_id},
                                     {"operation", input.operation},
                                     {"data", input.data},
                                     {"sync_version", input.sync_version},
                                     {"device_id", ctx.device_id},
                                     {"created_at", now},
                                     {"synced_at", nullptr},
                                     {"is_synced", 0}};
    }
    // Releases the SELECT, which was stepped once and not to its end; left open, it could hold its
    // read on the connection past the commit. The values it found are already copied into `entry`.
    find = Statement{};
    if (auto c = tx->commit(); !c) return fail(c.error());
  }

  if (input.operation == "create" || input.operation == "update") {
    // Stamping has its own transaction after the entry is committed, so a failure here loses the
    // stamps but keeps the entry, and the call still succeeds. A row that no longer exists is
    // passed over without error.
    Status stamped = [&]() -> Status {
      auto tx = Transaction::begin(db);
      if (!tx) return fail(tx.error());
      auto row = stored_row(db, entity->table_name, input.entity_id);
      if (!row) return fail(row.error());
      if (*row)
        if (auto c = capture_field_changes(db, ctx, entity->entity_type, input.entity_id, **row, ctx.device_id); !c)
          return c;
      return tx->commit();
    }();
    if (!stamped) std::cerr << "Warning: Failed to populate field timestamps: " << stamped.error() << "\n";
  }
  // Runs for a found entry as well as a new one, so repeating a call emits the event again.
  ctx.emit(kLocalChangeEvent, entry);
  return entry;
}

Result<nlohmann::ordered_json> get_entity_sync_version(const PoolHandle& pool, std::string_view entity_type,
                                                       std::string_view entity_id) {
  const auto* entity = resolve_page_type(entity_type);
  if (!entity) return fail(unknown_entity_type(entity_type));
  auto conn = pool->acquire();
  if (!conn) return fail(conn.error());
  auto v = read_sync_version(conn->get(), entity->table_name, entity_id);
  if (!v) return fail(v.error());
  return nlohmann::ordered_json(*v);
}

Result<nlohmann::ordered_json> increment_sync_version(const AppContext& ctx, const PoolHandle& pool,
                                                      std::string_view entity_type, std::string_view entity_id) {
  const auto* entity = resolve_page_type(entity_type);
  if (!entity) return fail(unknown_entity_type(entity_type));
  auto conn = pool->acquire();
  if (!conn) return fail(conn.error());
  Connection& db = conn->get();
  auto tx = Transaction::begin(db);
  if (!tx) return fail(tx.error());
  const std::string table = quote_identifier(entity->table_name);
  // The addition happens inside the UPDATE, so no version read earlier can be written back stale.
  // A NULL version counts as 0 and becomes 1.
  if (auto u = db.execute("UPDATE " + table +
                              " SET sync_version = COALESCE(sync_version, 0) + 1, last_modified_device = ? WHERE id = ?",
                          ctx.device_id, entity_id);
      !u)
    return fail(u.error());
  auto v = db.query_value("SELECT sync_version FROM " + table + " WHERE id = ?", entity_id);
  if (!v) return fail(v.error());
  // An UPDATE that matches no id is not an error in SQLite, so a missing row shows only here;
  // returning now skips the commit.
  if (!*v) return fail(std::string(kNoRowsError), ErrorKind::NotFound);
  if (auto c = tx->commit(); !c) return fail(c.error());
  return nlohmann::ordered_json(std::get<std::int64_t>(**v));
}

Result<nlohmann::ordered_json> mark_changes_synced(const AppContext& ctx, const PoolHandle& pool,
                                                   const std::vector<std::string>& change_ids) {
  auto conn = pool->acquire();
  if (!conn) return fail(conn.error());
  const std::string now = utc_timestamp_now(*ctx.clock);
  std::int32_t count = 0;
  // No transaction is opened around the loop: a failing update is left out of the count and the
  // rest still run. An id listed twice is updated and counted twice, and all share the one `now`.
  for (const auto& id : change_ids)
    if (conn->get().execute("UPDATE sync_changelog SET is_synced = 1, synced_at = ? WHERE id = ?", now, id)) ++count;
  return nlohmann::ordered_json(count);
}

}  // namespace kalvoro::db
