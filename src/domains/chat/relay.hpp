#pragma once
// The hosting device's share of chat delivery. An envelope is applied here when this device is one of
// its targets (and acknowledged once taken, whether it changed something or its row was here already;
// an envelope this device cannot open stays in its sender's outbox), then handed to every connected
// target in one directed send and queued for the others; a room key goes to its device or waits in the
// key queue. Both queues are bounded by age and size at every queueing, so a device away for good
// costs nothing without bound. Everything is reported on the log; nothing here fails its caller.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "replication/transport_state.hpp"
#include "replication/wire_messages.hpp"
#include "store/pool.hpp"

namespace kalvoro {
struct AppContext;
}
namespace kalvoro::local_sync {
struct AdmissionSetup;
struct LeaderWork;
}

namespace kalvoro::chat {

inline constexpr int kQueueMaxAgeDays = 30;
inline constexpr int kEnvelopesPerDevice = 500;
inline constexpr int kRoomKeysPerDevice = 200;
inline constexpr int kEnvelopesInAll = 20'000;

struct HostChat {
  std::shared_ptr<const AppContext> context;  // keyring, clock and the page's events
  local_sync::SharedServerState server;
  std::string own_device_id;
  bool emit_events = true;
};

boost::asio::awaitable<void> relay_chat_envelope(HostChat host, local_sync::ChatEnvelopePayload envelope);
boost::asio::awaitable<void> queue_room_key_frame(HostChat host, local_sync::ChatRoomKeyPayload frame);

// One envelope queued for one device in a transaction of its own, then that device's queue and the
// whole table pruned (pruning failures are ignored); the same envelope already waiting for that
// device is left as it is. The error names the step that failed.
Status queue_envelope_for(const db::PoolHandle& pool, const std::string& target,
                          const local_sync::ChatEnvelopePayload& envelope);
// One room key queued for its device (a second key for the same device, room and epoch keeps the
// first), then that device's key queue pruned.
Status queue_room_key_for(const db::PoolHandle& pool, const local_sync::ChatRoomKeyPayload& frame);

// A room key or a request for one that arrived on the hosting device from `peer` (already checked
// to be the frame's sender): a key for this device is taken in, one for another device forwarded or
// queued; a request is answered through the key queue and passed on to the other devices.
boost::asio::awaitable<void> take_room_key_frame(HostChat host, local_sync::SyncMessage message);

// The hosting device's handlers of ChatEnvelope, ChatRoomKey and ChatRoomKeyRequest frames from its
// admitted devices, and the clearing of its own outbox on their acknowledgements.
void add_host_chat_work(const local_sync::AdmissionSetup& setup, local_sync::LeaderWork& work);

}  // namespace kalvoro::chat
