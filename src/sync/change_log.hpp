#pragma once
// The change-log commands the page calls around its writes: read and raise a row's version, record a
// change, mark changes delivered.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "store/pool.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db {

inline constexpr std::string_view kLocalChangeEvent = "sync://local-change";

struct RecordChangeInput {
  std::string entity_type;
  std::string entity_id;
  std::string operation;
  std::string data;
  std::int64_t sync_version = 0;
};

// The write path already logged the change in its own transaction; this answers that undelivered row
// when it exists and records one otherwise. Only registry types are accepted, and field stamps come
// from the stored row, never from `data`. Emits "sync://local-change" with the entry.
Result<nlohmann::ordered_json> record_sync_change(const AppContext& ctx, const PoolHandle& pool,
                                                  const RecordChangeInput& input);

// The row's version, 0 when no row has that id; "Unknown entity type: <name>" outside the registry.
Result<nlohmann::ordered_json> get_entity_sync_version(const PoolHandle& pool, std::string_view entity_type,
                                                       std::string_view entity_id);

// Raises the row's version and names this device; no stamps, log or audit.
Result<nlohmann::ordered_json> increment_sync_version(const AppContext& ctx, const PoolHandle& pool,
                                                      std::string_view entity_type, std::string_view entity_id);

// Marks each id synced now; answers how many updates ran without error.
Result<nlohmann::ordered_json> mark_changes_synced(const AppContext& ctx, const PoolHandle& pool,
                                                   const std::vector<std::string>& change_ids);

}  // namespace kalvoro::db
