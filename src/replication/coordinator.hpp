#pragma once
// The LAN sync coordinator: the one long-lived object of LAN sync on a device, created empty at start
// and handed to every LAN sync command. A start fills it with the device's and the practice's
// identity, chooses the WebSocket port and starts discovery (broadcaster, listener, expiry) and the
// coordination loop; a stop ends all of them. Whether the device then hosts sync or follows the
// host is for the election and the loop to decide.
//
// Three nested objects, each behind its own asynchronous read-write lock, so that long-lived tasks
// hold only what they need. Lock order, never reversed: the coordinator, then `CoordinatorState`,
// then `LocalSyncState`. The loop holds `CoordinatorState` for a whole cycle.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "replication/async_toolkit.hpp"
#include "replication/lan_host.hpp"
#include "replication/lan_state.hpp"
#include "replication/transport_state.hpp"

namespace kalvoro::local_sync {

inline constexpr std::uint16_t kFirstWsPort = 41235;
inline constexpr std::uint16_t kLastWsPort = 41300;
inline constexpr std::string_view kAlreadyRunning = "Coordinator is already running";
inline constexpr std::string_view kNoPortAvailable = "No available port for WebSocket server";

struct CoordinatorConfig {
  std::shared_ptr<const LanSyncHost> app;
  std::string device_id;
  std::string organization_id;
  std::optional<std::string> device_name;
  std::optional<std::string> user_id;
  std::optional<std::string> user_display_name;
  std::optional<std::string> api_base_url;
};

struct CoordinatorState {
  std::optional<CoordinatorConfig> config;
  std::optional<std::string> pending_invite_code;
  std::shared_ptr<RwLocked<LocalSyncState>> sync_state = std::make_shared<RwLocked<LocalSyncState>>();
  std::optional<BroadcastSender<Unit>> discovery_shutdown;
  std::optional<SyncServerHandle> server;
  std::optional<SyncClientHandle> client;
  bool running = false;
};

struct LocalSyncCoordinator {
  SharedCoordinatorState state = std::make_shared<RwLocked<CoordinatorState>>();
  std::optional<StopSender> loop_shutdown;
};

// The managed state object the commands receive.
using ManagedCoordinator = RwLocked<LocalSyncCoordinator>;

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

// The status record; the refusals listed only while this device hosts sync.
asio::awaitable<LocalSyncStatus> local_sync_status(std::shared_ptr<ManagedCoordinator> coordinator);
asio::awaitable<std::vector<LanPeer>> local_sync_get_peers(std::shared_ptr<ManagedCoordinator> coordinator);
asio::awaitable<bool> local_sync_is_leader(std::shared_ptr<ManagedCoordinator> coordinator);
asio::awaitable<void> local_sync_report_idle(std::shared_ptr<ManagedCoordinator> coordinator, bool idle);

// The status record from the state and, on a running server, what the server keeps.
LocalSyncStatus build_local_sync_status(const LocalSyncState& state,
                                               const std::vector<AdmissionRefusal>& server_admissions,
                                               const std::vector<RemovalRefusal>& server_removals);

// This computer's IPv4 address on its local network (a private address first), or none.
std::optional<std::string> local_ipv4_address();

}  // namespace kalvoro::local_sync
