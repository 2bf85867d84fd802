#pragma once
// A change made on this device, sent to the other devices as one message built from what the
// database holds now: the row with its stamps, its deletion (with the removed row when it was
// soft-deleted) or its restoration.
//
// Three ways in:
//  - `local_sync_send_change`: the command, for one change; it reports failure so that the change
//    stays pending.
//  - `propagate_entity_change`: rows the program writes itself (chat); never reports.
//  - `run_local_change_sender`: the program's own sender. Every write already logs its change in
//    its own transaction, so while this device hosts sync or follows the host, a task watches the
//    log and sends each new pending change at once, marking it delivered once handed over. It never
//    touches the write itself: a change it cannot hand over (no device connected, a full or closed
//    queue) stays pending in the log, is tried again a few times, and otherwise goes with the
//    catch-up of the next connection.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "replication/catch_up.hpp"
#include "replication/coordinator_sends.hpp"
#include "replication/coordinator_state.hpp"
#include "replication/wire_messages.hpp"
#include "store/pool.hpp"

namespace kalvoro::local_sync {

struct SyncChangeInput {
  std::string entity_type;
  std::string entity_id;
  std::string operation;
  std::string data;
  std::int64_t sync_version = 0;
  KALVORO_JSON_RECORD(SyncChangeInput, entity_type, entity_id, operation, data, sync_version)
};

// One undelivered row of the change log as the listing gives it.
struct PendingChange {
  std::string id;
  std::string entity_type;
  std::string entity_id;
  std::string operation;
  std::string data;
  std::int64_t sync_version = 0;
  std::string device_id;
  std::string created_at;
  KALVORO_JSON_RECORD(PendingChange, id, entity_type, entity_id, operation, data, sync_version, device_id, created_at)
};

// The message for one change, or none when there is nothing to send (a row that is gone without a
// removed copy, or one that may not travel). `device_id` is what deletions and restorations carry;
// `now` is their time.
Result<std::optional<SyncMessage>> build_local_change_message(const CatchUpSource& source, db::Connection& db,
                                                              const SyncChangeInput& input, std::string_view device_id,
                                                              std::string_view now);

// The command's body on `pool` (the caller's pool of the active database): built on the blocking
// pool, then handed to `send_sync_message`. Null (ok) when handed over or when there was nothing
// to send.
asio::awaitable<Status> send_local_change(db::PoolHandle pool, const db::BridgeRegistry* bridges,
                                          std::shared_ptr<const Clock> clock, SharedCoordinatorState state,
                                          SyncChangeInput input, std::string device_id);

// The row as it stands, always as new, unless it is withheld from the practice-wide channel; every
// stop is silent.
asio::awaitable<void> propagate_entity_change(db::PoolHandle pool, const db::BridgeRegistry* bridges,
                                              SharedCoordinatorState state, std::string entity_type,
                                              std::string entity_id);
// The room, then each member's membership row in the given order.
asio::awaitable<void> propagate_chat_room_changes(db::PoolHandle pool, const db::BridgeRegistry* bridges,
                                                  SharedCoordinatorState state, std::string room_id,
                                                  std::vector<std::string> member_user_ids);

// Every undelivered change, oldest first (equal times in the order written): "Failed to get pending
// changes: <cause>".
Result<std::vector<PendingChange>> read_pending_changes(db::Connection& db);

// The request for everything of `entity_types` from the very beginning (an empty list stays a list).
SyncRequestPayload full_sync_request(std::vector<std::string> entity_types);

// ---- the program's own sender ----

// How often the sender looks at the log, how many changes one pass takes, and the waits between the
// tries of a change that could not be handed over (after the last it is left for catch-up).
inline constexpr std::chrono::milliseconds kChangeSenderPoll{200};
inline constexpr std::size_t kChangeSenderBatch = 64;
inline constexpr std::array<std::chrono::milliseconds, 5> kChangeSenderRetries{
    std::chrono::milliseconds(1000), std::chrono::milliseconds(2000), std::chrono::milliseconds(4000),
    std::chrono::milliseconds(8000), std::chrono::milliseconds(15000)};

struct LocalChangeSender {
  std::shared_ptr<const LanSyncHost> app;
  db::PoolHandle pool;
  SharedCoordinatorState coordinator_state;
  std::string device_id;  // this device's LAN id
  // The road it was started for; it ends once the coordinator no longer holds it.
  SharedServerState server;
  SharedClientState client;
  std::chrono::milliseconds poll = kChangeSenderPoll;
};

// Sends what is logged after its start; see the top of this file.
asio::awaitable<void> run_local_change_sender(LocalChangeSender sender);

}  // namespace kalvoro::local_sync
