#pragma once
// The chat's sends through the running LAN session: on the hosting device an envelope goes to the
// relay and a room key to the key queue; on a following device both wait on the session's queue up
// to the host. The chat commands get a `ChatLan` over these for each call.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "domains/chat/lan_sends.hpp"
#include "domains/chat/outbox.hpp"
#include "replication/coordinator_state.hpp"
#include "replication/lan_log.hpp"
#include "replication/sync_bridge.hpp"
#include "replication/transport_state.hpp"
#include "store/pool.hpp"

namespace kalvoro {
struct AppContext;
}
namespace kalvoro::main {
class AppHandle;
}

namespace kalvoro::chat {

inline constexpr std::string_view kChatEnvelopeTimedOut = "Chat envelope send timed out after 10s";

// This device's own id is taken off the targets and written as the sender; a database of another
// organization than the session's is refused.
boost::asio::awaitable<Status> send_chat_envelope(local_sync::SharedCoordinatorState state,
                                                  local_sync::ChatEnvelopePayload envelope);
boost::asio::awaitable<Status> send_chat_room_key(local_sync::SharedCoordinatorState state,
                                                  local_sync::ChatRoomKeyPayload key);

// Seals the room's current key to every verified device of its active members and sends each, when
// `acting_user_id` issues the room's keys. Failures are printed.
boost::asio::awaitable<void> seal_room_key_for_member_devices(local_sync::SharedCoordinatorState state,
                                                              db::PoolHandle pool, std::string acting_user_id,
                                                              std::string room_id);

// What a following device does with the chat frames its session receives, on that session's pool.
local_sync::ChatDelivery follower_chat_delivery(std::shared_ptr<const AppContext> context, db::PoolHandle pool,
                                                std::string own_device_id);

// The outbox's resend pass (every row, or only those due again) through the running session: run on
// the blocking pool, each envelope handed to `send_chat_envelope` on the caller's executor.
boost::asio::awaitable<void> resend_outbox_over(db::PoolHandle pool, local_sync::SharedCoordinatorState state,
                                                OutboxRows which);

// Runs `task` on `executor` once every chat send this device queued before it has gone, so what it
// sends keeps its place among the chat's sends.
void after_earlier_chat_sends(const AppContext& context, const boost::asio::any_io_executor& executor,
                              std::shared_ptr<local_sync::LanLog> log,
                              std::function<boost::asio::awaitable<void>()> task);

// Where the program reaches its running LAN session from outside a command.
struct NewDeviceHandover {
  std::weak_ptr<local_sync::ManagedCoordinator> coordinator;
  std::shared_ptr<const AppContext> context;
  boost::asio::any_io_executor executor;
  std::shared_ptr<local_sync::LanLog> log;
};

// After a directory check on `pool` came to trust `devices` for the first time: what this device
// wrote in the private rooms their members share with it is queued for them (`queue_for_new_devices`)
// and sent at once through the running session, after the chat sends already on their way.
void hand_over_to_new_devices(const NewDeviceHandover& handover, const db::PoolHandle& pool,
                              std::string_view own_device_id, std::vector<std::string> devices);

// The hosting device's chat work when it admits `device_id`: what waits here for that device goes
// (`drain_device_queues`, the room keys of this device's own envelopes ahead), then this device asks
// its connected devices again for the room keys and history it lacks, which it may have asked for
// while nobody was there to answer.
boost::asio::awaitable<void> after_admission(std::weak_ptr<local_sync::ManagedCoordinator> coordinator,
                                             std::shared_ptr<const AppContext> context,
                                             local_sync::SharedServerState server, std::string device_id,
                                             std::string own_device_id);

// The command's LAN side over the program's coordinator, or null when LAN sync is not set up here.
std::shared_ptr<ChatLan> coordinator_chat_lan(main::AppHandle& app, db::PoolHandle pool, std::string acting_user_id);

}  // namespace kalvoro::chat
