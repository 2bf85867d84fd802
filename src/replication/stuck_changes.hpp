#pragma once
// Changes that keep failing to apply. A failed change does not stop replication; the next pass offers
// it again, and this table counts the passes per change and peer so that what never lands becomes
// visible. Marker rows (entity id '') count whole directions of sync that failed. A success deletes
// the row, so counting starts again from 1.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "replication/wire_messages.hpp"
#include "store/pool.hpp"

namespace kalvoro::local_sync {

inline constexpr std::string_view kChangesNotPrepared = "__changes_not_prepared__";
inline constexpr std::string_view kCatchUpNotBuilt = "__catch_up_not_built__";
// From this many failed passes a change counts as undelivered.
inline constexpr std::int64_t kUndeliveredPasses = 5;

using ChangeKey = std::pair<std::string, std::string>;  // (entity type, entity id)

// Counts one failed pass for each stuck change and clears the processed ones that were counted, in
// one transaction. A change in both lists counts as failed. False when there was nothing to write or
// the write failed (logged; the table is then as before).
bool record_stuck_changes(const db::PoolHandle& pool, const Clock& clock, std::string_view peer_device_id,
                          const std::vector<ChangeKey>& processed, const std::vector<ChangeKey>& stuck);

// Counts or clears one failed direction of sync toward the peer. Failures are logged.
void record_direction_failure(const db::PoolHandle& pool, const Clock& clock, std::string_view marker,
                              std::string_view peer_device_id, bool failed);

// What the hosting device tells a follower: per entity type (ascending), how many of the follower's
// changes failed five passes or more, markers left out. An empty list says nothing is stuck.
Result<UndeliveredReportPayload> count_undelivered_changes(const db::PoolHandle& pool, std::string_view peer_device_id);

}  // namespace kalvoro::local_sync
