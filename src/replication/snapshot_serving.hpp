#pragma once
// The hosting device's side of onboarding: a joining device that came with an invite code asks for
// the whole practice; the invitation its handshake proved is claimed for it, the practice exported,
// sealed to the key its handshake bound (the rekey key: a request naming another key gets nothing),
// and written in pieces on its connection, then a completion that carries the channel key and the
// joiner's peer auth secret sealed to the same key. Nothing of the practice ever goes unsealed, and
// the invite code never travels. Serving that stops before the completion went out gives the claim
// back, so the same code works again; once it went out, the claim is served again only to a
// connection that proves the key it was sealed to (or to its device signing with the secret).
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>

#include "core/result.hpp"
#include "replication/sync_server.hpp"

namespace kalvoro::local_sync {

inline constexpr std::chrono::seconds kSnapshotRequestInterval{30};

// The largest practice served over the network: kMaxSnapshotBytes. Test builds may lower it with
// KALVORO_TEST_SNAPSHOT_CAP_BYTES, so that a small practice meets the refusal.
std::size_t lan_snapshot_cap();

// What a connection's admission lets it be served: its route, the invitation its handshake proved
// (or its own claim served again) and the key its handshake bound.
struct SnapshotGrant {
  AdmissionRoute route = AdmissionRoute::Directory;
  std::optional<SyncInvitation> invitation;
  bool served_again = false;
  std::optional<std::string> rekey_pubkey_b64;
};
SnapshotGrant snapshot_grant_of(const AdmittedPeer& peer);

// Holds a connection's grant while the connection lives; serving finds it by the connection's stream.
class SnapshotGrantScope {
 public:
  SnapshotGrantScope(const WsStream& stream, SnapshotGrant grant);
  ~SnapshotGrantScope();
  SnapshotGrantScope(const SnapshotGrantScope&) = delete;
  SnapshotGrantScope& operator=(const SnapshotGrantScope&) = delete;

 private:
  const WsStream* stream_;
};
std::optional<SnapshotGrant> find_snapshot_grant(const WsStream& stream);

// Writes the frames on `sink`; the error is the outcome the connection prints.
asio::awaitable<Status> serve_snapshot(AdmissionSetup setup, std::string peer, SnapshotRequestPayload request,
                                       WsStream& sink);

}  // namespace kalvoro::local_sync
