/*
 * Connects the page's LAN sync commands to the sync code. Two long-lived objects on the
 * application handle carry the work: the coordinator, which holds the running state, and the host,
 * a bundle of callbacks through which sync reaches chat, the device directory and the database.
 * Both are created on first use under one mutex and then shared by the commands. Most handlers
 * fetch one or both and forward the call; sending a change and listing pending ones also open a
 * database pool for that call. At exit, stop_local_sync waits a limited time for running sync to
 * end.
 */
#include "app/commands/local_sync.hpp"

// g++ 12 pairs the coroutine frame's sized delete with the wrong allocation function when it
// inlines Asio's awaitable frames at -O2; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <iostream>
#include <future>
#include <mutex>
#include <shared_mutex>

#include "core/app_context.hpp"
#include "crypto/cipher.hpp"
#include "crypto/crypto_state.hpp"
#include "database/active_database.hpp"
#include "app/commands/local_sync_directory_checks.hpp"
#include "app/modules.hpp"
#include "domains/chat/chat_lan.hpp"
#include "domains/chat/departed_members.hpp"
#include "domains/chat/device_queue_drain.hpp"
#include "domains/chat/messages.hpp"
#include "domains/chat/relay.hpp"
#include "domains/chat/history.hpp"
#include "domains/peers/device_directory.hpp"
#include "domains/peers/removal_authority.hpp"
#include "gateway/common.hpp"
#include "net/cloud_endpoint.hpp"
#include "replication/active_db.hpp"
#include "replication/catch_up.hpp"
#include "replication/chat_requests.hpp"
#include "core/blocking.hpp"
#include "replication/coordinator.hpp"
#include "replication/follower_bridge.hpp"
#include "replication/invitations.hpp"
#include "replication/leader_work.hpp"
#include "replication/local_change.hpp"
#include "domains/peers/device_revocation.hpp"
#include "replication/sealed_frame.hpp"
#include "replication/sync_client.hpp"
#include "session_state.hpp"

namespace kalvoro::main {
namespace {

using local_sync::LanSyncHost;
using local_sync::ManagedCoordinator;

// The user_id here is the page's own statement. The start handler reads the signed-in member from
// the session state separately and passes both on, so the two can differ.
struct StartArgs {
  std::string device_id;
  std::string organization_id;
  std::optional<std::string> device_name;
  std::optional<std::string> user_id;
  std::optional<std::string> user_display_name;
  KALVORO_ARGS(StartArgs, device_id, organization_id, device_name, user_id, user_display_name)
};

struct IdleArgs {
  bool idle = false;
  KALVORO_ARGS(IdleArgs, idle)
};

struct OrgHashArgs {
  std::string organization_id;
  KALVORO_ARGS(OrgHashArgs, organization_id)
};

struct DeviceArgs {
  std::string device_id;
  KALVORO_ARGS(DeviceArgs, device_id)
};

struct CodeArgs {
  std::string code;
  KALVORO_ARGS(CodeArgs, code)
};

struct ConsumeArgs {
  std::string code;
  std::string used_by_device;
  KALVORO_ARGS(ConsumeArgs, code, used_by_device)
};

struct SendChangeArgs {
  local_sync::SyncChangeInput input;
  std::string device_id;
  KALVORO_ARGS(SendChangeArgs, input, device_id)
};

struct FullSyncArgs {
  std::string device_id;  // decoded but selects nothing: the request goes where every send goes
  std::vector<std::string> entity_types;
  KALVORO_ARGS(FullSyncArgs, device_id, entity_types)
};

struct JoinArgs {
  std::string invite_code;
  KALVORO_ARGS(JoinArgs, invite_code)
};

// One mutex guards the registration of both the coordinator and the host. It is not recursive, and
// build_host runs while it is held, so build_host must look states up with try_state and never
// call coordinator_of or host_of.
std::mutex& registering() {
  static std::mutex m;
  return m;
}

// Returns the registered coordinator or registers a new one. Lookup and registration share one
// lock, so two commands arriving together get the same object and do not end up steering separate
// sync sessions.
std::shared_ptr<ManagedCoordinator> coordinator_of(AppHandle& app) {
  std::lock_guard lock(registering());
  if (auto c = app.try_state<ManagedCoordinator>()) return c;
  auto c = std::make_shared<ManagedCoordinator>();
  app.manage(c);
  return c;
}

// Fills the host from what is registered at this moment. The context, active database object,
// coordinator and endpoint are captured once, so a state registered later does not reach a host
// already built. The caller holds the registration mutex.
std::shared_ptr<LanSyncHost> build_host(AppHandle& app, boost::asio::any_io_executor executor) {
  auto host = std::make_shared<LanSyncHost>();
  // Null when the program has no context yet. Such a host is still returned, but the callers below
  // do not register it.
  host->context = app.try_state<AppContext>();
  host->active_database = app.try_state<db::ActiveDatabase>();
  host->executor = std::move(executor);
  // The raw pointer comes from a temporary shared pointer and is good only within this expression.
  // The base URL is stored on the host, so a registered host keeps the address it was built with.
  host->api_base_url = net::effective_cloud_endpoint(app.try_state<net::CloudEndpoint>().get()).base_url;
  // The coordinator is held weakly, so this callback does not keep it alive. A host built before a
  // coordinator is registered captures an empty pointer that stays empty.
  host->drain_device_queues = [context = host->context, coordinator = std::weak_ptr(app.try_state<ManagedCoordinator>())](
                                  local_sync::SharedServerState server, std::string device_id, std::string own_device_id) {
    return chat::after_admission(coordinator, context, std::move(server), std::move(device_id), std::move(own_device_id));
  };
  // Indexing is an extra step after messages have landed: without a context it is skipped, and its
  // result is dropped, so a failure here does not reach the caller.
  host->index_landed_chat_messages = [context = host->context](const db::PoolHandle& pool) {
    if (context) (void)chat::index_all_chat_messages(*context->keyring, pool);
  };
  host->add_chat_work = chat::add_host_chat_work;
  // This callback and the next differ only in the rows they select: this one resends all outbox
  // rows, the next one just those that are due.
  host->resend_chat_outbox = [](const db::PoolHandle& pool, const local_sync::SharedCoordinatorState& state) {
    return chat::resend_outbox_over(pool, state, chat::OutboxRows::All);
  };
  host->resend_due_chat_outbox = [](const db::PoolHandle& pool, const local_sync::SharedCoordinatorState& state) {
    return chat::resend_outbox_over(pool, state, chat::OutboxRows::Due);
  };
  host->prune_departed_room_members = [executor = host->executor](const db::PoolHandle& pool,
                                                                  const local_sync::SharedCoordinatorState& state) {
    chat::prune_departed_room_members(executor, pool, state);
  };
  host->directory_checks = lan_directory_checks();
  host->bridges = &main::program_modules().bridges();
  // A cursor has two parts, the position and the change id, fetched by two separate reads of the
  // same pool and peer.
  host->read_peer_cursor = [](const db::PoolHandle& pool, const std::string& peer) {
    return local_sync::PeerCursor{local_sync::read_peer_cursor(pool, peer), local_sync::read_cursor_change_id(pool, peer)};
  };
  // Shared by the removal and directory callbacks below, each of which keeps its own reference. It
  // is null exactly when the host has no context or the context has no clock.
  std::shared_ptr<const Clock> clock = host->context ? host->context->clock : nullptr;
  host->judge_device_removal = [clock](local_sync::SharedServerState server, std::optional<std::string> token,
                                       std::string sender, std::string target,
                                       local_sync::DirectedFrameSender send_directed) {
    return local_sync::judge_device_removal(std::move(server), clock, std::move(token), std::move(sender),
                                            std::move(target), std::move(send_directed));
  };
  // A device trusted here for the first time is handed what this device wrote in the private rooms
  // its member shares: one that was not known yet when they were written gets them now.
  chat::NewDeviceHandover handover{app.try_state<ManagedCoordinator>(), host->context, host->executor, host->log};
  // Verification fills `trusted` through the pointer, and those ids then go to the hand-over. A
  // failed verification is only logged; the hand-over still runs with whatever ids were collected.
  // Without a clock neither step happens.
  host->verify_device_directory = [clock, handover](const db::PoolHandle& pool, const std::string& org_hash,
                                                    const std::string& device_id) {
    if (!clock) return;
    std::vector<std::string> trusted;
    if (auto r = local_sync::verify_device_directory({pool, clock.get(), org_hash, device_id, std::nullopt, 0, &trusted});
        !r)
      std::cerr << "[LocalSync] could not verify the device directory: " << r.error() << "\n";
    chat::hand_over_to_new_devices(handover, pool, device_id, std::move(trusted));
  };
  host->publish_device_key = [context = host->context, active = host->active_database](
                                 const db::PoolHandle& pool, const std::string& device_id,
                                 const std::optional<std::string>& user_id,
                                 const std::optional<std::string>& public_key_b64) {
    // The organization is read on each call, not when the host is built, so a key published after
    // an organization switch carries the id of the database active then. With no active database
    // it is left empty.
    auto info = active ? active->get() : std::nullopt;
    local_sync::publish_device_key({context.get(), pool, device_id, user_id, public_key_b64,
                                    info ? info->organization_id : std::nullopt, std::nullopt, 0});
  };
  host->run_sync_server = [](local_sync::ServerStart start) {
    return local_sync::run_hosting_server(std::move(start), nullptr);
  };
  host->run_sync_client = [](local_sync::ClientStart start) { return local_sync::run_sync_client(std::move(start)); };
  host->delete_device_key_row = [](db::WriteTransaction& tx, const std::string& id, const std::string& now,
                                   const local_sync::RevocationSigner& signer) {
    return local_sync::delete_device_key_row(tx, id, now, &signer);
  };
  // A follower applies what its session receives on the blocking pool, never on the session's own thread.
  local_sync::FollowerBridgeSetup follower;
  // The follower setup copies members of the host, so this block must stay below the assignments
  // it reads: context, bridges, executor and verify_device_directory. Moved higher, it would copy
  // empty callbacks.
  follower.context = host->context;
  follower.bridges = host->bridges;
  follower.executor = blocking_pool_for(host->executor);
  follower.verify_device_directory = host->verify_device_directory;
  follower.chat_for = [context = host->context](const local_sync::SyncBridgeSpawner& session) {
    return chat::follower_chat_delivery(context, session.pool, session.device_id);
  };
  follower.chat_on_pool = [context = host->context](local_sync::ChatDelivery& chat, const db::PoolHandle& pool) {
    chat::install_history_delivery(context, chat, pool);
  };
  // This callback and the next dereference the context without a test, so they may only be used on
  // a host that was built with one.
  host->build_history_chunks = [context = host->context](const db::PoolHandle& pool,
                                                         const local_sync::ChatHistoryRequestPayload& request,
                                                         const std::string& user_id) {
    return chat::build_history_chunks(*context, pool, request, user_id);
  };
  host->apply_history_chunk = [context = host->context](const db::PoolHandle& pool,
                                                        const local_sync::ChatHistoryChunkPayload& chunk,
                                                        const std::string& user_id) {
    return chat::apply_history_chunk(*context, pool, chunk, user_id);
  };
  host->request_missing_room_keys = [](const local_sync::ChatCatchUp& work) {
    return local_sync::request_missing_room_keys(work);
  };
  host->request_chat_history = [](const local_sync::ChatCatchUp& work) { return local_sync::request_chat_history(work); };
  // The setup is moved into the bridge here; nothing may read `follower` after this line.
  host->start_sync_bridge = local_sync::make_follower_bridge(std::move(follower));
  // The revocation replay's row deletion, the follower's other chat delivery and the leader's
  // work on attachments are installed by the code that owns them; until then LAN sync skips them.
  return host;
}

// Always returns a host, but registers it only if it has a context. One built too early serves
// just the present call, and the next call builds afresh, so an incomplete host does not stay for
// the rest of the run.
std::shared_ptr<const LanSyncHost> host_of(CommandContext& ctx) {
  std::lock_guard lock(registering());
  if (auto h = ctx.app().try_state<LanSyncHost>(); h && h->context) return h;
  auto h = build_host(ctx.app(), ctx.runtime().executor());
  if (h->context) ctx.app().manage(h);
  return h;
}

// Derives the public key from the device secret and returns only the public half, in base64. The
// shared lock is held until the derivation is done, because the view refers to the secret inside
// the state. Without crypto state or secret the answer is empty.
std::optional<std::string> device_public_key_b64(AppHandle& app) {
  auto state = app.try_state<crypto::CryptoState>();
  if (!state) return std::nullopt;
  std::shared_lock lock(*state->lock);
  if (!state->device_secret) return std::nullopt;
  return crypto::x25519_public_key_b64(state->device_secret->view());
}

// Both pointers are taken by value, so the coroutine frame keeps the objects alive even if
// stop_local_sync has given up waiting and returned.
boost::asio::awaitable<void> stop_if_running(std::shared_ptr<ManagedCoordinator> coordinator,
                                             std::shared_ptr<const LanSyncHost> host) {
  // The flag is carried out of the inner block so that both read guards are released before the
  // stop begins; stopping with them held could block on this coroutine's own locks.
  bool running = false;
  {
    auto pending = coordinator->read();
    auto c = co_await std::move(pending);
    auto pending_state = c->state->read();
    auto s = co_await std::move(pending_state);
    // Either sign is enough: a loop that still has its shutdown handle needs stopping even when
    // the state does not say running.
    running = s->running || c->loop_shutdown.has_value();
  }
  if (!running) co_return;
  auto stopping = local_sync::local_sync_stop(std::move(coordinator), std::move(host));
  co_await std::move(stopping);
}

// Returns the shared state and lets go of the coordinator's read guard, so a slow send afterwards
// does not hold up others who need the coordinator.
boost::asio::awaitable<local_sync::SharedCoordinatorState> coordinator_state_of(
    std::shared_ptr<ManagedCoordinator> coordinator) {
  auto pending = coordinator->read();
  auto c = co_await std::move(pending);
  co_return c->state;
}

}  // namespace

// Lets the program register the coordinator ahead of the host, whose callbacks capture the one
// they find when it is built.
void manage_local_sync_coordinator(AppHandle& app) { (void)coordinator_of(app); }

std::shared_ptr<ManagedCoordinator> local_sync_coordinator(AppHandle& app) { return coordinator_of(app); }
std::shared_ptr<const LanSyncHost> local_sync_host(CommandContext& ctx) { return host_of(ctx); }

// Publishes the key again with the member and device key as they are at the time of the call.
// Without session state the member is left empty, and without a device secret the key is.
boost::asio::awaitable<void> republish_device_key(CommandContext& ctx) {
  std::optional<std::string> user;
  if (auto session = ctx.app().try_state<session_state::SessionState>()) user = session->read_session_value();
  auto pending = local_sync::republish_device_key(coordinator_of(ctx.app()), host_of(ctx), std::move(user),
                                                  device_public_key_b64(ctx.app()));
  co_await std::move(pending);
}

// Does the same as host_of for callers that have a runtime but no command context. An existing
// host is kept, and one without a context is discarded, leaving the registration to a later call.
void manage_local_sync_host(AppHandle& app, const std::shared_ptr<Runtime>& runtime) {
  std::lock_guard lock(registering());
  if (app.try_state<LanSyncHost>()) return;
  auto host = build_host(app, runtime->executor());
  if (host->context) app.manage(host);
}

// Blocks the calling thread while the stop runs on the runtime's executor. Call it while the
// runtime is still running and from a thread it does not need, otherwise the wait lasts its full
// time without the stop making progress.
void stop_local_sync(AppHandle& app, Runtime& runtime) {
  auto coordinator = app.try_state<ManagedCoordinator>();
  if (!coordinator) return;
  // Nothing started (the usual exit): no task to wait for.
  if (auto c = coordinator->try_read()) {
    auto s = (*c)->state->try_read();
    // The shortcut is taken only when both locks were free and nothing is active. If either is
    // busy, the state is unknown and the full path below decides.
    if (s && !(*s)->running && !(*c)->loop_shutdown) return;
  }
  auto host = app.try_state<LanSyncHost>();
  // Shared with the completion handler, which may run after the wait has timed out and this
  // function has returned; a promise on the stack would be gone by then.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // The handler ignores the exception it is given, so a stop that throws also ends the wait at
  // once.
  boost::asio::co_spawn(runtime.executor(), stop_if_running(coordinator, host),
                        [done](std::exception_ptr) { done->set_value(); });
  // Ten seconds is an upper limit: a stop that takes two returns after two, while one that hangs
  // no longer holds up the exit. The outcome of the wait is not examined.
  finished.wait_for(std::chrono::seconds(10));
}

void register_local_sync_commands(CommandRegistry& registry) {
  registry.command("local_sync_start",
                   [](CommandContext& ctx, StartArgs a) -> boost::asio::awaitable<Status> {
                     auto coordinator = coordinator_of(ctx.app());
                     auto host = host_of(ctx);
                     local_sync::StartRequest request;
                     request.device_id = std::move(a.device_id);
                     request.organization_id = std::move(a.organization_id);
                     request.device_name = std::move(a.device_name);
                     request.user_id = std::move(a.user_id);
                     request.user_display_name = std::move(a.user_display_name);
                     if (auto session = ctx.app().try_state<session_state::SessionState>()) {
                       request.session_user_id = session->read_session_value();
                     }
                     // Read at each start, so a device secret set up since the last start is
                     // picked up. Without one, sync is started with no key in the request.
                     request.device_public_key_b64 = device_public_key_b64(ctx.app());
                     auto pending = local_sync::local_sync_start(coordinator, host, std::move(request));
                     co_return co_await std::move(pending);
                   });

  registry.command("local_sync_stop", [](CommandContext& ctx) -> boost::asio::awaitable<Status> {
    auto pending = local_sync::local_sync_stop(coordinator_of(ctx.app()), host_of(ctx));
    co_await std::move(pending);
    co_return ok();
  });

  registry.command("local_sync_status", [](CommandContext& ctx) -> boost::asio::awaitable<local_sync::LocalSyncStatus> {
    auto pending = local_sync::local_sync_status(coordinator_of(ctx.app()));
    co_return co_await std::move(pending);
  });

  registry.command("local_sync_get_peers",
                   [](CommandContext& ctx) -> boost::asio::awaitable<std::vector<local_sync::LanPeer>> {
                     auto pending = local_sync::local_sync_get_peers(coordinator_of(ctx.app()));
                     co_return co_await std::move(pending);
                   });

  registry.command("local_sync_is_leader", [](CommandContext& ctx) -> boost::asio::awaitable<bool> {
    auto pending = local_sync::local_sync_is_leader(coordinator_of(ctx.app()));
    co_return co_await std::move(pending);
  });

  registry.command("local_sync_report_idle", [](CommandContext& ctx, IdleArgs a) -> boost::asio::awaitable<Status> {
    auto pending = local_sync::local_sync_report_idle(coordinator_of(ctx.app()), a.idle);
    co_await std::move(pending);
    co_return ok();
  });

  registry.command("local_sync_create_invite",
                   [](CommandContext& ctx, DeviceArgs a) -> boost::asio::awaitable<Result<local_sync::SyncInvitation>> {
                     auto pending = local_sync::local_sync_create_invite(coordinator_of(ctx.app()), host_of(ctx),
                                                                         std::move(a.device_id));
                     co_return co_await std::move(pending);
                   });

  registry.command("local_sync_get_pending_invites",
                   [](CommandContext& ctx, DeviceArgs a) -> Result<std::vector<local_sync::SyncInvitation>> {
                     // The temporary host pointer lives until the end of this full expression,
                     // which covers the whole synchronous call. The same holds for the three
                     // invite commands that follow; a coroutine would have to be given the pointer
                     // itself.
                     return local_sync::local_sync_get_pending_invites(*host_of(ctx), a.device_id);
                   });

  registry.command("local_sync_validate_invite_local",
                   [](CommandContext& ctx, CodeArgs a) -> Result<std::optional<local_sync::SyncInvitation>> {
                     return local_sync::local_sync_validate_invite_local(*host_of(ctx), a.code);
                   });

  registry.command("local_sync_validate_invite_server",
                   [](CommandContext& ctx, CodeArgs a) -> Result<local_sync::InviteValidation> {
                     return local_sync::local_sync_validate_invite_server(*host_of(ctx), a.code);
                   });

  registry.command("local_sync_consume_invite", [](CommandContext& ctx, ConsumeArgs a) -> Status {
    return local_sync::local_sync_consume_invite(*host_of(ctx), a.code, a.used_by_device);
  });

  registry.command("local_sync_join_with_invite",
                   [](CommandContext& ctx, JoinArgs a) -> boost::asio::awaitable<Status> {
                     auto pending = local_sync::local_sync_join_with_invite(coordinator_of(ctx.app()),
                                                                            std::move(a.invite_code));
                     co_await std::move(pending);
                     co_return ok();
                   });

  registry.command("local_sync_send_change",
                   [](CommandContext& ctx, SendChangeArgs a) -> boost::asio::awaitable<Status> {
                     auto host = host_of(ctx);
                     // This pool is opened for one command and has to be closed again by it. An
                     // opening that fails returns at once, with nothing to close.
                     auto pool = local_sync::open_active_db_pool(*host);
                     if (!pool) co_return fail(pool.error());
                     auto state = co_await coordinator_state_of(coordinator_of(ctx.app()));
                     auto sending = local_sync::send_local_change(*pool, host->bridges,
                                                                  host->context ? host->context->clock : nullptr,
                                                                  std::move(state), std::move(a.input),
                                                                  std::move(a.device_id));
                     // The result is kept in a variable instead of being returned directly, so
                     // that the pool is closed after a failed send as well as after a successful
                     // one.
                     Status sent = co_await std::move(sending);
                     (*pool)->begin_close();
                     co_return sent;
                   });

  registry.command("local_sync_get_pending_changes",
                   [](CommandContext& ctx) -> Result<std::vector<local_sync::PendingChange>> {
                     auto pool = local_sync::open_active_db_pool(*host_of(ctx));
                     if (!pool) return fail(pool.error());
                     // The lambda is called on the spot. It gives the connection a scope of its
                     // own, so it is released before the pool begins to close, and it brings the
                     // failed acquire and the normal read to the same closing step.
                     auto listed = [&]() -> Result<std::vector<local_sync::PendingChange>> {
                       auto conn = (*pool)->acquire();
                       if (!conn) return fail("Failed to get pending changes: " + conn.error());
                       return local_sync::read_pending_changes(**conn);
                     }();
                     (*pool)->begin_close();
                     return listed;
                   });

  registry.command("local_sync_request_full_sync",
                   [](CommandContext& ctx, FullSyncArgs a) -> boost::asio::awaitable<Status> {
                     auto state = co_await coordinator_state_of(coordinator_of(ctx.app()));
                     auto request = local_sync::full_sync_request(std::move(a.entity_types));
                     // The page gets the status of this send. Nothing here waits for the requested
                     // data to arrive.
                     auto sending = local_sync::send_sync_message(
                         std::move(state), local_sync::SyncMessage::make<local_sync::MessageKind::SyncRequest>(std::move(request)));
                     co_return co_await std::move(sending);
                   });

  registry.command("local_sync_get_local_ip", []() -> std::optional<std::string> { return local_sync::local_ipv4_address(); });

  registry.command("local_sync_get_org_hash",
                   [](OrgHashArgs a) -> std::string { return local_sync::compute_org_hash(a.organization_id); });

  // The admin commands are added to the same registry, so a caller needs just this one function
  // for both groups.
  register_local_sync_admin_commands(registry);
}

}  // namespace kalvoro::main
