/*
 * Applies one peer message to this device's database. The dispatcher at the end picks a path by
 * message kind. Whole rows, and the row body a delete carries, meet in one merge path, while a
 * single field has a transaction of its own. Entity paths resolve the type first, check the peer's
 * stamps where the message carries field stamps, and write only after that. They share the
 * replica's pool, context and bridges, and a borrowed connection is given back before a step that
 * takes its own. Refusals and undelivered counts touch only bookkeeping tables.
 */
#include "replication/frames.hpp"

#include <fmt/format.h>

#include "core/app_context.hpp"
#include "core/ids.hpp"
#include "core/time.hpp"
#include "replication/replication_log.hpp"
#include "store/record.hpp"
#include "sync/column_rules.hpp"
#include "sync/intent.hpp"
#include "sync/peer_writes.hpp"
#include "sync/registry.hpp"

namespace kalvoro::local_sync {

namespace {

using db::Connection;

// The device that wrote the row: the payload names none, so the stamp of its smallest field name.
std::string sender_of(const FieldTimestamps& stamps) {
  // Stamps can arrive in any order, so taking the smallest name gives the same device for the same
  // set. With "name" stamped by device B and "amount" by device A the answer is A; with no stamps
  // it is an empty string.
  const std::pair<std::string, FieldTimestamp>* first = nullptr;
  for (const auto& e : stamps.entries)
    if (!first || e.first < first->first) first = &e;
  return first ? first->second.device_id : std::string();
}

// The scope carries no group, so the row is read on a pool connection, and the empty label marks
// an ordinary live frame in the audit.
Result<bool> entity_sync(Replica& replica, std::string_view own_device, const EntitySyncPayload& p,
                         const FrameOptions& options) {
  return apply_entity_sync(ApplyScope{replica, options.emit_events}, own_device, p, "");
}

// The incoming single write wins against the stored stamp.
bool field_wins(const FieldChangePayload& p, const FieldTimestamp& local) {
  return incoming_wins(p.updated_at, p.device_id, local.updated_at, local.device_id);
}

// Works in two passes: a read outside any transaction drops echoes and losing writes early, then a
// transaction repeats the stamp test and writes. A write that is ignored or refused as history
// returns ok, so the caller sees an error only for a bad frame or a failed step.
Status field_change(Replica& replica, std::string_view own_device, const FieldChangePayload& p,
                    const FrameOptions& options) {
  ASSIGN_OR_RETURN(const std::string type, entity_type_at_the_door(p.entity_type));
  // Runs before observe_peer_clock below, so a stamp refused here never reaches this device's
  // clock.
  RETURN_IF_ERROR(
      check_incoming_stamp(type, p.entity_id, p.field_name, p.updated_at, replica.context().clock->wall_millis()));
  const AppContext& ctx = replica.context();
  const nlohmann::json value = sorted_value(p.field_value.value);
  {
    // The block gives this connection back before PeerTransaction::begin turns to the same pool;
    // otherwise one message would hold two connections at once.
    ASSIGN_OR_RETURN(auto conn, replica.pool()->acquire());
    StampMap local;
    // A failed read leaves the map empty and the field looks unstamped for now; the transaction
    // reads the stamp again and does report an error.
    if (auto s = read_field_timestamps(conn.get(), type, p.entity_id)) local = std::move(*s);
    // This device's own write coming back. It is dressed as a one-field row so the whole-row
    // comparison can judge it. If the two sides agree there is nothing to do; if not, it goes on
    // like any other peer's write.
    if (p.device_id == own_device) {
      StampMap one{{p.field_name, FieldTimestamp{p.updated_at, p.device_id}}};
      nlohmann::json row = nlohmann::json::object();
      row[p.field_name] = value;
      std::optional<nlohmann::json> local_row;
      // Two layers are tested: the read may fail, or it may succeed and find no row. Either way
      // local_row stays empty and the comparison gets a null pointer.
      if (auto r = read_entity_row(conn.get(), type, p.entity_id); r && *r) local_row = std::move(**r);
      if (rows_agree_on_columns(one, row, local, local_row ? &*local_row : nullptr, own_device)) return ok();
    }
    // Placed after the echo test, so an agreeing echo does not move the clock, but before the
    // stamp test, so a write that loses still does.
    observe_peer_clock(ctx, p.updated_at);
    // A field with no stored stamp has nothing to lose against, so the incoming write goes on.
    if (auto it = local.find(p.field_name); it != local.end() && !field_wins(p, it->second)) return ok();
  }

  // Used without a null check because type itself came out of this registry lookup at the door.
  const auto* entity = db::find_synced_entity_by_type(type);
  const std::string_view table = entity->table_name;
  // The field name comes from the peer and later reaches update_peer_field as a column, so it has
  // to pass here first. A column that is not accepted is skipped with ok, so it does not make the
  // frame an error.
  if (!is_column_accepted(table, p.field_name) || is_sync_metadata_column(p.field_name) ||
      db::is_intent_column(table, p.field_name))
    return ok();
  // The refusal is final, so it also returns ok, but unlike the skip above it leaves a log line
  // and an audit entry.
  if (is_movement_fact_column(table, p.field_name) || is_parent_link_column(table, p.field_name)) {
    // The replace handler matters: a plain dump throws on text that is not valid UTF-8, and this
    // value came from a peer.
    const std::string shown_value = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    log_line(fmt::format(
        "[SyncBridge] refused a rewrite of ledger history: {}/{}.{} = {} from device {} @ {}. A recorded movement is "
        "append-only; only a void may change it.",
        type, shown(p.entity_id), shown(p.field_name), shown(shown_value), shown(p.device_id), shown(p.updated_at)));
    const nlohmann::json values{
        {"field", p.field_name}, {"fromDevice", p.device_id}, {"refusedUpdatedAt", p.updated_at}, {"refusedValue", value}};
    // The audit entry is best effort. With no connection it is skipped, and its own result is
    // ignored, so the refusal stands either way.
    if (auto conn = replica.pool()->acquire())
      (void)db::audit_peer_event(conn->get(), ctx, "sync_history_rewrite_refused", type, p.entity_id,
                                 values.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return ok();
  }
  // The library also counts unsigned numbers as integers, so they are excluded before the signed
  // read: 18446744073709551615 read as a signed 64-bit number would become -1 and look negative.
  const bool negative = (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0) ||
                        (value.is_number_float() && value.get<double>() < 0);
  // Unlike the refusals above this is an error, so the caller learns that the change did not land.
  if (is_count_column(table, p.field_name) && negative)
    return fail(fmt::format("refusing {} {}: {} is a count of things and cannot be negative, and device {} sent {}",
                            table, shown(p.entity_id), p.field_name, shown(p.device_id),
                            value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));

  // This device's own time goes to the bridge scope and the row update; the peer's time is kept
  // only in the field stamp.
  const std::string now = utc_timestamp_now(*ctx.clock);
  auto begun = db::PeerTransaction::begin(ctx, replica.pool());
  if (!begun) return fail("Failed to start field-change tx: " + begun.error());
  auto& tx = *begun;
  Connection& db = tx.db();
  // Read before the first write, so the mark separates what this apply captures from what was
  // there before; the commit clears the former.
  if (auto m = tx.take_capture_mark(); !m) return fail("Failed to read the capture mark: " + m.error());
  db::BridgeScope bridge{db, ctx, p.device_id, p.sync_version, now};
  nlohmann::json row = nlohmann::json::object();
  row[p.field_name] = value;
  // Checked before anything is written; an error leaves the function without reaching the commit.
  RETURN_IF_ERROR(replica.bridges().check_remote_row(bridge, type, p.entity_id, row));
  {
    // The stamp is tested again inside the transaction because another writer may have stored one
    // since the first read. If 10:00 was stored then, the incoming write is from 10:05 and a local
    // edit of 10:07 has landed meanwhile, this read sees 10:07 and the peer's write is given up.
    auto st = db.prepare_cached(
        "SELECT updated_at, device_id FROM field_timestamps\n"
        "             WHERE entity_type = ? AND entity_id = ? AND field_name = ?");
    if (!st) return fail("Failed to re-read field timestamp: " + st.error());
    st->bind_all(type, p.entity_id, p.field_name);
    auto found = st->step();
    if (!found) return fail("Failed to re-read field timestamp: " + found.error());
    if (*found && !field_wins(p, FieldTimestamp{st->text(0), st->text(1)})) return tx.rollback();
  }
  // Must come ahead of the update, because derive_after_remote_row needs the state as it was
  // before the write.
  ASSIGN_OR_RETURN(auto before, replica.bridges().read_before(bridge, type, p.entity_id));
  auto changed = db::update_peer_field(db, table, p.entity_id, p.field_name, value, p.device_id, now);
  if (!changed) return fail("Failed to apply field change: " + changed.error());
  // Nothing was changed, so no stamp may be stored either; a later message would otherwise be
  // measured against a write that never landed.
  if (!*changed) return tx.rollback();
  // The stamp keeps the peer's time and device, with a hash of the same sorted value that was just
  // written, in the same transaction as the value.
  if (auto r = db::upsert_peer_stamp(db, type, p.entity_id, p.field_name, p.updated_at, p.device_id,
                                     hash_field_value(value));
      !r)
    return fail("Failed to update field timestamp: " + r.error());

  // Derived rows are worked out inside the transaction, so they stand or fall with the field.
  // `incoming` only points at `row`, which must outlive the call below.
  db::RowChange change;
  change.kind = db::PeerChange::Field;
  change.incoming = &row;
  change.written = {p.field_name};
  change.before = std::move(before);
  change.operation = "update";
  RETURN_IF_ERROR(replica.bridges().derive_after_remote_row(bridge, type, p.entity_id, change));
  if (auto r = tx.log_applied(type, p.entity_id, "update", p.device_id, "{}", 0); !r)
    return fail(fmt::format("Failed to record applied change in changelog ({}/{}): {}", type, p.entity_id, r.error()));
  RETURN_IF_ERROR(tx.commit("Failed to clear this apply's captures: ", "Failed to commit field change: "));
  // Sent only after the commit, so a listener that reads the database at once finds the new value.
  if (options.emit_events)
    ctx.emit("sync://field-updated", json::Json{{"entityType", type},
                                                {"entityId", p.entity_id},
                                                {"field", p.field_name},
                                                {"fromDevice", p.device_id}});
  return ok();
}

// Runs in three steps: take in the removed row and learn whether it is held here, merge the field
// writes the delete carries, then apply the delete itself. An error in one step keeps the later
// ones from running.
Result<bool> entity_delete(Replica& replica, std::string_view own_device, const EntityDeletePayload& p,
                           const FrameOptions& options) {
  // This device's own delete coming back is dropped before any check, and false tells the caller
  // that nothing landed.
  if (p.device_id == own_device) return false;
  ASSIGN_OR_RETURN(const std::string type, entity_type_at_the_door(p.entity_type));
  if (p.body)
    RETURN_IF_ERROR(check_incoming_stamps(type, p.entity_id, p.body->field_timestamps,
                                          replica.context().clock->wall_millis()));
  // The copy carries the registry's type, so the steps below never see the alias a peer may have
  // used.
  EntityDeletePayload deletion = p;
  deletion.entity_type = type;
  const ApplyScope scope{replica, options.emit_events};
  bool held_here = false;
  ASSIGN_OR_RETURN(bool taken, apply_removed_row(scope, deletion, &held_here));
  (void)taken;
  // Only held_here decides on the merge. Whether a field was taken is not looked at, because the
  // delete follows in either case; a delete without a body passes through as a no-op.
  if (held_here) RETURN_IF_ERROR(merge_removed_row(scope, own_device, deletion, ""));
  RETURN_IF_ERROR(apply_entity_delete(
      scope, EntityRemoval{type, p.entity_id, p.device_id, p.sync_version, p.authority, removal_stamp_of(p)}));
  log_line(fmt::format("[SyncBridge] Applied delete {} from {}", type, shown(p.device_id)));
  return true;
}

// Takes the same route as a delete with the same removal record, but has no row body to merge and
// passes no authority.
Result<bool> entity_restore(Replica& replica, std::string_view own_device, const EntityRestorePayload& p,
                            const FrameOptions& options) {
  if (p.device_id == own_device) return false;
  ASSIGN_OR_RETURN(const std::string type, entity_type_at_the_door(p.entity_type));
  RETURN_IF_ERROR(apply_entity_restore(
      ApplyScope{replica, options.emit_events},
      EntityRemoval{type, p.entity_id, p.device_id, p.sync_version, std::nullopt, removal_stamp_of(p)}));
  log_line(fmt::format("[SyncBridge] Applied restore {} from {}", type, shown(p.device_id)));
  return true;
}

// Finds the newest changelog entry of the refused entity and queues it again, up to a limit. An
// unknown type is not an error here: the peer's text is then used as it stands for the lookup.
Status change_rejected(Replica& replica, const ChangeRejectedPayload& p) {
  const std::string type = singular_entity_type(p.entity_type).value_or(p.entity_type);
  const AppContext& ctx = replica.context();
  ASSIGN_OR_RETURN(auto conn, replica.pool()->acquire());
  Connection& db = conn.get();
  std::string change_id;
  std::int64_t version = 0;
  {
    // Two entries can share one created_at, so rowid settles which is newer. The statement lives
    // in its own block and is gone before the connection is released.
    auto st = db.prepare_cached(
        "SELECT id, sync_version FROM sync_changelog\n"
        "         WHERE entity_type = ? AND entity_id = ?\n"
        "         ORDER BY created_at DESC, rowid DESC\n"
        "         LIMIT 1");
    if (!st) return fail("Failed to read the refused change: " + st.error());
    st->bind_all(type, p.entity_id);
    auto row = st->step();
    if (!row) return fail("Failed to read the refused change: " + row.error());
    // No logged change for this entity means there is nothing to offer again.
    if (!*row) return ok();
    change_id = st->text(0);
    version = st->int64(1);
  }
  // Counts the log entries at the same version, the first offer included. With 3 entries the
  // change is queued once more; with 4 it is only logged, which ends the back and forth with a
  // leader that keeps refusing.
  auto offers = query_scalar<std::int64_t>(db,
                                           "SELECT COUNT(*) FROM sync_changelog\n"
                                           "         WHERE entity_type = ? AND entity_id = ? AND sync_version = ?",
                                           0, type, p.entity_id, version);
  if (!offers) return fail("Failed to count offers of the refused change: " + offers.error());
  if (*offers > 3) {
    log_line(fmt::format("[SyncBridge] the leader refused {} {} {} times; not offering it again", type,
                         shown(p.entity_id), *offers));
    return ok();
  }
  // Given back before waiting for the writer's turn, so no pool connection is held during the wait
  // and the acquire below does not need a second one.
  conn.release();
  // A writer of its own: the change is logged again as not yet sent.
  auto tx = db::WriterTurn::take(replica.pool()->connect_options().path);
  if (!tx) return fail("Failed to queue the refused change again: " + tx.error());
  ASSIGN_OR_RETURN(auto writer, replica.pool()->acquire());
  if (auto r = db::offer_change_again(writer.get(), change_id, new_uuid_v4(), utc_timestamp_now(*ctx.clock)); !r)
    return fail("Failed to queue the refused change again: " + r.error());
  log_line(fmt::format("[SyncBridge] the leader refused {} {}; queued it again", type, shown(p.entity_id)));
  return ok();
}

// Replaces the stored report as a whole. The delete and the inserts share one transaction, so a
// failure keeps the old report, and a report without entries empties the table.
Status undelivered_report(Replica& replica, const UndeliveredReportPayload& p) {
  const std::string now = utc_timestamp_now(*replica.context().clock);
  auto turn = db::WriterTurn::take(replica.pool()->connect_options().path);
  if (!turn) return fail("Failed to open the report write: " + turn.error());
  ASSIGN_OR_RETURN(auto conn, replica.pool()->acquire());
  auto tx = db::Transaction::begin(conn.get());
  if (!tx) return fail("Failed to open the report write: " + tx.error());
  if (auto r = conn->exec("DELETE FROM sync_undelivered_report"); !r)
    return fail("Failed to replace the undelivered report: " + r.error());
  for (const auto& e : p.entries) {
    // A type with a zero or negative count gets no row.
    if (e.records < 1) continue;
    // A type listed twice keeps its last count rather than the sum: 4 and then 7 stores 7.
    auto st = conn->prepare_cached(
        "INSERT INTO sync_undelivered_report (entity_type, records, reported_at)\n"
        "             VALUES (?, ?, ?)\n"
        "             ON CONFLICT(entity_type) DO UPDATE SET records = excluded.records");
    if (!st) return fail("Failed to store the undelivered report: " + st.error());
    st->bind_all(e.entity_type, e.records, now);
    if (auto r = st->run(); !r) return fail("Failed to store the undelivered report: " + r.error());
  }
  if (auto r = tx->commit(); !r) return fail("Failed to save the undelivered report: " + r.error());
  return ok();
}

}  // namespace

std::optional<std::string> singular_entity_type(std::string_view entity_type) {
  if (const auto* e = db::find_synced_entity_by_type(entity_type)) return std::string(e->entity_type);
  return std::nullopt;
}

Result<std::string> entity_type_at_the_door(std::string_view entity_type) {
  if (auto t = singular_entity_type(entity_type)) return *t;
  return fail("Unknown entity type: " + shown(entity_type));
}

Result<bool> apply_entity_sync(const ApplyScope& scope, std::string_view own_device, const EntitySyncPayload& p,
                               std::string_view audit_label) {
  // Tested first, before the payload is copied, sorted or merged. Data and stamps are counted
  // separately since either can be the large one, and exactly kMaxRowColumns fields still pass.
  if ((p.entity_data.value.is_object() && p.entity_data.value.size() > kMaxRowColumns) ||
      p.field_timestamps.entries.size() > kMaxRowColumns)
    return fail(fmt::format("refusing oversized entity payload for {}/{} (limit {} fields)", shown(p.entity_type),
                            shown(p.entity_id), kMaxRowColumns));
  ASSIGN_OR_RETURN(const std::string type, entity_type_at_the_door(p.entity_type));
  Replica& replica = scope.replica;
  const AppContext& ctx = replica.context();
  // An error here refuses the whole row, before its stamps can move the local clock further down.
  RETURN_IF_ERROR(check_incoming_stamps(type, p.entity_id, p.field_timestamps, ctx.clock->wall_millis()));
  const std::string sender = sender_of(p.field_timestamps);
  const nlohmann::json incoming = sorted_value(p.entity_data.value);
  const StampMap incoming_stamps = stamp_map(p.field_timestamps);

  // Reads on the group's connection, or on one of the pool's.
  db::PooledConnection pooled;
  Connection* db = nullptr;
  if (scope.group) {
    // The group's connection sees rows the group has written but not yet committed; one from the
    // pool would miss them and merge against old stamps.
    db = &scope.group->db();
  } else {
    ASSIGN_OR_RETURN(pooled, replica.pool()->acquire());
    db = &pooled.get();
  }
  StampMap local_stamps;
  std::optional<nlohmann::json> local_row;
  if (auto s = read_field_timestamps(*db, type, p.entity_id)) local_stamps = std::move(*s);
  // The stored row's values matter only to the echo test and to a losing field; the write reads
  // what it needs itself.
  if (echo_needs_local_row(incoming_stamps, own_device) ||
      merge_needs_local_row(local_stamps, incoming, incoming_stamps))
    if (auto r = read_entity_row(*db, type, p.entity_id); r && *r) local_row = std::move(**r);
  if (rows_agree_on_columns(incoming_stamps, incoming, local_stamps, local_row ? &*local_row : nullptr, own_device)) {
    // Only this device's own write coming back; it still counts when it raises an intent.
    ASSIGN_OR_RETURN(bool raises, db::incoming_raises_intent(*db, type, p.entity_id, incoming));
    // With a group `pooled` is empty, hence the test. Otherwise the connection goes back before
    // apply_entity_change does its own work.
    if (pooled) pooled.release();
    if (!raises) return false;
    // An empty merge result takes no field, so the apply runs only for the intent found in
    // `incoming`. The answer stays false because no peer change landed.
    const MergeResult empty = new_sync_row_state(type, p.entity_id);
    RETURN_IF_ERROR(apply_entity_change(scope, EntityChange{type, p.entity_id, sender, p.sync_version, incoming, empty}));
    return false;
  }

  // Every incoming stamp is observed, also those of fields that go on to lose the merge.
  for (const auto& [_, stamp] : incoming_stamps) observe_peer_clock(ctx, stamp.updated_at);
  MergeResult merged = merge_entity_fields(local_stamps, incoming, incoming_stamps, sender, local_row ? &*local_row : nullptr);
  // Uses the borrowed connection, so it has to come before the release on the next step.
  audit_discarded_value(*db, ctx, type, p.entity_id, merged.discarded, audit_label);
  if (pooled) pooled.release();
  RETURN_IF_ERROR(apply_entity_change(scope, EntityChange{type, p.entity_id, sender, p.sync_version, incoming, merged}));
  log_line(fmt::format("[SyncBridge] Applied {} from {} ({} fields updated)", type, shown(sender),
                       merged.fields_updated()));
  return true;
}

// Rebuilds the delete's body as a whole row and sends it down the ordinary path, so the size
// limit, the stamp checks, the echo test and the merge hold for it too.
Result<bool> merge_removed_row(const ApplyScope& scope, std::string_view own_device, const EntityDeletePayload& deletion,
                               std::string_view audit_label) {
  if (!deletion.body) return false;
  EntitySyncPayload row;
  row.entity_type = deletion.entity_type;
  row.entity_id = deletion.entity_id;
  row.entity_data = deletion.body->entity_data;
  row.field_timestamps = deletion.body->field_timestamps;
  row.sync_version = deletion.sync_version;
  return apply_entity_sync(scope, own_device, row, audit_label);
}

// True can come only from a whole row, a delete or a restore. The other kinds answer false even
// when they succeed, so success has to be read from the result, not from the answer.
Result<bool> handle_sync_message(Replica& replica, std::string_view own_device, const SyncMessage& message,
                                 const FrameOptions& options) {
  switch (message.kind()) {
    case MessageKind::EntitySync:
      return entity_sync(replica, own_device, *message.get<MessageKind::EntitySync>(), options);
    case MessageKind::FieldChange:
      RETURN_IF_ERROR(field_change(replica, own_device, *message.get<MessageKind::FieldChange>(), options));
      return false;
    case MessageKind::EntityDelete:
      return entity_delete(replica, own_device, *message.get<MessageKind::EntityDelete>(), options);
    case MessageKind::EntityRestore:
      return entity_restore(replica, own_device, *message.get<MessageKind::EntityRestore>(), options);
    case MessageKind::ChangeRejected:
      RETURN_IF_ERROR(change_rejected(replica, *message.get<MessageKind::ChangeRejected>()));
      return false;
    case MessageKind::UndeliveredReport:
      RETURN_IF_ERROR(undelivered_report(replica, *message.get<MessageKind::UndeliveredReport>()));
      return false;
    case MessageKind::SyncResponse: {
      const auto& batch = *message.get<MessageKind::SyncResponse>();
      // Both the pointer and the function it holds are tested, since calling an empty
      // std::function throws.
      if (!options.catch_up || !options.catch_up->apply_sync_response) {
        log_line(fmt::format("[SyncBridge] catch-up batch from {} not applied: this device does not apply catch-up yet",
                             shown(batch.sender_device_id)));
        return false;
      }
      // A failed batch is logged here and not passed on, so the caller gets false and not an
      // error.
      if (auto r = options.catch_up->apply_sync_response(ApplyScope{replica, options.emit_events}, batch); !r)
        log_line("[SyncBridge] catch-up batch not applied: " + r.error());
      return false;
    }
    case MessageKind::SyncRequest:
      log_line(fmt::format("[SyncBridge] catch-up request since {} not answered on this path",
                           message.get<MessageKind::SyncRequest>()->since_version));
      return false;
    // A typing notice stores nothing; without events it has no effect.
    case MessageKind::ChatTyping:
      if (options.emit_events) {
        const auto& t = *message.get<MessageKind::ChatTyping>();
        replica.context().emit("chat://typing", json::Json{{"roomId", t.room_id}, {"userId", t.user_id}});
      }
      return false;
    default:
      return false;
  }
}

}  // namespace kalvoro::local_sync
