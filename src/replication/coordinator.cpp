/*
 * Starts and stops device sync on the local network and answers the questions asked about it while
 * it runs. A start picks a port, launches the discovery tasks, then the coordination loop, and
 * last writes this device's directory row; a stop ends the loop first and then the discovery,
 * server and client. The position taken in between, hosting or following, comes from the loop, and
 * the code here only tears it down or reports it. Locks are taken from the outside in: the
 * coordinator, then its state, then the live sync state, so new code must keep that order or risk
 * a deadlock.
 */
#include "replication/coordinator.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/blocking.hpp"
#include "replication/active_db.hpp"
#include "replication/coordination_loop.hpp"
#include "replication/discovery.hpp"
#include "replication/sealed_frame.hpp"
#include "replication/spawn.hpp"

namespace kalvoro::local_sync {

using tcp = asio::ip::tcp;

// Tries each port of the range by really opening, binding and listening, and returns the first
// that passes all steps, or none when every port failed. The probe socket is closed again, so the
// number is a finding and not a reservation: whoever hosts later has to bind it anew.
std::optional<std::uint16_t> choose_ws_port() {
  asio::io_context probe;
  // The counter is wider than a port number, so the loop would still end if the last port were
  // 65535, where a 16-bit counter would wrap to 0.
  for (unsigned port = kFirstWsPort; port <= kLastWsPort; ++port) {
    tcp::acceptor listener(probe);
    error_code ec;
    const tcp::endpoint at(asio::ip::address_v4::any(), static_cast<std::uint16_t>(port));
    listener.open(at.protocol(), ec);
    // With address reuse, a port that only has old connections winding down still counts as free.
    if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) listener.bind(at, ec);
    // Listening is part of the test because, with address reuse, a bind alone can succeed beside
    // another socket that is bound but not yet listening.
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    // The close gets its own error code so that it can't overwrite the verdict in `ec`.
    error_code ignored;
    listener.close(ignored);
    if (!ec) return static_cast<std::uint16_t>(port);
  }
  return std::nullopt;
}

// Fails when already running for the same organization, but for another one stops the old run and
// starts anew. Running for A, a start for A returns the error, while a start for B ends A's tasks
// first. The caller must hold the coordinator exclusively, since `loop_shutdown` is changed here
// outside the state's lock.
asio::awaitable<Status> start_coordinator(LocalSyncCoordinator& coordinator, CoordinatorConfig config) {
  auto app = config.app;
  auto& log = *app->log;
  bool restart = false;
  {
    // The read lock lives only in this block: `stop_coordinator` takes the write lock on the same
    // state and would wait forever if this one were still held.
    auto pending = coordinator.state->read();
    auto s = co_await std::move(pending);
    if (s->running) {
      if (s->config && s->config->organization_id == config.organization_id) co_return fail(std::string(kAlreadyRunning));
      log.out(fmt::format("[LocalSync] restarting the coordinator: was organization {}, now {}",
                          s->config ? s->config->organization_id : std::string("none"), config.organization_id));
      restart = true;
    }
  }
  if (restart) {
    // The lock was let go after the first look, so whether there is still something to stop is
    // asked again.
    bool still_running = false;
    {
      auto pending = coordinator.state->read();
      auto s = co_await std::move(pending);
      still_running = s->running;
    }
    if (still_running) {
      auto stopping = stop_coordinator(coordinator, log);
      co_await std::move(stopping);
    }
  }

  auto pending = coordinator.state->write();
  auto state = co_await std::move(pending);
  // Checked once more under the write lock, which from here on is held until everything is set up;
  // no start can slip in between this test and `running = true`.
  if (state->running) co_return fail(std::string(kAlreadyRunning));
  const std::string org_hash = compute_org_hash(config.organization_id);
  state->config = config;
  {
    auto pending_sync = state->sync_state->write();
    auto s = co_await std::move(pending_sync);
    s->user_id = config.user_id;
    s->user_display_name = config.user_display_name;
  }
  // The port is chosen before any task is spawned, so a failure here leaves `running` false and no
  // discovery task to end. After a change of organization the earlier run is already stopped by
  // then.
  const auto port = choose_ws_port();
  if (!port) co_return fail(std::string(kNoPortAvailable));

  // One sender serves the three discovery tasks: each gets its own subscription as it is created,
  // and the sender then moves into the state, where a single send by the stop reaches them all.
  BroadcastSender<Unit> discovery_stop(1);
  DiscoveryEnv env{org_key_store(*app->context), app->context->clock, app->log};
  spawn_detached(app->executor,
                 run_discovery_broadcaster(env, config.device_id, org_hash, config.device_name, state->sync_state, *port,
                                           discovery_stop.subscribe()),
                 app->log, "discovery broadcaster");
  spawn_detached(app->executor,
                 run_discovery_listener(env, config.device_id, org_hash, state->sync_state, discovery_stop.subscribe()),
                 app->log, "discovery listener");
  spawn_detached(app->executor, expire_silent_peers(env, state->sync_state, discovery_stop.subscribe()), app->log,
                 "peer expiry");
  {
    auto pending_sync = state->sync_state->write();
    auto s = co_await std::move(pending_sync);
    s->status = SyncStatus::discovering();
    s->device_id = config.device_id;
    s->org_hash = org_hash;
    s->ws_port = *port;
    s->discovery_started_at = app->context->clock->monotonic();
  }
  state->discovery_shutdown = std::move(discovery_stop);
  state->running = true;
  // A cycle of the loop holds this same write lock throughout, so it is given up before the loop
  // is launched.
  state.release();

  auto [loop_sender, loop_receiver] = make_stop_channel();
  // The loop's stop is kept in the coordinator and not in the state, so that it can be sent
  // without the state's lock, which a cycle may be holding at that moment.
  coordinator.loop_shutdown = std::move(loop_sender);
  spawn_detached(app->executor, run_coordination_loop(app, coordinator.state, std::move(loop_receiver)), app->log,
                 "coordination loop");
  log.out("[LocalSync] Coordinator started");
  co_return ok();
}

// Can be called when nothing runs: each handle is tested first, and then only the status fields
// are reset. It needs the coordinator exclusively, and the state unlocked by the caller.
asio::awaitable<void> stop_coordinator(LocalSyncCoordinator& coordinator, LanLog& log) {
  if (coordinator.loop_shutdown) {
    // The loop is told before the write lock is awaited. A cycle under way finishes first, and one
    // that gets the lock later finds the stop and takes no new position on a state being torn
    // down.
    StopSender sender = std::move(*coordinator.loop_shutdown);
    coordinator.loop_shutdown.reset();
    auto sending = sender.send(Unit{});
    co_await std::move(sending);
  }
  auto pending = coordinator.state->write();
  auto state = co_await std::move(pending);
  if (state->discovery_shutdown) {
    state->discovery_shutdown->send(Unit{});
    state->discovery_shutdown.reset();
  }
  if (state->server) {
    // The handle is moved out and its place emptied before the wait, so the state no longer names
    // a server that is shutting down. The client below is handled likewise.
    SyncServerHandle handle = std::move(*state->server);
    state->server.reset();
    auto stopping = stop_sync_server(std::move(handle));
    co_await std::move(stopping);
  }
  if (state->client) {
    SyncClientHandle handle = std::move(*state->client);
    state->client.reset();
    auto sending = handle.shutdown.send(Unit{});
    co_await std::move(sending);
  }
  state->running = false;
  {
    auto pending_sync = state->sync_state->write();
    auto s = co_await std::move(pending_sync);
    // What peers and refusals said belonged to the ended run; without this the status would go on
    // listing devices that nobody listens for any more.
    s->status = SyncStatus::stopped();
    s->mode = SyncMode::Offline;
    s->is_leader = false;
    s->peers.clear();
    s->refusal.reset();
    s->refused_by.clear();
    s->snapshot_refusal.reset();
  }
  log.out("[LocalSync] Coordinator stopped");
}

namespace {

struct PublishOutcome {
  bool done = false;
};

// This device's directory row written with the member and key given, under `device_id`, on a pool
// of its own; then, when `prune`, the private rooms' departed members.
asio::awaitable<void> publish_own_row(std::shared_ptr<const LanSyncHost> app, SharedCoordinatorState shared,
                                      std::string device_id, std::optional<std::string> user,
                                      std::optional<std::string> key, bool prune) {
  auto ex = co_await asio::this_coro::executor;
  // The database work blocks, so it runs on the blocking pool and not on the executor's own
  // threads. The closure owns copies of all it uses, as it runs outside this coroutine.
  auto work = [app, shared, device_id = std::move(device_id), user = std::move(user), key = std::move(key),
               prune]() -> PublishOutcome {
    auto pool = open_active_db_pool(*app);
    if (!pool) {
      // Logged and not passed on: a start still succeeds when the row could not be written.
      app->log->err("[LocalSync] could not open the pool to publish the device key: " + pool.error());
      return {true};
    }
    if (app->publish_device_key) app->publish_device_key(*pool, device_id, user, key);
    if (prune && app->prune_departed_room_members) app->prune_departed_room_members(*pool, shared);
    (*pool)->close();
    return {true};
  };
  auto pending = run_blocking_on(blocking_pool_for(ex), std::move(work));
  co_await std::move(pending);
}

}  // namespace

asio::awaitable<Status> local_sync_start(std::shared_ptr<ManagedCoordinator> coordinator,
                                         std::shared_ptr<const LanSyncHost> app, StartRequest request) {
  if (!app || !app->context) co_return fail(std::string("LAN sync is not available before the program is set up"));
  // The id returned here, not the requested one, goes into both the configuration and the
  // directory row, so the two name the same device.
  auto lan_id = adopt_lan_device_id(app->context->paths.data_dir, request.device_id);
  if (!lan_id) co_return fail(lan_id.error());
  CoordinatorConfig config{app,
                           *lan_id,
                           request.organization_id,
                           request.device_name,
                           request.user_id,
                           request.user_display_name,
                           app->api_base_url};
  SharedCoordinatorState shared;
  {
    // Held until the start is through, so two starts run one after the other and the second sees
    // what the first set up. The block ends before publishing, which keeps slow database work from
    // blocking status queries.
    auto pending = coordinator->write();
    auto c = co_await std::move(pending);
    shared = c->state;
    auto starting = start_coordinator(*c, std::move(config));
    Status started = co_await std::move(starting);
    if (!started) co_return started;
  }
  auto publishing = publish_own_row(app, shared, *lan_id, std::move(request.session_user_id),
                                    std::move(request.device_public_key_b64), true);
  co_await std::move(publishing);
  co_return ok();
}

asio::awaitable<void> republish_device_key(std::shared_ptr<ManagedCoordinator> coordinator,
                                           std::shared_ptr<const LanSyncHost> app,
                                           std::optional<std::string> session_user_id,
                                           std::optional<std::string> device_public_key_b64) {
  if (!app || !app->context) co_return;
  SharedCoordinatorState shared;
  std::optional<std::string> device_id;
  {
    auto pending = coordinator->read();
    auto c = co_await std::move(pending);
    shared = c->state;
    auto pending_state = shared->read();
    auto cs = co_await std::move(pending_state);
    // Only a running coordinator has an id to publish under; otherwise the function ends without
    // touching the database. Departed room members are not pruned on this path.
    if (cs->running && cs->config) device_id = cs->config->device_id;
  }
  if (!device_id) co_return;
  auto publishing = publish_own_row(app, shared, std::move(*device_id), std::move(session_user_id),
                                    std::move(device_public_key_b64), false);
  co_await std::move(publishing);
}

asio::awaitable<void> local_sync_stop(std::shared_ptr<ManagedCoordinator> coordinator,
                                      std::shared_ptr<const LanSyncHost> app) {
  auto pending = coordinator->write();
  auto c = co_await std::move(pending);
  // Stands in when there is no program or log, so that a stop works even then. It must live in
  // this coroutine, since the stop keeps a reference to it across its waits.
  LanLog fallback;
  auto stopping = stop_coordinator(*c, app && app->log ? *app->log : fallback);
  co_await std::move(stopping);
}

// Takes no locks and changes nothing: the caller passes a state it has locked and copies of the
// server's lists.
LocalSyncStatus build_local_sync_status(const LocalSyncState& s, const std::vector<AdmissionRefusal>& server_admissions,
                                        const std::vector<RemovalRefusal>& server_removals, bool session_with_host) {
  LocalSyncStatus out;
  if (s.is_leader) {
    out.admission_refusals = server_admissions;
    out.removal_refusals = server_removals;
  }
  // This device's own refusals count in either role and go after the server's, which the stable
  // sort relies on. Server times 3 and 9 with own times 9 and 4 come out as 9 (server), 9 (own),
  // 4, 3.
  out.removal_refusals.insert(out.removal_refusals.end(), s.removal_refusals.begin(), s.removal_refusals.end());
  // Newest first; equal times keep their order (the server's before this device's own).
  std::stable_sort(out.admission_refusals.begin(), out.admission_refusals.end(),
                   [](const AdmissionRefusal& a, const AdmissionRefusal& b) { return a.refused_at > b.refused_at; });
  std::stable_sort(out.removal_refusals.begin(), out.removal_refusals.end(),
                   [](const RemovalRefusal& a, const RemovalRefusal& b) { return a.refused_at > b.refused_at; });
  out.mode = std::string(mode_name(s.mode));
  out.status = std::string(status_name(s.status));
  // Elected is not reached: until the handshake with the host is through (a host that has not yet
  // noticed it hosts, a gate still busy) the follower is still looking for it.
  if (s.status.kind == SyncStatus::Kind::Connected && !session_with_host)
    out.status = std::string(status_name(SyncStatus::discovering()));
  // A device turned away by the host it follows is not connected, whatever the election says; a
  // refusal by a host it no longer follows is not its status, unless it was revoked: hosting by
  // itself does not let it back in.
  const bool following = s.status.kind == SyncStatus::Kind::Connected || s.status.kind == SyncStatus::Kind::Discovering;
  // The host is matched by address and port as well as by id. If the refusal came from port 5000
  // and the same device is now heard on port 5001, it does not match, and the old refusal is not
  // shown.
  const bool by_its_host =
      s.leader_device_id && std::any_of(s.peers.begin(), s.peers.end(), [&](const LanPeer& p) {
        return p.device_id == *s.leader_device_id && p.ip_address + ":" + std::to_string(p.ws_port) == s.refused_by;
      });
  // This comes after the session check and overrides it: a refused follower whose election says
  // Connected is first turned into discovering, then into Refused. The test reads the state's own
  // status, so that rewriting does not disturb it.
  if (s.refusal && ((!s.is_leader && following && by_its_host) || (s.is_leader && refused_as_revoked(s)))) {
    out.status = "Refused";
    out.refusal = s.refusal;
  }
  if (!s.is_leader) out.snapshot_refusal = s.snapshot_refusal;
  out.is_leader = s.is_leader;
  out.peer_count = s.peers.size();
  out.leader_device_id = s.leader_device_id;
  out.device_id = s.device_id;
  // An error that is the current status wins over the remembered `last_error`, which is reported
  // only when the status is something else.
  const std::optional<Error> last = s.status.kind == SyncStatus::Kind::Error ? std::optional<Error>(s.status.error) : s.last_error;
  out.last_error = last;
  if (last) out.last_error_kind = std::string(kind_name(last->kind()));
  return out;
}

asio::awaitable<LocalSyncStatus> local_sync_status(std::shared_ptr<ManagedCoordinator> coordinator) {
  auto pending = coordinator->read();
  auto c = co_await std::move(pending);
  auto pending_state = c->state->read();
  auto cs = co_await std::move(pending_state);
  // Both lists stay empty unless this device hosts. They are copied so that the server's lock is
  // released before the client is asked and the sync state is locked.
  std::vector<AdmissionRefusal> admissions;
  std::vector<RemovalRefusal> removals;
  if (cs->server && cs->server->server_state) {
    auto pending_server = cs->server->server_state->read();
    auto server = co_await std::move(pending_server);
    admissions = server->admission_refusals;
    removals = server->removal_refusals;
  }
  auto asking = client_in_session(*cs);
  const bool session_with_host = co_await std::move(asking);
  auto pending_sync = cs->sync_state->read();
  auto s = co_await std::move(pending_sync);
  co_return build_local_sync_status(*s, admissions, removals, session_with_host);
}

namespace {

// The live status through the coordinator's and the state's read locks, the state's released first.
asio::awaitable<std::shared_ptr<RwLocked<LocalSyncState>>> sync_state_of(ManagedCoordinator::Read& c) {
  // The shared pointer keeps the sync state alive after this lock is gone, so callers can wait for
  // it without holding up the loop's write lock. The caller's guard is taken by reference and must
  // outlive the call.
  auto pending = c->state->read();
  auto cs = co_await std::move(pending);
  co_return cs->sync_state;
}

}  // namespace

asio::awaitable<std::vector<LanPeer>> local_sync_get_peers(std::shared_ptr<ManagedCoordinator> coordinator) {
  auto pending = coordinator->read();
  auto c = co_await std::move(pending);
  auto finding = sync_state_of(c);
  auto sync_state = co_await std::move(finding);
  auto pending_sync = sync_state->read();
  auto s = co_await std::move(pending_sync);
  // The list is copied while the read lock is held, so the caller gets a snapshot that later
  // discovery does not change.
  co_return s->peers;
}

asio::awaitable<bool> local_sync_is_leader(std::shared_ptr<ManagedCoordinator> coordinator) {
  auto pending = coordinator->read();
  auto c = co_await std::move(pending);
  auto pending_state = c->state->read();
  auto cs = co_await std::move(pending_state);
  auto pending_sync = cs->sync_state->read();
  auto s = co_await std::move(pending_sync);
  co_return s->is_leader;
}

asio::awaitable<void> local_sync_report_idle(std::shared_ptr<ManagedCoordinator> coordinator, bool idle) {
  auto pending = coordinator->read();
  auto c = co_await std::move(pending);
  auto finding = sync_state_of(c);
  auto sync_state = co_await std::move(finding);
  // Only the sync state is locked for writing; read access is enough for the coordinator, as
  // nothing in it changes.
  auto pending_sync = sync_state->write();
  auto s = co_await std::move(pending_sync);
  s->is_idle = idle;
}

// Returns the first private address in the system's order, else the first other one that is not
// link-local. The result is empty when the query fails or only loopback and link-local addresses
// exist.
std::optional<std::string> local_ipv4_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> private_address, other;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // An interface without an address has a null pointer here, so that is tested before the family
    // is read.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    // Host byte order puts the first byte of the address on top, which the shifts below depend on.
    const std::uint32_t a = ntohl(in->sin_addr.s_addr);
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
    // The middle test compares the top 12 bits with 172 * 16 + 1 = 2753, so it accepts 172
    // followed by 16 to 31: 31 / 16 gives 1 and matches, 32 / 16 gives 2 and does not.
    const bool is_private = (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u);
    const bool link_local = (a >> 16) == ((169u << 8) | 254u);
    if (is_private && !private_address) private_address = text;
    if (!is_private && !link_local && !other) other = text;
  }
  ::freeifaddrs(list);
  return private_address ? private_address : other;
}

}  // namespace kalvoro::local_sync
