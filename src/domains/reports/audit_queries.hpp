#pragma once
// Reading the audit log (a filtered page, one record's history, the latest entries, a summary) and
// adding an entry on behalf of the signed-in member. Every list is newest first: `created_at`
// descending, then `id` descending, both as text; the usernames come from one joined query.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "store/pool.hpp"
#include "store/sqlite.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db::audit {

struct AuditLogEntry {
  std::string id;
  std::optional<std::string> user_id;
  std::optional<std::string> actor_account_id;
  std::string action;
  std::string entity_type;
  std::optional<std::string> entity_id;
  std::optional<std::string> old_values;
  std::optional<std::string> new_values;
  std::optional<std::string> ip_address;
  std::optional<std::string> user_agent;
  std::string created_at;
  std::optional<std::string> username;
  KALVORO_JSON_RECORD(AuditLogEntry, id, user_id, actor_account_id, action, entity_type, entity_id, old_values,
                      new_values, ip_address, user_agent, created_at, username)
};

// The entry as create_audit_log answers it: no username.
struct CreatedAuditEntry {
  std::string id;
  std::optional<std::string> user_id;
  std::optional<std::string> actor_account_id;
  std::string action;
  std::string entity_type;
  std::optional<std::string> entity_id;
  std::optional<std::string> old_values;
  std::optional<std::string> new_values;
  std::optional<std::string> ip_address;
  std::optional<std::string> user_agent;
  std::string created_at;
  KALVORO_JSON_RECORD(CreatedAuditEntry, id, user_id, actor_account_id, action, entity_type, entity_id, old_values,
                      new_values, ip_address, user_agent, created_at)
};

struct AuditLogFilter {
  std::optional<std::string> user_id;
  std::optional<std::string> action;
  std::optional<std::string> entity_type;
  std::optional<std::string> entity_id;
  std::optional<std::string> start_date;
  std::optional<std::string> end_date;
  std::optional<std::int32_t> limit;
  std::optional<std::int32_t> offset;
  KALVORO_JSON_RECORD(AuditLogFilter, user_id, action, entity_type, entity_id, start_date, end_date, limit, offset)
};

struct CreateAuditLogInput {
  std::optional<std::string> user_id;
  std::string action;
  std::string entity_type;
  std::optional<std::string> entity_id;
  std::optional<nlohmann::json> old_values;
  std::optional<nlohmann::json> new_values;
  KALVORO_JSON_RECORD(CreateAuditLogInput, user_id, action, entity_type, entity_id, old_values, new_values)
};

// The indexes that serve the lists newest first under each filter; outside the versioned schema,
// installed when the database opens.
Status install_audit_indexes(const PoolHandle& pool);

inline constexpr std::int64_t kDefaultPage = 100;
inline constexpr std::int64_t kMaxPage = 10000;
inline constexpr std::int64_t kDefaultRecent = 20;

// One page: the filter's exact matches and created_at bounds; limit 1..10000 (100 when absent),
// offset not below 0.
Result<std::vector<AuditLogEntry>> list_audit_logs(Connection& db, const std::optional<AuditLogFilter>& filter);
// Every entry of one record.
Result<std::vector<AuditLogEntry>> audit_logs_by_entity(Connection& db, std::string_view entity_type,
                                                        std::string_view entity_id);
// The newest `limit` entries (20 when absent; a negative limit gives the largest page, 10000).
Result<std::vector<AuditLogEntry>> recent_activity(Connection& db, std::optional<std::int64_t> limit);

// The summary; its keys, and those of its breakdowns, are declared in ascending order as written.
// A record an audit row names, and the words that name it to a member: a patient's name, an
// invoice's number, an item's name, a note's title; a visit by its patient with its date and time.
struct RecordRef {
  std::string entity_type;
  std::string entity_id;
  KALVORO_JSON_RECORD(RecordRef, entity_type, entity_id)
};
struct RecordLabel {
  std::string entity_type;
  std::string entity_id;
  std::string label;
  std::optional<std::string> date;  // "YYYY-MM-DD" of a visit
  std::optional<std::string> time;  // "HH:MM" of a visit
  KALVORO_JSON_RECORD(RecordLabel, entity_type, entity_id, label, date, time)
};
// At most kMaxRecordRefs at once; records of kinds without words, or no longer there, are left out.
inline constexpr std::size_t kMaxRecordRefs = 200;
Result<std::vector<RecordLabel>> audit_record_labels(Connection& db, const std::vector<RecordRef>& refs);

struct ActionCount {
  std::string action;
  std::int64_t count = 0;
  KALVORO_JSON_RECORD(ActionCount, action, count)
};
struct EntityCount {
  std::int64_t count = 0;
  std::string entity;
  KALVORO_JSON_RECORD(EntityCount, count, entity)
};
struct AuditStats {
  std::vector<ActionCount> actions_breakdown;
  std::vector<EntityCount> entity_breakdown;
  std::int64_t today_entries = 0;
  std::int64_t total_entries = 0;
  KALVORO_JSON_RECORD(AuditStats, actions_breakdown, entity_breakdown, today_entries, total_entries)
};
// The ten most frequent actions, every entity type, and the entries of today, the local calendar
// day of `now`.
Result<AuditStats> audit_stats(Connection& db, std::chrono::system_clock::time_point now);

// Adds an entry for the signed-in member `session_user` (none: "AUTH_REQUIRED"); a `user_id` other
// than that member is refused. The values are stored as compact JSON with sorted keys.
Result<CreatedAuditEntry> create_audit_log(const AppContext& ctx, const PoolHandle& pool,
                                           const std::optional<std::string>& session_user,
                                           const CreateAuditLogInput& input, std::string id, std::string now);

}  // namespace kalvoro::db::audit
