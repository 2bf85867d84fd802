/*
 * Keeps this device in its place on the local network: at each tick it reads who leads and, when
 * the position has changed, stops the running sync session and starts a server or a client to
 * match. The loop owns the timer and the LoopMemory, and a cycle compares a fresh Observation with
 * that memory. Election inputs are read from the database on a blocking pool, then put into the
 * shared LocalSyncState under its write guard. A cycle holds the CoordinatorState write guard from
 * start to end, so spawned tasks that need that state wait until the cycle is over.
 */
#include "replication/coordination_loop.hpp"
#include "replication/peer_secret.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <atomic>
#include <limits>

#include "core/blocking.hpp"
#include "core/keyring.hpp"
#include "core/time.hpp"
#include "crypto/crypto_state.hpp"
#include "replication/active_db.hpp"
#include "replication/election.hpp"
#include "replication/local_change.hpp"
#include "replication/sealed_frame.hpp"
#include "replication/spawn.hpp"

namespace kalvoro::local_sync {

using namespace boost::asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

namespace {

// Devices whose key row is still live although an invitation they used was revoked. A device that
// also holds a used invitation that is not revoked is left out, so one that was invited again is
// not deleted by the replay.
constexpr std::string_view kRevocationsToReplaySql =
    "SELECT DISTINCT k.id FROM org_device_keys k\n"
    "          WHERE k.is_deleted = 0\n"
    "            AND EXISTS (SELECT 1 FROM sync_invitations i\n"
    "                         WHERE i.used_by_device = k.id AND i.revoked_at IS NOT NULL)\n"
    "            AND NOT EXISTS (SELECT 1 FROM sync_invitations i\n"
    "                             WHERE i.used_by_device = k.id AND i.is_used = 1 AND i.revoked_at IS NULL)";

// UNION drops duplicates, so a device that both used an invitation and has a verified key row
// counts once: invitations used by A and B with verified rows for B and C give 3.
constexpr std::string_view kAuthoritySql =
    "SELECT COUNT(*) FROM (\n"
    "           SELECT used_by_device AS device_id FROM sync_invitations\n"
    "            WHERE is_used = 1 AND used_by_device IS NOT NULL AND revoked_at IS NULL\n"
    "           UNION\n"
    "           SELECT id FROM org_device_keys\n"
    "            WHERE is_deleted = 0 AND identity_verified = 1\n"
    "         )";

// Either sign is enough here: a revoked invitation the device had used, or a deleted key row.
// Invitations that no device has used carry a null id and are filtered out.
constexpr std::string_view kRevokedDevicesSql =
    "SELECT used_by_device FROM sync_invitations\n"
    "         WHERE used_by_device IS NOT NULL AND revoked_at IS NOT NULL\n"
    "         UNION\n"
    "         SELECT id FROM org_device_keys WHERE is_deleted = 1";

constexpr std::string_view kReplayFailure = "[LocalSync] could not replicate an earlier revocation; the next pass retries: ";

// Collects the first column of every row, leaving out nulls. A failed prepare or step returns the
// error and drops what was read so far, so a caller does not take a partial list for a whole one.
Result<std::vector<std::string>> read_texts(db::Connection& conn, std::string_view sql) {
  ASSIGN_OR_RETURN(auto st, conn.prepare(sql));
  std::vector<std::string> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    if (!st.is_null(0)) out.push_back(st.text(0));
  }
  return out;
}

// Runs on a blocking thread. Each id has a transaction of its own, and the first failure ends the
// run: with three ids and a failure at the second, the first stays committed and the third is not
// tried. Rows whose is_deleted is still 0 are selected again by the next replay.
void replay_revocations(const LanSyncHost& app, const db::PoolHandle& pool, const RevocationSigner& signer) {
  std::vector<std::string> ids;
  {
    // The connection is given up at the end of this block, before the write transactions begin on
    // the same pool, which may have been opened for this one pass with loop_pool_options(1).
    auto conn = pool->acquire();
    // A failure to get a connection is turned into the same Result as a failed query, so one
    // branch reports both.
    auto found = conn ? read_texts(**conn, kRevocationsToReplaySql) : Result<std::vector<std::string>>(fail(conn.error()));
    if (!found) {
      app.log->err(std::string(kReplayFailure) + "read revocations to replicate: " + found.error());
      return;
    }
    ids = std::move(*found);
  }
  for (const auto& id : ids) {
    auto tx = db::WriteTransaction::begin(*app.context, pool);
    if (!tx) {
      app.log->err(std::string(kReplayFailure) + "replicate a revocation: " + tx.error());
      return;
    }
    const std::string now = utc_timestamp_now(*app.context->clock);
    auto changed = app.delete_device_key_row(*tx, id, now, signer);
    if (!changed) {
      app.log->err(std::string(kReplayFailure) + "replicate a revocation: " + changed.error());
      return;  // the transaction rolls back as it goes
    }
    if (auto committed = tx->commit(); !committed) {
      app.log->err(std::string(kReplayFailure) + "replicate a revocation: " + committed.error());
      return;
    }
  }
}

}  // namespace

// Decides whether a cycle must rebuild the session. A change of role counts even with nobody
// around. After that, having no peers means no change, so a host whose last peer leaves keeps its
// server. With peers present, the first peer after none, or another leader, is a change.
bool change_due(const LoopMemory& memory, const Observation& now) {
  // Two absent leaders count as the same one; an absent and a present leader do not.
  const bool same_leader = (!now.leader_id && !memory.prev_leader_id) ||
                           (now.leader_id && memory.prev_leader_id && *now.leader_id == *memory.prev_leader_id);
  if (now.is_leader != memory.prev_is_leader) return true;
  if (!now.has_peers) return false;
  if (!(memory.prev_has_peers && same_leader)) return true;
  // A leader that moved to another address or port matters only to a follower that is not in
  // session with it. An empty endpoint on either side means the address was not known, and is not
  // taken for a move.
  return !now.is_leader && !now.connected_to_leader && !now.leader_endpoint.empty() &&
         !memory.prev_leader_endpoint.empty() && now.leader_endpoint != memory.prev_leader_endpoint;
}

// Gives no signer when the keyring has no device secret or when the secret is not 32 bytes long;
// the replay of revocations is then skipped. The bytes read from the keyring are wiped on both
// paths that had them, so the key lives on only inside the signer.
std::optional<RevocationSigner> build_revocation_signer(crypto::Keyring& keyring, std::string_view device_id,
                                                        std::string_view org_hash) {
  auto secret = crypto::keyring_get_bytes(keyring, crypto::kAppService, crypto::kSyncDeviceSecretAccount);
  if (!secret) return std::nullopt;
  if (secret->size() != 32) {
    crypto::wipe(*secret);
    return std::nullopt;
  }
  RevocationSigner signer{std::string(device_id), std::string(org_hash), crypto::Key32::from(*secret)};
  crypto::wipe(*secret);
  return signer;
}

// Blocking database work. The revoked set stays absent when it could not be read, which differs
// from an empty set: adopt_election_inputs keeps the old set for the first and replaces it for the
// second.
RefreshFindings read_election_inputs(const db::PoolHandle& pool) {
  RefreshFindings found;
  auto conn = pool->acquire();
  if (!conn) return found;
  auto count = (*conn)->query_value(kAuthoritySql);
  if (count && *count && std::holds_alternative<std::int64_t>(**count)) {
    // The 64-bit count is clamped into 32 bits instead of being cut off: 5000000000 becomes
    // 4294967295, where a plain cast would give 705032704 and rank the device far lower.
    const std::int64_t n = std::get<std::int64_t>(**count);
    found.authority = n < 1 ? 0
                            : static_cast<std::uint32_t>(std::min<std::int64_t>(n, std::numeric_limits<std::uint32_t>::max()));
  }
  if (auto revoked = read_texts(**conn, kRevokedDevicesSql)) {
    found.revoked.emplace(std::make_move_iterator(revoked->begin()), std::make_move_iterator(revoked->end()));
  }
  return found;
}

// The caller must hold the write guard of the state. Each value is compared before it is
// overwritten, as afterwards there would be nothing left to tell a change by. Without keys the new
// inputs are stored but no election is run.
void adopt_election_inputs(LocalSyncState& s, RefreshFindings found, const OrgKeyStore* keys,
                           std::chrono::steady_clock::time_point now) {
  bool changed = s.authority != found.authority;
  s.authority = found.authority;
  if (found.revoked) {
    changed = changed || s.revoked_devices != *found.revoked;
    s.revoked_devices = std::move(*found.revoked);
  }
  // Alone the outcome does not depend on them; with peers a revoked host-to-be must lose now, not at
  // the next datagram.
  if (changed && keys && !s.peers.empty()) elect_leader(s, *keys, now);
}

// Must run on a blocking thread. It works on the session's pool when given one, and otherwise
// opens a pool for this pass and closes that one alone; closing the pool passed in would take it
// from the running session. An absent result means that no pool could be had, and the caller then
// leaves the state as it was.
std::optional<RefreshFindings> refresh_from_database(const LanSyncHost& app, const std::optional<RevocationSigner>& signer,
                                                     const db::PoolHandle& open) {
  db::PoolHandle pool = open;
  if (!pool) {
    auto options = active_connect_options(app);
    if (!options) return std::nullopt;
    auto opened = db::Pool::open(std::move(*options), loop_pool_options(1));
    if (!opened) return std::nullopt;
    pool = *opened;
  }
  // The replay comes before the reading, so the count and the revoked set already reflect the
  // deletions it commits.
  if (signer && app.delete_device_key_row) replay_revocations(app, pool, *signer);
  RefreshFindings found = read_election_inputs(pool);
  if (!open) pool->close();
  return found;
}

namespace {

// The server's or the client's pool when one runs, so a pass opens none of its own.
asio::awaitable<db::PoolHandle> running_pool(CoordinatorState& cs) {
  // The order of the two checks does not matter after a cycle, which empties both handles before
  // it starts either side.
  if (cs.client) co_return cs.client->pool;
  if (cs.server && cs.server->server_state) {
    auto pending = cs.server->server_state->read();
    auto s = co_await std::move(pending);
    co_return s->pool;
  }
  co_return db::PoolHandle{};
}

// `with_authority` false takes only the revoked set: this device's count, and the replay of earlier
// revocations, move on a change of position, as they did, while a revocation keeps its device out at
// the next pass.
asio::awaitable<void> refresh(CoordinatorState& cs, std::shared_ptr<const LanSyncHost> app, bool with_authority) {
  // The signer is built under the read guard, which ends with the block below; the database work
  // that follows holds no guard on the sync state.
  std::optional<RevocationSigner> signer;
  {
    auto pending = cs.sync_state->read();
    auto s = co_await std::move(pending);
    if (with_authority && s->org_hash && app->context && app->context->keyring) {
      signer = build_revocation_signer(*app->context->keyring, s->device_id, *s->org_hash);
    }
  }
  auto finding = running_pool(cs);
  db::PoolHandle open = co_await std::move(finding);
  auto ex = co_await asio::this_coro::executor;
  // The work runs on another thread, so it owns what it uses: the host by shared pointer, the
  // signer by move and the pool by handle. It must not refer to the coordinator or sync state,
  // which are guarded on the executor's side.
  auto work = [app, signer = std::move(signer), open]() { return refresh_from_database(*app, signer, open); };
  auto pending = run_blocking_on(blocking_pool_for(ex), std::move(work));
  std::optional<RefreshFindings> found = co_await std::move(pending);
  if (!found) co_return;
  std::optional<OrgKeyStore> keys;
  // Without a context there are no keys, and adopt_election_inputs then stores the findings
  // without electing.
  if (app->context) keys = org_key_store(*app->context);
  const auto now = app->context ? app->context->clock->monotonic() : std::chrono::steady_clock::now();
  auto pending_write = cs.sync_state->write();
  auto s = co_await std::move(pending_write);
  // Putting the present count back, under the same write guard, makes it compare equal, so on this
  // path only a changed revoked set can start an election.
  if (!with_authority) found->authority = s->authority;
  adopt_election_inputs(*s, std::move(*found), keys ? &*keys : nullptr, now);
}

struct OpenedPool {
  Result<db::PoolHandle> pool = fail(std::string());
};

// The leader's and the follower's pools: the options, then the pool with its first connection.
asio::awaitable<Result<db::PoolHandle>> open_loop_pool(db::ConnectOptions options, std::string open_failure) {
  // Opening a pool does file work, hence the blocking pool. The failure text is put before the
  // pool's own error; the follower passes an empty one because its log line already has the words.
  auto ex = co_await asio::this_coro::executor;
  auto work = [options = std::move(options), open_failure = std::move(open_failure)]() -> OpenedPool {
    auto pool = db::Pool::open(options, loop_pool_options(10));
    if (!pool) return {fail(open_failure + pool.error())};
    return {*pool};
  };
  auto pending = run_blocking_on(blocking_pool_for(ex), std::move(work));
  OpenedPool opened = co_await std::move(pending);
  co_return std::move(opened.pool);
}

struct OpenedStore {
  std::shared_ptr<db::SqlAttachmentStore> store;
};

// The attachment store beside the open database (file work: on the blocking pool); none, with the
// line on standard error, when it cannot be opened.
asio::awaitable<std::shared_ptr<db::SqlAttachmentStore>> open_attachments(std::shared_ptr<const LanSyncHost> app,
                                                                          db::PoolHandle pool, std::string failure_line) {
  // A missing store is not a failure for the callers: the server or client starts all the same and
  // is given a null pointer.
  auto ex = co_await asio::this_coro::executor;
  auto work = [app, pool, failure_line = std::move(failure_line)]() -> OpenedStore {
    auto store = db::open_attachment_store(*app->context, pool);
    if (!store) {
      app->log->err(failure_line + store.error());
      return {};
    }
    return {std::shared_ptr<db::SqlAttachmentStore>(std::move(*store))};
  };
  auto pending = run_blocking_on(blocking_pool_for(ex), std::move(work));
  OpenedStore opened = co_await std::move(pending);
  co_return std::move(opened.store);
}

// Verifying the device directory, then asking for missing room keys and history.
asio::awaitable<void> chat_catch_up_steps(std::shared_ptr<const LanSyncHost> app, ChatCatchUp work) {
  // The steps run strictly one after another, and the asks go out only once the directory check
  // has returned. A callback the host did not set is skipped without ending the rest.
  if (app->verify_device_directory) {
    auto ex = co_await asio::this_coro::executor;
    auto verify = [app, work]() {
      app->verify_device_directory(work.pool, work.org_hash, work.device_id);
      return true;
    };
    auto pending = run_blocking_on(blocking_pool_for(ex), std::move(verify));
    co_await std::move(pending);
  }
  if (app->request_missing_room_keys) {
    auto pending = app->request_missing_room_keys(work);
    co_await std::move(pending);
  }
  if (app->request_chat_history) {
    auto pending = app->request_chat_history(work);
    co_await std::move(pending);
  }
}

asio::awaitable<void> run_leader_chat_catch_up(std::shared_ptr<const LanSyncHost> app, ChatCatchUp work) {
  // The leader's outbox goes only after the catch-up steps are over, whereas a follower's waits
  // for a session to be ready and is started from on_session_ready.
  auto steps = chat_catch_up_steps(app, work);
  co_await std::move(steps);
  if (app->resend_chat_outbox) {
    auto pending = app->resend_chat_outbox(work.pool, work.coordinator_state);
    co_await std::move(pending);
  }
}

// The follower's outbox resend runs as a task of its own.
asio::awaitable<void> run_follower_chat_catch_up(std::shared_ptr<const LanSyncHost> app, ChatCatchUp work) {
  auto steps = chat_catch_up_steps(app, std::move(work));
  co_await std::move(steps);
}

asio::awaitable<void> run_outbox_resend(std::shared_ptr<const LanSyncHost> app, db::PoolHandle pool,
                                        SharedCoordinatorState state) {
  if (!app->resend_chat_outbox) co_return;
  auto pending = app->resend_chat_outbox(pool, state);
  co_await std::move(pending);
}

// Two kinds of failure leave here differently. A database of another organization or an unresolved
// path gives Retry, so the cycle keeps its old memory. A failure inside the do block is put into
// last_error and gives Completed, so the position is recorded and the start is not repeated until
// something changes.
asio::awaitable<CycleOutcome> start_server(CoordinatorState& cs, LoopMemory& memory,
                                           std::shared_ptr<const LanSyncHost> app, SharedCoordinatorState shared) {
  std::uint16_t port = kFirstWsPort;
  std::string device_id, org_hash;
  {
    // The values are copied out so that the guard is gone before the awaits below; the write of
    // the mode further down needs the same lock.
    auto pending = cs.sync_state->read();
    auto s = co_await std::move(pending);
    port = s->ws_port.value_or(kFirstWsPort);
    device_id = s->device_id;
    org_hash = s->org_hash.value_or(std::string());
  }
  const std::string organization_id = cs.config ? cs.config->organization_id : std::string();
  auto& log = *app->log;
  // Checked before a socket or a pool is opened, because the active database can be switched while
  // the coordinator still has the earlier configuration.
  if (!database_matches_sync_organization(*app, organization_id)) {
    log.err("[LocalSync] active database is no longer organization " + organization_id + "; not starting the server");
    co_return CycleOutcome::Retry;
  }
  // An absent context becomes a failed path here, and the return below is what allows the later
  // lines to dereference app->context.
  auto path = app->context ? db::active_database_path(*app->context, *app->active_database)
                           : Result<std::filesystem::path>(fail(std::string("Failed to get app data dir: no context")));
  if (!path) {
    log.err("[LocalSync] Failed to resolve active DB path: " + path.error());
    co_return CycleOutcome::Retry;
  }

  Result<std::string> failure = fail(std::string());
  bool started = false;
  // A block that runs once: each failing step sets the failure text and breaks to the single
  // report below. The listener is local to it, so a break closes the socket and frees the port
  // again.
  do {
    tcp::acceptor listener(app->executor);
    error_code ec;
    const tcp::endpoint at(asio::ip::address_v4::any(), port);
    // Each step runs only if the ones before it succeeded, so ec keeps the first error. Address
    // reuse has to be set before the bind to have an effect; it lets a restarted server take the
    // same port while old connections are still winding down.
    listener.open(at.protocol(), ec);
    if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) listener.bind(at, ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      failure = fail("Failed to bind WebSocket server: " + ec.message());
      break;
    }
    log.out("[LocalSync] WebSocket server listening on port " + std::to_string(port));
    // The database is opened after the bind, so a port already taken costs no pool.
    auto options = db::sqlite_connect_options(*app->context, db::connection_url(*path, db::OpenMode::ReadWrite));
    if (!options) {
      failure = fail("Failed to build leader DB options: " + options.error());
      break;
    }
    auto opening = open_loop_pool(std::move(*options), "Failed to open leader DB pool: ");
    auto pool = co_await std::move(opening);
    if (!pool) {
      failure = fail(pool.error());
      break;
    }
    // The two ends of one channel: the sender goes into the coordinator's handle, the receiver
    // into the running server, and the next cycle stops the server through it.
    auto [stop_sender, stop_receiver] = make_stop_channel();
    auto server_state = std::make_shared<RwLocked<SyncServerState>>();
    // Nobody else has this state yet, so there is no rival for the lock and no need to wait. It
    // has to be filled before the handle is published, as running_pool and session_pool hand out
    // the pool found in it.
    if (auto w = server_state->try_write()) {
      (*w)->pool = *pool;
      (*w)->org_hash = org_hash;
      (*w)->organization_id = organization_id;
      if (app->context) (*w)->keys = org_key_store(*app->context);
      (*w)->log = app->log;
    }
    auto opening_store = open_attachments(app, *pool, "[LocalSync] could not open attachments.db for the leader: ");
    auto attachments = co_await std::move(opening_store);
    // The listener is handed over already listening, so connections that arrive before the runner
    // first accepts wait in the system's queue.
    ServerStart start{app,           std::move(listener), std::move(stop_receiver), server_state, cs.sync_state,
                      device_id,     org_hash,            attachments};
    auto runner = app->run_sync_server ? app->run_sync_server : std::function<asio::awaitable<void>(ServerStart)>(hold_listener_until_stopped);
    spawn_detached(app->executor, runner(std::move(start)), app->log, "sync server");
    log.out("[LocalSync] Started server on port " + std::to_string(port));
    // From here on the coordinator owns the stop sender. Other tasks see the handle only when the
    // cycle releases its guard.
    cs.server = SyncServerHandle{std::move(stop_sender), server_state, port};
    {
      auto pending = cs.sync_state->write();
      auto s = co_await std::move(pending);
      s->mode = SyncMode::Local;
      s->snapshot_refusal.reset();  // a device that hosts joins nobody
      // Turned away as revoked, this device hosts only itself (the practice's hosts are heard no
      // more under their new key): that stays said. Any other refusal was the old host's answer.
      if (!refused_as_revoked(*s)) {
        s->last_error.reset();
        s->refusal.reset();
        s->refused_by.clear();
      }
    }
    // The throttle comes from the loop's memory and not from this start, so restarting the server
    // does not by itself begin a new record of asks.
    ChatCatchUp work{device_id,
                     cs.config ? cs.config->user_id : std::nullopt,
                     cs.config ? compute_org_hash(cs.config->organization_id) : std::string(),
                     *pool,
                     shared,
                     memory.ask_throttle};
    spawn_detached(app->executor, run_leader_chat_catch_up(app, std::move(work)), app->log, "leader chat catch-up");
    // A local change sender gets either the server state or the client state and a null for the
    // other, which tells it the side it serves.
    spawn_detached(app->executor,
                   run_local_change_sender(LocalChangeSender{app, *pool, shared, device_id, server_state, nullptr}),
                   app->log, "local change sender");
    started = true;
  } while (false);
  if (!started) {
    log.err("[LocalSync] Failed to start server: " + failure.error());
    auto pending = cs.sync_state->write();
    auto s = co_await std::move(pending);
    // The mode is left as it was. The reason is stored in the shared state as well as logged.
    s->last_error = "This device could not start its sync server, so other devices cannot reach it: " + failure.error();
  }
  co_return CycleOutcome::Completed;
}

// Picks the leader's address, opens the follower's pool and stores, and spawns the client.
// Failures up to the opened pool give Retry; a missing attachment store does not. Completed means
// that the client was spawned, not that it has reached the leader.
asio::awaitable<CycleOutcome> start_client(CoordinatorState& cs, LoopMemory& memory,
                                           std::shared_ptr<const LanSyncHost> app, SharedCoordinatorState shared) {
  std::optional<LanPeer> leader;
  std::string device_id, org_hash;
  bool elected = false;
  {
    auto pending = cs.sync_state->read();
    auto s = co_await std::move(pending);
    // The elected device, found by its id: a peer list relayed by a connection that is ending may
    // still rewrite the peers' flags after the election. Only a peer heard on the network has an
    // address to connect to.
    elected = s->leader_device_id && *s->leader_device_id != s->device_id;
    // A peer known by relay alone has no address and cannot be dialled.
    const auto reachable = [](const LanPeer& p) { return !p.ip_address.empty(); };
    for (const auto& p : s->peers) {
      if (elected && p.device_id == *s->leader_device_id && reachable(p)) leader = p;
    }
    // Used when nobody is elected or the elected device has no address: the first reachable peer
    // flagged as leader is taken. With A elected but without an address and B flagged and
    // reachable, the result is B.
    for (const auto& p : s->peers) {
      if (!leader && p.is_leader && reachable(p)) leader = p;
    }
    device_id = s->device_id;
    org_hash = s->org_hash.value_or(std::string());
  }
  // An elected device not heard yet is looked for again at the next pass; with nobody elected there
  // is nothing to connect to until the election changes.
  if (!leader) co_return elected ? CycleOutcome::Retry : CycleOutcome::Completed;
  std::optional<std::string> device_name, user_id, user_display_name;
  std::string organization_id;
  if (cs.config) {
    device_name = cs.config->device_name;
    user_id = cs.config->user_id;
    user_display_name = cs.config->user_display_name;
    organization_id = cs.config->organization_id;
  }
  auto& log = *app->log;
  // The same check as for the server, made before this organization's session is given a pool on
  // the active database.
  if (!database_matches_sync_organization(*app, organization_id)) {
    log.err("[LocalSync] active database is no longer organization " + organization_id + "; not connecting to the leader");
    co_return CycleOutcome::Retry;
  }
  auto path = app->context ? db::active_database_path(*app->context, *app->active_database)
                           : Result<std::filesystem::path>(fail(std::string("Failed to get app data dir: no context")));
  if (!path) {
    log.err("[SyncBridge] Failed to resolve active DB path: " + path.error());
    co_return CycleOutcome::Retry;
  }
  auto options = db::sqlite_connect_options(*app->context, db::connection_url(*path, db::OpenMode::ReadWrite));
  if (!options) {
    log.err("[SyncBridge] Failed to build follower DB options: " + options.error());
    co_return CycleOutcome::Retry;
  }
  auto opening = open_loop_pool(std::move(*options), "");
  auto pool = co_await std::move(opening);
  if (!pool) {
    log.err("[SyncBridge] Failed to open follower DB pool: " + pool.error());
    co_return CycleOutcome::Retry;
  }
  // The code given to a joining device is kept in its keyring until it holds its secret, so that a
  // restart on the way (waiting for its practice file) does not lose the join.
  std::optional<std::string> invite_code = cs.pending_invite_code;
  // The kept code is filed under the organization and the device, so without an organization hash
  // no keyring is passed on.
  crypto::Keyring* keyring = app->context && !org_hash.empty() ? app->context->keyring.get() : nullptr;
  // A code pending now is stored and used, taking precedence over one kept from an earlier run,
  // which is looked up only when none is pending.
  if (invite_code) {
    keep_joining_invite(keyring, org_hash, device_id, *invite_code);
  } else {
    invite_code = kept_joining_invite(keyring, org_hash, device_id);
  }
  auto opening_store = open_attachments(
      app, *pool, "[LocalSync] could not open attachments.db for this follower; attachment replication is skipped: ");
  auto attachments = co_await std::move(opening_store);
  auto [stop_sender, stop_receiver] = make_stop_channel();
  // A bounded queue of messages to the leader. The receiver goes to the client; the bridge and the
  // coordinator's handle each have a sender.
  auto [outgoing_sender, outgoing_receiver] = make_channel<SyncMessage>(kOutgoingQueueSlots);
  // Takes a copy of the outgoing sender, so it must be built before the original is moved into the
  // client handle below.
  SyncBridgeSpawner bridge{device_id, org_hash, std::make_shared<AsyncMutex>(), *pool, shared, app->start_sync_bridge,
                           outgoing_sender, leader->device_id, user_id};
  auto client_state = std::make_shared<RwLocked<SyncClientState>>();
  ClientStart start{app,
                    leader->ip_address,
                    leader->ws_port,
                    device_id,
                    org_hash,
                    device_name,
                    user_id,
                    user_display_name,
                    invite_code,
                    *pool,
                    attachments,
                    bridge,
                    cs.sync_state,
                    client_state,
                    std::move(stop_receiver),
                    std::move(outgoing_receiver)};
  // The outbox goes once each session's handshake is through, the first one's included.
  start.on_session_ready = [app, pool = *pool, shared] {
    // Spawned and not awaited, so the session that calls this goes on while the outbox is sent.
    // The captures are by value because the call comes after this coroutine has returned.
    spawn_detached(app->executor, run_outbox_resend(app, pool, shared), app->log, "outbox resend");
  };
  auto runner = app->run_sync_client ? app->run_sync_client : std::function<asio::awaitable<void>(ClientStart)>(hold_client_until_stopped);
  spawn_detached(app->executor, runner(std::move(start)), app->log, "sync client");
  log.out("[LocalSync] Connected to leader at " + leader->ip_address + ":" + std::to_string(leader->ws_port));
  // Holds the same pool as the client and the bridge, so that the refresh and the due resend can
  // use it without opening another.
  cs.client = SyncClientHandle{std::move(stop_sender), std::move(outgoing_sender), client_state, *pool};
  {
    auto pending = cs.sync_state->write();
    auto s = co_await std::move(pending);
    // An example of the lines below: refused by host A and now following B, the refusal and the
    // last error are both cleared; following A again at the same address and port, both stay.
    s->mode = SyncMode::Local;
    // A refusal by the host followed again stands until that host answers otherwise; it is said,
    // not cleared, while the new session asks again.
    if (s->refused_by != leader->ip_address + ":" + std::to_string(leader->ws_port)) {
      s->refusal.reset();
      s->refused_by.clear();
    }
    if (!s->refusal) s->last_error.reset();
  }
  ChatCatchUp work{device_id, user_id, org_hash, *pool, shared, memory.ask_throttle, leader->device_id};
  // Catch-up and change sender start at once as tasks of their own, without waiting for the
  // client's handshake.
  spawn_detached(app->executor, run_follower_chat_catch_up(app, work), app->log, "follower chat catch-up");
  spawn_detached(app->executor,
                 run_local_change_sender(LocalChangeSender{app, *pool, shared, device_id, nullptr, client_state}),
                 app->log, "local change sender");
  co_return CycleOutcome::Completed;
}

}  // namespace

// Stands in when the host supplies no server runner: the port stays bound and nothing is accepted
// until the stop signal. The argument is taken by value, so the coroutine's frame keeps the
// listener alive while it waits.
asio::awaitable<void> hold_listener_until_stopped(ServerStart start) {
  auto pending = start.shutdown.recv();
  co_await std::move(pending);
  error_code ignored;
  start.listener.close(ignored);
}

// The counterpart for a follower: it opens no connection and keeps the receiving ends of its
// channels alive until it is told to stop.
asio::awaitable<void> hold_client_until_stopped(ClientStart start) {
  auto pending = start.shutdown.recv();
  co_await std::move(pending);
}

// One pass, in a fixed order: refresh the revoked set, observe, compare, refresh fully, stop the
// old session, start the new one. The memory is shared between passes and must be the same object
// each time. The stop receiver may be null, in which case only the running flag can end the pass
// early.
asio::awaitable<CycleOutcome> run_coordination_cycle(LoopMemory& memory, std::shared_ptr<const LanSyncHost> app,
                                                     SharedCoordinatorState state, const StopReceiver* stop) {
  auto pending = state->write();
  auto cs = co_await std::move(pending);
  // Tested after the guard has been obtained, since the stop may have come during the wait for it;
  // otherwise a server could be started for a coordinator already shut down.
  if (!cs->running || (stop && stop->ready())) co_return CycleOutcome::NoChange;
  // Every pass, not only on a change: a revocation changes the election at once. The count itself is
  // read on a change of position: read every pass, a member whose rows were just vouched for outranks
  // the host for a moment while the others' datagrams still announce their older counts.
  {
    // Done before the observation, so an election caused by a new revocation is already seen in
    // this pass.
    auto refreshing = refresh(*cs, app, false);
    co_await std::move(refreshing);
  }
  Observation now;
  {
    // A copy taken under one guard, so role, peers and leader belong to the same moment. The
    // endpoint stays empty when nobody is elected, when this device leads, or when the leader has
    // no known address.
    auto pending_read = cs->sync_state->read();
    auto s = co_await std::move(pending_read);
    now.is_leader = s->is_leader;
    now.has_peers = !s->peers.empty();
    now.leader_id = s->leader_device_id;
    for (const auto& p : s->peers)
      if (now.leader_id && p.device_id == *now.leader_id && !p.ip_address.empty())
        now.leader_endpoint = fmt::format("{}:{}", p.ip_address, p.ws_port);
  }
  {
    auto asking = client_in_session(*cs);
    now.connected_to_leader = co_await std::move(asking);
  }
  // A newly entered code makes a follower reconnect even though its leader is the same, because
  // the running client was started with the earlier code. The leader has no use for it.
  const bool new_invite_code = cs->invite_code_changed && cs->client.has_value() && !now.is_leader;
  if (!change_due(memory, now) && !new_invite_code) {
    // The host's last peer gone: its server stays up for them to come back, but it says it is alone.
    if (now.is_leader && !now.has_peers && memory.prev_has_peers) {
      // With the previous peers noted as gone, this branch runs once, and the next peer heard
      // counts as a change, which takes the pass through a full stop and start of the server.
      const bool remote = cs->config && cs->config->api_base_url.has_value();
      auto pending_write = cs->sync_state->write();
      auto s = co_await std::move(pending_write);
      s->mode = remote ? SyncMode::Remote : SyncMode::Offline;
      memory.prev_has_peers = false;
    }
    co_return CycleOutcome::NoChange;
  }
  app->log->out(fmt::format("[LocalSync] State change: is_leader={}, has_peers={}", now.is_leader, now.has_peers));
  {
    // Runs while the old session still exists, so its pool can be borrowed. The observation is not
    // taken again: if the new count changes the election, this pass goes on with the position seen
    // before and the next one finds the difference.
    auto refreshing = refresh(*cs, app, true);
    co_await std::move(refreshing);
  }
  if (cs->server) {
    // The handle is moved out and cleared before the wait, so the coordinator does not name a
    // server that is going down. The stop is awaited before start_server binds, which as a rule is
    // to the same port.
    SyncServerHandle handle = std::move(*cs->server);
    cs->server.reset();
    auto stopping = stop_sync_server(std::move(handle));
    co_await std::move(stopping);
  }
  if (cs->client) {
    SyncClientHandle handle = std::move(*cs->client);
    cs->client.reset();
    // The client is only signalled, not waited for, so the old connection may still be ending
    // while the new session starts.
    auto sending = handle.shutdown.send(Unit{});
    co_await std::move(sending);
  }
  CycleOutcome outcome = CycleOutcome::Completed;
  if (now.is_leader && now.has_peers) {
    auto starting = start_server(*cs, memory, app, state);
    outcome = co_await std::move(starting);
  } else if (!now.is_leader && now.has_peers) {
    auto starting = start_client(*cs, memory, app, state);
    outcome = co_await std::move(starting);
  } else {
    // With no peers there is no local session to run: the mode is Remote when an API address is
    // configured, and Offline otherwise.
    const bool remote = cs->config && cs->config->api_base_url.has_value();
    auto pending_write = cs->sync_state->write();
    auto s = co_await std::move(pending_write);
    s->mode = remote ? SyncMode::Remote : SyncMode::Offline;
  }
  // After Retry the memory keeps the old position. A follower that saw its leader change from A to
  // B but could not open its pool still has A noted, so the next pass compares B with A and tries
  // again.
  if (outcome == CycleOutcome::Completed) {
    cs->invite_code_changed = false;
    memory.prev_is_leader = now.is_leader;
    memory.prev_has_peers = now.has_peers;
    memory.prev_leader_id = now.leader_id;
    // A host keeps no endpoint, and change_due ignores an empty one, so a device that has just
    // stopped hosting does not compare against a stale address.
    memory.prev_leader_endpoint = now.is_leader ? std::string() : now.leader_endpoint;
  }
  co_return outcome;
}

namespace {

// The pool of the running session, hosting or following; none between sessions.
asio::awaitable<db::PoolHandle> session_pool(SharedCoordinatorState state) {
  // The server's state is taken out by handle so that the coordinator's guard is released before
  // waiting for the server's own lock; a slow server then does not hold up the coordination cycle.
  std::optional<SharedServerState> server;
  {
    auto pending = state->read();
    auto cs = co_await std::move(pending);
    if (cs->client) co_return cs->client->pool;
    if (cs->server) server = cs->server->server_state;
  }
  if (!server) co_return db::PoolHandle{};
  auto pending = (*server)->read();
  auto s = co_await std::move(pending);
  co_return s->pool;
}

// A chat envelope its target set aside (its room's key or its sender's directory row not there yet)
// is acknowledged by nobody: while a session runs, the outbox's rows that are due go again, one pass
// at a time.
asio::awaitable<void> resend_due_outbox(std::shared_ptr<const LanSyncHost> app, SharedCoordinatorState state,
                                        std::shared_ptr<std::atomic<bool>> busy) {
  // Clears the flag the loop set, however the coroutine ends: no pool, a normal finish or an
  // exception. If it stayed set, the loop would start no further resend.
  struct Done {
    std::shared_ptr<std::atomic<bool>> busy;
    ~Done() { busy->store(false); }
  } done{std::move(busy)};
  auto finding = session_pool(state);
  auto pool = co_await std::move(finding);
  if (!pool) co_return;
  auto resending = app->resend_due_chat_outbox(pool, state);
  co_await std::move(resending);
}

}  // namespace

// Runs until the stop signal arrives. Each cycle is awaited before the timer is armed again, so
// two cycles of this loop do not overlap and the memory needs no lock.
asio::awaitable<void> run_coordination_loop(std::shared_ptr<const LanSyncHost> app, SharedCoordinatorState state,
                                            StopReceiver stop) {
  LoopMemory memory;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer ticker(ex);
  // The first deadline is now, so the first pass runs at once and not one period later.
  auto next = std::chrono::steady_clock::now();
  auto resending = std::make_shared<std::atomic<bool>>(false);
  for (std::uint64_t tick = 1;; ++tick) {
    ticker.expires_at(next);
    // Whichever finishes first cancels the other: index 0 is the stop signal, index 1 the timer.
    // The as_tuple form returns the timer's error as a value, so its cancellation throws nothing.
    auto wait = stop.recv() || ticker.async_wait(asio::as_tuple(asio::use_awaitable));
    auto woke = co_await std::move(wait);
    if (woke.index() == 0) {
      app->log->out("[LocalSync] Coordination loop shutting down");
      co_return;
    }
    // Advanced from the last deadline and not from the present time, so the length of a cycle does
    // not shift the schedule. After a cycle of two and a half periods the deadlines already past
    // fire at once, one after another, until the schedule is ahead again.
    next += kCoordinationPeriod;
    auto cycle = run_coordination_cycle(memory, app, state, &stop);
    co_await std::move(cycle);
    // The exchange stands last because it sets the flag: it is reached only on a tick when a
    // resend is due, and a true result means that one is still running. As ticks count from 1, the
    // first resend falls on tick kOutboxDueEvery.
    if (app->resend_due_chat_outbox && tick % kOutboxDueEvery == 0 && !resending->exchange(true))
      spawn_detached(app->executor, resend_due_outbox(app, state, resending), app->log, "due outbox resend");
  }
}

}  // namespace kalvoro::local_sync
