#pragma once
// The coordination loop turns the election into running transport: every 2 seconds it refreshes the
// election's inputs from the database (this device's authority, the revoked devices, with earlier
// revocations replayed) and looks at the outcome; when it changed it leaves its position and takes
// the new one: hosting (the server, when elected and not alone), following (the client, when
// another device is elected) or none (alone: mode Remote with a cloud to reach, else Offline).
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "replication/coordinator_state.hpp"
#include "replication/lan_host.hpp"

namespace kalvoro::local_sync {

inline constexpr std::chrono::seconds kCoordinationPeriod{2};
// Every this many cycles, the chat outbox's rows that are due go again through the running session.
inline constexpr std::uint64_t kOutboxDueEvery = 5;

// What the loop keeps from one completed change to the next.
struct LoopMemory {
  bool prev_is_leader = false;
  bool prev_has_peers = false;
  std::optional<std::string> prev_leader_id;
  // The elected device's address and port ("ip:port") as this device last took its position; empty
  // while it leads or none was heard.
  std::string prev_leader_endpoint;
  AskThrottle ask_throttle = std::make_shared<RwLocked<std::map<std::string, std::chrono::steady_clock::time_point>>>();
};

struct Observation {
  bool is_leader = false;
  bool has_peers = false;
  std::optional<std::string> leader_id;
  std::string leader_endpoint;  // the elected device's "ip:port" as heard, empty when not heard
  bool connected_to_leader = false;  // this device's client holds a session with the host
};

// A change is due when leadership flipped, or when peers are present and either were not at the last
// change or follow another leader now, or follow the same one heard at another address or port (it
// started again on another port, or moved) while no session with it is up: a datagram never drops a
// working connection. Losing the last peer alone is no change.
bool change_due(const LoopMemory& memory, const Observation& now);

enum class CycleOutcome {
  NoChange,   // nothing to do
  Completed,  // the new position was taken (or its start failed for good)
  Retry,      // a start could not begin; the same change is due at the next tick
};

// One cycle, with the write lock of `CoordinatorState` held throughout. Nothing is done once the
// coordinator stopped, or while `stop` (when given) holds the loop's stop: a loop that was told to
// end never acts on the state a later start set up.
asio::awaitable<CycleOutcome> run_coordination_cycle(LoopMemory& memory, std::shared_ptr<const LanSyncHost> app,
                                                     SharedCoordinatorState state, const StopReceiver* stop = nullptr);

// The refresh's findings, from the database.
struct RefreshFindings {
  std::uint32_t authority = 0;
  std::optional<std::set<std::string, std::less<>>> revoked;  // none when the query failed
};
// Replays earlier revocations (with a signer), counts the authority and lists the revoked devices
// on `open` when given, else on a one-connection pool opened and closed for it. Blocking.
std::optional<RefreshFindings> refresh_from_database(const LanSyncHost& app, const std::optional<RevocationSigner>& signer,
                                                     const db::PoolHandle& open = {});
// The two queries alone (blocking); a failed one leaves its finding at its default.
RefreshFindings read_election_inputs(const db::PoolHandle& pool);
// Takes the findings into the state and, when they changed something while peers are listed, runs
// the election again (with `keys`).
void adopt_election_inputs(LocalSyncState& s, RefreshFindings found, const OrgKeyStore* keys,
                           std::chrono::steady_clock::time_point now);

// This device's id and org hash with its sync secret from the keyring; none without a readable
// 32-byte secret.
std::optional<RevocationSigner> build_revocation_signer(crypto::Keyring& keyring, std::string_view device_id,
                                                        std::string_view org_hash);

asio::awaitable<void> run_coordination_loop(std::shared_ptr<const LanSyncHost> app, SharedCoordinatorState state,
                                            StopReceiver stop);

// The transport's stand-ins until it is installed: the listener stays bound (and the pool open)
// until the stop.
asio::awaitable<void> hold_listener_until_stopped(ServerStart start);
asio::awaitable<void> hold_client_until_stopped(ClientStart start);

}  // namespace kalvoro::local_sync
