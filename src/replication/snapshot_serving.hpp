#pragma once
// The hosting device's side of onboarding: a joining device that came with an invite code asks for
// the whole practice; the invitation is checked and claimed for it, the practice exported, sealed to
// the key the joiner sent, and written in pieces on its connection, then a completion that carries
// the channel key and the joiner's peer auth secret sealed to the same key. Nothing of the practice
// ever goes unsealed. Serving that stops before the completion went out gives the claim back, so the
// same code works again; a joiner that died after the completion, before it signed a handshake with
// its secret, is served its own claim again under a fresh secret.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "core/result.hpp"
#include "replication/sync_server.hpp"

namespace kalvoro::local_sync {

inline constexpr std::chrono::seconds kSnapshotRequestInterval{30};

// Writes the frames on `sink`; the error is the outcome the connection prints.
asio::awaitable<Status> serve_snapshot(AdmissionSetup setup, std::string peer, SnapshotRequestPayload request,
                                       WsStream& sink);

}  // namespace kalvoro::local_sync
