#pragma once
// An admitted connection on the hosting device: its registration under the device id (a newer
// connection of the same device closes the older one), its connection queue for directed frames,
// its relay subscription, and the loop that hands every text frame to the leader's message
// handling until the device leaves or must reconnect. A reader task of its own feeds the frames
// through a channel, so that waiting on several sources never cancels a read.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string>

#include "replication/sync_server.hpp"

namespace kalvoro::local_sync {

// Handles one text frame of `device_id`; an error is printed and keeps the connection, except a
// frame sealed with a stale org channel key, which drops it so that the device rekeys.
using LeaderMessageHandler =
    std::function<asio::awaitable<Status>(const std::string& device_id, std::string text, WsStream& sink)>;

inline constexpr std::string_view kStaleKeyErrorPrefix = "Client frame is encrypted with a stale org channel key";

// The connection's part after the HandshakeAck, as the server's AfterAdmission.
AfterAdmission serve_admitted_peers(AdmissionSetup setup, LeaderMessageHandler handler);

// The registration number of the next connection (process-wide, from 1).
std::uint64_t next_connection_number();

}  // namespace kalvoro::local_sync
