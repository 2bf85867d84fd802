#pragma once
// How the hosting device's parts hand one frame to one admitted device. The transport gives this; it
// seals entity-data frames with the practice's channel key and drops them while there is none.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

#include "replication/wire_messages.hpp"

namespace kalvoro::local_sync {

// False when the frame could not be delivered.
using DirectedFrameSender = std::function<boost::asio::awaitable<bool>(std::string recipient, SyncMessage message)>;

}  // namespace kalvoro::local_sync
