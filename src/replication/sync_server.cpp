/*
 * Accepts WebSocket connections from other devices, decides whether each may take part in sync,
 * and hands the admitted ones to a callback. The accept loop asks a shared gate for a ticket per
 * socket, then spawns a connection coroutine on its own strand, which upgrades the socket and runs
 * the admission steps: challenge, one handshake frame, route choice, that route's checks,
 * signature, acknowledgement. Connections share the server state behind an awaited read/write
 * lock, taken in short blocks that end before anything is sent to the peer. Two helper coroutines,
 * one for rosters and one for shutdown, borrow from the server's frame, so the server waits for
 * both before it returns.
 */
#include "replication/sync_server.hpp"

// g++ 12 pairs the coroutine frame's sized delete with the wrong allocation function when it
// inlines Asio's awaitable frames at -O2; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "core/codec.hpp"
#include "core/time.hpp"
#include "crypto/cipher.hpp"
#include "replication/invite_user.hpp"
#include "replication/org_channel_key.hpp"
#include "replication/routing.hpp"

namespace kalvoro::local_sync {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using namespace boost::asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

// The stored address and `known` flag make `leave` lower the same counter that `enter` raised.
// Resetting `gate_` afterwards makes a second call do nothing, so a place is not given back twice.
void UnadmittedGate::Ticket::release() {
  if (gate_) gate_->leave(address_, known_);
  gate_.reset();
}

// Addresses of known peers are counted in a map of their own and leave `total_` alone, so
// strangers who fill the total cannot keep a known address out. An empty result means refused,
// with nothing counted. The ticket shares ownership of the gate, which must therefore itself be
// held by a shared pointer.
std::optional<UnadmittedGate::Ticket> UnadmittedGate::enter(const std::string& address, bool known) {
  std::lock_guard lock(mutex_);
  if (known) {
    auto& mine = known_per_address_[address];
    if (mine >= kMaxUnadmittedPerAddress) return std::nullopt;
    ++mine;
    return Ticket(shared_from_this(), address, true);
  }
  auto& here = per_address_[address];
  if (total_ >= kMaxUnadmittedConnections || here >= kMaxUnadmittedPerAddress) {
    // The lookup above creates a zero entry for a new address. When the total is already full that
    // entry is removed again, so refused addresses do not pile up in the map; a count above zero
    // belongs to tickets still out and stays.
    if (here == 0) per_address_.erase(address);
    return std::nullopt;
  }
  ++total_;
  ++here;
  return Ticket(shared_from_this(), address, false);
}

// Counts tickets of unknown addresses only, since known ones do not enter `total_`.
std::size_t UnadmittedGate::waiting() const {
  std::lock_guard lock(mutex_);
  return total_;
}

void UnadmittedGate::leave(const std::string& address, bool known) {
  std::lock_guard lock(mutex_);
  auto& counts = known ? known_per_address_ : per_address_;
  if (!known && total_ > 0) --total_;
  auto it = counts.find(address);
  // An entry goes when its last ticket does: a count of 2 becomes 1 and stays, a count of 1
  // becomes 0 and is erased.
  if (it != counts.end() && --it->second == 0) counts.erase(it);
}

namespace {

std::int64_t unix_now(const LanSyncHost& app) {
  return std::chrono::floor<std::chrono::seconds>(app.context->clock->wall().time_since_epoch()).count();
}

// `text` is held by reference while the write is pending, so the caller must keep the string alive
// until this has been awaited. A failed write comes back as an error code and does not throw.
asio::awaitable<beast::error_code> send_text(WsStream& ws, const std::string& text) {
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return ec;
}

// The result of the send is dropped: the callers end the connection whether or not the peer got
// the reason.
asio::awaitable<void> send_error(WsStream& ws, ErrorPayload error) {
  const std::string text = serialize_sync_message(SyncMessage::make<MessageKind::Error>(std::move(error)));
  (void)co_await send_text(ws, text);
}

// Records the refusal under a short write lock, sends its frame (a failed send changes nothing) and
// writes its lines; gives the text the connection ends with.
asio::awaitable<Error> refuse(WsStream& ws, const AdmissionSetup& setup, std::string_view device_id,
                              AdmissionRefusalDecision decision) {
  if (!decision.log_before.empty()) setup.app->log->err(decision.log_before);
  ErrorPayload frame;
  {
    // The write lock lasts only for this block. The frame is taken out of it and sent later, so a
    // peer that reads slowly does not hold up other users of the server state.
    auto pending = setup.server_state->write();
    auto s = co_await std::move(pending);
    frame = record_admission_refusal(*s, device_id, decision.message, decision.reason,
                                     utc_timestamp_now(*setup.app->context->clock));
  }
  // A device refused for its clock is told this device's, so that it can say how far apart they are.
  if (decision.reason == AdmissionReason::ClockOutOfStep && frame.details && frame.details->value.is_object())
    frame.details->value["host_time"] = unix_now(*setup.app);
  co_await send_error(ws, std::move(frame));
  if (!decision.log_after.empty()) setup.app->log->err(decision.log_after);
  co_return Error(std::move(decision.error_text));
}

// Gives 0 for an empty table and also when there is no pool, no connection, a failed query or a
// value that is not an integer, so a caller cannot tell these apart.
std::int64_t changelog_head(const db::PoolHandle& pool) {
  if (!pool) return 0;
  auto conn = pool->acquire();
  if (!conn) return 0;
  auto v = (*conn)->query_value("SELECT COALESCE(MAX(rowid), 0) FROM sync_changelog");
  if (!v || !*v || !std::holds_alternative<std::int64_t>(**v)) return 0;
  return std::get<std::int64_t>(**v);
}

// The member a joiner by invite code is verified as is recorded, so that removing the member
// also revokes this device.
void note_invite_joiner_user(const LanSyncHost& app, const db::PoolHandle& pool, std::string_view org_hash,
                             AdmittedPeer& peer) {
  // A failure here is logged and the device stays admitted; `verified_user_id` is replaced only
  // when a user id came back.
  auto noted = record_invite_joiner_user(pool, *app.context->clock, peer.handshake, org_hash, app.directory_checks);
  if (!noted.error.empty()) {
    app.log->err(fmt::format("[LocalSync] could not record the member invited on {}: {}",
                             log_text(peer.handshake.device_id), noted.error));
  }
  if (noted.user_id) peer.verified_user_id = std::move(noted.user_id);
}

// A follower that holds a key other than the one sealed for it holds the generation it replaced, so
// the proof is made under that one while it is kept; a follower holding the current key needs none.
crypto::Key32 leader_proof_key(const OrgKeyStore& keys, std::string_view org_hash, const crypto::Key32& current) {
  auto previous = keys.load_org_channel_key(previous_key_account(org_hash));
  return previous.found() ? previous.key : current;
}

}  // namespace

// Success gives the peer's handshake, route and, where one was established, its user id; failure
// gives the text the caller logs before closing the socket. A wrong message, another organization
// or a refused check is answered with an error frame first, while a timeout, a closed connection
// or a non-text frame ends without one. Changes to what is stored about the device's admission
// wait until its signature has passed.
asio::awaitable<Result<AdmittedPeer>> admit_peer(WsStream& ws, const AdmissionSetup& setup) {
  const LanSyncHost& app = *setup.app;
  AdmittedPeer peer;

  // The challenge and this connection's admission key.
  std::array<std::uint8_t, 32> challenge{};
  randombytes_buf(challenge.data(), challenge.size());
  peer.challenge_b64 = base64_encode(std::span<const std::uint8_t>(challenge.data(), challenge.size()));
  // Only the public half is sent. The secret half stays in this coroutine and is lent to the route
  // choice and to the invite and directory checks.
  const crypto::Key32 admission_secret = crypto::generate_random_key();
  HandshakeChallengePayload hello{peer.challenge_b64, crypto::x25519_public_key_b64(admission_secret.view())};
  const std::string hello_text = serialize_sync_message(SyncMessage::make<MessageKind::HandshakeChallenge>(hello));
  if (auto ec = co_await send_text(ws, hello_text)) {
    co_return fail(fmt::format("Failed to send handshake challenge: {}", ec.message()));
  }

  // One small text frame within the step's time.
  ws.read_message_max(kMaxFirstFrameBytes);
  beast::flat_buffer buffer;
  asio::steady_timer timer(co_await asio::this_coro::executor, kHandshakeStepTimeout);
  // The operation that finishes first cancels the other, and the index tells which it was: 0 for
  // the read, 1 for the timer. Because errors arrive as tuples, a failed read also counts as
  // finished and ends the wait at once, with its code checked below.
  auto first = co_await (ws.async_read(buffer, asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 1) {
    co_return fail(fmt::format("WebSocket handshake frame timed out after {}s", kHandshakeStepTimeout.count()));
  }
  if (auto [ec, n] = std::get<0>(first); ec) {
    (void)n;
    co_return fail(std::string("Connection closed before handshake"));
  }
  if (!ws.got_text()) co_return fail(std::string("Expected text message"));
  auto parsed = parse_sync_message(beast::buffers_to_string(buffer.data()), kMaxFirstFrameBytes);
  // Null both for text that does not parse and for a valid message of another kind. The pointer
  // looks into `parsed`, so the handshake is copied into `peer` before further use.
  const HandshakePayload* hs = parsed ? parsed->get<MessageKind::Handshake>() : nullptr;
  if (!hs) {
    ErrorPayload invalid = make_error("INVALID_HANDSHAKE", "Expected handshake message");
    co_await send_error(ws, std::move(invalid));
    co_return fail(std::string("Invalid handshake"));
  }
  peer.handshake = *hs;
  const HandshakePayload& h = peer.handshake;
  if (h.org_hash != setup.org_hash) {
    ErrorPayload mismatch = make_error("ORG_MISMATCH", "Organization mismatch");
    co_await send_error(ws, std::move(mismatch));
    co_return fail(std::string("Organization mismatch"));
  }

  // The handle is taken out under the read lock and used after it is released, so the database
  // work below does not block the server state. It may be null, which the later steps check for.
  db::PoolHandle pool;
  {
    auto pending = setup.server_state->read();
    auto s = co_await std::move(pending);
    pool = s->pool;
  }
  // One reading of the clock serves the directory, member key and signature checks, so they judge
  // this handshake against the same second.
  const std::int64_t now = unix_now(app);
  const TranscriptInputs transcript = transcript_inputs(h, peer.challenge_b64);
  RouteChoice choice;
  if (pool) {
    choice = select_admission_route(pool, h, transcript, setup.org_hash, app.context->clock->wall(),
                                    admission_secret.view());
  }
  peer.route = choice.route;
  peer.invitation = std::move(choice.invitation);
  peer.served_again = choice.served_again;
  const bool served_again = choice.served_again;

  if (peer.route == AdmissionRoute::ByInviteCode) {
    if (auto refusal = check_invite_key_proof(pool, h, peer.challenge_b64, admission_secret.view())) {
      co_return fail(co_await refuse(ws, setup, h.device_id, std::move(*refusal)));
    }
  }
  if (peer.route == AdmissionRoute::Directory) {
    // Without a database there is nothing to look the device up in, so it is refused as not
    // admitted.
    if (!pool) {
      AdmissionRefusalDecision none{AdmissionReason::NotAdmitted, "Device not authorized for this organization",
                                    fmt::format("Unauthorized peer device: {} (not_admitted)", h.device_id), {},
                                    fmt::format("[LocalSync] handshake refused: device {} (not_admitted)",
                                                log_text(h.device_id))};
      co_return fail(co_await refuse(ws, setup, h.device_id, std::move(none)));
    }
    // The result holds either a refusal or the directory admission. A refusal is not final yet, as
    // the branch below may still replace it.
    auto ruled = check_directory_route(pool, h, peer.challenge_b64, admission_secret.view(), setup.org_hash, now,
                                       app.directory_checks);
    if (auto* refusal = std::get_if<AdmissionRefusalDecision>(&ruled)) {
      // A device the practice admitted through another host, which this one never invited nor can
      // vouch for on the directory, proves the practice's key instead.
      std::optional<MemberKeyAdmission> by_key;
      // Only these two reasons open the second way in. Any other, such as a clock out of step, is
      // sent as it stands; and if the key check fails too, the peer is told the directory's
      // reason.
      if (refusal->reason == AdmissionReason::NotAdmitted || refusal->reason == AdmissionReason::IdentityNotVerified) {
        const auto held = org_key_store(*app.context).load_org_channel_key(setup.org_hash);
        by_key = check_member_key_route(pool, h, peer.challenge_b64,
                                        held.found() ? std::optional<crypto::Key32>(held.key) : std::nullopt,
                                        setup.org_hash, now);
      }
      if (!by_key) co_return fail(co_await refuse(ws, setup, h.device_id, std::move(*refusal)));
      peer.verified_user_id = by_key->user_id;
      app.log->out(fmt::format("[LocalSync] admitted {} by the practice's key (admitted through another host)",
                               log_text(h.device_id)));
    } else {
      peer.verified_user_id = std::get<DirectoryAdmission>(ruled).verified.user_id;
      app.log->out(fmt::format("[LocalSync] admitted {} on its directory row (no invitation on this device)",
                               log_text(h.device_id)));
    }
  }

  // A claim served again is one whose device never signed with its secret.
  const auto secret = pool && !served_again ? peer_auth_secret_on_file(pool, h.device_id, *app.log) : std::nullopt;
  // Runs on each route, after that route's own check. `secret` is empty when there is no pool,
  // when the claim is served again or when none is on file.
  if (auto refusal = check_route_signature(peer.route, secret, h, peer.challenge_b64, now)) {
    co_return fail(co_await refuse(ws, setup, h.device_id, std::move(*refusal)));
  }
  if (peer.route == AdmissionRoute::ByInviteCode) note_invite_joiner_user(app, pool, setup.org_hash, peer);
  if (peer.route == AdmissionRoute::ByInvitation && secret) {
    // It signed with the secret its snapshot brought: from now on it proves itself by that alone.
    Status noted = mark_claim_proven(pool, *app.context->clock, h.device_id);
    // The served claim is forgotten only once the proof has been recorded; if either step fails,
    // the error is logged and the device is still admitted.
    if (noted) noted = forget_served_claim(pool, h.device_id);
    if (!noted) {
      app.log->err(fmt::format("[LocalSync] could not note that {} holds its secret: {}", log_text(h.device_id),
                               noted.error()));
    }
  }
  if (served_again) {
    app.log->out(fmt::format("[LocalSync] {} never signed with its secret; its invitation is served again",
                             log_text(h.device_id)));
    // This write lock ends with the block, before the read lock taken further down for the peer
    // count.
    auto pending = setup.server_state->write();
    auto s = co_await std::move(pending);
    // The earlier request served a device that died with it.
    s->snapshot_requests.erase(h.device_id);
  }

  // The acknowledgement: a device admitted by invite code receives its key with the snapshot.
  const OrgKeyStore keys = org_key_store(*app.context);
  HandshakeAckPayload ack;
  ack.device_id = setup.device_id;
  ack.is_leader = true;
  // This may create the organization's key, so it has to come before the key is loaded for sealing
  // below. Without it, a host that had no key yet would send an acknowledgement with nothing
  // sealed in it.
  ack.supports_encryption = keys.load_or_create_org_channel_key(setup.org_hash).has_value();
  ack.current_sync_version = changelog_head(pool);
  ack.org_key_epoch = keys.load_org_key_epoch(setup.org_hash);
  if (peer.route != AdmissionRoute::ByInviteCode) {
    auto rekey = decode_optional_key32_b64(h.rekey_pubkey_b64);
    auto org_key = keys.load_org_channel_key(setup.org_hash);
    // A peer that sent no usable public key, or a host with no key to load, leaves both the sealed
    // key and the proof out; the acknowledgement still goes out.
    if (rekey && org_key.found()) {
      auto sealed = crypto::seal_for_public_key(rekey->view(), org_key.key.view());
      if (sealed) {
        ack.sealed_org_key_b64 = crypto::envelope_to_carrier(*sealed);
        // With K1 kept as the previous key and K2 current, K2 is what gets sealed and K1 makes the
        // proof. The proof covers the epoch and the sealed text, so both must be set before it is
        // made.
        const crypto::Key32 proving = leader_proof_key(keys, setup.org_hash, org_key.key);
        ack.leader_proof_b64 =
            make_leader_proof(proving.view(), setup.org_hash, transcript, ack.org_key_epoch, *ack.sealed_org_key_b64);
      }
    }
  }
  {
    auto pending = setup.server_state->read();
    auto s = co_await std::move(pending);
    // One more than the connections on record: none gives 1, two give 3.
    ack.peer_count = s->connected.size() + 1;
  }
  const std::string ack_text = serialize_sync_message(SyncMessage::make<MessageKind::HandshakeAck>(ack));
  if (auto ec = co_await send_text(ws, ack_text)) {
    co_return fail(fmt::format("Failed to send handshake ack: {}", ec.message()));
  }
  // The larger limit applies only from here, so until it is admitted a peer can send no more than
  // a small first frame.
  ws.read_message_max(kMaxWsMessageBytes);
  co_return peer;
}

// The parameters are taken by value because this coroutine is spawned on its own and may outlive
// the accept loop's iteration, and the server itself.
asio::awaitable<void> handle_peer_connection(tcp::socket socket, AdmissionSetup setup, UnadmittedGate::Ticket ticket,
                                             AfterAdmission after) {
  error_code ignored;
  const auto remote = socket.remote_endpoint(ignored);
  const std::string address = fmt::format("{}:{}", remote.address().to_string(), remote.port());
  WsStream ws(std::move(socket));
  // Bounds the upgrade and closing handshakes in time, but sets no idle timeout and sends no
  // keep-alive pings.
  ws.set_option(websocket::stream_base::timeout{kHandshakeStepTimeout, websocket::stream_base::none(), false});
  ws.read_message_max(kMaxFirstFrameBytes);
  ws.write_buffer_bytes(kWsWriteBufferBytes);
  // Each message goes out as a single frame and is not split to the size of the write buffer.
  ws.auto_fragment(false);

  auto [ec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    setup.app->log->err(fmt::format("[LocalSync] Connection error from {}: {}", address,
                                    ec == beast::error::timeout
                                        ? fmt::format("WebSocket handshake timed out after {}s",
                                                      kHandshakeStepTimeout.count())
                                                                : "WebSocket handshake failed: " + ec.message()));
    co_return;
  }
  setup.app->log->out(fmt::format("[LocalSync] New connection from {}", address));
  // The subscription is made before admission starts and passed on to `after`, so the receiver
  // already exists while the handshake is still running.
  BroadcastReceiver<CloseReason> close_signal;
  {
    auto pending = setup.server_state->read();
    auto s = co_await std::move(pending);
    close_signal = s->close_signal.subscribe();
  }
  auto admitted = co_await admit_peer(ws, setup);
  if (!admitted) {
    setup.app->log->err(fmt::format("[LocalSync] Connection error from {}: {}", address, log_text(admitted.error())));
    beast::get_lowest_layer(ws).socket().close(ignored);
    co_return;
  }
  // The place is given back before the session begins. Held any longer, admitted peers would use
  // up the room meant for those still waiting. With no `after` set, the connection simply closes
  // once acknowledged.
  ticket.release();
  if (after) co_await after(ws, std::move(*admitted), std::move(close_signal));
  beast::get_lowest_layer(ws).socket().close(ignored);
}

namespace {

// The roster goes out at once, then every 10 seconds, until the stop is closed.
asio::awaitable<void> send_rosters(ServerStart& start, BroadcastReceiver<Unit> stop, Sender<Unit> finished) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  // A timer that has already expired makes the first wait finish at once, which sends the first
  // roster without delay.
  tick.expires_after(std::chrono::seconds(0));
  for (;;) {
    auto woke = co_await (tick.async_wait(asio::as_tuple(asio::use_awaitable)) || stop.any());
    if (woke.index() == 1) break;
    // Counted from the last due time, not from now, so the pace does not drift: if a broadcast
    // takes 3 of the 10 seconds, the next wait is 7. A stop is noticed only in the wait, so a
    // broadcast under way is finished first.
    tick.expires_at(tick.expiry() + kRosterInterval);
    auto broadcasting = broadcast_peer_roster(start.device_id, start.server_state, start.sync_state);
    co_await std::move(broadcasting);
  }
  finished.offer(Unit{});
}

// The shutdown closes the listener, which ends the pending accept. `cancel` ends the wait alone
// when the loop ended first.
asio::awaitable<void> close_on_shutdown(ServerStart& start, asio::cancellation_signal& cancel, Sender<Unit> finished) {
  // Binding the slot to this one operation lets the server wake it without a shutdown message. The
  // outcome is not looked at: a message, a closed channel and a cancellation all lead to closing
  // the listener.
  auto waiting = start.shutdown.recv(asio::bind_cancellation_slot(cancel.slot(), asio::as_tuple(asio::use_awaitable)));
  co_await std::move(waiting);
  error_code ignored;
  start.listener.close(ignored);
  finished.offer(Unit{});
}

}  // namespace

// Returns once the listener is closed and both helpers have ended. Peer connections are not waited
// for and may still be running then.
asio::awaitable<void> run_sync_server(ServerStart start, AfterAdmission after) {
  // Shared ownership, because tickets held by connections can outlive this coroutine and still
  // need the gate to give their places back.
  auto gate = std::make_shared<UnadmittedGate>();
  AdmissionSetup setup{start.app, start.server_state, start.device_id, start.org_hash, start.sync_state, start.attachments};
  const auto executor = co_await asio::this_coro::executor;
  // The accept is waited on alone: beside a tick or the shutdown, an accept that had already taken
  // a connection could lose the race and that connection would be closed unanswered.
  BroadcastSender<Unit> rosters_stop(1);
  asio::cancellation_signal stop_watching;
  // Room for one report from each helper, so neither depends on the server reading the channel
  // before it can finish.
  auto [finished_tx, finished] = make_channel<Unit>(2);
  asio::co_spawn(executor, send_rosters(start, rosters_stop.subscribe(), finished_tx), asio::detached);
  asio::co_spawn(executor, close_on_shutdown(start, stop_watching, finished_tx), asio::detached);
  // The server drops its own sender so that the helpers hold the only ones left. Otherwise the
  // channel would stay open after both ended, and the last loop would wait forever.
  finished_tx = Sender<Unit>();
  for (;;) {
    // Each connection gets its own strand, used for its socket and its coroutine alike, so one
    // connection's handlers never run at the same time while separate connections still can.
    auto strand = asio::make_strand(executor);
    auto accepting = start.listener.async_accept(asio::any_io_executor(strand), asio::as_tuple(asio::use_awaitable));
    auto [ec, socket] = co_await std::move(accepting);
    if (ec) {
      // A closed listener means shutdown and ends the loop; with the listener still open the error
      // concerns one accept, so it is logged and the loop goes on.
      if (!start.listener.is_open()) break;
      start.app->log->err(fmt::format("[LocalSync] Accept error: {}", ec.message()));
      continue;
    }
    error_code peer_ec;
    const auto remote = socket.remote_endpoint(peer_ec);
    std::optional<UnadmittedGate::Ticket> ticket;
    // A peer that has already gone may have no remote address. It then gets no ticket, and its
    // socket is closed below without being counted.
    if (!peer_ec) {
      const std::string address = remote.address().to_string();
      bool known = false;
      if (start.sync_state) {
        auto pending = start.sync_state->read();
        auto s = co_await std::move(pending);
        // Known means that a peer which has proven itself is listed at this IP address. The port
        // plays no part, and being merely listed is not enough.
        known = std::any_of(s->peers.begin(), s->peers.end(),
                            [&](const LanPeer& p) { return p.proven && p.ip_address == address; });
      }
      ticket = gate->enter(address, known);
    }
    if (!ticket) {
      // Over the bounds: the peer tries again later.
      socket.close(peer_ec);
      continue;
    }
    // The completion handler logs an exception that escapes the connection, so it ends that
    // connection alone. It holds its own `log`, since `start` may be gone by the time it runs.
    asio::co_spawn(strand, handle_peer_connection(std::move(socket), setup, std::move(*ticket), after),
                   [log = start.app->log](std::exception_ptr error) {
                     if (!error) return;
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       log->err(std::string("[LocalSync] peer connection ended: ") + e.what());
                     } catch (...) {
                       log->err("[LocalSync] peer connection ended");
                     }
                   });
  }
  start.app->log->out("[LocalSync] WebSocket server shutting down");
  error_code ignored;
  start.listener.close(ignored);
  // Replacing the sender drops the old one, which closes the channel the roster loop waits on. The
  // signal after it does the same for the shutdown wait, and has nothing to cancel if that wait
  // already ended.
  rosters_stop = BroadcastSender<Unit>();
  stop_watching.emit(asio::cancellation_type::terminal);
  // Reads the reports until the channel closes. Both helpers hold references to `start`, and one
  // also to `stop_watching`, so returning earlier would destroy what they still use.
  for (;;) {
    auto waiting = finished.recv(asio::as_tuple(asio::use_awaitable));
    auto [ec, done] = co_await std::move(waiting);
    if (ec || !done) break;
  }
}

}  // namespace kalvoro::local_sync
