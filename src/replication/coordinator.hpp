#pragma once
// The LAN sync coordinator: the one long-lived object of LAN sync on a device, created empty at start
// and handed to every LAN sync command. A start fills it with the device's and the practice's
// identity, chooses the WebSocket port and starts discovery (broadcaster, listener, expiry) and the
// coordination loop; a stop ends all of them. Whether the device then hosts sync or follows the
// host is for the election and the loop to decide (coordination_loop.hpp).
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "replication/coordinator_state.hpp"
#include "replication/lan_host.hpp"

namespace kalvoro::local_sync {

// The first port from 41235 to 41300 that takes a listener (closed again at once), or none.
std::optional<std::uint16_t> choose_ws_port();

// The start, with the coordinator's write lock held by the caller: kAlreadyRunning for the same
// organization; another organization is a restart; kNoPortAvailable when no port binds.
asio::awaitable<Status> start_coordinator(LocalSyncCoordinator& coordinator, CoordinatorConfig config);
// The stop, with the coordinator's write lock held by the caller. Never fails; never waits for a
// task to end.
asio::awaitable<void> stop_coordinator(LocalSyncCoordinator& coordinator, LanLog& log);

// What `local_sync_start` is given, with what the command read from the session and the key state.
struct StartRequest {
  std::string device_id;  // the page's id; the device's own LAN id wins once it has one
  std::string organization_id;
  std::optional<std::string> device_name;
  std::optional<std::string> user_id;
  std::optional<std::string> user_display_name;
  std::optional<std::string> session_user_id;
  std::optional<std::string> device_public_key_b64;
};

// The commands' bodies. `local_sync_start`: adopts the LAN id, starts the coordinator, then (on a
// pool of its own) publishes this device's key and prunes the private rooms.
asio::awaitable<Status> local_sync_start(std::shared_ptr<ManagedCoordinator> coordinator,
                                         std::shared_ptr<const LanSyncHost> app, StartRequest request);
asio::awaitable<void> local_sync_stop(std::shared_ptr<ManagedCoordinator> coordinator,
                                      std::shared_ptr<const LanSyncHost> app);

// This device's directory row published again under the running session's id with the member and
// key given: after the device's key pair or its identity changed while sync runs, so the practice
// learns them now rather than at the next start. Nothing while sync is stopped.
asio::awaitable<void> republish_device_key(std::shared_ptr<ManagedCoordinator> coordinator,
                                           std::shared_ptr<const LanSyncHost> app,
                                           std::optional<std::string> session_user_id,
                                           std::optional<std::string> device_public_key_b64);

// The status record; the refusals listed only while this device hosts sync.
asio::awaitable<LocalSyncStatus> local_sync_status(std::shared_ptr<ManagedCoordinator> coordinator);
asio::awaitable<std::vector<LanPeer>> local_sync_get_peers(std::shared_ptr<ManagedCoordinator> coordinator);
asio::awaitable<bool> local_sync_is_leader(std::shared_ptr<ManagedCoordinator> coordinator);
asio::awaitable<void> local_sync_report_idle(std::shared_ptr<ManagedCoordinator> coordinator, bool idle);

// The status record from the state and, on a running server, what the server keeps.
// `session_with_host`: this device's client has a session with the host it follows, its handshake
// through; until then a follower is not "Connected", whatever the election says.
LocalSyncStatus build_local_sync_status(const LocalSyncState& state,
                                        const std::vector<AdmissionRefusal>& server_admissions,
                                        const std::vector<RemovalRefusal>& server_removals,
                                        bool session_with_host = true);

// This computer's IPv4 address on its local network (a private address first), or none.
std::optional<std::string> local_ipv4_address();

}  // namespace kalvoro::local_sync
