#include "sync/entity_bridge.hpp"

#include "core/app_context.hpp"
#include "core/ids.hpp"
#include "core/time.hpp"
#include "sync/bookkeeping.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::db {

Status record_applied_change(Connection& db, const AppContext& ctx, std::string_view entity_type,
                             std::string_view entity_id, std::string_view operation, std::string_view from_device,
                             std::string_view data, std::int64_t sync_version) {
  auto st = db.prepare_cached(
      "INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, sync_version, device_id, "
      "created_at, is_synced) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1)");
  if (!st) return fail(st.error());
  st->bind_all(new_uuid_v4(), entity_type, entity_id, operation, data, sync_version, from_device,
               utc_timestamp_now(*ctx.clock));
  return st->run();
}

Status BridgeScope::relog(std::string_view name, std::string_view id, std::string_view operation) const {
  const auto* entity = find_synced_entity_by_type(name);
  if (!entity) entity = find_synced_entity_by_table(name);
  if (!entity) return fail(unknown_entity_type(name));
  ASSIGN_OR_RETURN(auto version, read_sync_version(db, entity->table_name, id));
  return record_applied_change(db, ctx, entity->entity_type, id, operation, from_device, "{}", version);
}

Status BridgeRegistry::add(std::string_view owner, std::string_view table, EntityBridge bridge) {
  const auto* entity = find_synced_entity_by_table(table);
  if (!entity) return fail("no replicated table is called " + std::string(table));
  if (auto it = entries_.find(table); it != entries_.end())
    return fail("table " + std::string(table) + " already belongs to " + it->second.owner + ", not " +
                std::string(owner));
  entries_.emplace(std::string(table), Entry{entity, std::string(owner), std::move(bridge)});
  return ok();
}

const BridgeRegistry::Entry* BridgeRegistry::find(std::string_view name) const {
  const auto* entity = find_synced_entity_by_table(name);
  if (!entity) entity = find_synced_entity_by_type(name);
  if (!entity) return nullptr;
  auto it = entries_.find(entity->table_name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string_view> BridgeRegistry::unclaimed() const {
  std::vector<std::string_view> out;
  for (const auto& e : synced_entities())
    if (!entries_.contains(e.table_name)) out.push_back(e.table_name);
  return out;
}

Status BridgeRegistry::check_remote_row(BridgeScope& scope, std::string_view name, std::string_view id,
                                        const nlohmann::json& incoming) const {
  const auto* e = find(name);
  if (!e || !e->bridge.check) return ok();
  return e->bridge.check(scope, id, incoming);
}

Status BridgeRegistry::derive_after_remote_row(BridgeScope& scope, std::string_view name, std::string_view id,
                                               const nlohmann::json& incoming) const {
  const auto* e = find(name);
  if (!e || !e->bridge.derive) return ok();
  return e->bridge.derive(scope, id, incoming);
}

Result<bool> BridgeRegistry::apply_remote_delete(BridgeScope& scope, std::string_view name,
                                                 std::string_view id) const {
  const auto* e = find(name);
  if (!e || !e->bridge.remove) return false;
  RETURN_IF_ERROR(e->bridge.remove(scope, id));
  return true;
}

Status BridgeRegistry::derive_after_remote_delete(BridgeScope& scope, std::string_view name,
                                                  std::string_view id) const {
  const auto* e = find(name);
  if (!e || !e->bridge.removed) return ok();
  return e->bridge.removed(scope, id);
}

}  // namespace kalvoro::db
