#pragma once
// Applying what a peer changed: a created or updated row after its field merge, a delete, a restore,
// and a removed row carried by a delete. Each apply is one write: BEGIN IMMEDIATE after the writer's
// turn, or, for a catch-up group, a part of the group's transaction (see ApplyGroup), with every read
// and audit row then on the group's connection. In the write: the capture mark, the row under the column
// rules, the peer's field stamps with value hashes, the owning domain's follow-ups (its entity bridge),
// the change-log row already synchronised, and this write's own captures discarded. The event
// "sync://data-updated" goes out after the commit (after the group's commit for a group).
//
// Entity types are the registry's singular types (the frame handler turns aliases into them first):
// stamps, change-log rows, follow-ups and guards all key on them.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "replication/merge.hpp"
#include "replication/wire_messages.hpp"
#include "store/pool.hpp"
#include "sync/entity_bridge.hpp"
#include "sync/natural_key.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::local_sync {

// The receiving table's columns, by their lower-cased names.
struct ColumnSet {
  std::map<std::string, std::string, std::less<>> by_lower;
  bool has(std::string_view name) const;  // ASCII case ignored
  bool has_exactly(std::string_view name) const;
};

// One device's replication target: its context, the pool of its active database and the program's
// entity bridges. Keeps the column sets it has read (the schema does not change under an open pool).
class Replica {
 public:
  Replica(std::shared_ptr<const AppContext> ctx, db::PoolHandle pool, const db::BridgeRegistry& bridges);

  const AppContext& context() const { return *ctx_; }
  const db::PoolHandle& pool() const { return pool_; }
  const db::BridgeRegistry& bridges() const { return *bridges_; }

  // "SELECT name FROM pragma_table_info(...)", once per table.
  Result<std::shared_ptr<const ColumnSet>> receiver_columns(db::Connection& db, std::string_view table);

  // Test seam: runs after the merge's reads and before the apply's write transaction begins.
  std::function<void()> before_write;

 private:
  std::shared_ptr<const AppContext> ctx_;
  db::PoolHandle pool_;
  const db::BridgeRegistry* bridges_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const ColumnSet>, std::less<>> columns_;
};

struct PendingEvent {
  std::string name;
  json::Json payload;
};

struct ApplyScope;

// A caller's write transaction in which several applies run (catch-up batches). Its events go out
// when it commits.
//
// An apply given to run() writes straight into the transaction, without a savepoint of its own.
// When it fails after writing, nothing of it stays: the transaction is rolled back, begun again, and
// every earlier apply of the group runs again as it ran. When it settles by taking back what it wrote
// (a refusal found after the write began), the same is done and it then runs again inside a
// savepoint of its own. The group so ends as if each apply had had its savepoint, with no savepoint
// on the way when nothing fails. An apply called with the group's scope outside run() has a
// savepoint of its own.
class ApplyGroup {
 public:
  using Apply = std::function<Result<bool>(const ApplyScope&)>;

  static Result<ApplyGroup> begin(Replica& replica);
  ApplyGroup(ApplyGroup&&) noexcept = default;
  ApplyGroup& operator=(ApplyGroup&&) = delete;

  db::Connection& db() { return *db_; }
  void defer(PendingEvent event) { events_.push_back(std::move(event)); }
  // Runs one apply in the group and answers what it answered. `apply` is kept, and may run again,
  // until the group ends: what it refers to must outlive the group.
  Result<bool> run(bool emit_events, Apply apply);
  // Where the applies of the group that run now take their write: nullptr for a savepoint of their
  // own, else the flag that asks the group to undo them.
  bool* undo_flag() { return direct_ ? &undo_ : nullptr; }
  // Commits, then emits the events of the applies that kept their changes. A group whose undo could
  // not be carried out is rolled back and answers the error.
  Status commit();

 private:
  struct Ran {
    Apply apply;
    bool emit_events = true;
    bool own_savepoint = false;
  };
  ApplyGroup(Replica& replica, db::WriterTurn turn, db::PooledConnection conn, db::Transaction tx);
  Result<bool> execute(const Ran& ran);
  Result<bool> undo_and_run_again();
  Replica* replica_;
  db::WriterTurn turn_;
  db::PooledConnection conn_;
  db::Connection* db_;
  std::optional<db::Transaction> tx_;
  std::vector<PendingEvent> events_;
  std::vector<Ran> ran_;
  bool direct_ = false;
  bool undo_ = false;
  std::optional<Error> lost_;
};

// Where one apply runs and whether it tells the interface.
struct ApplyScope {
  Replica& replica;
  bool emit_events = true;       // without an application handle nothing is emitted
  ApplyGroup* group = nullptr;   // a catch-up group's transaction, else a transaction of its own
};

struct EntityChange {
  std::string_view entity_type;  // the registry's singular type
  std::string_view entity_id;
  std::string_view from_device;
  std::int64_t sync_version = 0;
  const nlohmann::json& incoming;  // the peer's row, read for created_at, invoice_id, planned_id and intents
  const MergeResult& merged;
};

// Writes the merge's winning fields: creates the row when this device lacks it, else updates them.
Status apply_entity_change(const ApplyScope& scope, const EntityChange& change);

// The stored row as a JSON object, none when absent or of a type outside the registry.
Result<std::optional<nlohmann::json>> read_entity_row(db::Connection& db, std::string_view entity_type,
                                                      std::string_view id);

struct EntityRemoval {
  std::string_view entity_type;  // singular
  std::string_view entity_id;
  std::string_view from_device;
  std::int64_t sync_version = 0;
  std::optional<std::string> authority;  // deletes only
  // The removal's stamp of the row's removal flag; none when the peer sent none that reads as a time.
  std::optional<FieldTimestamp> stamp;
};

// The stamp a delete carries for the row's removal flag: the removed row's own stamp of
// `is_deleted`, else its `deleted_at` by its device. None when neither reads as a time.
std::optional<FieldTimestamp> removal_stamp_of(const EntityDeletePayload& deletion);
// A restore's: its `restored_at` by its device.
std::optional<FieldTimestamp> removal_stamp_of(const EntityRestorePayload& restore);

// A delete or a restore lands only when its stamp is later than the stamp of the removal flag held
// here (none held: it lands); an older one, such as a delete delivered again after a restore,
// changes nothing. One that lands, or finds the row already as it asks, leaves its stamp held.
Status apply_entity_delete(const ApplyScope& scope, const EntityRemoval& removal);
Status apply_entity_restore(const ApplyScope& scope, const EntityRemoval& removal);
// A delete that carries the whole removed row: inserted as removed when this device never held it.
// Answers whether it was taken in. `deletion.entity_type` must be singular. `held_here`, when
// given, is set when the row was not taken in because this device holds it (live or removed) and
// no settlement keeps it: its fields are then the caller's to merge.
Result<bool> apply_removed_row(const ApplyScope& scope, const EntityDeletePayload& deletion, bool* held_here = nullptr);

// The change-log data of a delete: {"authority": token} with a token, else "{}".
std::string authority_json(const std::optional<std::string>& token);

}  // namespace kalvoro::local_sync
