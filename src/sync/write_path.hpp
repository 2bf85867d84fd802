#pragma once
// The write path. Every write of a table's rows runs in one BEGIN IMMEDIATE transaction together
// with its bookkeeping: the row's `sync_version` rises, `last_modified_device` is stamped, the captured
// field changes become field stamps, and the change-log row and the audit row are written; commit
// makes all of it durable at once, and a failure anywhere leaves none of it.
//
// The typed writes do the statement and its bookkeeping in one call:
//
//   ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));     // BEGIN IMMEDIATE
//   RETURN_IF_ERROR(tx.insert(staff_row));                             // INSERT + "create"
//   RETURN_IF_ERROR(tx.update(stored, edited));                        // the changed columns + "update"
//   RETURN_IF_ERROR(tx.update_fields("patients", id, {{"phone", phone}, {"updated_at", now}}));
//   RETURN_IF_ERROR(tx.deleted("patients", id));                       // soft delete + "delete"
//   ASSIGN_OR_RETURN(bool gone, tx.delete_live("appointments", id));   // the same, only while live
//   RETURN_IF_ERROR(tx.commit());
//
// A row whose statement the feature writes itself (a guarded UPDATE, a derived figure) is recorded
// with created/updated/restored/appended right after it, a removal it wrote itself with log_delete,
// on the same transaction. Nothing outside this folder writes `sync_version`, the device stamp,
// field stamps, change-log or audit rows; a domain that must let another act inside its
// transaction passes it the WriteTransaction.
//
// Names are table names or entity types of the registry (plus the local "settings" and
// "backup_settings"); anything else is refused before any SQL is built from it.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "store/pool.hpp"
#include "store/record.hpp"
#include "store/sqlite.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db {

// The value of the record's key column as text.
template <TableRecord T>
std::string record_key(const T& rec) {
  std::string key;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (f.flags & json::kKeyColumn) key = json::encode(rec.*(f.member)).template get<std::string>();
            }(),
            ...);
      },
      T::json_fields());
  return key;
}

// The writable columns whose values differ between two versions of a row, as {column: new value}.
template <TableRecord T>
nlohmann::json changed_fields(const T& before, const T& after) {
  nlohmann::json out = nlohmann::json::object();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (f.flags & (json::kKeyColumn | json::kInsertOnly | json::kNotColumn)) return;
              auto a = json::encode(after.*(f.member));
              if (json::encode(before.*(f.member)) != a) out[std::string(f.name)] = nlohmann::json(std::move(a));
            }(),
            ...);
      },
      T::json_fields());
  return out;
}

inline constexpr std::string_view kNoRowsError = "no rows returned by a query that expected to return at least one row";

// Step functions, for the write path's own files and the schema steps: all statements run on the
// caller's open transaction. Everything else writes through WriteTransaction.

// Whether a write leaves its audit row.
enum class AuditRow { Write, Skip };

// Raises the row's version, stamps the device, captures field changes from `data`, writes the
// change-log row (`operation`: "create", "update" or "restore") and, unless skipped, the audit row
// "mutate".
Result<std::int64_t> bump_sync_version(Connection& db, const AppContext& ctx, std::string_view name,
                                       std::string_view id, const nlohmann::json& data,
                                       std::string_view operation = "update", AuditRow audit = AuditRow::Write);

// A record built in declaration order, as the sorted value the write path compares and logs.
nlohmann::json sorted_json(const nlohmann::ordered_json& data);

// The same for a record built in declaration order.
template <class J>
  requires std::same_as<J, nlohmann::ordered_json>
Result<std::int64_t> bump_sync_version(Connection& db, const AppContext& ctx, std::string_view name,
                                       std::string_view id, const J& data, std::string_view operation = "update") {
  return bump_sync_version(db, ctx, name, id, sorted_json(data), operation);
}

// Marks the row deleted, raises its version, stamps device and `updated_at`, writes the change-log
// row "delete" and the audit row "delete". Deleting a deleted row bumps it again.
Result<std::int64_t> soft_delete_row(Connection& db, const AppContext& ctx, std::string_view name,
                                     std::string_view id);

// One change-log row.
Status write_sync_change(Connection& db, const AppContext& ctx, std::string_view entity_type,
                         std::string_view entity_id, std::string_view operation, std::string_view data,
                         std::int64_t sync_version);
// The same with the device and the time given rather than taken from a context: for the schema
// steps, which may run before any application context exists.
Status write_change_row(Connection& db, std::string_view entity_type, std::string_view entity_id,
                        std::string_view operation, std::string_view data, std::int64_t sync_version,
                        std::string_view device_id, std::string_view created_at);

// The row's version, 0 when no row has that id.
Result<std::int64_t> read_sync_version(Connection& db, std::string_view name, std::string_view id);

// A change-log row (data "{}") at the row's current version, for writes whose version the caller's
// own SQL already raised. No bump, no audit.
Status log_sync_change(Connection& db, const AppContext& ctx, std::string_view name, std::string_view id,
                       std::string_view operation);
// One row of the audit log. Blank `id` and `created_at` are filled in ("audit-<uuid>", now); the actor
// is the active one unless given.
struct AuditEntry {
  std::string id;
  std::optional<std::string> user_id;
  std::optional<std::string> actor_account_id;
  std::string action;
  std::string entity_type;
  std::optional<std::string> entity_id;
  std::optional<std::string> old_values;
  std::optional<std::string> new_values;
  std::string created_at;
  bool actor_given = false;  // use `actor_account_id` as it is, even when empty
};

// One local write: a pooled connection inside BEGIN IMMEDIATE. Rolled back unless committed. The
// writer's turn for the file is taken before the connection, so writers waiting their turn do not
// hold connections the readers need.
class WriteTransaction {
 public:
  static Result<WriteTransaction> begin(const AppContext& ctx, const PoolHandle& pool);
  // On a connection the caller already holds (no transaction open on it).
  static Result<WriteTransaction> begin(const AppContext& ctx, Connection& db);

  WriteTransaction(WriteTransaction&&) noexcept = default;
  WriteTransaction& operator=(WriteTransaction&&) = delete;

  Connection& db() { return *db_; }
  const AppContext& context() const { return *ctx_; }

  // Bookkeeping for a row the feature just wrote; each returns the row's new version. `data` is what
  // was written (the whole row for an insert; the supplied fields for a partial update).
  Result<std::int64_t> created(std::string_view name, std::string_view id, const nlohmann::json& data);
  Result<std::int64_t> updated(std::string_view name, std::string_view id, const nlohmann::json& data);
  Result<std::int64_t> restored(std::string_view name, std::string_view id, const nlohmann::json& data,
                                AuditRow audit = AuditRow::Write);
  template <class J>
    requires std::same_as<J, nlohmann::ordered_json>
  Result<std::int64_t> created(std::string_view name, std::string_view id, const J& data) {
    return created(name, id, sorted_json(data));
  }
  template <class J>
    requires std::same_as<J, nlohmann::ordered_json>
  Result<std::int64_t> updated(std::string_view name, std::string_view id, const J& data) {
    return updated(name, id, sorted_json(data));
  }
  // A row of an append-only table the feature just inserted (it never changes afterwards): the device
  // stamped and the change-log row "create" at its first version (1); no field stamps and no audit
  // row of its own.
  Result<std::int64_t> appended(std::string_view name, std::string_view id);
  // Soft-deletes the row with its bookkeeping.
  Result<std::int64_t> deleted(std::string_view name, std::string_view id);
  // Soft-deletes the row only while it is live, stamping `updated_at` (now when not given), `data`
  // as the change's data; false, with nothing written, when no live row has that id.
  Result<bool> delete_live(std::string_view name, std::string_view id,
                           std::optional<std::string_view> updated_at = std::nullopt, std::string_view data = "{}");
  // Brings the row back only while it is deleted, stamping `updated_at`, and logs "restore" with
  // data "{}"; false, with nothing written, when no deleted row has that id.
  Result<bool> restore_deleted(std::string_view name, std::string_view id, std::string_view updated_at);
  // The change-log row "delete" (replicated tables only) and the audit row "delete" of a row whose
  // removal is the caller's own statement: a hard delete, or a withdrawal that stands for the delete.
  // Its version is raised first when `raise` (the row must still exist then).
  Status log_delete(std::string_view name, std::string_view id, bool raise = false);

  // Typed writes. Each answers the row's new version.
  // Inserts every column of `rec` and records it as created, with the row as the change's data.
  template <TableRecord T>
  Result<std::int64_t> insert(const T& rec) {
    RETURN_IF_ERROR(insert_record(db(), rec));
    return created(T::table_name, record_key(rec), json::encode(rec));
  }
  // Rewrites every writable column of `rec` and records the whole row as the update.
  template <TableRecord T>
  Result<std::int64_t> update(const T& rec) {
    RETURN_IF_ERROR(update_record(db(), rec));
    return updated(T::table_name, record_key(rec), json::encode(rec));
  }
  // Writes only the columns that differ between `before` and `after` (the same row) and records
  // those as the update; with nothing changed nothing is written and the version stays.
  template <TableRecord T>
  Result<std::int64_t> update(const T& before, const T& after) {
    auto fields = changed_fields(before, after);
    if (fields.empty()) return read_sync_version_of(T::table_name, record_key(after));
    return update_fields(T::table_name, record_key(after), fields);
  }
  // UPDATE <table> SET <member> = <value>, ... WHERE id = <id>, then its bookkeeping with `fields` as
  // the change. The names are the object's members (column names, checked); no row is NotFound.
  Result<std::int64_t> update_fields(std::string_view name, std::string_view id, const nlohmann::json& fields);
  // Brings a soft-deleted row back (is_deleted = 0 and `fields`) and records it as restored.
  Result<std::int64_t> restore(std::string_view name, std::string_view id,
                               const nlohmann::json& fields = nlohmann::json::object());

  // A change-log row at the row's current version, without raising it: for a row whose derived state
  // moved with this write (an invoice whose payment was voided), or whose withdrawal is its delete.
  Status log_change(std::string_view name, std::string_view id, std::string_view operation);
  // An audit row only, for an action that writes no row of its own.
  void audit(std::string_view action, std::string_view name, std::string_view id);
  // An audit row with every column given: the values before and after, a member named by the page.
  // `strict` makes a failed insert the write's failure; otherwise it is printed and the write goes on.
  Status audit(const AuditEntry& entry, bool strict = false);

  Status commit();

 private:
  Result<std::int64_t> read_sync_version_of(std::string_view name, std::string_view id);
  WriteTransaction(const AppContext& ctx, WriterTurn turn, PooledConnection conn, Connection* db, Transaction tx)
      : turn_(std::move(turn)), ctx_(&ctx), conn_(std::move(conn)), db_(db), tx_(std::move(tx)) {}
  WriterTurn turn_;  // declared first: given up after the connection is back in the pool
  const AppContext* ctx_;
  PooledConnection conn_;  // declared before tx_: the rollback runs before the connection goes back
  Connection* db_;
  Transaction tx_;
};

}  // namespace kalvoro::db
