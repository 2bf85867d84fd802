/*
 * Writes a peer's changes into the local SQLite database: merged field updates, deletes, restores,
 * and rows that arrive already removed. Each apply does its writing in one PeerTransaction, in the
 * order bridge checks, row, field stamps, derived data, change log, commit, and then announces it
 * with an event. Stamps decide between competing changes, for fields as for removals, so the order
 * of arrival does not matter. An ApplyGroup lets several applies share one transaction: it holds
 * back their events until the commit, and remembers each apply so that it can roll back and run
 * the others again when one must be undone.
 */
#include "replication/apply.hpp"

#include <fmt/format.h>

#include <cmath>

#include "core/app_context.hpp"
#include "core/time.hpp"
#include "replication/replication_log.hpp"
#include "sync/column_rules.hpp"
#include "sync/intent.hpp"
#include "sync/peer_writes.hpp"
#include "sync/registry.hpp"

namespace kalvoro::local_sync {

namespace {

using db::BridgeScope;
using db::Connection;
using db::PeerChange;
using db::PeerColumn;
using db::PeerStamp;
using db::PeerTransaction;
using db::RowChange;

// Folds ASCII letters only, independent of the locale, which is how SQLite itself matches column
// names.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

const db::SyncedEntity* registry_row(std::string_view entity_type) { return db::find_synced_entity_by_type(entity_type); }

std::string unknown_type(std::string_view t) { return "Unknown entity type: " + std::string(t); }

// The connection the reads before the write run on: the group's, or one of the pool's.
class ReadSide {
 public:
  static Result<ReadSide> open(const ApplyScope& scope) {
    ReadSide r;
    if (scope.group) {
      // Inside a group the reads must run on its connection, since only that one sees what earlier
      // applies of the group wrote and have not committed.
      r.db_ = &scope.group->db();
    } else {
      ASSIGN_OR_RETURN(r.conn_, scope.replica.pool()->acquire());
      r.db_ = &r.conn_.get();
    }
    return r;
  }
  Connection& db() { return *db_; }
  // Hands a pooled connection back before the write transaction asks for its own; keeping it would
  // make one apply hold two. After this db() must not be used outside a group. Inside a group
  // there is nothing to hand back.
  void release() {
    if (conn_) conn_.release();
  }

 private:
  db::PooledConnection conn_;
  Connection* db_ = nullptr;
};

// Outside a group the apply gets a transaction of its own. Inside one it works within the group's,
// and when the group offers an undo flag, taking back the apply's writes is left to the group.
Result<PeerTransaction> begin_write(const ApplyScope& scope) {
  if (scope.group) {
    if (bool* undo = scope.group->undo_flag())
      return PeerTransaction::within_undone_by_caller(scope.replica.context(), scope.group->db(), undo);
    return PeerTransaction::within(scope.replica.context(), scope.group->db());
  }
  return PeerTransaction::begin(scope.replica.context(), scope.replica.pool());
}

// In a group the event waits for the commit, so that no listener hears of a row that is later
// rolled back. Outside a group this must be called after the commit.
void tell(const ApplyScope& scope, std::string_view entity_type, std::string_view id, std::string_view operation,
          std::string_view from_device) {
  if (!scope.emit_events) return;
  json::Json payload{{"entityType", entity_type}, {"entityId", id}, {"operation", operation}, {"fromDevice", from_device}};
  if (scope.group)
    scope.group->defer(PendingEvent{"sync://data-updated", std::move(payload)});
  else
    scope.replica.context().emit("sync://data-updated", payload);
}

// Rows marked as removed count as existing, so a change for one of them is merged as an update and
// not inserted a second time.
Result<bool> row_exists(Connection& db, std::string_view table, std::string_view id) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached("SELECT 1 FROM " + db::quote_identifier(table) + " WHERE id = ?"));
  st.bind(1, id);
  return st.step();
}

struct RefusedRewrite {
  std::string field;
  std::string device;
  std::string updated_at;
  nlohmann::json value;
};

// One line and one audit row per refused rewrite, on `db` as it stands; failures are dropped.
void audit_refused_rewrite(Connection& db, const AppContext& ctx, std::string_view entity_type,
                           std::string_view entity_id, const std::vector<RefusedRewrite>& refused) {
  for (const auto& r : refused) {
    // With the replace handler invalid UTF-8 from a peer becomes a replacement character; the
    // default handler would throw.
    const std::string value = r.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    log_line(fmt::format(
        "[SyncBridge] refused a rewrite of ledger history: {}/{}.{} = {} from device {} @ {}. A recorded movement is "
        "append-only; only a void may change it.",
        shown(entity_type), shown(entity_id), shown(r.field), shown(value), shown(r.device), shown(r.updated_at)));
    const nlohmann::json values{
        {"field", r.field}, {"fromDevice", r.device}, {"refusedUpdatedAt", r.updated_at}, {"refusedValue", r.value}};
    (void)db::audit_peer_event(db, ctx, "sync_history_rewrite_refused", entity_type, entity_id,
                               values.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

// A row of the peer's and one held here that share a unique key: one line and one audit row naming
// the one kept and the one dropped; the audit row is written on `db` as it stands.
void note_clash(Connection& db, const AppContext& ctx, std::string_view entity_type, const db::KeyClash& clash) {
  log_line(fmt::format("[sync] {} {} dropped as a duplicate of {}: both carry {} {}; the row whose id sorts first is "
                       "kept on every device",
                       entity_type, shown(clash.dropped_id), shown(clash.kept_id), clash.key_column, shown(clash.key)));
  const nlohmann::json values{
      {"keyColumn", clash.key_column}, {"key", clash.key}, {"keptId", clash.kept_id}, {"droppedId", clash.dropped_id}};
  (void)db::audit_peer_event(db, ctx, "sync_duplicate_dropped", entity_type, clash.dropped_id,
                             values.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool is_negative_number(const nlohmann::json& v) {
  // Must come first: the library also calls an unsigned value an integer, and reading one above
  // the int64 range as int64 would make it negative. For example, 18446744073709551615 would read
  // as -1.
  if (v.is_number_unsigned()) return false;
  if (v.is_number_integer()) return v.get<std::int64_t>() < 0;
  if (v.is_number_float()) return v.get<double>() < 0;  // -0.0 is not below zero
  return false;
}

std::string dump(const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// Borrows value and stamp from the change being applied, which has to outlive the list. In
// apply_removed_row the stamp may be null; in apply_entity_change it is set for each entry.
struct Accepted {
  std::string name;
  const nlohmann::json* value;
  const FieldTimestamp* stamp;
};

std::vector<PeerColumn> peer_columns(const std::vector<Accepted>& accepted) {
  std::vector<PeerColumn> out;
  out.reserve(accepted.size());
  for (const auto& a : accepted) out.push_back(PeerColumn{a.name, a.value});
  return out;
}

// Stamps as the write transaction sees them now: a local edit may have stamped a field since the
// merge read them.
Result<StampMap> reread_stamps(Connection& db, std::string_view entity_type, std::string_view id) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(
                                "SELECT field_name, updated_at, device_id FROM field_timestamps WHERE entity_type = ? "
                                "AND entity_id = ?"));
  st.bind_all(entity_type, id);
  StampMap out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    out.insert_or_assign(st.text(0), FieldTimestamp{st.text(1), st.text(2)});
  }
}

}  // namespace

// Keys are lower-cased names and the values keep the table's spelling. has() therefore ignores
// case, while has_exactly() also requires the spelling to match.
bool ColumnSet::has(std::string_view name) const { return by_lower.contains(lower(name)); }
bool ColumnSet::has_exactly(std::string_view name) const {
  auto it = by_lower.find(lower(name));
  return it != by_lower.end() && it->second == name;
}

Replica::Replica(std::shared_ptr<const AppContext> ctx, db::PoolHandle pool, const db::BridgeRegistry& bridges)
    : ctx_(std::move(ctx)), pool_(std::move(pool)), bridges_(&bridges) {}

Result<std::shared_ptr<const ColumnSet>> Replica::receiver_columns(Connection& db, std::string_view table) {
  {
    // The lock covers only the cache and not the query. Two threads may read the same table at
    // once; the later one replaces the entry, and a set already handed out stays alive through its
    // shared_ptr.
    std::lock_guard lock(mutex_);
    if (auto it = columns_.find(table); it != columns_.end()) return it->second;
  }
  // The table name is put into the SQL text below, so only names from the registry may get that
  // far.
  if (!db::find_synced_entity_by_table(table)) return fail("no replicated table is called " + std::string(table));
  ASSIGN_OR_RETURN(auto st, db.prepare("SELECT name FROM pragma_table_info('" + std::string(table) + "')"));
  auto set = std::make_shared<ColumnSet>();
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    std::string name = st.text(0);
    set->by_lower.emplace(lower(name), name);
  }
  std::lock_guard lock(mutex_);
  columns_.insert_or_assign(std::string(table), set);
  return std::shared_ptr<const ColumnSet>(set);
}

// db_ has to be taken from the member conn_, because the parameter has been moved from by then.
// This relies on conn_ being declared before db_.
ApplyGroup::ApplyGroup(Replica& replica, db::WriterTurn turn, db::PooledConnection conn, db::Transaction tx)
    : replica_(&replica), turn_(std::move(turn)), conn_(std::move(conn)), db_(&conn_.get()), tx_(std::move(tx)) {}

// Takes the writer turn, then a connection, then an immediate transaction. Immediate claims
// SQLite's write lock at once, so nothing the applies read can be changed by another writer before
// they write, and no later upgrade of the lock can fail.
Result<ApplyGroup> ApplyGroup::begin(Replica& replica) {
  ASSIGN_OR_RETURN(auto turn, db::WriterTurn::take(replica.pool()->connect_options().path));
  ASSIGN_OR_RETURN(auto conn, replica.pool()->acquire());
  ASSIGN_OR_RETURN(auto tx, db::Transaction::begin(conn.get(), db::Transaction::Kind::Immediate));
  return ApplyGroup(replica, std::move(turn), std::move(conn), std::move(tx));
}

// Runs one apply in the shared transaction and keeps it in ran_, because a later undo must be able
// to repeat it. An apply therefore has to give the same outcome when run again on the same data,
// and whatever it refers to must live until the commit. Once the group is lost, each further call
// fails with the same error.
Result<bool> ApplyGroup::run(bool emit_events, Apply apply) {
  if (lost_) return fail(*lost_);
  // The counter runs for the life of the connection, so only the difference says whether this
  // apply changed rows. If it reads 40 before and 40 after a failure, and no undo was asked for,
  // there is nothing to take back and the costly rerun is skipped.
  const auto changes_before = sqlite3_total_changes64(db_->handle());
  ran_.push_back(Ran{std::move(apply), emit_events, false});
  auto result = execute(ran_.back());
  if (!result) {
    // Nothing of a failed apply stays, not even what it wrote before its write began (the audit rows of
    // its discarded fields): it is tried again later as a whole.
    ran_.pop_back();
    // The failed apply has already left ran_, so the rerun restores just the applies before it.
    // The caller still gets the original error, unless the rerun itself fails.
    if (!undo_ && sqlite3_total_changes64(db_->handle()) == changes_before) return result;
    if (auto again = undo_and_run_again(); !again) return fail(again.error());
    return result;
  }
  if (!undo_) return result;
  // It settled by taking back what it wrote: it runs again as it would in a savepoint of its own.
  ran_.back().own_savepoint = true;
  return undo_and_run_again();
}

// Runs an apply with both flags set afresh. direct_ is on only while an apply without a savepoint
// of its own runs, and undo_ afterwards tells whether that apply wants its writes taken back.
Result<bool> ApplyGroup::execute(const Ran& ran) {
  direct_ = !ran.own_savepoint;
  undo_ = false;
  auto result = ran.apply(ApplyScope{*replica_, ran.emit_events, this});
  direct_ = false;
  return result;
}

// The applies share one transaction, so undoing one means rolling back all and repeating the rest
// in order. With applies A and B done and C failing, the rollback also removes A and B, and both
// are run again.
Result<bool> ApplyGroup::undo_and_run_again() {
  tx_->rollback();
  tx_.reset();
  // The repeated applies defer their events again; keeping the old ones would announce each change
  // twice.
  events_.clear();
  auto lose = [&](std::string why) -> Result<bool> {
    lost_ = Error(std::move(why));
    return fail(*lost_);
  };
  // SQLite's lock is gone between the rollback and this begin, while the group keeps its writer
  // turn. If the begin fails no transaction is left to work in, so the group is lost.
  auto again = db::Transaction::begin(*db_, db::Transaction::Kind::Immediate);
  if (!again) return lose("the group could not begin again to undo an apply: " + again.error());
  tx_.emplace(std::move(*again));
  Result<bool> last = false;
  for (const auto& ran : ran_) {
    last = execute(ran);
    // A new wish to undo during the rerun means the data no longer lead to the same outcome.
    // Giving up here also keeps the rerun from repeating without end.
    if (undo_) return lose("an apply of the group did not run again as it had run");
  }
  return last;
}

// Events go out only after the commit has succeeded, so a listener that reads the database at once
// finds the change. A lost group rolls back, drops its events and reports why; none of its applies
// counts as done.
Status ApplyGroup::commit() {
  if (lost_) {
    tx_.reset();  // rolls back
    ran_.clear();
    events_.clear();
    return fail(*lost_);
  }
  RETURN_IF_ERROR(tx_->commit());
  ran_.clear();
  for (const auto& e : events_) replica_->context().emit(e.name, e.payload);
  events_.clear();
  return ok();
}

// Gives the row as a JSON object keyed by column name. An unknown entity type and a missing row
// both give none, while failing SQL is an error. Rows marked as removed are returned too.
Result<std::optional<nlohmann::json>> read_entity_row(Connection& db, std::string_view entity_type,
                                                      std::string_view id) {
  const auto* e = db::find_synced_entity_by_type(entity_type);
  if (!e) return std::optional<nlohmann::json>{};
  auto st = db.prepare_cached("SELECT * FROM " + db::quote_identifier(e->table_name) + " WHERE id = ?");
  if (!st) return fail(fmt::format("Failed to read {} {}: {}", e->table_name, id, st.error()));
  st->bind(1, id);
  auto row = st->step();
  if (!row) return fail(fmt::format("Failed to read {} {}: {}", e->table_name, id, row.error()));
  if (!*row) return std::optional<nlohmann::json>{};
  nlohmann::json out = nlohmann::json::object();
  for (int i = 0; i < st->column_count(); ++i) {
    const std::string name = st->column_name(i);
    switch (sqlite3_column_type(st->handle(), i)) {
      case SQLITE_NULL:
        out[name] = nullptr;
        break;
      case SQLITE_INTEGER:
        out[name] = st->int64(i);
        break;
      case SQLITE_FLOAT: {
        const double d = st->real(i);
        // JSON has no form for infinity or NaN, so such a column is left out of the object instead
        // of being given as null.
        if (std::isfinite(d)) out[name] = d;
        break;
      }
      case SQLITE_TEXT:
        out[name] = st->text(i);
        break;
      default:
        // What remains is a blob, whose bytes are not carried into the JSON.
        out[name] = nullptr;
        break;
    }
  }
  return std::optional<nlohmann::json>(std::move(out));
}

// Applies a merged update, or creates the row when its id is not held here. The fields are sorted
// out on a read connection first, so a change that leaves nothing to write costs no write
// transaction. What those reads found may be out of date by the time the write begins, which is
// why the stamps are read again there.
Status apply_entity_change(const ApplyScope& scope, const EntityChange& change) {
  Replica& replica = scope.replica;
  const AppContext& ctx = replica.context();
  const auto* entity = registry_row(change.entity_type);
  if (!entity) return fail(unknown_type(change.entity_type));
  const std::string_view table = entity->table_name;
  const std::string_view type = change.entity_type;
  const std::string_view id = change.entity_id;

  ASSIGN_OR_RETURN(auto read, ReadSide::open(scope));
  Connection& rdb = read.db();
  auto columns = replica.receiver_columns(rdb, table);
  if (!columns) return fail(fmt::format("read receiver columns for {}: {}", table, columns.error()));
  auto exists = row_exists(rdb, table, id);
  if (!exists) return fail("Failed to check row existence: " + exists.error());
  const bool create = !*exists;

  // Intent columns are dropped from the accepted fields below, yet a change may consist of nothing
  // else. This flag keeps such a change from being taken for an empty one, so that the bridges
  // still get to see it.
  bool raises_intent = false;
  if (!create) {
    ASSIGN_OR_RETURN(raises_intent, db::incoming_raises_intent(rdb, type, id, change.incoming));
  }

  nlohmann::json winning = nlohmann::json::object();
  for (const auto& [name, field] : change.merged.taken)
    if (field.wins) winning[name] = field.value;

  const std::string now = utc_timestamp_now(*ctx.clock);
  // Asked only for a row that exists, as a new one has no history to rewrite. The answer loosens a
  // single rule in the loop below, the one for public key columns.
  bool vouched = false;
  if (!create) {
    BridgeScope pre{rdb, ctx, std::string(change.from_device), change.sync_version, now};
    auto v = replica.bridges().vouches(pre, type, id, winning);
    vouched = v && *v;  // a failed check leaves the change unvouched
  }

  std::vector<Accepted> accepted;
  std::vector<RefusedRewrite> refused;
  for (const auto& [name, field] : change.merged.taken) {
    if (!field.wins) continue;
    if (db::is_intent_column(table, name) || is_applied_quantity_column(table, name)) continue;
    // Once a row exists its movement facts and parent links are fixed. A differing value is left
    // out and noted while the other fields still go in. A vouched change may replace such a column
    // only when it is a public key. On create these columns are taken like any other.
    if (!create && (is_movement_fact_column(table, name) || is_parent_link_column(table, name)) &&
        !(vouched && is_public_key_column(name))) {
      refused.push_back(RefusedRewrite{name, field.stamp.device_id, field.stamp.updated_at, field.value});
      continue;
    }
    // A negative count fails the whole change, so no part of the row is written from data that
    // cannot be right.
    if (is_count_column(table, name) && is_negative_number(field.value))
      return fail(fmt::format(
          "refusing {} {}: {} is a count of things and cannot be negative, and this row from device {} carries {}",
          table, id, name, shown(field.stamp.device_id), dump(field.value)));
    if (is_sync_metadata_column(name)) continue;
    // A lot's quantity is taken from the peer once, when the row is created; a later change of it
    // is skipped here.
    if (!is_column_accepted(table, name) && !(create && is_lot_quantity_column(table, name))) continue;
    // A peer may send columns this database does not have; they are skipped, and the rest of the
    // row still applies.
    if (!(*columns)->has(name)) continue;
    accepted.push_back(Accepted{name, &field.value, &field.stamp});
  }

  if (!refused.empty()) {
    auto stored = read_entity_row(rdb, type, id);
    std::vector<RefusedRewrite> differing;
    for (auto& r : refused) {
      const nlohmann::json* held = nullptr;
      if (stored && *stored && (*stored)->is_object())
        if (auto it = (*stored)->find(r.field); it != (*stored)->end()) held = &*it;
      // A peer that resends the value already held rewrites nothing, so only real differences are
      // logged and audited. If the stored row could not be read, each refused field is reported.
      if (!held || !values_agree(*held, r.value)) differing.push_back(std::move(r));
    }
    audit_refused_rewrite(rdb, ctx, type, id, differing);
  }
  // Success, since the peer's change is settled even when every field lost or was filtered out.
  // Audit rows written above remain.
  if (accepted.empty() && !raises_intent) return ok();

  read.release();
  if (replica.before_write) replica.before_write();

  auto begun = begin_write(scope);
  if (!begun) return fail("Failed to start merge tx: " + begun.error());
  PeerTransaction& tx = *begun;
  Connection& db = tx.db();
  // The mark has to be taken before the first write, because the commit clears the captures this
  // apply made.
  if (auto m = tx.take_capture_mark(); !m) return fail("Failed to read the capture mark: " + m.error());
  BridgeScope bridge{db, ctx, std::string(change.from_device), change.sync_version, now};
  RETURN_IF_ERROR(replica.bridges().check_remote_row(bridge, type, id, change.incoming));
  // Must be read before the update below overwrites the row; the bridges get it back in
  // RowChange::before to compare old and new.
  ASSIGN_OR_RETURN(auto before, replica.bridges().read_before(bridge, type, id));

  if (create) {
    // The same thing held here under another id (a unique key they share): one of them goes.
    ASSIGN_OR_RETURN(auto clash, replica.bridges().settles_clash(bridge, type, id, change.incoming));
    if (clash) {
      note_clash(db, ctx, type, *clash);
      // When the peer's row is the one to go, the transaction is committed and not rolled back, so
      // the audit row from note_clash is kept. If the local row goes, the insert carries on.
      if (clash->dropped_id == id)
        return tx.commit("Failed to clear this apply's captures: ", "Failed to commit merge: ");
    }
  }
  if (!create) {
    auto local = reread_stamps(db, type, id);
    if (!local) return fail("Failed to re-read field timestamps: " + local.error());
    // Drops fields a local edit has overtaken since the merge. If the merge accepted a peer value
    // stamped 10:05 over one of 10:00 and the user saved at 10:07 in between, the 10:07 value
    // stays. A field with no local stamp is kept.
    std::erase_if(accepted, [&](const Accepted& a) {
      auto it = local->find(a.name);
      if (it == local->end()) return false;
      return !incoming_wins(a.stamp->updated_at, a.stamp->device_id, it->second.updated_at, it->second.device_id);
    });
  }
  if (accepted.empty() && !raises_intent) return tx.rollback();

  const PeerStamp stamp{change.sync_version, change.from_device, now};
  const auto cols = peer_columns(accepted);
  if (create) {
    std::optional<std::string_view> created_at;
    if ((*columns)->has_exactly("created_at")) {
      const auto it = change.incoming.is_object() ? change.incoming.find("created_at") : change.incoming.end();
      // The peer's creation time is kept when it is a string, otherwise this device's time is
      // used. The view points into change.incoming or `now`, and both outlive the insert.
      created_at = it != change.incoming.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                                                   : std::string_view(now);
    }
    // The error kind is passed on beside the text, so that a caller can still tell kinds of
    // failure apart.
    if (auto r = db::insert_peer_row(db, table, id, created_at, cols, stamp); !r)
      return fail("Failed to insert entity: " + r.error(), r.error().kind());
  } else if (!accepted.empty()) {
    if (auto r = db::update_peer_row(db, table, id, cols, stamp); !r)
      return fail("Failed to apply merge: " + r.error(), r.error().kind());
  }

  std::vector<db::PeerStampRow> stamps;
  stamps.reserve(accepted.size());
  // Each field keeps the peer's stamp and not the local time, so that later merges on this device
  // compare against the same stamp as other devices do. A change that only raises intent writes no
  // stamps.
  for (const auto& a : accepted)
    stamps.push_back({type, id, a.name, a.stamp->updated_at, a.stamp->device_id, hash_field_value(*a.value)});
  if (auto r = db::upsert_peer_stamps(db, stamps); !r) return fail("Failed to update field timestamps: " + r.error());

  RowChange row;
  row.kind = create ? PeerChange::Created : PeerChange::Updated;
  row.incoming = &change.incoming;
  for (const auto& a : accepted) row.written.push_back(a.name);
  row.before = std::move(before);
  row.operation = create ? "create" : "update";
  // Derived data is written in the same transaction as the row, so a failure here also takes back
  // the row and its stamps.
  RETURN_IF_ERROR(replica.bridges().derive_after_remote_row(bridge, type, id, row));

  if (auto r = tx.log_applied(type, id, row.operation, change.from_device, "{}", change.sync_version); !r)
    return fail(fmt::format("Failed to record applied change in changelog ({}/{}): {}", type, id, r.error()));
  RETURN_IF_ERROR(tx.commit("Failed to clear this apply's captures: ", "Failed to commit merge: "));
  tell(scope, type, id, create ? "create" : "update", change.from_device);
  return ok();
}

std::string authority_json(const std::optional<std::string>& token) {
  if (!token) return "{}";
  return nlohmann::json{{"authority", *token}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// The removal state is stamped like an ordinary field named is_deleted, with the hash of 1 for
// removed and 0 for restored. Deletes and restores can thus be ordered against each other by a
// single stamp.
Status hold_removal_stamp(Connection& db, std::string_view entity_type, std::string_view id, const FieldTimestamp& stamp,
                          bool removed) {
  return db::upsert_peer_stamp(db, entity_type, id, "is_deleted", stamp.updated_at, stamp.device_id,
                               hash_field_value(nlohmann::json(removed ? 1 : 0)));
}

// A removal or a restore of one row in one write transaction: the row's checks, the owner's veto, the
// order of removals by their stamps, the state change `change` makes (false when the row already
// stood that way), what derives from it, the change log entry and the event. A veto, an older
// removal, a change that changes nothing and a refused restore roll back (the last two keep a later
// stamp) and answer success: the peer's change is settled here.
struct RemovalStep {
  PeerChange kind;
  std::string_view operation;  // "delete" or "restore"
  std::string_view noun;       // in the error texts
  std::string details_json;
};

// `change` performs the actual state change and returns false when the row already stood that way.
// It runs only after the veto and the comparison of stamps, inside the open transaction, so
// whatever it wrote is gone if a later step rolls back.
template <class Change>
Status apply_removal_step(const ApplyScope& scope, const EntityRemoval& removal, const RemovalStep& step,
                          Change&& change) {
  Replica& replica = scope.replica;
  const AppContext& ctx = replica.context();
  const auto* entity = registry_row(removal.entity_type);
  if (!entity) return fail(unknown_type(removal.entity_type));
  const std::string_view type = removal.entity_type;
  const std::string_view id = removal.entity_id;
  const std::string now = utc_timestamp_now(*ctx.clock);

  auto begun = begin_write(scope);
  if (!begun) return fail(fmt::format("Failed to start {} tx: {}", step.noun, begun.error()));
  PeerTransaction& tx = *begun;
  Connection& db = tx.db();
  if (auto m = tx.take_capture_mark(); !m) return fail("Failed to read the capture mark: " + m.error());
  auto settle = [&](std::string_view why) -> Status {
    if (auto r = tx.rollback(); !r) return fail(fmt::format("Failed to roll back a {} {}: {}", why, step.noun, r.error()));
    return ok();
  };
  BridgeScope bridge{db, ctx, std::string(removal.from_device), removal.sync_version, now};
  // A removal brings no field values, so the check gets an empty object.
  RETURN_IF_ERROR(replica.bridges().check_remote_row(bridge, type, id, nlohmann::json::object()));

  ASSIGN_OR_RETURN(auto kept, replica.bridges().keeps(bridge, type, id, step.kind, nullptr));
  // A veto may come with an empty text; it still counts, it is just not logged.
  if (kept) {
    if (!kept->empty()) log_line(*kept);
    return settle("refused");
  }

  // Removals and restores take effect in the order of their stamps, not of their arrival.
  const FieldTimestamp incoming =
      removal.stamp.value_or(FieldTimestamp{std::string(kDefaultStamp), std::string(removal.from_device)});
  // Only a stamp the peer really sent is checked against this device's clock. One filled in from
  // kDefaultStamp serves for the comparison below and is not stored.
  if (removal.stamp)
    RETURN_IF_ERROR(check_incoming_stamp(type, id, "is_deleted", incoming.updated_at, ctx.clock->wall_millis()));
  const bool removing = step.kind == PeerChange::Deleted;
  {
    auto held = read_removal_stamp(db, type, id);
    if (!held) return fail(fmt::format("Failed to read the removal stamp of {} {}: {}", type, id, held.error()));
    // The incoming stamp must win outright. An equal one, such as the same message delivered
    // twice, is settled without writing anything.
    if (*held && !incoming_wins(incoming.updated_at, incoming.device_id, (*held)->updated_at, (*held)->device_id)) {
      // The same change seen again says nothing; an earlier one is named.
      if (incoming_wins((*held)->updated_at, (*held)->device_id, incoming.updated_at, incoming.device_id))
        log_line(fmt::format("[sync] ignoring an earlier {} of {} {} from {} (stamped {} by {}; {} by {} holds)",
                             step.noun, type, shown(id), shown(removal.from_device), shown(incoming.updated_at),
                             shown(incoming.device_id), shown((*held)->updated_at), shown((*held)->device_id)));
      return settle("superseded");
    }
  }

  const PeerStamp stamp{removal.sync_version, removal.from_device, now};
  auto changed = change(bridge, *entity, stamp);
  if (!changed) return fail(fmt::format("Failed to apply {}: {}", step.noun, changed.error()));
  // Written before looking at `changed`, so that a change that alters nothing can still commit its
  // later stamp; the no-op exits below roll it back.
  if (removal.stamp)
    if (auto r = hold_removal_stamp(db, type, id, incoming, removing); !r)
      return fail("Failed to update field timestamps: " + r.error());
  if (!*changed) {
    // Already as the peer asks: only its later stamp is kept, so an older opposite change stays out.
    if (!removal.stamp) return settle("no-op");
    // Say a row deleted here at 10:00 gets another delete stamped 10:05. Nothing changes, but the
    // stamp moves to 10:05, so a restore stamped 10:03 arriving afterwards loses. For a row not
    // held here no stamp is kept. This exit writes no change log entry and sends no event.
    if (auto r = row_exists(db, entity->table_name, id); !r || !*r) return settle("no-op");
    return tx.commit("Failed to clear this apply's captures: ", fmt::format("Failed to commit {}: ", step.noun));
  }

  RowChange row;
  row.kind = step.kind;
  row.operation = std::string(step.operation);
  RETURN_IF_ERROR(replica.bridges().derive_after_remote_delete(bridge, type, id, row));
  // The bridges can still refuse after the state has changed; the rollback then takes back both
  // the change and its stamp.
  if (row.refused) return settle("refused");
  if (auto r = tx.log_applied(type, id, row.operation, removal.from_device, step.details_json, removal.sync_version);
      !r)
    return fail(fmt::format("Failed to record applied change in changelog ({}/{}): {}", type, id, r.error()));
  RETURN_IF_ERROR(tx.commit("Failed to clear this apply's captures: ", fmt::format("Failed to commit {}: ", step.noun)));
  tell(scope, type, id, step.operation, removal.from_device);
  return ok();
}

}  // namespace

// Takes the first is_deleted stamp in the body whose time can be parsed, and falls back to the
// message's own time and device. None means that no readable time was sent, and the delete then
// goes without a stamp to store.
std::optional<FieldTimestamp> removal_stamp_of(const EntityDeletePayload& deletion) {
  if (deletion.body)
    for (const auto& [field, stamp] : deletion.body->field_timestamps.entries)
      if (field == "is_deleted" && parse_rfc3339(stamp.updated_at)) return stamp;
  if (!parse_rfc3339(deletion.deleted_at)) return std::nullopt;
  return FieldTimestamp{deletion.deleted_at, deletion.device_id};
}

std::optional<FieldTimestamp> removal_stamp_of(const EntityRestorePayload& restore) {
  if (!parse_rfc3339(restore.restored_at)) return std::nullopt;
  return FieldTimestamp{restore.restored_at, restore.device_id};
}

Status apply_entity_delete(const ApplyScope& scope, const EntityRemoval& removal) {
  const RemovalStep step{PeerChange::Deleted, "delete", "delete", authority_json(removal.authority)};
  return apply_removal_step(
      scope, removal, step, [&](BridgeScope& bridge, const auto& entity, const PeerStamp& stamp) -> Result<bool> {
        // The owning domain removes its own rows (and what hangs off them); any other row is marked.
        ASSIGN_OR_RETURN(auto owned, scope.replica.bridges().apply_remote_delete(bridge, removal.entity_type,
                                                                                 removal.entity_id));
        // An empty result means that no domain claims the row and it is marked here. A value of
        // false means that the owner handled it and found nothing to change.
        if (owned) return *owned;
        // The condition makes a repeated delete touch no row and so report no change. COALESCE
        // lets a NULL is_deleted count as live.
        return db::mark_removed_by_peer(bridge.db, entity.table_name, removal.entity_id, "is_deleted = 1",
                                        "COALESCE(is_deleted, 0) = 0", stamp);
      });
}

Status apply_entity_restore(const ApplyScope& scope, const EntityRemoval& removal) {
  const RemovalStep step{PeerChange::Restored, "restore", "restore", "{}"};
  return apply_removal_step(scope, removal, step,
                            [&](BridgeScope& bridge, const auto& entity, const PeerStamp& stamp) -> Result<bool> {
                              return db::restore_by_peer(bridge.db, entity.table_name, removal.entity_id, stamp);
                            });
}

// Takes in a row that this device does not hold and that the peer has already removed. Returns
// true only when the row was inserted. False leaves the matter to the caller: the message has no
// body, a bridge keeps the row out, it clashes with another row, or it is held here already, and
// only the last sets held_here.
Result<bool> apply_removed_row(const ApplyScope& scope, const EntityDeletePayload& deletion, bool* held_here) {
  if (held_here) *held_here = false;
  if (!deletion.body) return false;
  Replica& replica = scope.replica;
  const AppContext& ctx = replica.context();
  const auto* entity = registry_row(deletion.entity_type);
  if (!entity) return fail(unknown_type(deletion.entity_type));
  const std::string_view table = entity->table_name;
  const std::string_view type = deletion.entity_type;
  const std::string_view id = deletion.entity_id;
  // These copies must live to the end of the function, because `taken` points at values in `row`
  // and at stamps in `stamps`.
  const nlohmann::json row = sorted_value(deletion.body->entity_data.value);
  const StampMap stamps = stamp_map(deletion.body->field_timestamps);

  const std::string now = utc_timestamp_now(*ctx.clock);
  ASSIGN_OR_RETURN(auto read, ReadSide::open(scope));
  {
    // Rows a settlement owns are not taken in.
    BridgeScope pre{read.db(), ctx, deletion.device_id, deletion.sync_version, now};
    ASSIGN_OR_RETURN(auto kept, replica.bridges().keeps(pre, type, id, PeerChange::Tombstone, &row));
    if (kept) {
      if (!kept->empty()) log_line(*kept);
      return false;
    }
  }

  // The size limits come before the stamps and fields are gone through one by one, so an oversized
  // row is turned away at little cost.
  if ((row.is_object() && row.size() > kMaxRowColumns) ||
      deletion.body->field_timestamps.entries.size() > kMaxRowColumns)
    return fail(fmt::format("refusing oversized removed row for {}/{} (limit {} fields)", type, id, kMaxRowColumns));
  if (!row.is_object()) return fail(fmt::format("removed row for {}/{} is not a row", type, id));
  RETURN_IF_ERROR(check_incoming_stamps(type, id, deletion.body->field_timestamps, ctx.clock->wall_millis()));

  // Peer times reach the clock only after check_incoming_stamps has accepted them all; a refused
  // stamp must not influence it.
  for (const auto& [_, s] : stamps) observe_peer_clock(ctx, s.updated_at);

  auto columns = replica.receiver_columns(read.db(), table);
  if (!columns) return fail(fmt::format("read receiver columns for {}: {}", table, columns.error()));
  read.release();

  std::vector<Accepted> taken;
  for (const auto& [name, value] : row.items()) {
    if (is_sync_metadata_column(name) || is_applied_quantity_column(table, name)) continue;
    // Lot quantities are let in because this path only ever creates a row, matching the rule for
    // created rows in apply_entity_change.
    if (!is_column_accepted(table, name) && !is_lot_quantity_column(table, name)) continue;
    if (!(*columns)->has(name)) continue;
    if (is_count_column(table, name) && is_negative_number(value))
      return fail(fmt::format("refusing removed {} {}: {} is a count of things and cannot be negative", table, id, name));
    auto s = stamps.find(name);
    // A field the peer sent without a stamp is still written, but gets no stamp row.
    taken.push_back(Accepted{name, &value, s == stamps.end() ? nullptr : &s->second});
  }

  auto begun = begin_write(scope);
  if (!begun) return fail("Failed to start removed-row tx: " + begun.error());
  PeerTransaction& tx = *begun;
  Connection& db = tx.db();
  if (auto m = tx.take_capture_mark(); !m) return fail("Failed to read the capture mark: " + m.error());
  BridgeScope bridge{db, ctx, deletion.device_id, deletion.sync_version, now};

  // Asked inside the write transaction, so that the answer still holds when the insert runs.
  auto exists = row_exists(db, table, id);
  if (!exists) return fail("Failed to check row existence: " + exists.error());
  if (*exists) {
    (void)tx.rollback();
    if (held_here) *held_here = true;
    return false;  // the delete that follows handles it
  }

  ASSIGN_OR_RETURN(auto clash, replica.bridges().settles_clash(bridge, type, id, row));
  if (clash) {
    note_clash(db, ctx, type, *clash);
    if (clash->dropped_id == id) {
      // Committed so that the audit row about the dropped duplicate stays, although the row itself
      // is not taken in.
      RETURN_IF_ERROR(tx.commit("Failed to clear this apply's captures: ", "Failed to commit removed row: "));
      return false;
    }
  }

  std::optional<std::string_view> created_at;
  if ((*columns)->has_exactly("created_at")) {
    auto it = row.find("created_at");
    created_at = it != row.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                                    : std::string_view(now);
  }
  // Shows when the row last changed at the peer, or when it was removed if the row does not say.
  // The local time is not used, as the row did not change now.
  std::string_view updated_at = deletion.deleted_at;
  if (auto it = row.find("updated_at"); it != row.end() && it->is_string()) updated_at = it->get_ref<const std::string&>();
  auto inserted = db::insert_removed_peer_row(db, table, id, created_at, peer_columns(taken),
                                              PeerStamp{deletion.sync_version, deletion.device_id, updated_at});
  if (!inserted) return fail("Failed to insert removed row: " + inserted.error(), inserted.error().kind());
  // No insert without an error means a unique column clashes in a way that settles_clash did not
  // resolve. The local row stays and the transaction is rolled back, so no stamps or log entry
  // remain for a row that is not here.
  if (!*inserted) {
    (void)tx.rollback();
    log_line(fmt::format(
        "[sync] removed {} {} not taken in: it clashes with a different row this device holds on a unique column",
        type, shown(id)));
    return false;
  }
  std::vector<db::PeerStampRow> taken_stamps;
  for (const auto& t : taken)
    if (t.stamp)
      taken_stamps.push_back({type, id, t.name, t.stamp->updated_at, t.stamp->device_id, hash_field_value(*t.value)});
  if (auto r = db::upsert_peer_stamps(db, taken_stamps); !r)
    return fail("Failed to update field timestamps: " + r.error());
  if (const auto removal = removal_stamp_of(deletion)) {
    // Checked separately because the stamp may come from deleted_at, which the earlier check of
    // the body's field stamps did not cover.
    RETURN_IF_ERROR(check_incoming_stamp(type, id, "is_deleted", removal->updated_at, ctx.clock->wall_millis()));
    if (auto r = hold_removal_stamp(db, type, id, *removal, true); !r)
      return fail("Failed to update field timestamps: " + r.error());
  }

  RowChange change;
  change.kind = PeerChange::Tombstone;
  change.incoming = &row;
  change.operation = "delete";
  // The bridges see the kind Tombstone together with the peer's full row, so they can tell a row
  // that arrives removed from one removed here.
  RETURN_IF_ERROR(replica.bridges().derive_after_remote_delete(bridge, type, id, change));
  if (auto r = tx.log_applied(type, id, "delete", deletion.device_id, authority_json(deletion.authority),
                              deletion.sync_version);
      !r)
    return fail(fmt::format("Failed to record applied change in changelog ({}/{}): {}", type, id, r.error()));
  RETURN_IF_ERROR(tx.commit("Failed to clear this apply's captures: ", "Failed to commit removed row: "));
  tell(scope, type, id, "delete", deletion.device_id);
  return true;
}

}  // namespace kalvoro::local_sync
