#pragma once
// The field merge: every replicated row carries, per field, the stamp of the write that last set it
// (field_timestamps). When a peer sends a row, each field goes to the later write; equal stamps go to
// the greater device id, and equal ids keep the local value. Stamp order itself is in
// sync/column_rules (compare_stamps, incoming_wins).
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "replication/wire_messages.hpp"
#include "store/sqlite.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::local_sync {

// The stamp of a field that arrives without one, paired with the sender's id: it loses to every write.
inline constexpr std::string_view kDefaultStamp = "1970-01-01T00:00:00.000000000Z";

// Field name to stamp, for one row.
using StampMap = std::map<std::string, FieldTimestamp, std::less<>>;

struct MergedField {
  nlohmann::json value;  // the incoming value
  FieldTimestamp stamp;  // what the field carries when the incoming value is taken
  bool wins = false;     // the incoming value is to be written
};

struct DiscardedWrite {
  std::string field;
  std::string discarded_device;
  std::string discarded_updated_at;
  std::string kept_device;
  std::string kept_updated_at;
  bool operator==(const DiscardedWrite&) const = default;
};

struct MergeResult {
  std::string entity_type;
  std::string entity_id;
  // Every key of the incoming row but the sync metadata columns, by name.
  std::map<std::string, MergedField, std::less<>> taken;
  std::vector<DiscardedWrite> discarded;  // in visiting order
  bool has_discarded = false;

  // The fields whose incoming value won.
  std::size_t fields_updated() const;
};

// A JSON value with its object members in byte order at every level (the wire keeps the sender's).
nlohmann::json sorted_value(const json::Json& value);
// The same, taking the value's texts rather than copying them.
nlohmann::json sorted_value(json::Json&& value);

// Equal values of the same JSON kind: integers against integers and floating-point numbers against
// floating-point numbers by value (so 1 and 1.0 differ), NaN never equal, texts byte for byte,
// arrays element by element, objects key by key.
bool same_kind_equal(const nlohmann::json& a, const nlohmann::json& b);
// The same, except that two numbers of any kind agree when equal as doubles (1 agrees with 1.0).
bool values_agree(const nlohmann::json& a, const nlohmann::json& b);

// How far ahead of this device's clock an incoming stamp may lie: one further ahead would be later
// than every edit made anywhere until that time comes.
inline constexpr std::int64_t kMaxStampLeadMillis = 86'400'000;

// A peer's stamp must read as an RFC 3339 time no more than kMaxStampLeadMillis after `now_millis`
// (this device's wall clock); the error names the row, the field and the stamp.
Status check_incoming_stamp(std::string_view entity_type, std::string_view entity_id, std::string_view field,
                            std::string_view stamp, std::int64_t now_millis);
// Every stamp of a row, as above.
Status check_incoming_stamps(std::string_view entity_type, std::string_view entity_id, const FieldTimestamps& stamps,
                             std::int64_t now_millis);

// The stored stamps of one row (empty when there are none).
Result<StampMap> read_field_timestamps(db::Connection& db, std::string_view entity_type, std::string_view entity_id);

// The row's stamp of its removal flag (`is_deleted`), by which deletes and restores are ordered;
// none when the row has none.
Result<std::optional<FieldTimestamp>> read_removal_stamp(db::Connection& db, std::string_view entity_type,
                                                         std::string_view entity_id);

// The wire's stamps as a map (a field given twice keeps its later stamp).
StampMap stamp_map(const FieldTimestamps& stamps);

// Whether an incoming field whose stamp is `incoming_stamp` (none: the row carried none) wins against
// the stored `local_stamp` (none: never stamped here).
bool merged_field_wins(const FieldTimestamp* local_stamp, const FieldTimestamp* incoming_stamp);
// Whether the merge reads the stored row's values: only for a field that loses (its value decides
// whether the discard is audited).
bool merge_needs_local_row(const StampMap& local_stamps, const nlohmann::json& incoming_row,
                           const StampMap& incoming_stamps);
// Whether the echo test reads the stored row's values: only when every incoming stamp is this device's.
bool echo_needs_local_row(const StampMap& incoming_stamps, std::string_view own_device);

// True when the incoming row only echoes this device's own write: every incoming stamp is by this
// device and not later than the stored one, and fields without a stored stamp hold the same value.
bool rows_agree_on_columns(const StampMap& incoming_stamps, const nlohmann::json& incoming_row,
                           const StampMap& local_stamps, const nlohmann::json* local_row, std::string_view own_device);

// Field by field, in key order. A row that is not an object merges to nothing.
MergeResult merge_entity_fields(const StampMap& local_stamps, const nlohmann::json& incoming_row,
                                const StampMap& incoming_stamps, std::string_view sender,
                                const nlohmann::json* local_row);

// An empty result for the row: nothing taken, nothing discarded.
MergeResult new_sync_row_state(std::string_view entity_type, std::string_view entity_id);

// One log line per discarded write and one audit row for them all (the record's), on `db` outside
// any transaction of the caller's (or on the caller's catch-up transaction). The row's `new_values`
// is {"discarded": [{"field", "discardedFromDevice", "discardedUpdatedAt", "keptFromDevice",
// "keptUpdatedAt"}, ...]} in visiting order. Failures are dropped. `label` is empty for a live
// frame and " (catch-up)" for a catch-up batch.
void audit_discarded_value(db::Connection& db, const AppContext& ctx, std::string_view entity_type,
                           std::string_view entity_id, const std::vector<DiscardedWrite>& discarded,
                           std::string_view label);

// The value hash of a field stamp: SHA-256 hex of the value's compact JSON text.
std::string hash_field_value(const nlohmann::json& value);

}  // namespace kalvoro::local_sync
