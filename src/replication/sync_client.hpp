#pragma once
// A following device's side of sync: one WebSocket connection to the hosting device at a time,
// tried again after a randomised, growing wait until it is told to stop; and on each connection the
// session that answers the host's challenge, takes its acknowledgement and key, asks for what it
// missed, and then carries frames both ways until the connection ends.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "core/result.hpp"
#include "replication/lan_host.hpp"
#include "replication/sync_server.hpp"

namespace kalvoro::local_sync {

inline constexpr std::chrono::seconds kConnectDeadline{10};
inline constexpr std::chrono::seconds kHandshakeReplyWait{10};
inline constexpr std::string_view kAdmissionRefusedPrefix = "ADMISSION_REFUSED:";

// The wait before the next attempt, in milliseconds, for the attempt count after the increment and
// a random 64-bit value: 1 s doubling up to 300 s, times 0.75 to 1.25.
std::uint64_t reconnect_delay_ms(std::uint32_t attempt, std::uint64_t random);

// Whether discovery still lists the elected host at this address and port: the client's retry then
// stays at its first step's wait.
bool host_still_announced(const LocalSyncState& state, std::string_view address, std::uint16_t port);

// What a peer's `last_seen` is set to when nothing listens at its sync port: older than any silence,
// so the next check of silent peers drops it; its next datagram sets the time again.
inline constexpr std::string_view kHostNotListening = "1970-01-01T00:00:00+00:00";
// Marks the peers at `address`:`port` (the host this device follows) for the next check of silent
// peers; whether one was marked anew.
bool leave_silent_host_to_expiry(LocalSyncState& state, std::string_view address, std::uint16_t port);
// The host at `address`:`port` answered after all (its server was starting again): a mark left by
// `leave_silent_host_to_expiry` goes, the peer heard at `now_text`. Whether one was marked.
bool keep_reached_host(LocalSyncState& state, std::string_view address, std::uint16_t port, std::string_view now_text);

// A host's refusal as this device keeps it: a reason it does not know reads "refused", and the clock
// difference is kept for a clock refusal only.
HandshakeRefusal read_handshake_refusal(std::string_view reason, std::optional<std::int64_t> clock_ahead_by = {});

// The text a refused admission leaves in the sync state for the interface to read its reason from.
// A clock refusal that told the host's clock also says how far this device's is ahead (negative:
// behind), in whole seconds.
std::string compose_admission_refusal(std::string_view reason, std::optional<std::int64_t> clock_ahead_by = {});

// One session on an upgraded connection; a clean end (host closed, shutdown, two frames in a row
// that do not open) gives success, every other end its error text.
asio::awaitable<Status> run_leader_connection(WsStream& ws, ClientStart& start);

// The client task: connects, runs a session, waits, and again, until its shutdown channel speaks.
asio::awaitable<void> run_sync_client(ClientStart start);

}  // namespace kalvoro::local_sync
