#pragma once
// Entity bridges: how replication reaches the rows of each replicated table without knowing the
// domain that owns it. The owner registers one bridge per table at start-up; replication looks the
// bridge up by table or entity type and calls it inside the transaction that applies a peer's change.
//
// A bridge says, each part optional:
// - `check`: run before a peer's created or updated row is written (and before a delete or restore),
//   to make sure what the row derives into can be read (an invoice before its line or payment); its
//   failure stops the apply.
// - `before`: read inside the applying transaction just before the row is written, for what the
//   follow-ups must compare (the stock item a material row pointed at); handed to `derive` as
//   `RowChange::before`.
// - `derive`: run after a peer's row landed (created or updated, or one field of it changed), to bring
//   the owner's derived values up to date (totals, reservations, order states, stock) and log again
//   the parent rows whose derived state moved. It may turn the operation logged for the row.
// - `vouch`: whether a winning rewrite of a column the row keeps from its creation on is vouched for
//   (a device key confirmed by a signed identity), so that it may be written after all.
// - `keep`: the owner does not take this delete, restore or removed row (rows a settlement owns,
//   movements that stay removed); answers why, for the log line, or none to let it through.
// - `remove`: how the table takes a peer's delete when it is not the plain soft delete the applying
//   code does itself (a withdrawn invoice, a lot that still holds stock); answers whether the row
//   changed.
// - `removed`: run after a peer's delete, restore or removed row landed, for the follow-ups of a row
//   that disappears or comes back. It may turn the operation logged, or refuse a restore.
// - `outgoing`: shapes a stored row before it is sent to a peer, for a value the receiver derives
//   again from rows that travel with it (a lot's quantity before its movements).
// - `clash`: a peer's row this device lacks (live or removed) shares a unique key with another row
//   held here (a payment's idempotency key): both stand for one thing. Every device keeps the row
//   whose id sorts first; when that is the peer's, the owner drops the held one (and derives again
//   what it fed) before the peer's goes in. Answers the clash, or none.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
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
  std::string from_device;     // the device whose change is being applied
  std::int64_t sync_version = 0;  // the peer's version of the row
  std::string now;             // the apply time (RFC 3339, "+00:00"); the current time when empty

  // Logs `name`/`id` again as an applied change (already synchronised, caused by `from_device`) at the
  // row's current version: the parent whose derived state the applied row moved. "update" or "delete".
  Status relog(std::string_view name, std::string_view id, std::string_view operation) const;
  // Marks the row removed the owner's way (see peer_writes.hpp): the owner's assignments and guard,
  // the peer's version and device. False when the guard left the row alone.
  Result<bool> mark_removed(std::string_view table, std::string_view id, std::string_view set_sql,
                            std::string_view guard_sql) const;
  // A row held here that a peer's row replaces as the same thing (a duplicate by its unique key): the
  // row goes, with its field stamps.
  Status drop_duplicate(std::string_view table, std::string_view id) const;
  // A value this device derived for the row's field: the field's stamp now hashes `value`.
  Status rehash_field(std::string_view entity_type, std::string_view id, std::string_view field,
                      const nlohmann::json& value) const;
  // The apply time, or the current time.
  std::string time() const;
};

// What reached the row.
enum class PeerChange {
  Created,    // a row this device lacked
  Updated,    // winning fields of a row held here
  Field,      // one field of a row held here (a single-field frame)
  Deleted,    // a peer's delete of a row held here
  Restored,   // a peer's restore of a removed row
  Tombstone,  // a removed row this device never held, taken in as removed
};

struct RowChange {
  PeerChange kind = PeerChange::Updated;
  // The peer's row for Created, Updated and Tombstone ({field: value} for Field); null otherwise.
  const nlohmann::json* incoming = nullptr;
  // The columns the apply wrote (Created, Updated, Field).
  std::vector<std::string> written;
  // What `before` read, null without that hook.
  nlohmann::json before;
  // The change-log operation of the row: "create", "update", "delete" or "restore"; a follow-up turns
  // it where the owner derives the row otherwise (an invoice that counts as deleted, an order that
  // stays visible).
  std::string operation;
  // Set by a follow-up that refuses a restore: nothing of it is kept.
  bool refused = false;

  bool wrote(std::string_view column) const;
};

// Two rows with one unique key: the one kept everywhere and the one dropped as its duplicate.
struct KeyClash {
  std::string key_column;
  std::string key;
  std::string kept_id;
  std::string dropped_id;
};

struct EntityBridge {
  std::function<Status(BridgeScope&, std::string_view id, const nlohmann::json& incoming)> check;
  std::function<Result<nlohmann::json>(BridgeScope&, std::string_view id)> before;
  std::function<Status(BridgeScope&, std::string_view id, RowChange& change)> derive;
  std::function<Result<bool>(BridgeScope&, std::string_view id, const nlohmann::json& winning)> vouch;
  std::function<Result<std::optional<std::string>>(BridgeScope&, std::string_view id, PeerChange kind,
                                                   const nlohmann::json* incoming)>
      keep;
  std::function<Result<bool>(BridgeScope&, std::string_view id)> remove;
  std::function<Status(BridgeScope&, std::string_view id, RowChange& change)> removed;
  std::function<Status(Connection& db, std::string_view id, nlohmann::json& row)> outgoing;
  std::function<Result<std::optional<KeyClash>>(BridgeScope&, std::string_view id, const nlohmann::json& incoming)>
      clash;
};

// What a snapshot import leaves to the domains. The import lays the document's rows in; putting the
// stock history of the document's items back in order, and bringing up to date everything the rows
// derive, is the owners' work inside the import's transaction.
struct ImportScope {
  BridgeScope& bridge;  // the import's connection, the document's device as the sender, the time
  std::vector<std::string> invoices_held_before;
  std::vector<std::string> plans_held_before;
  // The items whose reservation is recomputed: those held before the import, then each item whose
  // plan the material plans part moved (appended once).
  std::vector<std::string> items;
};

// The stock a document brings: its items, their movements in the document's order with whether the
// document has each one deleted, its batches, and the receipt baselines it carries.
struct ImportedStock {
  struct Movement {
    std::string id;
    bool deleted = false;
  };
  struct Baseline {
    std::string purchase_order_id;
    std::string item_id;
    std::string lot_id;
    double value_before = 0;
  };
  std::vector<std::string> items;
  std::vector<Movement> movements;
  std::vector<std::string> lots;
  std::vector<Baseline> baselines;
};

// Called before the document's first row is written, to read what this device's stock history holds;
// answers the step run once the rows are in, which puts the history of the document's items back in
// order with this device's own movements and voids, and their receipt baselines in place.
using StockImport =
    std::function<Result<std::function<Status(BridgeScope&)>>(BridgeScope&, ImportedStock stock)>;

struct ImportHooks {
  StockImport stock;
  // The re-derivations, run in this order after the rows and the stock history are in.
  std::function<Status(ImportScope&)> visits;
  std::function<Status(ImportScope&)> invoices;
  std::function<Status(ImportScope&)> purchase_orders;
  std::function<Status(ImportScope&)> material_plans;
  std::function<Status(ImportScope&)> reservations;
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

  // The calls of the applying code. A table without a bridge, or without that part, needs nothing:
  // `check_remote_row`, `derive_after_remote_row` and `derive_after_remote_delete` succeed,
  // `read_before` answers null, `vouches` false, `keeps` none, and `apply_remote_delete` answers
  // none (the applying code soft-deletes the row itself).
  Status check_remote_row(BridgeScope& scope, std::string_view name, std::string_view id,
                          const nlohmann::json& incoming) const;
  Result<nlohmann::json> read_before(BridgeScope& scope, std::string_view name, std::string_view id) const;
  Status derive_after_remote_row(BridgeScope& scope, std::string_view name, std::string_view id,
                                 RowChange& change) const;
  Result<bool> vouches(BridgeScope& scope, std::string_view name, std::string_view id,
                       const nlohmann::json& winning) const;
  Result<std::optional<std::string>> keeps(BridgeScope& scope, std::string_view name, std::string_view id,
                                           PeerChange kind, const nlohmann::json* incoming) const;
  Result<std::optional<bool>> apply_remote_delete(BridgeScope& scope, std::string_view name,
                                                  std::string_view id) const;
  Status derive_after_remote_delete(BridgeScope& scope, std::string_view name, std::string_view id,
                                    RowChange& change) const;
  // None when the table has no `clash` part.
  Result<std::optional<KeyClash>> settles_clash(BridgeScope& scope, std::string_view name, std::string_view id,
                                                const nlohmann::json& incoming) const;
  // Leaves the row as stored when the table has no `outgoing` part.
  Status shape_outgoing(Connection& db, std::string_view name, std::string_view id, nlohmann::json& row) const;
  // Whether the table's rows are shaped on the way out (it has an `outgoing` part).
  bool shapes_outgoing(std::string_view name) const;

  // Takes the parts `owner` fills in; a part another domain already took is an error (nothing of
  // `hooks` is kept then).
  Status add_import_hooks(std::string_view owner, ImportHooks hooks);
  const ImportHooks& import_hooks() const { return import_; }
  // The names of the parts nobody filled in, in declaration order.
  std::vector<std::string_view> missing_import_hooks() const;

 private:
  std::map<std::string, Entry, std::less<>> entries_;  // by table name
  ImportHooks import_;
  std::map<std::string, std::string, std::less<>> import_owners_;  // part -> domain
};

}  // namespace kalvoro::db
