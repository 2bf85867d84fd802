#pragma once
// The write path's side of a change that another device made. Replication decides what lands; the
// statements that stamp rows with the peer's version and device, the peer's field stamps, the
// change-log rows of applied changes (already synchronised) and the audit rows of refused or lost
// writes are written here, like every other piece of bookkeeping.
//
// A peer's change runs in a PeerTransaction: BEGIN IMMEDIATE after the writer's turn (or, inside a
// caller's write transaction for a catch-up group, a savepoint or the caller's own undo), the capture
// mark taken at its start,
// and, at commit, the field captures its own statements produced discarded, so that a remote write
// never travels back out as a local change.
//
// Table and column names given here are checked: tables must be in the registry, columns safe
// identifiers; SQL fragments (`set_sql`, `guard_sql`) are the owning domain's fixed texts.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "store/pool.hpp"
#include "store/sqlite.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db {

// A value from a peer bound by its JSON kind: null as NULL, a boolean as 0 or 1, an integer that fits
// a signed 64-bit integer as one, any other number as a double, a text as text, an array or object as
// its compact JSON text.
void bind_peer_value(Statement& st, int index, const nlohmann::json& value);

struct PeerColumn {
  std::string_view name;
  const nlohmann::json* value;
};

// What the peer's change stamps on the row.
struct PeerStamp {
  std::int64_t sync_version = 0;
  std::string_view device;      // last_modified_device
  std::string_view updated_at;  // the apply time, never the peer's stamp
};

// INSERT of a row this device lacks: id, created_at (when given: the table has that column), the
// columns, then sync_version, last_modified_device, updated_at and is_deleted 0.
Status insert_peer_row(Connection& db, std::string_view table, std::string_view id,
                       std::optional<std::string_view> created_at, std::span<const PeerColumn> columns,
                       const PeerStamp& stamp);
// The same row arriving already removed (is_deleted 1); a clash on any unique column inserts nothing
// and answers false.
Result<bool> insert_removed_peer_row(Connection& db, std::string_view table, std::string_view id,
                                     std::optional<std::string_view> created_at, std::span<const PeerColumn> columns,
                                     const PeerStamp& stamp);
// UPDATE of the columns, then sync_version, last_modified_device and updated_at.
Status update_peer_row(Connection& db, std::string_view table, std::string_view id,
                       std::span<const PeerColumn> columns, const PeerStamp& stamp);
// One field a peer changed (the version is left as it is); false when no row has the id.
Result<bool> update_peer_field(Connection& db, std::string_view table, std::string_view id, std::string_view column,
                               const nlohmann::json& value, std::string_view device, std::string_view updated_at);
// The peer's stamp of one field with the hash of the value it stamps.
Status upsert_peer_stamp(Connection& db, std::string_view entity_type, std::string_view id, std::string_view field,
                         std::string_view updated_at, std::string_view device,
                         const std::optional<std::string>& value_hash);
// Many such stamps at once, in statements of many rows; rows are taken in order, so a later stamp of
// the same field wins as it would one by one.
struct PeerStampRow {
  std::string_view entity_type, entity_id, field, updated_at, device;
  std::optional<std::string> value_hash;
};
Status upsert_peer_stamps(Connection& db, std::span<const PeerStampRow> rows);
// Marks the row removed the way its owner does it: "UPDATE <table> SET <set_sql>, <version and
// device>, updated_at = ? WHERE id = ? AND <guard_sql>", the version raised to the peer's when that is
// higher. False when the guard left the row alone.
Result<bool> mark_removed_by_peer(Connection& db, std::string_view table, std::string_view id,
                                  std::string_view set_sql, std::string_view guard_sql, const PeerStamp& stamp);
// Removes a row held here, and its field stamps, that a peer's row replaces as its duplicate.
Status drop_duplicate_row(Connection& db, std::string_view table, std::string_view entity_type, std::string_view id);
// Clears the soft delete of a removed row, taking the peer's version as it comes; false when the row
// is not removed here.
Result<bool> restore_by_peer(Connection& db, std::string_view table, std::string_view id, const PeerStamp& stamp);

// A value this device derived itself (a visit completed by a peer's completion row): the field keeps
// its stamp, only the hash of what it now holds changes; without a stamp, one with empty texts.
Status rehash_field_stamp(Connection& db, std::string_view entity_type, std::string_view id, std::string_view field,
                          const nlohmann::json& value);

// One audit row of replication, by nobody: `new_values` as given, the current time. Written on `db`
// as it stands; a failure is the caller's to ignore.
Status audit_peer_event(Connection& db, const AppContext& ctx, std::string_view action, std::string_view entity_type,
                        std::string_view entity_id, std::string_view new_values);

// A change the leader refused, logged once more as not yet sent (`new_id` the copy's id).
Status offer_change_again(Connection& db, std::string_view change_id, std::string_view new_id,
                          std::string_view created_at);

class PeerTransaction {
 public:
  // The writer's turn, a pooled connection and BEGIN IMMEDIATE.
  static Result<PeerTransaction> begin(const AppContext& ctx, const PoolHandle& pool);
  // A savepoint on `db`, which holds the caller's open write transaction.
  static Result<PeerTransaction> within(const AppContext& ctx, Connection& db);
  // No savepoint: the change writes straight into the caller's open transaction, and the caller
  // undoes it. Ending without keeping what it wrote (a rollback or a failure after a write) sets
  // `*undo`; ending so before any write leaves it alone.
  static Result<PeerTransaction> within_undone_by_caller(const AppContext& ctx, Connection& db, bool* undo);

  PeerTransaction(PeerTransaction&& o) noexcept;
  PeerTransaction& operator=(PeerTransaction&&) = delete;
  ~PeerTransaction();

  Connection& db() { return *db_; }
  const AppContext& context() const { return *ctx_; }
  // Takes the capture mark: the captures written after it are this change's own.
  Status take_capture_mark();
  std::int64_t capture_mark() const { return mark_; }

  // The change-log row of the applied change: already synchronised, naming the device that made it.
  Status log_applied(std::string_view entity_type, std::string_view entity_id, std::string_view operation,
                     std::string_view from_device, std::string_view data, std::int64_t sync_version);

  // Discards the captures written since the mark, then commits (or releases the savepoint).
  // `discard_error` and `commit_error` prefix the failure texts.
  Status commit(std::string_view discard_error, std::string_view commit_error);
  // Ends without keeping anything; a failed rollback is reported.
  Status rollback();

 private:
  PeerTransaction(const AppContext& ctx, WriterTurn turn, PooledConnection conn, Connection* db,
                  std::optional<Transaction> tx);
  WriterTurn turn_;
  const AppContext* ctx_;
  PooledConnection conn_;
  Connection* db_;
  std::optional<Transaction> tx_;  // none inside a savepoint
  bool* undo_ = nullptr;           // set: no savepoint, the caller undoes
  std::int64_t changes_at_start_ = 0;
  std::int64_t mark_ = 0;
  bool open_ = true;
};

}  // namespace kalvoro::db
