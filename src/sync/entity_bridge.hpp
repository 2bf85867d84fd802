#pragma once
// Entity bridges: how replication reaches the rows of each replicated table without knowing the
// domain that owns it. The owner registers one bridge per table at start-up; replication looks the
// bridge up by table or entity type and calls it inside the transaction that applies a peer's change.
//
// A bridge says three things, each optional:
// - `check`: run before a peer's created or updated row is written, to make sure what the row derives
//   into can be read (an invoice before its line or payment); its failure stops the apply.
// - `derive`: run after a peer's row landed (created, updated or restored), to bring the owner's
//   derived values up to date (totals, reservations, order states) and log again the parent rows
//   whose derived state moved.
// - `remove`: how the table takes a peer's delete when it is not the plain soft delete the applying
//   code does itself: a table whose deletion is an intent (a withdrawn invoice or order) raises that
//   intent instead.
// - `removed`: run after a peer's delete or restore, for the follow-ups of a row that disappears or
//   comes back.
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "store/sqlite.hpp"
#include "sync/registry.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db {

// What a bridge works on: the applying transaction, the device, and the peer whose change it is.
struct BridgeScope {
  Connection& db;
  const AppContext& ctx;
  std::string from_device;  // the device whose change is being applied

  // Logs `name`/`id` again as an applied change (already synchronised, caused by `from_device`) at the
  // row's current version: the parent whose derived state the applied row moved. "update" or "delete".
  Status relog(std::string_view name, std::string_view id, std::string_view operation) const;
};

struct EntityBridge {
  std::function<Status(BridgeScope&, std::string_view id, const nlohmann::json& incoming)> check;
  std::function<Status(BridgeScope&, std::string_view id, const nlohmann::json& incoming)> derive;
  std::function<Status(BridgeScope&, std::string_view id)> remove;
  std::function<Status(BridgeScope&, std::string_view id)> removed;
};

// The bridges of every replicated table, each with its owning domain. Filled once at start-up by the
// domains' modules, read-only afterwards.
class BridgeRegistry {
 public:
  struct Entry {
    const SyncedEntity* entity = nullptr;
    std::string owner;
    EntityBridge bridge;
  };

  // Registers the bridge of `table` for `owner`. A table outside the registry, or one already taken,
  // is an error: each replicated table has exactly one owner.
  Status add(std::string_view owner, std::string_view table, EntityBridge bridge = {});

  // By table name, entity type or alias; null when nobody registered one.
  const Entry* find(std::string_view name) const;
  // Registry tables that no domain claimed, in registry order.
  std::vector<std::string_view> unclaimed() const;
  const std::map<std::string, Entry, std::less<>>& entries() const { return entries_; }

  // The follow-ups of a peer's change, for the applying code. A table without a bridge needs none.
  // `apply_remote_delete` answers whether the owner took the delete its own way (else the applying
  // code soft-deletes the row).
  Status check_remote_row(BridgeScope& scope, std::string_view name, std::string_view id,
                          const nlohmann::json& incoming) const;
  Status derive_after_remote_row(BridgeScope& scope, std::string_view name, std::string_view id,
                                 const nlohmann::json& incoming) const;
  Result<bool> apply_remote_delete(BridgeScope& scope, std::string_view name, std::string_view id) const;
  Status derive_after_remote_delete(BridgeScope& scope, std::string_view name, std::string_view id) const;

 private:
  std::map<std::string, Entry, std::less<>> entries_;  // by table name
};

// One change-log row for a change that came from a peer (or that a peer's change caused): already
// synchronised, naming `from_device`, with `data` as given.
Status record_applied_change(Connection& db, const AppContext& ctx, std::string_view entity_type,
                             std::string_view entity_id, std::string_view operation, std::string_view from_device,
                             std::string_view data, std::int64_t sync_version);

}  // namespace kalvoro::db
