#pragma once
// The LAN sync coordinator as the program holds it (the first managed state object, created empty)
// and the commands that start, stop and read it: local_sync_start, local_sync_stop,
// local_sync_status, local_sync_get_peers, local_sync_is_leader, local_sync_report_idle,
// local_sync_get_local_ip and local_sync_get_org_hash.
#include <memory>

#include "gateway/app_handle.hpp"
#include "gateway/gateway.hpp"
#include "gateway/runtime.hpp"
#include "replication/coordinator_state.hpp"
#include "replication/lan_host.hpp"

namespace kalvoro::main {

// Registers the empty coordinator when the program has not yet.
void manage_local_sync_coordinator(AppHandle& app);
// Registers what LAN sync reaches of the program (context, open database, runtime, the calls into
// the parts above it), once the context exists.
void manage_local_sync_host(AppHandle& app, const std::shared_ptr<Runtime>& runtime);
// Stops a running coordinator and waits (a few seconds at most) for the stop to finish: at exit,
// before the runtime is shut down, so that no LAN task is left waiting on a socket.
void stop_local_sync(AppHandle& app, Runtime& runtime);

void register_local_sync_commands(CommandRegistry& registry);
// The administration commands (devices, snapshot files, the network key, the stuck report).
void register_local_sync_admin_commands(CommandRegistry& registry);

// The managed coordinator (registered when missing) and what LAN sync reaches of the program, for
// the commands registered elsewhere.
std::shared_ptr<local_sync::ManagedCoordinator> local_sync_coordinator(AppHandle& app);
std::shared_ptr<const local_sync::LanSyncHost> local_sync_host(CommandContext& ctx);

// This device's directory row published again while sync runs, with the signed-in member and the
// current device key: after the key pair or the device's identity changed.
boost::asio::awaitable<void> republish_device_key(CommandContext& ctx);

}  // namespace kalvoro::main
