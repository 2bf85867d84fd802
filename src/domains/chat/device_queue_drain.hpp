#pragma once
// What the chat holds on the hosting device for a device that was away (room keys sealed to it,
// envelopes for it), sent through its connection queue once it is admitted again: room keys
// first, then envelopes, each oldest first, each row deleted once its frame was handed over. The
// first frame not delivered stops its queue, so no row ever overtakes an earlier one. Last, the
// hosting device's own envelopes for the device that it never acknowledged, which stay in the
// outbox until it does; ahead of those, the keys `keys_ahead` gives for their rooms and epochs.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "domains/chat/room_keys.hpp"
#include "replication/transport_state.hpp"

namespace kalvoro::chat {

boost::asio::awaitable<void> drain_device_queues(local_sync::SharedServerState server, std::string device_id,
                                                 KeysAhead keys_ahead = {});

}  // namespace kalvoro::chat
