/*
 * Routes replication's calls to the bridge registered for a table, and gives the bridges the
 * writes they have in common. Bridges are stored under the table name, and find resolves an entity
 * type to that same key. The forwarding methods share one pattern: without a bridge or without the
 * part in question they give a neutral answer, otherwise they hand back what the part returned,
 * failures included. BridgeScope carries the connection, the sending device and the time into a
 * bridge, and its helpers write on that connection. The import hooks are kept beside the bridges,
 * with one owner recorded per part.
 */
#include "sync/entity_bridge.hpp"

#include <algorithm>

#include "core/app_context.hpp"
#include "core/ids.hpp"
#include "core/time.hpp"
#include "sync/bookkeeping.hpp"
#include "sync/peer_writes.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::db {

namespace {

// The table name is tried first, so a text that is both a table name and an entity type means the
// table. Null when neither matches: BridgeScope turns that into an error, BridgeRegistry::find
// into "no bridge".
const SyncedEntity* resolve(std::string_view name) {
  if (const auto* e = find_synced_entity_by_table(name)) return e;
  return find_synced_entity_by_type(name);
}

// The change-log row of a parent a peer's change moved: already synchronised, naming that peer.
Status record_applied_change(Connection& db, const AppContext& ctx, std::string_view entity_type,
                             std::string_view entity_id, std::string_view operation, std::string_view from_device,
                             std::string_view data, std::int64_t sync_version) {
  auto st = db.prepare_cached(
      "INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, sync_version, device_id, "
      "created_at, is_synced) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1)");
  if (!st) return fail(st.error());
  // created_at is this device's clock even when the scope carries its own apply time. The id is
  // new on each call, so logging one parent twice makes two inserts.
  st->bind_all(new_uuid_v4(), entity_type, entity_id, operation, data, sync_version, from_device,
               utc_timestamp_now(*ctx.clock));
  return st->run();
}

}  // namespace

bool RowChange::wrote(std::string_view column) const {
  return std::find(written.begin(), written.end(), column) != written.end();
}

Status BridgeScope::relog(std::string_view name, std::string_view id, std::string_view operation) const {
  const auto* entity = resolve(name);
  if (!entity) return fail(unknown_entity_type(name));
  // Read from the row instead of taken from the scope: the scope's sync_version belongs to the
  // peer's row, while this entry is about another row with its own count. If the read fails,
  // nothing is logged.
  ASSIGN_OR_RETURN(auto version, read_sync_version(db, entity->table_name, id));
  return record_applied_change(db, ctx, entity->entity_type, id, operation, from_device, "{}", version);
}

std::string BridgeScope::time() const { return now.empty() ? utc_timestamp_now(*ctx.clock) : now; }

Result<bool> BridgeScope::mark_removed(std::string_view table, std::string_view id, std::string_view set_sql,
                                       std::string_view guard_sql) const {
  // The local keeps the text alive until the call returns, whether or not PeerStamp copies it.
  const std::string at = time();
  return mark_removed_by_peer(db, table, id, set_sql, guard_sql, PeerStamp{sync_version, from_device, at});
}

Status BridgeScope::drop_duplicate(std::string_view table, std::string_view id) const {
  const auto* entity = resolve(table);
  if (!entity) return fail(unknown_entity_type(table));
  // Both names come from the resolved entity, so the caller may pass a table name or an entity
  // type.
  return drop_duplicate_row(db, entity->table_name, entity->entity_type, id);
}

Status BridgeScope::rehash_field(std::string_view entity_type, std::string_view id, std::string_view field,
                                 const nlohmann::json& value) const {
  return rehash_field_stamp(db, entity_type, id, field, value);
}

Status BridgeRegistry::add(std::string_view owner, std::string_view table, EntityBridge bridge) {
  const auto* entity = find_synced_entity_by_table(table);
  if (!entity) return fail("no replicated table is called " + std::string(table));
  // Tested before emplace, which would keep the old entry and drop the new bridge silently. A
  // second registration by the same owner fails as well.
  if (auto it = entries_.find(table); it != entries_.end())
    return fail("table " + std::string(table) + " already belongs to " + it->second.owner + ", not " +
                std::string(owner));
  entries_.emplace(std::string(table), Entry{entity, std::string(owner), std::move(bridge)});
  return ok();
}

const BridgeRegistry::Entry* BridgeRegistry::find(std::string_view name) const {
  const auto* entity = resolve(name);
  if (!entity) return nullptr;
  auto it = entries_.find(entity->table_name);
  // Entries of a std::map do not move, so the pointer stays valid while bridges for other tables
  // are added.
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string_view> BridgeRegistry::unclaimed() const {
  std::vector<std::string_view> out;
  for (const auto& e : synced_entities())
    if (!entries_.contains(e.table_name)) out.push_back(e.table_name);
  return out;
}

Status BridgeRegistry::shape_outgoing(Connection& db, std::string_view name, std::string_view id,
                                      nlohmann::json& row) const {
  const auto* e = find(name);
  if (!e || !e->bridge.outgoing) return ok();
  return e->bridge.outgoing(db, id, row);
}

bool BridgeRegistry::shapes_outgoing(std::string_view name) const {
  const auto* e = find(name);
  return e && e->bridge.outgoing;
}

namespace {

// Every part of ImportHooks by name, for the calls below that treat them alike.
template <class Visit>
void for_each_import_part(Visit&& visit) {
  // This list decides which parts exist for add_import_hooks and missing_import_hooks: a part left
  // out here would be neither taken over nor reported. `stock` has a different function type from
  // the others, so a visitor must be generic.
  visit("stock", &ImportHooks::stock);
  visit("visits", &ImportHooks::visits);
  visit("invoices", &ImportHooks::invoices);
  visit("purchase_orders", &ImportHooks::purchase_orders);
  visit("material_plans", &ImportHooks::material_plans);
  visit("reservations", &ImportHooks::reservations);
}

}  // namespace

Status BridgeRegistry::add_import_hooks(std::string_view owner, ImportHooks hooks) {
  std::string clash;
  // The first pass only looks, so a clash in a late part such as reservations leaves the earlier
  // ones untaken. The first clash found is the one reported. The owner lookup needs no test for a
  // missing entry, because the second pass sets a part and its owner together.
  for_each_import_part([&](std::string_view name, auto part) {
    if (hooks.*part && import_.*part && clash.empty())
      clash = "the snapshot import's " + std::string(name) + " already belongs to " +
              import_owners_.find(name)->second + ", not " + std::string(owner);
  });
  if (!clash.empty()) return fail(clash);
  for_each_import_part([&](std::string_view name, auto part) {
    // An empty part is passed over, so it cannot wipe one that another domain has filled in;
    // several domains can each bring their own parts in separate calls.
    if (!(hooks.*part)) return;
    import_.*part = std::move(hooks.*part);
    import_owners_.insert_or_assign(std::string(name), std::string(owner));
  });
  return ok();
}

std::vector<std::string_view> BridgeRegistry::missing_import_hooks() const {
  std::vector<std::string_view> out;
  for_each_import_part([&](std::string_view name, auto part) {
    if (!(import_.*part)) out.push_back(name);
  });
  return out;
}

Status BridgeRegistry::check_remote_row(BridgeScope& scope, std::string_view name, std::string_view id,
                                        const nlohmann::json& incoming) const {
  const auto* e = find(name);
  if (!e || !e->bridge.check) return ok();
  return e->bridge.check(scope, id, incoming);
}

Result<nlohmann::json> BridgeRegistry::read_before(BridgeScope& scope, std::string_view name,
                                                   std::string_view id) const {
  const auto* e = find(name);
  if (!e || !e->bridge.before) return nlohmann::json();
  return e->bridge.before(scope, id);
}

Status BridgeRegistry::derive_after_remote_row(BridgeScope& scope, std::string_view name, std::string_view id,
                                               RowChange& change) const {
  const auto* e = find(name);
  if (!e || !e->bridge.derive) return ok();
  return e->bridge.derive(scope, id, change);
}

Result<bool> BridgeRegistry::vouches(BridgeScope& scope, std::string_view name, std::string_view id,
                                     const nlohmann::json& winning) const {
  const auto* e = find(name);
  if (!e || !e->bridge.vouch) return false;
  return e->bridge.vouch(scope, id, winning);
}

Result<std::optional<std::string>> BridgeRegistry::keeps(BridgeScope& scope, std::string_view name,
                                                         std::string_view id, PeerChange kind,
                                                         const nlohmann::json* incoming) const {
  const auto* e = find(name);
  if (!e || !e->bridge.keep) return std::optional<std::string>{};
  // `incoming` is passed on as it came, null included, so a `keep` part has to test it before
  // reading.
  return e->bridge.keep(scope, id, kind, incoming);
}

Result<std::optional<KeyClash>> BridgeRegistry::settles_clash(BridgeScope& scope, std::string_view name,
                                                              std::string_view id, const nlohmann::json& incoming) const {
  const auto* e = find(name);
  if (!e || !e->bridge.clash) return std::optional<KeyClash>{};
  return e->bridge.clash(scope, id, incoming);
}

Result<std::optional<bool>> BridgeRegistry::apply_remote_delete(BridgeScope& scope, std::string_view name,
                                                                std::string_view id) const {
  const auto* e = find(name);
  // The answer has three states: none leaves the delete to the caller, false means the bridge
  // dealt with it and the row did not change, true means it changed. Test the optional before its
  // value. A failing `remove` comes back as an error, never as none.
  if (!e || !e->bridge.remove) return std::optional<bool>{};
  ASSIGN_OR_RETURN(bool changed, e->bridge.remove(scope, id));
  return std::optional<bool>(changed);
}

Status BridgeRegistry::derive_after_remote_delete(BridgeScope& scope, std::string_view name, std::string_view id,
                                                  RowChange& change) const {
  const auto* e = find(name);
  // This is `removed`, the follow-up, not `remove`, which carries out the delete in
  // apply_remote_delete. `change` is handed on writable so that the part can turn `operation` or
  // set `refused`.
  if (!e || !e->bridge.removed) return ok();
  return e->bridge.removed(scope, id, change);
}

}  // namespace kalvoro::db
