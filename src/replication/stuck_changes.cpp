/*
 * Keeps the counts in sync_stuck_changes, where a row stands for one entity type, entity id and
 * peer. Failed changes and stopped directions go through the same upsert, so a first failure makes
 * a row at 1 and later ones raise it. record_stuck_changes reads the peer's rows, works out which
 * may go, and leaves the writing to write_pass, which does it in one transaction.
 * count_undelivered_changes reads the same rows back per entity type. The two recording functions
 * put their failures on standard error, while the count hands its failure to the caller.
 */
#include "replication/stuck_changes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "core/time.hpp"
#include "store/record.hpp"

namespace kalvoro::local_sync {

namespace {

// Placeholders are type, id, peer, first time, last time. On a conflict only the count and the
// last time change, so a third failure in a row gives failed_passes 3 with first_failed_at still
// that of the first. ON CONFLICT needs a unique key over exactly these three columns.
constexpr std::string_view kCountFailure =
    "INSERT INTO sync_stuck_changes\n                 (entity_type, entity_id, peer_device_id, failed_passes, "
    "first_failed_at, last_failed_at)\n             VALUES (?, ?, ?, 1, ?, ?)\n             ON CONFLICT(entity_type, "
    "entity_id, peer_device_id)\n             DO UPDATE SET failed_passes = failed_passes + 1,\n                       "
    "    last_failed_at = excluded.last_failed_at";

// A failure at any step returns before the commit, so a pass is saved as a whole or not at all.
Status write_pass(const db::PoolHandle& pool, const Clock& clock, std::string_view peer,
                  const std::vector<ChangeKey>& stuck, const std::vector<ChangeKey>& clear) {
  // Taken once, so all rows of a pass carry the same time and a new row starts with its first and
  // last failure equal.
  const std::string now = utc_timestamp_now(clock);
  auto conn = pool->acquire();
  if (!conn) return fail("Failed to open the stuck-change write: " + conn.error());
  auto tx = db::Transaction::begin(**conn);
  if (!tx) return fail("Failed to open the stuck-change write: " + tx.error());
  // Each entry runs the upsert, so a key given twice in `stuck` goes up by two.
  for (const auto& [type, id] : stuck)
    if (auto r = (*conn)->execute(kCountFailure, type, id, peer, now, now); !r)
      return fail("Failed to count a failed pass: " + r.error());
  for (const auto& [type, id] : clear)
    if (auto r = (*conn)->execute("DELETE FROM sync_stuck_changes\n             WHERE entity_type = ? AND entity_id = ? "
                                  "AND peer_device_id = ?",
                                  type, id, peer);
        !r)
      return fail("Failed to clear a change that landed: " + r.error());
  if (auto r = tx->commit(); !r) return fail("Failed to save the stuck changes: " + r.error());
  return ok();
}

}  // namespace

bool record_stuck_changes(const db::PoolHandle& pool, const Clock& clock, std::string_view peer_device_id,
                          const std::vector<ChangeKey>& processed, const std::vector<ChangeKey>& stuck) {
  // Gives false, so a failing step can log and leave in one statement.
  auto log = [&](const std::string& why) {
    std::fputs(fmt::format("[SyncBridge] could not record which changes from {} are stuck: {}\n", peer_device_id, why)
                   .c_str(),
               stderr);
    return false;
  };
  // The block ends the read before write_pass acquires a connection of its own; otherwise one call
  // would hold two from the pool at once.
  std::set<ChangeKey> held;
  {
    auto conn = pool->acquire();
    if (!conn) return log("Failed to read the stuck changes: " + conn.error());
    auto st = (*conn)->prepare("SELECT entity_type, entity_id FROM sync_stuck_changes WHERE peer_device_id = ?");
    if (!st) return log("Failed to read the stuck changes: " + st.error());
    st->bind(1, peer_device_id);
    for (;;) {
      auto row = st->step();
      if (!row) return log("Failed to read the stuck changes: " + row.error());
      if (!*row) break;
      held.emplace(st->text(0), st->text(1));
    }
  }
  std::vector<ChangeKey> clear;
  // Only changes with a row need a delete. With rows for A and B, processed A, B, C and stuck B,
  // C, just A is cleared; B goes up by one and C starts at 1.
  for (const auto& c : processed)
    if (held.contains(c) && std::find(stuck.begin(), stuck.end(), c) == stuck.end()) clear.push_back(c);
  if (clear.empty() && stuck.empty()) return false;
  if (auto r = write_pass(pool, clock, peer_device_id, stuck, clear); !r) return log(r.error());
  return true;
}

// The caller gets no result, so failing to record a direction cannot stop the sync itself. The
// lambda gathers the failures of both branches for one log line.
void record_direction_failure(const db::PoolHandle& pool, const Clock& clock, std::string_view marker,
                              std::string_view peer_device_id, bool failed) {
  auto outcome = [&]() -> Status {
    const char* what = failed ? "Failed to count a stopped sync direction: " : "Failed to clear a stopped sync direction: ";
    auto conn = pool->acquire();
    if (!conn) return fail(what + conn.error());
    Status r = failed ? (*conn)->execute(kCountFailure, marker, "", peer_device_id, utc_timestamp_now(clock),
                                         utc_timestamp_now(clock))
                      : (*conn)->execute("DELETE FROM sync_stuck_changes WHERE entity_type = ? AND entity_id = '' AND "
                                         "peer_device_id = ?",
                                         marker, peer_device_id);
    if (!r) return fail(what + r.error());
    return ok();
  }();
  if (!outcome)
    std::fputs(fmt::format("[SyncBridge] could not record the sync state toward {}: {}\n", peer_device_id,
                           outcome.error())
                   .c_str(),
               stderr);
}

// Rows below the limit do not count: a type with changes at 4, 5 and 7 failed passes is reported
// with 2. A type with none at the limit has no entry at all.
Result<UndeliveredReportPayload> count_undelivered_changes(const db::PoolHandle& pool, std::string_view peer_device_id) {
  auto conn = pool->acquire();
  if (!conn) return fail("Failed to count the stuck changes: " + conn.error());
  auto st = (*conn)->prepare(fmt::format(
      "SELECT entity_type, COUNT(*) FROM sync_stuck_changes\n             WHERE peer_device_id = ? AND failed_passes >= "
      "? AND {}\n             GROUP BY entity_type\n             ORDER BY entity_type",
      fmt::format("entity_type NOT IN ('{}', '{}')", kCatchUpNotBuilt, kChangesNotPrepared)));
  if (!st) return fail("Failed to count the stuck changes: " + st.error());
  st->bind_all(peer_device_id, kUndeliveredPasses);
  UndeliveredReportPayload out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail("Failed to count the stuck changes: " + row.error());
    if (!*row) break;
    out.entries.push_back({st->text(0), st->int64(1)});
  }
  return out;
}

}  // namespace kalvoro::local_sync
