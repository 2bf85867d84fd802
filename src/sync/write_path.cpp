/*
 * Performs local row writes together with their bookkeeping on one open transaction. A name is
 * first resolved to a table and entity type; then the row's version and device stamp are set,
 * field changes or a removal are captured, and the change-log and audit rows follow. The free
 * functions work on a connection whose transaction the caller has opened, and the WriteTransaction
 * methods either forward to them or run a guarded statement of their own before the same steps. A
 * failing step returns at once without undoing earlier ones, so after an error the caller must let
 * the transaction roll back rather than commit.
 */
#include "sync/write_path.hpp"

#include <iostream>

#include "core/app_context.hpp"
#include "core/ids.hpp"
#include "core/time.hpp"
#include "sync/bookkeeping.hpp"
#include "sync/column_rules.hpp"
#include "sync/field_capture.hpp"

namespace kalvoro::db {

namespace {

// Turns a table name or entity type into both forms. Table names cannot be bound as parameters, so
// the statements here are built from the resolved table, never from the caller's text.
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
  // A missing row is an error here, whereas `read_sync_version` answers 0 for it. This is also how
  // `soft_delete_row` and `appended` notice an id that matched nothing, as they do not check the
  // change count.
  if (!*row) return fail(std::string(kNoRowsError), ErrorKind::NotFound);
  return st->int64(0);
}

}  // namespace

Status write_sync_change(Connection& db, const AppContext& ctx, std::string_view entity_type,
                         std::string_view entity_id, std::string_view operation, std::string_view data,
                         std::int64_t sync_version) {
  return write_change_row(db, entity_type, entity_id, operation, data, sync_version, ctx.device_id,
                          utc_timestamp_now(*ctx.clock));
}

Status write_change_row(Connection& db, std::string_view entity_type, std::string_view entity_id,
                        std::string_view operation, std::string_view data, std::int64_t sync_version,
                        std::string_view device_id, std::string_view created_at) {
  // Each call adds a row under a fresh id, so logging the same change twice gives two log rows.
  // `is_synced` starts at 0.
  auto st = db.prepare_cached(
      "INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, sync_version, device_id, "
      "created_at, is_synced) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0)");
  if (!st) return fail(st.error());
  st->bind_all(new_uuid_v4(), entity_type, entity_id, operation, data, sync_version, device_id, created_at);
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
  // A missing row and a NULL version both read as 0, so a row that was hard-deleted before
  // `log_sync_change` runs is logged at version 0.
  if (!*row || st->is_null(0)) return 0;
  return st->int64(0);
}

// The row must already exist, and its version should not have been raised by the caller's own SQL,
// or it rises twice. `updated_at` is not touched; whoever writes the row supplies it.
Result<std::int64_t> bump_sync_version(Connection& db, const AppContext& ctx, std::string_view name,
                                       std::string_view id, const nlohmann::json& data, std::string_view operation,
                                       AuditRow audit) {
  auto r = resolve(name);
  if (!r) return fail(r.error());
  // The raised version comes back from the statement itself: no second read of the row.
  auto version = [&]() -> Result<std::int64_t> {
    // A NULL version counts as 0, so NULL becomes 1 and 4 becomes 5. The lambda keeps the
    // statement's scope short: it is gone before the capture and log statements run.
    ASSIGN_OR_RETURN(auto st, db.prepare_cached("UPDATE " + quote_identifier(r->table) +
                                                " SET sync_version = COALESCE(sync_version, 0) + 1, "
                                                "last_modified_device = ? WHERE id = ? RETURNING sync_version"));
    st.bind_all(ctx.device_id, id);
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return fail(std::string(kNoRowsError), ErrorKind::NotFound);
    const std::int64_t v = st.int64(0);
    // Steps past the one returned row so that the UPDATE runs to its end; the answer is not
    // needed, but an error at this point still fails the write.
    ASSIGN_OR_RETURN(bool more, st.step());
    (void)more;
    return v;
  }();
  if (!version) return version;
  if (auto c = capture_field_changes(db, ctx, r->entity_type, id, data, ctx.device_id); !c) return fail(c.error());
  // Every replicated change is logged here, inside the write's transaction, so a crash can never
  // keep the write and lose its log row.
  if (r->replicated)
    if (auto w = write_sync_change(db, ctx, r->entity_type, id, operation, canonical_json(data), *version); !w)
      return fail(w.error());
  // No result of the audit call is examined, so unlike the steps above it cannot make the bump
  // fail.
  if (audit == AuditRow::Write) log_audit_event(db, ctx, "mutate", r->entity_type, id);
  return version;
}

// Goes through text because the two JSON types keep members differently: the ordered one by
// insertion, the plain one sorted by key. {"b":1,"a":2} comes back as {"a":2,"b":1}.
nlohmann::json sorted_json(const nlohmann::ordered_json& data) { return nlohmann::json::parse(canonical_json(data)); }

// Has no test for a row that is already deleted; callers that need a repeat to do nothing use
// `delete_live`.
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
  // The UPDATE succeeds even when no row has the id; reading the version back is what turns that
  // case into NotFound, before anything is logged.
  auto version = version_after_write(db, r->table, id);
  if (!version) return version;
  if (r->replicated) {
    // The 1 marks a removal; `restore_deleted` passes 0 to the same function for the opposite
    // change.
    if (auto s = stamp_removal(db, ctx, r->entity_type, id, 1, ctx.device_id); !s) return fail(s.error());
    if (auto w = write_sync_change(db, ctx, r->entity_type, id, "delete", "{}", *version); !w) return fail(w.error());
  }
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

// The order is turn, connection, transaction. If a later step fails, the locals are released in
// reverse, so the connection goes back before the turn is given up.
Result<WriteTransaction> WriteTransaction::begin(const AppContext& ctx, const PoolHandle& pool) {
  auto turn = WriterTurn::take(pool->connect_options().path);
  if (!turn) return fail(turn.error());
  auto conn = pool->acquire();
  if (!conn) return fail(conn.error());
  // Taken before `conn` is moved into the result and kept there, so moving a PooledConnection must
  // leave the Connection at the same address.
  Connection* db = &conn->get();
  // Immediate takes SQLite's write lock at the start. A deferred transaction that reads first
  // could be refused the lock at its first write, after work had already been done.
  auto tx = Transaction::begin(*db, Transaction::Kind::Immediate);
  if (!tx) return fail(tx.error());
  return WriteTransaction(ctx, std::move(*turn), std::move(*conn), db, std::move(*tx));
}

Result<WriteTransaction> WriteTransaction::begin(const AppContext& ctx, Connection& db) {
  auto tx = Transaction::begin(db, Transaction::Kind::Immediate);
  if (!tx) return fail(tx.error());
  // The turn and the pooled connection are left empty: this form takes no writer's turn, and the
  // caller's connection must outlive the transaction.
  return WriteTransaction(ctx, WriterTurn{}, PooledConnection{}, &db, std::move(*tx));
}

Result<std::int64_t> WriteTransaction::created(std::string_view name, std::string_view id, const nlohmann::json& data) {
  return bump_sync_version(*db_, *ctx_, name, id, data, "create");
}
Result<std::int64_t> WriteTransaction::updated(std::string_view name, std::string_view id, const nlohmann::json& data) {
  return bump_sync_version(*db_, *ctx_, name, id, data, "update");
}
// The audit choice is passed on, so a caller that writes its own audit entry can skip the "mutate"
// row.
Result<std::int64_t> WriteTransaction::restored(std::string_view name, std::string_view id,
                                                const nlohmann::json& data, AuditRow audit) {
  return bump_sync_version(*db_, *ctx_, name, id, data, "restore", audit);
}
Result<std::int64_t> WriteTransaction::deleted(std::string_view name, std::string_view id) {
  return soft_delete_row(*db_, *ctx_, name, id);
}

namespace {

// A JSON member as the column value it stands for: objects and arrays are stored as their text.
void bind_json(Statement& st, int index, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: st.bind(index, nullptr); break;
    case nlohmann::json::value_t::boolean: st.bind(index, v.get<bool>()); break;
    case nlohmann::json::value_t::number_integer: st.bind(index, v.get<std::int64_t>()); break;
    // nlohmann stores a parsed 5 as unsigned and a parsed -5 as signed, so ordinary positive
    // numbers arrive here; SQLite integers are signed 64-bit, hence the cast.
    case nlohmann::json::value_t::number_unsigned: st.bind(index, static_cast<std::int64_t>(v.get<std::uint64_t>())); break;
    case nlohmann::json::value_t::number_float: st.bind(index, v.get<double>()); break;
    case nlohmann::json::value_t::string: st.bind(index, v.get_ref<const std::string&>()); break;
    // An array such as [1,2] is bound as the text "[1,2]".
    default: st.bind(index, v.dump()); break;
  }
}

// "UPDATE "t" SET "a" = ?, "b" = ?<, also> WHERE id = ?" for the members of `fields`, each a column
// name; `also` is further assignments of the caller's own.
Result<std::string> update_statement(std::string_view table, const nlohmann::json& fields, std::string_view also) {
  if (!fields.is_object()) return fail(std::string("the fields to write must be an object"));
  std::vector<std::string> sets;
  for (const auto& [name, value] : fields.items()) {
    // Member names become part of the SQL text, so each one is checked before it is quoted in; the
    // values stay out and are bound later.
    if (!local_sync::is_safe_identifier(name)) return fail("not a column name: " + name);
    sets.push_back(quote_identifier(name) + " = ?");
  }
  if (!also.empty()) sets.emplace_back(also);
  // Empty `fields` fail only when `also` is empty too, which is why `restore` may be called with
  // no fields while `update_fields` may not.
  if (sets.empty()) return fail(std::string("nothing to write"));
  std::string sql = "UPDATE " + quote_identifier(table) + " SET ";
  for (std::size_t i = 0; i < sets.size(); ++i) sql += (i ? ", " : "") + sets[i];
  return sql + " WHERE id = ?";
}

}  // namespace

// Lets the typed update answer the current version when no column differs; a missing row then
// gives 0, not NotFound.
Result<std::int64_t> WriteTransaction::read_sync_version_of(std::string_view name, std::string_view id) {
  return read_sync_version(*db_, name, id);
}

// Runs two updates of the row: the fields first, then the version and device stamp through
// `updated`. `updated_at` moves only if it is among the fields.
Result<std::int64_t> WriteTransaction::update_fields(std::string_view name, std::string_view id,
                                                     const nlohmann::json& fields) {
  ASSIGN_OR_RETURN(auto r, resolve(name));
  ASSIGN_OR_RETURN(auto sql, update_statement(r.table, fields, ""));
  ASSIGN_OR_RETURN(auto st, db_->prepare_cached(sql));
  // Placeholders count from 1 and follow the same iteration order that built the statement. With
  // `phone` and `updated_at`, they take 1 and 2 and the id takes 3.
  int index = 1;
  for (const auto& [_, value] : fields.items()) bind_json(st, index++, value);
  st.bind(index, id);
  RETURN_IF_ERROR(st.run());
  // Has to come straight after the run, since the count belongs to the latest data change on the
  // connection. SQLite counts matched rows, so writing equal values still counts as 1.
  if (db_->changes() == 0) return fail(std::string(kNoRowsError), ErrorKind::NotFound);
  return updated(name, id, fields);
}

// Does not require the row to be deleted: a live row is written and its version raised as well.
// `restore_deleted` is the guarded form.
Result<std::int64_t> WriteTransaction::restore(std::string_view name, std::string_view id,
                                               const nlohmann::json& fields) {
  ASSIGN_OR_RETURN(auto r, resolve(name));
  // The extra assignment holds no placeholder, so the numbering of the bound values is unaffected.
  // It comes last, and SQLite honours the rightmost assignment if `fields` also names the column.
  ASSIGN_OR_RETURN(auto sql, update_statement(r.table, fields, "is_deleted = 0"));
  ASSIGN_OR_RETURN(auto st, db_->prepare_cached(sql));
  int index = 1;
  for (const auto& [_, value] : fields.items()) bind_json(st, index++, value);
  st.bind(index, id);
  RETURN_IF_ERROR(st.run());
  if (db_->changes() == 0) return fail(std::string(kNoRowsError), ErrorKind::NotFound);
  // The recorded change has to include the flag as well as the fields, so it is added to a copy;
  // this also overrides any `is_deleted` the caller sent.
  auto data = fields;
  data["is_deleted"] = 0;
  return restored(name, id, data);
}

// Fills in a missing version instead of raising it: NULL becomes 1 and an existing 1 stays 1. The
// new row is therefore logged at its first version.
Result<std::int64_t> WriteTransaction::appended(std::string_view name, std::string_view id) {
  ASSIGN_OR_RETURN(auto r, resolve(name));
  ASSIGN_OR_RETURN(auto st, db_->prepare_cached("UPDATE " + quote_identifier(r.table) +
                                                " SET sync_version = COALESCE(sync_version, 1), last_modified_device = ? "
                                                "WHERE id = ?"));
  st.bind_all(ctx_->device_id, id);
  RETURN_IF_ERROR(st.run());
  ASSIGN_OR_RETURN(auto version, version_after_write(*db_, r.table, id));
  // Null stands in place of the row's values, as an appended row has no field changes to pass on.
  RETURN_IF_ERROR(capture_field_changes(*db_, *ctx_, r.entity_type, id, nullptr, ctx_->device_id));
  if (r.replicated) RETURN_IF_ERROR(write_sync_change(*db_, *ctx_, r.entity_type, id, "create", "{}", version));
  return version;
}

Result<bool> WriteTransaction::delete_live(std::string_view name, std::string_view id,
                                           std::optional<std::string_view> updated_at, std::string_view data) {
  ASSIGN_OR_RETURN(auto r, resolve(name));
  // The test for a live row is part of the UPDATE itself, so checking and deleting are one step.
  // COALESCE makes a NULL flag count as live.
  ASSIGN_OR_RETURN(auto st, db_->prepare_cached("UPDATE " + quote_identifier(r.table) +
                                                " SET is_deleted = 1, sync_version = COALESCE(sync_version, 0) + 1, "
                                                "last_modified_device = ?, updated_at = ? WHERE id = ? AND "
                                                "COALESCE(is_deleted, 0) = 0"));
  st.bind_all(ctx_->device_id, updated_at ? std::string(*updated_at) : utc_timestamp_now(*ctx_->clock), id);
  RETURN_IF_ERROR(st.run());
  // Returns before any bookkeeping, so a second delete of the same row leaves its version and the
  // logs alone. False does not tell an unknown id from an already deleted one.
  if (db_->changes() == 0) return false;
  ASSIGN_OR_RETURN(auto version, version_after_write(*db_, r.table, id));
  if (r.replicated) {
    RETURN_IF_ERROR(stamp_removal(*db_, *ctx_, r.entity_type, id, 1, ctx_->device_id));
    RETURN_IF_ERROR(write_sync_change(*db_, *ctx_, r.entity_type, id, "delete", data, version));
  }
  log_audit_event(*db_, *ctx_, "delete", r.entity_type, id);
  return true;
}

Result<bool> WriteTransaction::restore_deleted(std::string_view name, std::string_view id, std::string_view updated_at) {
  ASSIGN_OR_RETURN(auto r, resolve(name));
  // Requires the flag to be exactly 1; a row with 0 or NULL is left alone and gives false.
  ASSIGN_OR_RETURN(auto st, db_->prepare_cached("UPDATE " + quote_identifier(r.table) +
                                                " SET is_deleted = 0, sync_version = COALESCE(sync_version, 0) + 1, "
                                                "last_modified_device = ?, updated_at = ? WHERE id = ? AND "
                                                "is_deleted = 1"));
  st.bind_all(ctx_->device_id, updated_at, id);
  RETURN_IF_ERROR(st.run());
  if (db_->changes() == 0) return false;
  ASSIGN_OR_RETURN(auto version, version_after_write(*db_, r.table, id));
  if (r.replicated) {
    RETURN_IF_ERROR(stamp_removal(*db_, *ctx_, r.entity_type, id, 0, ctx_->device_id));
    RETURN_IF_ERROR(write_sync_change(*db_, *ctx_, r.entity_type, id, "restore", "{}", version));
  }
  // Audited as "restore", whereas `restore` goes through the version bump and is audited as
  // "mutate".
  log_audit_event(*db_, *ctx_, "restore", r.entity_type, id);
  return true;
}

Status WriteTransaction::log_delete(std::string_view name, std::string_view id, bool raise) {
  ASSIGN_OR_RETURN(auto r, resolve(name));
  // The raise has to precede the log call below, which reads the version back from the row: a row
  // at 3 is logged at 4 with `raise` and at 3 without.
  if (raise) {
    ASSIGN_OR_RETURN(auto st, db_->prepare_cached("UPDATE " + quote_identifier(r.table) +
                                                  " SET sync_version = COALESCE(sync_version, 0) + 1, "
                                                  "last_modified_device = ? WHERE id = ?"));
    st.bind_all(ctx_->device_id, id);
    RETURN_IF_ERROR(st.run());
    if (db_->changes() == 0) return fail(std::string(kNoRowsError), ErrorKind::NotFound);
  }
  if (r.replicated) {
    RETURN_IF_ERROR(stamp_removal(*db_, *ctx_, r.entity_type, id, 1, ctx_->device_id));
    RETURN_IF_ERROR(log_sync_change(*db_, *ctx_, r.table, id, "delete"));
  }
  log_audit_event(*db_, *ctx_, "delete", r.entity_type, id);
  return ok();
}

Status WriteTransaction::audit(const AuditEntry& e, bool strict) {
  const std::string id = e.id.empty() ? "audit-" + new_uuid_v4() : e.id;
  const std::string created_at = e.created_at.empty() ? utc_timestamp_now(*ctx_->clock) : e.created_at;
  std::optional<std::string> actor = e.actor_account_id;
  // The active actor fills in only when the entry names none and does not set `actor_given`. With
  // `actor_given` set, an empty actor is stored as NULL.
  if (!e.actor_given && !actor && ctx_->active_actor) actor = ctx_->active_actor->get();
  // The lambda gathers a failed prepare and a failed insert into `r`; without it the macro would
  // return from `audit` itself and skip the lenient branch below.
  Status r = [&]() -> Status {
    ASSIGN_OR_RETURN(auto st, db_->prepare_cached(
                                  "INSERT INTO audit_log (id, user_id, actor_account_id, action, entity_type, "
                                  "entity_id, old_values, new_values, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    st.bind_all(id, e.user_id, actor, e.action, e.entity_type, e.entity_id, e.old_values, e.new_values, created_at);
    return st.run();
  }();
  // When SQLite rejects an insert for a constraint, it undoes that statement alone, so the rest of
  // the transaction can still be committed after the message is printed.
  if (!r && !strict) {
    std::cerr << "[audit_log] Failed to record " << e.action << " for " << e.entity_type << "/"
              << e.entity_id.value_or("") << ": " << r.error() << "\n";
    return ok();
  }
  return r;
}

Status WriteTransaction::log_change(std::string_view name, std::string_view id, std::string_view operation) {
  return log_sync_change(*db_, *ctx_, name, id, operation);
}

// A name the registry does not know is recorded as it was given rather than refused, since it goes
// in as a value and not into SQL text.
void WriteTransaction::audit(std::string_view action, std::string_view name, std::string_view id) {
  auto r = entity_type_for_table(name);
  log_audit_event(*db_, *ctx_, action, r ? r->entity_type : name, id);
}

// Commits whatever has been written so far. Earlier failures are not remembered here, so callers
// must return on an error instead of reaching this call.
Status WriteTransaction::commit() { return tx_.commit(); }

}  // namespace kalvoro::db
