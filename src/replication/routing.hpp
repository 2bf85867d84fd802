#pragma once
// The ways a message leaves the hosting device: to every admitted connection through the relay
// channel (originating here, or passed on for others), to named devices through their connection
// queues without ever waiting, or as a reply the caller writes to its own connection. All of them
// seal with the org channel key while it exists; without it patient data never leaves, and the rest
// travels plain.
//
// The server-state lock is held only to copy what a send needs (the org hash, the key store, the
// relay sender, the queues); the keyring is read and the frame sealed after it is released.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "replication/lan_state.hpp"
#include "replication/transport_state.hpp"
#include "replication/wire_messages.hpp"

namespace kalvoro::local_sync {

inline constexpr std::string_view kNoDeviceReceivedError = "No connected device received this change";

// The message to send under the sealing rule: sealed when the key is there; unchanged when it is
// not and the kind is not patient data.
struct SealedOutgoing {
  enum class Outcome { Ready, NoKey, SealFailed };
  Outcome outcome = Outcome::Ready;
  SyncMessage message;  // when ready
  std::string error;    // when sealing failed
};
SealedOutgoing apply_sealing_rule(const std::optional<OrgKeyStore>& keys, const std::string& org_hash,
                                  const SyncMessage& message);

// Originating here: sealed, serialized and published to every connection; an error when it was
// refused or nobody is subscribed.
asio::awaitable<Status> broadcast_sync_message(SharedServerState server, SyncMessage message);
// Passed on for others: refusals are printed, and with nobody subscribed it is dropped silently.
asio::awaitable<void> relay_sync_message(SharedServerState server, SyncMessage message);
// Offered to each target's connection queue, never waiting; gives the targets that did not get it,
// in the order given. Re-queueing is the caller's.
asio::awaitable<std::vector<std::string>> send_directed_frame(SharedServerState server, std::vector<std::string> targets,
                                                              SyncMessage message);
// The message to write on the caller's own connection, sealed when needed, or the refusal.
asio::awaitable<Result<SyncMessage>> seal_for_peer(SharedServerState server, SyncMessage message);

// Every connected device (not the host) then the host itself, last, relayed to all.
PeerRosterPayload build_peer_roster(const std::string& device_id, const SyncServerState& server,
                                    const LocalSyncState& live);
asio::awaitable<void> broadcast_peer_roster(std::string device_id, SharedServerState server,
                                            std::shared_ptr<RwLocked<LocalSyncState>> live);

}  // namespace kalvoro::local_sync
