#include "sync/write_path.hpp"

#include "core/app_context.hpp"
#include "core/ids.hpp"
#include "core/time.hpp"
#include "sync/field_capture.hpp"
#include "sync/bookkeeping.hpp"

namespace kalvoro::db {

namespace {

Result<ResolvedName> resolve(std::string_view name) {
  auto r = entity_type_for_table(name);
  if (!r) return fail(unknown_entity_type(name));
  return *r;
}

// Exactly one row required.
Result<std::int64_t> version_after_write(Connection& db, std::string_view table, std::string_view id) {
  auto st = db.prepare_cached("SELECT sync_version FROM " + quote_identifier(table) + " WHERE id = ?");
  if (!st) return fail(st.error());
  st->bind(1, id);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(std::string(kNoRowsError), ErrorKind::NotFound);
  return st->int64(0);
}

}  // namespace

Status write_sync_change(Connection& db, const AppContext& ctx, std::string_view entity_type,
                         std::string_view entity_id, std::string_view operation, std::string_view data,
                         std::int64_t sync_version) {
  auto st = db.prepare_cached(
      "INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, sync_version, device_id, "
      "created_at, is_synced) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0)");
  if (!st) return fail(st.error());
  st->bind_all(new_uuid_v4(), entity_type, entity_id, operation, data, sync_version, ctx.device_id,
               utc_timestamp_now(*ctx.clock));
  return st->run();
}

Result<std::int64_t> read_sync_version(Connection& db, std::string_view name, std::string_view id) {
  auto r = resolve(name);
  if (!r) return fail(r.error());
  auto st = db.prepare_cached("SELECT sync_version FROM " + quote_identifier(r->table) + " WHERE id = ?");
  if (!st) return fail(st.error());
  st->bind(1, id);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row || st->is_null(0)) return 0;
  return st->int64(0);
}

Result<std::int64_t> bump_sync_version(Connection& db, const AppContext& ctx, std::string_view name,
                                       std::string_view id, const nlohmann::json& data, std::string_view operation) {
  auto r = resolve(name);
  if (!r) return fail(r.error());
  {
    auto st = db.prepare_cached("UPDATE " + quote_identifier(r->table) +
                                " SET sync_version = COALESCE(sync_version, 0) + 1, last_modified_device = ? "
                                "WHERE id = ?");
    if (!st) return fail(st.error());
    st->bind_all(ctx.device_id, id);
    if (auto u = st->run(); !u) return fail(u.error());
  }
  auto version = version_after_write(db, r->table, id);
  if (!version) return version;
  if (auto c = capture_field_changes(db, ctx, r->entity_type, id, data, ctx.device_id); !c) return fail(c.error());
  // Every replicated change is logged here, inside the write's transaction, so a crash can never
  // keep the write and lose its log row.
  if (r->replicated)
    if (auto w = write_sync_change(db, ctx, r->entity_type, id, operation, canonical_json(data), *version); !w)
      return fail(w.error());
  log_audit_event(db, ctx, "mutate", r->entity_type, id);
  return version;
}

nlohmann::json sorted_json(const nlohmann::ordered_json& data) { return nlohmann::json::parse(canonical_json(data)); }

Result<std::int64_t> soft_delete_row(Connection& db, const AppContext& ctx, std::string_view name,
                                     std::string_view id) {
  auto r = resolve(name);
  if (!r) return fail(r.error());
  {
    auto st = db.prepare_cached("UPDATE " + quote_identifier(r->table) +
                                " SET is_deleted = 1, sync_version = COALESCE(sync_version, 0) + 1, "
                                "last_modified_device = ?, updated_at = ? WHERE id = ?");
    if (!st) return fail(st.error());
    st->bind_all(ctx.device_id, utc_timestamp_now(*ctx.clock), id);
    if (auto u = st->run(); !u) return fail(u.error());
  }
  auto version = version_after_write(db, r->table, id);
  if (!version) return version;
  if (r->replicated)
    if (auto w = write_sync_change(db, ctx, r->entity_type, id, "delete", "{}", *version); !w) return fail(w.error());
  log_audit_event(db, ctx, "delete", r->entity_type, id);
  return version;
}

Status log_sync_change(Connection& db, const AppContext& ctx, std::string_view name, std::string_view id,
                       std::string_view operation) {
  auto r = resolve(name);
  if (!r) return fail(r.error());
  auto version = read_sync_version(db, r->table, id);
  if (!version) return fail(version.error());
  return write_sync_change(db, ctx, r->entity_type, id, operation, "{}", *version);
}

Status log_sync_delete(Connection& db, const AppContext& ctx, std::string_view name, std::string_view id) {
  auto r = resolve(name);
  if (!r) return fail(r.error());
  if (!r->replicated) return ok();
  return log_sync_change(db, ctx, name, id, "delete");
}

void log_audit_delete(Connection& db, const AppContext& ctx, std::string_view name, std::string_view id) {
  auto r = entity_type_for_table(name);
  log_audit_event(db, ctx, "delete", r ? r->entity_type : name, id);
}

Result<std::int64_t> bump_sync_version_in_tx(const AppContext& ctx, const PoolHandle& pool, std::string_view name,
                                             std::string_view id, const nlohmann::json& data) {
  auto tx = WriteTransaction::begin(ctx, pool);
  if (!tx) return fail(tx.error());
  auto v = tx->updated(name, id, data);
  if (!v) return v;
  if (auto c = tx->commit(); !c) return fail(c.error());
  return v;
}

Result<std::int64_t> soft_delete_in_tx(const AppContext& ctx, const PoolHandle& pool, std::string_view name,
                                       std::string_view id) {
  auto tx = WriteTransaction::begin(ctx, pool);
  if (!tx) return fail(tx.error());
  auto v = tx->deleted(name, id);
  if (!v) return v;
  if (auto c = tx->commit(); !c) return fail(c.error());
  return v;
}

Result<WriteTransaction> WriteTransaction::begin(const AppContext& ctx, const PoolHandle& pool) {
  auto turn = WriterTurn::take(pool->connect_options().path);
  if (!turn) return fail(turn.error());
  auto conn = pool->acquire();
  if (!conn) return fail(conn.error());
  Connection* db = &conn->get();
  auto tx = Transaction::begin(*db, Transaction::Kind::Immediate);
  if (!tx) return fail(tx.error());
  return WriteTransaction(ctx, std::move(*turn), std::move(*conn), db, std::move(*tx));
}

Result<WriteTransaction> WriteTransaction::begin(const AppContext& ctx, Connection& db) {
  auto tx = Transaction::begin(db, Transaction::Kind::Immediate);
  if (!tx) return fail(tx.error());
  return WriteTransaction(ctx, WriterTurn{}, PooledConnection{}, &db, std::move(*tx));
}

Result<std::int64_t> WriteTransaction::created(std::string_view name, std::string_view id, const nlohmann::json& data) {
  return bump_sync_version(*db_, *ctx_, name, id, data, "create");
}
Result<std::int64_t> WriteTransaction::updated(std::string_view name, std::string_view id, const nlohmann::json& data) {
  return bump_sync_version(*db_, *ctx_, name, id, data, "update");
}
Result<std::int64_t> WriteTransaction::restored(std::string_view name, std::string_view id,
                                                const nlohmann::json& data) {
  return bump_sync_version(*db_, *ctx_, name, id, data, "restore");
}
Result<std::int64_t> WriteTransaction::deleted(std::string_view name, std::string_view id) {
  return soft_delete_row(*db_, *ctx_, name, id);
}

Status WriteTransaction::commit() { return tx_.commit(); }

}  // namespace kalvoro::db
