#pragma once
// The write path. A feature writes its rows and records them in the same BEGIN IMMEDIATE transaction,
// which raises `sync_version`, stamps `last_modified_device`, turns the captured field changes into
// field stamps, writes the change-log row and the audit row; commit makes all of it durable at once,
// and a failure anywhere leaves none of it.
//
//   auto tx = WriteTransaction::begin(ctx, pool);          // BEGIN IMMEDIATE
//   tx->db().execute("UPDATE patients SET phone = ?, updated_at = ? WHERE id = ?", ...);
//   tx->updated("patients", id, {{"phone", phone}, {"updated_at", now}});
//   tx->commit();
//
// Names are table names or entity types of the registry (plus the local "settings" and
// "backup_settings"); anything else is refused before any SQL is built from it.
#include <concepts>
#include <cstdint>
#include <optional>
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

inline constexpr std::string_view kNoRowsError = "no rows returned by a query that expected to return at least one row";

// Step functions: all statements run on the caller's open transaction.

// Raises the row's version, stamps the device, captures field changes from `data`, writes the
// change-log row (`operation`: "create", "update" or "restore") and the audit row "mutate".
Result<std::int64_t> bump_sync_version(Connection& db, const AppContext& ctx, std::string_view name,
                                       std::string_view id, const nlohmann::json& data,
                                       std::string_view operation = "update");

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

// The row's version, 0 when no row has that id.
Result<std::int64_t> read_sync_version(Connection& db, std::string_view name, std::string_view id);

// A change-log row (data "{}") at the row's current version, for writes whose version the caller's
// own SQL already raised. No bump, no audit.
Status log_sync_change(Connection& db, const AppContext& ctx, std::string_view name, std::string_view id,
                       std::string_view operation);
// The same with "delete", for rows the caller's own SQL removed or hid.
Status log_sync_delete(Connection& db, const AppContext& ctx, std::string_view name, std::string_view id);
// The audit row of a delete done by the caller's own SQL.
void log_audit_delete(Connection& db, const AppContext& ctx, std::string_view name, std::string_view id);

// One step in a transaction of its own.
Result<std::int64_t> bump_sync_version_in_tx(const AppContext& ctx, const PoolHandle& pool, std::string_view name,
                                             std::string_view id, const nlohmann::json& data);
Result<std::int64_t> soft_delete_in_tx(const AppContext& ctx, const PoolHandle& pool, std::string_view name,
                                       std::string_view id);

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

  // Bookkeeping for a row the feature just wrote; each returns the row's new version. `data` is what
  // was written (the whole row for an insert; the supplied fields for a partial update).
  Result<std::int64_t> created(std::string_view name, std::string_view id, const nlohmann::json& data);
  Result<std::int64_t> updated(std::string_view name, std::string_view id, const nlohmann::json& data);
  Result<std::int64_t> restored(std::string_view name, std::string_view id, const nlohmann::json& data);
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
  // Soft-deletes the row with its bookkeeping.
  Result<std::int64_t> deleted(std::string_view name, std::string_view id);

  Status commit();

 private:
  WriteTransaction(const AppContext& ctx, WriterTurn turn, PooledConnection conn, Connection* db, Transaction tx)
      : turn_(std::move(turn)), ctx_(&ctx), conn_(std::move(conn)), db_(db), tx_(std::move(tx)) {}
  WriterTurn turn_;  // declared first: given up after the connection is back in the pool
  const AppContext* ctx_;
  PooledConnection conn_;  // declared before tx_: the rollback runs before the connection goes back
  Connection* db_;
  Transaction tx_;
};

}  // namespace kalvoro::db
