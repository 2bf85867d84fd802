#pragma once
// The replicated tables: one constant table, in a fixed order, naming each table whose rows travel
// between the devices of a practice, the entity type its rows are logged and sent under, and for a
// few tables which columns peers may write, which members a snapshot keeps and which rows may leave
// the device. Capture triggers, the change log, record locks, intents and replication all read it.
#include <optional>
#include <span>
#include <string_view>

namespace kalvoro::db {

struct SyncedEntity {
  std::string_view table_name;
  std::string_view entity_type;
  std::string_view plural_alias;  // equals table_name in every row
  std::optional<std::span<const std::string_view>> merge_columns;
  std::optional<std::span<const std::string_view>> snapshot_columns;
  std::optional<std::string_view> share_predicate;
};

// All 53 rows, in registry order.
std::span<const SyncedEntity> synced_entities();

// The first row whose entity type or plural alias is `name` (exact, case-sensitive).
const SyncedEntity* find_synced_entity_by_type(std::string_view name);
// The first row whose table name is `name`.
const SyncedEntity* find_synced_entity_by_table(std::string_view name);

}  // namespace kalvoro::db
