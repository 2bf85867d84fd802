#pragma once
// The coordinator's three nested objects, each behind its own asynchronous read-write lock:
// `LocalSyncCoordinator` (what the commands receive), `CoordinatorState` (what the coordination loop
// holds for a cycle) and `LocalSyncState` (the live status). Lock order, never reversed: the
// coordinator, then `CoordinatorState`, then `LocalSyncState`.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
  // A code came while a client ran without it: the loop starts the client again with it.
  bool invite_code_changed = false;
  std::shared_ptr<RwLocked<LocalSyncState>> sync_state = std::make_shared<RwLocked<LocalSyncState>>();
  std::optional<BroadcastSender<Unit>> discovery_shutdown;
  std::optional<SyncServerHandle> server;
  std::optional<SyncClientHandle> client;
  bool running = false;
};

// Whether this device's client holds a session with the host it follows, its handshake through.
inline asio::awaitable<bool> client_in_session(const CoordinatorState& cs) {
  if (!cs.client || !cs.client->client_state) co_return false;
  auto pending = cs.client->client_state->read();
  auto c = co_await std::move(pending);
  co_return c->in_session();
}

struct LocalSyncCoordinator {
  SharedCoordinatorState state = std::make_shared<RwLocked<CoordinatorState>>();
  std::optional<StopSender> loop_shutdown;
};

// The managed state object the commands receive.
using ManagedCoordinator = RwLocked<LocalSyncCoordinator>;

}  // namespace kalvoro::local_sync
