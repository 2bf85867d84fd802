#pragma once
// Field stamps for local writes. Triggers on every replicated table note which tracked columns an
// INSERT or UPDATE touched (in sync_field_capture); the capture step then consumes the row's note
// together with the values the caller wrote and stamps each field that really changed.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "store/pool.hpp"
#include "store/sqlite.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db {

// Loses against every real write stamp.
inline constexpr std::string_view kEpochStamp = "1970-01-01T00:00:00.000000000Z";

// The text between double quotes, each double quote inside doubled.
std::string quote_sql_identifier(std::string_view name);

// Compact JSON: no whitespace, object members by name, doubles in their shortest round-trip form
// with ".0" on whole ones. The same value gives the same text on every device.
std::string canonical_json(const nlohmann::json& value);
std::string canonical_json(const nlohmann::ordered_json& value);

// sha256_hex of canonical_json.
std::string value_hash(const nlohmann::json& value);

struct CaptureTrigger {
  std::string name;
  std::string sql;
  bool operator==(const CaptureTrigger&) const = default;
};

// The triggers the current schema wants, in registry order, each table's update trigger first.
// The same schema always gives the same texts.
Result<std::vector<CaptureTrigger>> wanted_capture_triggers(Connection& db);

// Creates the capture table and brings the triggers up to date. Writes nothing when they are
// current and no notes are pending; otherwise one transaction that also drops pending notes.
Status install_capture_triggers(Connection& db);
Status install_capture_triggers(const PoolHandle& pool);

// Drops every "sync_capture_*" trigger; no transaction of its own, notes left alone.
Status drop_capture_triggers(Connection& db);

// Stamps the members of `data` (an object; anything else only consumes the row's note) for the row
// `entity_type`/`entity_id`, on the caller's transaction.
Status capture_field_changes(Connection& db, const AppContext& ctx, std::string_view entity_type,
                             std::string_view entity_id, const nlohmann::json& data, std::string_view device_id);

// Stamps the row's removal flag (`is_deleted`, 1 removed, 0 live) for a local delete or restore, after
// any stamp it holds, without touching the row's note: a peer orders removals and restores by it.
Status stamp_removal(Connection& db, const AppContext& ctx, std::string_view entity_type, std::string_view entity_id,
                     int removed, std::string_view device_id);

// The highest note number now (0 when none); writes that must not count as local edits take it first
// and discard the notes after it when done.
Result<std::int64_t> read_capture_mark(Connection& db);
Status discard_captures_after(Connection& db, std::int64_t mark);

}  // namespace kalvoro::db
