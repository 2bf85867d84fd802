#pragma once
// How the rest of the program hands one message to the LAN: the coordinator picks the road at the
// moment of the call. While this device hosts sync the message is sealed and published to every
// admitted connection; while it follows the host it waits, whole, on the session's outgoing queue
// (the session seals it on the way out); otherwise there is nowhere to send it.
//
// The coordinator state is held for reading for the whole send, so a start, stop or loop cycle
// waits for it; the wait for that lock and for room on the queue is bounded by the deadline.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "replication/coordinator_state.hpp"
#include "replication/wire_messages.hpp"

namespace kalvoro::local_sync {

inline constexpr std::string_view kNotConnectedError = "Not connected to any sync network";
inline constexpr std::string_view kOrganizationMismatchError =
    "Refusing to send: the open database belongs to a different organization than this sync session.";
inline constexpr std::string_view kSendTimedOutError =
    "Sync send timed out after 10s (broadcast buffer full or peer unresponsive)";
inline constexpr std::string_view kOutgoingQueueFullError = "Failed to queue message: no available capacity";
inline constexpr std::chrono::milliseconds kSendDeadline{10'000};

// Whether a follower's send waits for room on the outgoing queue (bounded by the deadline) or is
// refused at once when the queue is full.
enum class QueueWait { ForRoom, Never };

// Puts the message on the follower's outgoing queue: "Failed to queue message: channel closed" once
// the client task has ended; with `Never`, kOutgoingQueueFullError when there is no room.
asio::awaitable<Status> queue_outgoing_message(Sender<SyncMessage> outgoing, SyncMessage message,
                                               QueueWait wait = QueueWait::ForRoom);

// The sends of commands and of the program's own change sender: the organization check when a
// configuration is present, then broadcast (hosting) or queue (following), all within `deadline`.
asio::awaitable<Status> send_sync_message(SharedCoordinatorState state, SyncMessage message,
                                          QueueWait wait = QueueWait::ForRoom,
                                          std::chrono::milliseconds deadline = kSendDeadline);

// The chat's asks of the other devices (room keys, history): the same without the organization
// check and without a deadline. Fails when it reached nobody (no road, no device connected to this
// host, the session's queue gone); the caller asks again later.
asio::awaitable<Status> post_sync_message(SharedCoordinatorState state, SyncMessage message);

// Hosting only: the message offered to each named device's connection queue, never waiting. Gives
// the targets that did not get it (every one of them when this device does not host sync).
asio::awaitable<std::vector<std::string>> send_directed_sync_message(SharedCoordinatorState state,
                                                                     std::vector<std::string> targets,
                                                                     SyncMessage message);

}  // namespace kalvoro::local_sync
