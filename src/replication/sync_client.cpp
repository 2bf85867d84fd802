/*
 * Keeps this device connected to the device hosting sync: connect, prove who it is, run one
 * session, then wait and try again until stopped. Within a session, small tasks read the stream,
 * the outgoing queue, the stop and two clocks, and hand what they get through one short channel to
 * a single loop, which handles one event at a time and does the writing between them. The
 * handshake comes before that loop and settles the organization's key and whether the practice is
 * fetched as a snapshot or only caught up. Messages that concern the connection itself are handled
 * here; the rest go to the bridge. When a session ends, its tasks are stopped and drained before
 * the stream, the queue and the stop are used again.
 */
#include "replication/sync_client.hpp"

// g++ 12 pairs the coroutine frame's sized delete with the wrong allocation function when it
// inlines Asio's awaitable frames at -O2; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "core/time.hpp"
#include "crypto/cipher.hpp"
#include "crypto/crypto_state.hpp"
#include "replication/attachment_work.hpp"
#include "replication/catch_up.hpp"
#include "replication/handshake.hpp"
#include "replication/org_channel_key.hpp"
#include "replication/peer_secret.hpp"
#include "replication/sealed_frame.hpp"
#include "replication/snapshot_import.hpp"
#include "replication/transfer_chunks.hpp"
#include "core/blocking.hpp"
#include "core/codec.hpp"
#include "store/record.hpp"

namespace kalvoro::local_sync {

using namespace boost::asio::experimental::awaitable_operators;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// Exponential backoff with a quarter of jitter either way. The base doubles from 1000 ms: attempt
// 1 gives 1000, attempt 2 gives 2000, attempt 9 gives 256000. Attempt 0 counts as attempt 1. The
// random value is passed in, so the same arguments give the same delay.
std::uint64_t reconnect_delay_ms(std::uint32_t attempt, std::uint64_t random) {
  // The limit of 20 keeps the shift below the width of the type however high the attempt count
  // climbs; 1000 << 20 still fits easily in 64 bits.
  const std::uint32_t shift = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 20);
  // From attempt 10 on, the doubled value (512000) is over the cap, so the base stays at 300000
  // ms, five minutes.
  const double base = static_cast<double>(std::min<std::uint64_t>(std::uint64_t{1000} << shift, 300'000));
  // A double holds 53 significant bits, so the top 53 bits of the random value are scaled to a
  // fraction from 0 up to, but not including, 1.
  const double r = static_cast<double>(random >> 11) * 0x1.0p-53;
  // A fraction of 0 gives 0.75 of the base, 0.5 the base itself, and just under 1 almost 1.25 of
  // it. The jitter is applied after the cap, so the longest wait is close to 375000 ms and not
  // 300000. It keeps devices that lost the same host from all returning at the same moment.
  const double delay = std::max(base * (1.0 + (r * 0.5 - 0.25)), 250.0);
  if (!(delay > 0)) return 0;
  if (delay >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(delay);
}

// Matches on the address text exactly, so the address the client was started with must be written
// the way the peer list writes it. An entry at that address which is no longer marked as leader
// does not count. The caller holds the state's lock.
bool host_still_announced(const LocalSyncState& state, std::string_view address, std::uint16_t port) {
  return std::any_of(state.peers.begin(), state.peers.end(), [&](const LanPeer& p) {
    return p.is_leader && p.ip_address == address && p.ws_port == port;
  });
}

// Replaces last_seen with a marker instead of removing the peer, which leaves the removal to the
// check of silent peers. True is returned only when an entry was newly marked, so repeated
// failures against the same host do not log the same line again.
bool leave_silent_host_to_expiry(LocalSyncState& state, std::string_view address, std::uint16_t port) {
  bool marked = false;
  for (auto& p : state.peers) {
    // An entry that already carries the marker is skipped, which is what makes a second call
    // answer false.
    if (p.ip_address != address || p.ws_port != port || p.last_seen == kHostNotListening) continue;
    p.last_seen = std::string(kHostNotListening);
    marked = true;
  }
  return marked;
}

// Undoes leave_silent_host_to_expiry once the host has answered. Only entries still carrying the
// marker are touched: a last_seen that was written since then is left as it is.
bool keep_reached_host(LocalSyncState& state, std::string_view address, std::uint16_t port, std::string_view now_text) {
  bool kept = false;
  for (auto& p : state.peers) {
    if (p.ip_address != address || p.ws_port != port || p.last_seen != kHostNotListening) continue;
    p.last_seen = std::string(now_text);
    kept = true;
  }
  return kept;
}

// Reduces what the host sent to a fixed set of words. A reason outside the list, an empty one
// included, becomes "refused", so the status and the text made from it hold none of the host's own
// wording. The clock difference is kept for clock_out_of_step alone and dropped for the other
// reasons.
HandshakeRefusal read_handshake_refusal(std::string_view reason, std::optional<std::int64_t> clock_ahead_by) {
  static constexpr std::string_view kKnown[] = {"not_admitted",       "key_proof_failed",  "revoked",
                                                "identity_not_verified", "key_not_trusted", "not_active_member",
                                                "clock_out_of_step"};
  const bool known = std::find(std::begin(kKnown), std::end(kKnown), reason) != std::end(kKnown);
  HandshakeRefusal out{std::string(known ? reason : std::string_view("refused")), std::nullopt};
  if (out.reason == "clock_out_of_step") out.clock_ahead_by = clock_ahead_by;
  return out;
}

// The text starts with kAdmissionRefusedPrefix because the session later recognises it by that
// prefix and clears it on a successful handshake; changing the start here would leave an old
// refusal on show. For clock_out_of_step and -90 it ends with "(this device's clock is 90 s behind
// the host's)".
std::string compose_admission_refusal(std::string_view reason, std::optional<std::int64_t> clock_ahead_by) {
  const HandshakeRefusal refusal = read_handshake_refusal(reason, clock_ahead_by);
  std::string text = fmt::format("{}{}: the device hosting sync did not let this device in", kAdmissionRefusedPrefix,
                                 refusal.reason);
  if (refusal.clock_ahead_by) {
    const std::int64_t by = *refusal.clock_ahead_by;
    text += fmt::format(" (this device's clock is {} s {} the host's)", by < 0 ? -by : by, by < 0 ? "behind" : "ahead of");
  }
  return text;
}

namespace {

// What the reader hands the session: one frame or the end of the stream.
struct Frame {
  // Other is a message that is not text. End is an orderly close, ReadError any other failure,
  // with the stream's message in `text`. Nothing follows End or ReadError, since the reader stops
  // after handing either over.
  enum class Kind { Text, Other, End, ReadError };
  Kind kind = Kind::End;
  std::string text;
};

// What the session's loop takes next, from whichever of its sources spoke: the host, this device's
// queue toward the host, the stop, the ping clock. Each source has a task that hands its values
// over one by one, so a wait never takes a value it then throws away, and each source's order holds.
struct Event {
  enum class Kind { Frame, Queued, QueueClosed, Shutdown, Ping, Sweep };
  Kind kind = Kind::Frame;
  Frame frame;
  // Set for Queued; empty for QueueClosed, where the missing message is itself the news.
  std::optional<SyncMessage> queued;
};

// Small: a frame may be large, and the feeders wait for room rather than read ahead.
constexpr std::size_t kEventSlots = 4;

// The feeders beside the reader, and how the session ends them: `ending` first, then each one's
// own wait is cancelled. A value already taken when the cancel comes is still handed over.
struct Feeders {
  // Needed beside the signals because a cancel reaches only a wait in progress. A feeder that is
  // busy handing over a value misses the cancel, and sees this flag when it comes round its loop
  // instead of starting a new wait.
  bool ending = false;
  asio::cancellation_signal queue;
  asio::cancellation_signal stop;
  asio::cancellation_signal ticks;
  asio::cancellation_signal sweeps;
};

// The only task that reads the stream, so that no wait of the session ever cancels a read.
asio::awaitable<void> read_frames(WsStream& ws, Sender<Event> events) {
  // One message per turn, each into a fresh buffer. The send waits while the channel is full, so a
  // slow session stops the reading, and the host is held back by the connection itself instead of
  // messages piling up in memory.
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    Event e;
    // Both a finished close handshake and a plain end of the TCP stream count as the host having
    // closed. A read broken off by the session's own teardown lands in the next branch as an
    // error, by which time only the drain is listening.
    if (ec == websocket::error::closed || ec == asio::error::eof) {
      e.frame.kind = Frame::Kind::End;
    } else if (ec) {
      e.frame.kind = Frame::Kind::ReadError;
      e.frame.text = ec.message();
    } else if (ws.got_text()) {
      e.frame.kind = Frame::Kind::Text;
      e.frame.text = beast::buffers_to_string(buffer.data());
    } else {
      e.frame.kind = Frame::Kind::Other;
    }
    // Worked out before the event is moved into the channel.
    const bool last = e.frame.kind == Frame::Kind::End || e.frame.kind == Frame::Kind::ReadError;
    auto handing = events.send(std::move(e), asio::as_tuple(asio::use_awaitable));
    auto [sec, taken] = co_await std::move(handing);
    // Leaving the loop destroys this task's Sender. The drain in run_leader_connection counts on
    // that: the channel ends when the last copy is gone.
    if (sec || !taken || last) break;
  }
}

// This device's queue toward the host. The queue outlives the session, so its wait is cancelled
// alone, which never takes a message.
asio::awaitable<void> forward_queue(Receiver<SyncMessage>& queue, Sender<Event> events, Feeders& feeders) {
  while (!feeders.ending) {
    // The cancellation slot is bound to this receive and not to the send below. A message that has
    // left the queue is therefore still handed over during teardown, where it is counted as
    // unsent.
    auto waiting = queue.recv(asio::bind_cancellation_slot(feeders.queue.slot(), asio::as_tuple(asio::use_awaitable)));
    auto [ec, message] = co_await std::move(waiting);
    if (ec == asio::error::operation_aborted) break;
    Event e;
    // No message and no abort means the senders of the queue are gone. That ends this feeder but
    // not the session, which goes on receiving.
    e.kind = message ? Event::Kind::Queued : Event::Kind::QueueClosed;
    e.queued = std::move(message);
    const bool last = e.kind == Event::Kind::QueueClosed;
    auto handing = events.send(std::move(e), asio::as_tuple(asio::use_awaitable));
    auto [sec, taken] = co_await std::move(handing);
    if (sec || !taken || last) break;
  }
}

// The stop: a signal or its sender gone. Once.
asio::awaitable<void> forward_stop(StopReceiver& stop, Sender<Event> events, Feeders& feeders) {
  auto waiting = stop.recv(asio::bind_cancellation_slot(feeders.stop.slot(), asio::as_tuple(asio::use_awaitable)));
  auto [ec, signal] = co_await std::move(waiting);
  (void)signal;
  // Only the cancel from teardown is ignored. Any other outcome, the sender having gone away
  // included, is passed on as a shutdown.
  if (ec == asio::error::operation_aborted) co_return;
  Event e;
  e.kind = Event::Kind::Shutdown;
  auto handing = events.send(std::move(e), asio::as_tuple(asio::use_awaitable));
  co_await std::move(handing);
}

// A ping (or an attachment sweep) is due every `interval`, counted from when the last one was handed over.
asio::awaitable<void> tick_pings(std::chrono::milliseconds interval, Sender<Event> events, Feeders& feeders,
                                 Event::Kind kind = Event::Kind::Ping) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // A cancellation signal holds one handler at a time. The ping clock and the sweep clock wait
  // side by side, so sharing a signal would let one replace the other's handler and leave a clock
  // that cannot be cancelled.
  auto& signal = kind == Event::Kind::Ping ? feeders.ticks : feeders.sweeps;
  while (!feeders.ending) {
    // Started anew after the previous tick was accepted by the channel. While the channel is full
    // no timer runs, so ticks missed behind a long piece of work are not made up for in a burst.
    timer.expires_after(interval);
    auto waiting = timer.async_wait(asio::bind_cancellation_slot(signal.slot(), asio::as_tuple(asio::use_awaitable)));
    auto [ec] = co_await std::move(waiting);
    if (ec) break;
    Event e;
    e.kind = kind;
    auto handing = events.send(std::move(e), asio::as_tuple(asio::use_awaitable));
    auto [sec, taken] = co_await std::move(handing);
    if (sec || !taken) break;
  }
}

// The buffer only points at `text`, so the caller's string must live until the await returns. The
// stream allows one write at a time, which holds because the session awaits each call before it
// goes on. The error is returned as a value: some callers end the session on it, others just log
// it.
asio::awaitable<beast::error_code> send_text(WsStream& ws, const std::string& text) {
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return ec;
}

// The next frame within `wait`, none when the time passed first. Only the reader runs before the
// loop, so every event here is a frame; one taken as the time runs out goes with the session.
asio::awaitable<std::optional<Frame>> next_frame(Receiver<Event>& events, std::chrono::seconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  // The first side to finish cancels the other. Both report errors as values and not as
  // exceptions, so a failed receive also ends the wait at once instead of leaving it to the timer.
  auto got = co_await (events.recv(asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (got.index() == 1) co_return std::nullopt;
  auto [ec, event] = std::move(std::get<0>(got));
  // A channel that ended without a frame is treated like a host that closed, so callers have one
  // case fewer to tell apart.
  if (ec || !event) co_return Frame{Frame::Kind::End, {}};
  co_return std::move(event->frame);
}

// What a handshake wait must end with is one text frame; each other end has its own error text.
struct ReplyErrors {
  std::string_view timed_out;
  std::string_view closed;
  std::string_view read_error;  // followed by the stream's error
  std::string_view not_text;
};

// Turns the outcome of one wait into its text or into the error that names the step. A missing
// frame is the timeout. The two handshake waits share this and differ in the texts they pass.
Result<std::string> text_of(std::optional<Frame> frame, const ReplyErrors& errors) {
  if (!frame) return fail(std::string(errors.timed_out));
  switch (frame->kind) {
    case Frame::Kind::Text:
      return std::move(frame->text);
    case Frame::Kind::End:
      return fail(std::string(errors.closed));
    case Frame::Kind::ReadError:
      return fail(std::string(errors.read_error) + frame->text);
    case Frame::Kind::Other:
      break;
  }
  return fail(std::string(errors.not_text));
}

// No pool, no connection, a failed query, no live row and an empty column all give none. The
// handshake is then sent without the assertion; nothing here makes the session fail.
std::optional<std::string> own_identity_assertion(const db::PoolHandle& pool, const std::string& device_id) {
  if (!pool) return std::nullopt;
  auto conn = pool->acquire();
  if (!conn) return std::nullopt;
  auto v = db::query_scalar<std::optional<std::string>>(
      conn->get(), "SELECT identity_assertion FROM org_device_keys WHERE id = ? AND is_deleted = 0",
      std::optional<std::string>(), device_id);
  if (!v) return std::nullopt;
  return *v;
}

// Without an invite code or a database there is nothing to ask for or nowhere to put it. Past
// that, doubt counts as yes: a failed connection, a failed query or a missing setting all lead to
// asking for the snapshot, and only a stored "true" stops it. note_bootstrapped writes that value.
bool want_snapshot(const ClientStart& start) {
  if (!start.invite_code || !start.pool) return false;
  auto conn = start.pool->acquire();
  if (!conn) return true;
  auto v = db::query_scalar<std::optional<std::string>>(conn->get(), "SELECT value FROM settings WHERE key = ?",
                                                        std::optional<std::string>(), "lan_sync_bootstrapped");
  return !(v && *v && **v == "true");
}

// The refusals this device's removals met, newest last, one per removed device.
void keep_removal_refusal(std::vector<RemovalRefusal>& list, RemovalRefusal entry) {
  constexpr std::size_t kCap = 10;
  // The older entry for the same pair is removed first, so a repeated refusal moves to the end
  // with its new reason and time and does not use up a second of the ten places.
  std::erase_if(list, [&](const RemovalRefusal& r) {
    return r.by_device_id == entry.by_device_id && r.device_id == entry.device_id;
  });
  list.push_back(std::move(entry));
  while (list.size() > kCap) list.erase(list.begin());
}

// The whole session after the reader is running; the caller winds the reader down on every way out.
class Session {
 public:
  // Apart from the key store and its own state, the session holds references, so the stream, the
  // start data, the channel ends and the feeders must outlive it. The reader must already be
  // running.
  Session(WsStream& ws, ClientStart& start, Receiver<Event>& events, const Sender<Event>& feed, Feeders& feeders)
      : ws_(ws),
        start_(start),
        events_(events),
        feed_(feed),
        feeders_(feeders),
        log_(*start.app->log),
        keys_(org_key_store(*start.app->context)) {
    // The organization's key is left out of this set on purpose: it can change during the session,
    // so each attachment call is given the current key_ instead.
    attachments_.store = start.attachments;
    attachments_.pool = start.pool;
    attachments_.org_hash = start.org_hash;
    attachments_.log = &log_;
  }

  // Goes through the fixed order of a connection: challenge, handshake, acknowledgement, key
  // adoption, first request, then the loop. An early return is enough on failure, because
  // run_leader_connection winds down the tasks whatever the outcome. Ok means an orderly end, an
  // error is logged by run_sync_client, and both are followed by a new attempt unless the client
  // is stopped.
  asio::awaitable<Status> run() {
    bool snapshot = false;
    {
      auto pending = start_.client_state->read();
      auto c = co_await std::move(pending);
      snapshot = !c->snapshot_imported;
    }
    // The flag in the client state is checked first, in its own scope, so that its lock is
    // released before the database is read. A snapshot imported earlier in this run is not asked
    // for again, even if noting it in the settings failed.
    snapshot = snapshot && want_snapshot(start_);
    want_snapshot_ = snapshot;
    auto challenging = next_frame(events_, kHandshakeReplyWait);
    auto first = co_await std::move(challenging);
    auto first_text = text_of(std::move(first), {"Timed out waiting for the leader's handshake challenge",
                                                 "Leader closed the connection before the handshake",
                                                 "WebSocket error before handshake: ",
                                                 "Expected a handshake challenge from the leader"});
    if (!first_text) co_return fail(first_text.error());
    auto parsed = parse_sync_message(*first_text);
    if (parsed) {
      // A host may answer with an error in place of the challenge. Its code and message go into
      // the result, which says more than the general text below.
      if (const auto* refused = parsed->get<MessageKind::Error>())
        co_return fail(fmt::format("Leader refused the connection: {} {}", refused->code, refused->message));
    }
    if (!parsed || !parsed->get<MessageKind::HandshakeChallenge>())
      co_return fail("Expected a handshake challenge from the leader");
    const HandshakeChallengePayload challenge = *parsed->get<MessageKind::HandshakeChallenge>();

    // The handshake.
    KeyLoad held = keys_.load_org_channel_key(start_.org_hash);
    // With no stored key, key_ stays empty: the handshake then says that encryption is not
    // supported and carries no member key proof, and entity data cannot be sealed until a key
    // arrives.
    if (held.found()) key_ = held.key;
    // A joiner's rekey key is its onboarding key: the snapshot is sealed to it, and it is kept until
    // the device holds its secret, so that it can prove the key if it must be served again.
    const crypto::Key32 rekey_secret =
        snapshot ? load_or_make_joining_key(start_.app->context->keyring.get(), *process_peer_secret_cache(),
                                            start_.org_hash, start_.device_id)
                 : crypto::generate_random_key();
    // Read once, so that every proof below is made over the same time as the one sent in
    // auth_timestamp.
    const auto now_secs = std::chrono::duration_cast<std::chrono::seconds>(
                              start_.app->context->clock->wall().time_since_epoch())
                              .count();
    HandshakePayload hs;
    hs.device_id = start_.device_id;
    hs.org_hash = start_.org_hash;
    hs.protocol_version = "1.0";
    hs.device_name = start_.device_name;
    hs.supports_encryption = key_.has_value();
    hs.rekey_pubkey_b64 = crypto::x25519_public_key_b64(rekey_secret.view());
    hs.user_id = start_.user_id;
    hs.user_display_name = start_.user_display_name;
    hs.identity_assertion = own_identity_assertion(start_.pool, start_.device_id);
    {
      // The proofs are made over a copy that already carries the time, while hs gets the time only
      // when a proof was actually made. The identity fields and the rekey key must therefore be
      // set before this point. Each proof stands alone: one that cannot be made is left out and
      // the others are still sent.
      HandshakePayload stamped = hs;
      stamped.auth_timestamp = now_secs;
      const TranscriptInputs in = transcript_inputs(stamped, challenge.challenge_b64);
      PeerSecretStore secrets(start_.app->context->keyring, process_peer_secret_cache());
      if (auto signature = secrets.sign(in)) {
        hs.auth_signature_b64 = std::move(*signature);
        hs.auth_timestamp = now_secs;
      }
      // A host that holds an admission key can let this device in on its directory row, proven with
      // the device's own sync secret.
      if (challenge.admission_pubkey_b64) {
        auto secret = crypto::keyring_get_bytes(*start_.app->context->keyring, crypto::kAppService,
                                                crypto::kSyncDeviceSecretAccount);
        // The secret must be exactly 32 bytes to serve as a key. A missing one or one of another
        // length only means that this proof is left out.
        if (secret && secret->size() == 32) {
          const crypto::Key32 device_secret = crypto::Key32::from(*secret);
          if (auto proof = make_device_key_proof(device_secret.view(), *challenge.admission_pubkey_b64, in)) {
            hs.device_key_proof_b64 = std::move(*proof);
            hs.auth_timestamp = now_secs;
          }
        }
        // Outside the length check, so that the bytes read from the keyring are wiped even when
        // they were not used.
        if (secret) crypto::wipe(*secret);
      }
      // The code never travels: a proof made from it stands for it.
      if (start_.invite_code) {
        hs.invite_proof_b64 = make_invite_proof(*start_.invite_code, start_.org_hash, in);
        hs.auth_timestamp = now_secs;
      }
      // A device that holds the practice's key proves it: a host that took over from the one that
      // invited it lets it in by that.
      if (key_) {
        hs.member_key_proof_b64 = make_member_key_proof(key_->view(), start_.org_hash, in);
        hs.auth_timestamp = now_secs;
      }
      // Sent only by a device that is about to ask for the snapshot. It is made with the private
      // half of the key whose public half is in rekey_pubkey_b64, so the host can tell that the
      // receiver of the sealed data holds it.
      if (snapshot && challenge.admission_pubkey_b64) {
        hs.recipient_key_proof_b64 = make_recipient_key_proof(rekey_secret.view(), *challenge.admission_pubkey_b64, in);
        if (hs.recipient_key_proof_b64) hs.auth_timestamp = now_secs;
      }
    }
    // hs is copied here and not moved, because the transcript for the key adoption is built from
    // it again after the acknowledgement.
    const std::string hello = serialize_sync_message(SyncMessage::make<MessageKind::Handshake>(hs));
    if (auto ec = co_await send_text(ws_, hello)) co_return fail("Failed to send handshake: " + ec.message());

    // The acknowledgement.
    auto acking = next_frame(events_, kHandshakeReplyWait);
    auto reply = co_await std::move(acking);
    auto reply_text = text_of(std::move(reply), {"Timeout waiting for handshake ack",
                                                 "Connection closed before handshake ack",
                                                 "Error receiving handshake ack: ",
                                                 "Expected text message for handshake ack"});
    if (!reply_text) co_return fail(reply_text.error());
    auto answer = parse_sync_message(*reply_text);
    if (!answer) co_return fail("Unexpected response to handshake");
    if (const auto* refused = answer->get<MessageKind::Error>()) {
      // Only this code means that the device was not admitted, and only it is written to the
      // status. Other errors just end the attempt with their text.
      if (refused->code == "UNAUTHORIZED") {
        std::string reason;
        std::optional<std::int64_t> ahead_by;
        // The details are free-form JSON, so the object and each field are checked for their type
        // before use. Without a usable "admission" the reason stays empty and is shown as
        // "refused"; without a whole-number "host_time" no clock difference is given.
        if (refused->details && refused->details->value.is_object()) {
          auto it = refused->details->value.find("admission");
          if (it != refused->details->value.end() && it->is_string()) reason = it->get<std::string>();
          auto host_time = refused->details->value.find("host_time");
          if (host_time != refused->details->value.end() && host_time->is_number_integer()) {
            const auto here = std::chrono::duration_cast<std::chrono::seconds>(
                                  start_.app->context->clock->wall().time_since_epoch())
                                  .count();
            // Positive when this device is ahead. With 1000 here and 1090 at the host the result
            // is -90, which is told as 90 s behind.
            ahead_by = here - host_time->get<std::int64_t>();
          }
        }
        auto pending = start_.sync_state->write();
        auto s = co_await std::move(pending);
        s->last_error = compose_admission_refusal(reason, ahead_by);
        s->refusal = read_handshake_refusal(reason, ahead_by);
        s->refused_by = fmt::format("{}:{}", start_.leader_address, start_.leader_port);
      }
      co_return fail(fmt::format("Handshake error: {} - {}", refused->code, refused->message));
    }
    const auto* ack_ptr = answer->get<MessageKind::HandshakeAck>();
    if (!ack_ptr) co_return fail("Unexpected response to handshake");
    const HandshakeAckPayload ack = *ack_ptr;
    {
      auto pending = start_.sync_state->write();
      auto s = co_await std::move(pending);
      // Only a text that an earlier refusal left is cleared. Another error, such as a failed
      // snapshot import, is still true after a new handshake and stays.
      if (s->last_error && s->last_error->starts_with(kAdmissionRefusedPrefix)) s->last_error.reset();
      s->refusal.reset();
      s->refused_by.clear();
    }
    {
      auto pending = start_.client_state->write();
      auto c = co_await std::move(pending);
      c->phase = 2;
      c->leader_device_id = ack.device_id;
      log_.out(fmt::format("[LocalSync] Handshake complete with leader: {} (peers: {}, leader_version: {})",
                           log_text(ack.device_id), ack.peer_count, ack.current_sync_version));
      // Built from hs as it was sent, with the auth_timestamp the host received, if there was one,
      // and with the same challenge.
      const TranscriptInputs in = transcript_inputs(hs, challenge.challenge_b64);
      const KeyAdoption adoption = adopt_org_key(ack, in, start_.org_hash, rekey_secret.view(), key_,
                                                 keys_.load_org_key_epoch(start_.org_hash));
      using O = KeyAdoption::Outcome;
      if (adoption.outcome == O::Adopted && adoption.key) {
        const std::string key_b64 =
            base64_encode(std::span<const std::uint8_t>(adoption.key->data(), adoption.key->size()));
        // The key is stored first, and only then are the epoch and key_ changed. If storing fails,
        // all three stay with the old key, so the session does not use a key that the next
        // connection would not find, and no newer epoch is recorded beside an older key.
        if (auto stored = keys_.store_org_channel_key(start_.org_hash, key_b64); !stored) {
          log_.err("[LocalSync] leader sent an org channel key we could not open; keeping the existing one");
        } else {
          if (!adoption.log.empty()) log_.out(adoption.log);
          keys_.store_org_key_epoch(start_.org_hash, ack.org_key_epoch);
          key_ = adoption.key;
        }
      } else if (!adoption.log.empty()) {
        log_.err(adoption.log);
      }
    }
    // Kept for the catch-up request that follows a snapshot import, which is sent long after this
    // acknowledgement is gone.
    leader_id_ = ack.device_id;
    ack_version_ = ack.current_sync_version;

    // A device that needs the practice asks for the snapshot and nothing else. Its catch-up
    // request waits until take_snapshot_complete has imported it. Any other device asks for the
    // changes right away.
    if (snapshot) {
      // Must be set before the request, which takes its public key from here. It is kept for the
      // session, since both the snapshot and the keys that come with it are opened with it.
      snapshot_secret_ = rekey_secret;
      auto requesting = request_snapshot();
      co_await std::move(requesting);
    } else {
      SyncRequestPayload request =
          carry_catch_up_cursor(start_.pool, *start_.app->context->clock, ack.device_id, ack.current_sync_version);
      {
        auto pending = start_.client_state->write();
        auto c = co_await std::move(pending);
        // Noted before the request is moved into its message below.
        c->last_sync_version = request.since_version;
      }
      log_.out(fmt::format("[LocalSync] requesting catch-up from {} since {} (leader at {})", log_text(ack.device_id),
                           request.since_version, ack.current_sync_version));
      const std::string text = serialize_sync_message(SyncMessage::make<MessageKind::SyncRequest>(std::move(request)));
      if (auto ec = co_await send_text(ws_, text))
        log_.err("[LocalSync] Failed to send sync request: " + ec.message());
    }
    // A send queued on a session that then ended is lost with it: the outbox goes again now.
    if (start_.on_session_ready) start_.on_session_ready();
    auto looping = receive_loop();
    co_return co_await std::move(looping);
  }

  // Shutdown was asked for: the close frame goes out first.
  bool shut_down() const { return shut_down_; }

 private:
  // The one place where events are taken after the handshake. Each is handled to its end before
  // the next is taken, so replies, pings, queued messages and attachment frames do not write over
  // each other.
  asio::awaitable<Status> receive_loop() {
    const auto ex = co_await asio::this_coro::executor;
    // The first ping goes out at once, ahead of the loop; the clock counts from it.
    {
      auto pinging = send_ping();
      if (auto sent = co_await std::move(pinging); !sent) co_return sent;
    }
    // Started only now because next_frame takes every event for a frame. Messages queued during
    // the handshake have waited in the queue and are forwarded from here on.
    asio::co_spawn(ex, forward_queue(start_.outgoing, feed_, feeders_), asio::detached);
    asio::co_spawn(ex, forward_stop(start_.shutdown, feed_, feeders_), asio::detached);
    asio::co_spawn(ex, tick_pings(start_.ping_interval, feed_, feeders_), asio::detached);
    // The first sweep goes out at once too.
    {
      auto sweeping = sweep_attachments_from_host(attachments_, key_, ws_);
      co_await std::move(sweeping);
    }
    asio::co_spawn(ex, tick_pings(kAttachmentSweepInterval, feed_, feeders_, Event::Kind::Sweep), asio::detached);
    for (;;) {
      auto waiting = events_.recv(asio::as_tuple(asio::use_awaitable));
      auto [ec, event] = co_await std::move(waiting);
      if (ec || !event) co_return fail(std::string("the session's sources ended before it did"));
      switch (event->kind) {
        case Event::Kind::Shutdown: {
          log_.out("[LocalSync] Received shutdown signal");
          shut_down_ = true;
          // The outcome of the close is not used: whether or not the host answers, the session is
          // over.
          auto closing = ws_.async_close(websocket::close_code::none, asio::as_tuple(asio::use_awaitable));
          auto [cec] = co_await std::move(closing);
          (void)cec;
          co_return ok();
        }
        // The session goes on without the queue; it still receives, pings and sweeps.
        case Event::Kind::QueueClosed:
          break;
        case Event::Kind::Queued: {
          auto sending = send_queued(std::move(*event->queued));
          if (auto sent = co_await std::move(sending); !sent) co_return sent;
          break;
        }
        case Event::Kind::Ping: {
          auto pinging = send_ping();
          if (auto sent = co_await std::move(pinging); !sent) co_return sent;
          break;
        }
        case Event::Kind::Sweep: {
          auto sweeping = sweep_attachments_from_host(attachments_, key_, ws_);
          co_await std::move(sweeping);
          break;
        }
        case Event::Kind::Frame: {
          Frame& frame = event->frame;
          // A close by the host is an ordinary end and not an error. A read error is returned with
          // its text, and a message that is not text is passed over without ending anything.
          if (frame.kind == Frame::Kind::End) {
            log_.out("[LocalSync] Server closed connection");
            co_return ok();
          }
          if (frame.kind == Frame::Kind::ReadError) co_return fail("Read error: " + frame.text);
          if (frame.kind != Frame::Kind::Text) break;
          auto taking = take_frame(std::move(frame.text));
          // Ending with ok brings run_sync_client back to a new connection, whose handshake can
          // deliver the current key.
          if (!co_await std::move(taking)) co_return ok();  // too many frames that do not open
          break;
        }
      }
    }
  }

  // The ping tells the host whether this device is idle. The flag is copied in its own scope so
  // that the status lock is not held while the stream is written. A failed write ends the session,
  // which is how a dead connection is noticed when there is nothing else to send.
  asio::awaitable<Status> send_ping() {
    bool idle = false;
    {
      auto pending = start_.sync_state->read();
      auto s = co_await std::move(pending);
      idle = s->is_idle;
    }
    const std::string text = serialize_sync_message(
        SyncMessage::make<MessageKind::Ping>(PingPayload{utc_timestamp_now(*start_.app->context->clock), idle}));
    if (auto ec = co_await send_text(ws_, text)) co_return fail("Failed to send ping: " + ec.message());
    co_return ok();
  }

  // Only a failed write ends the session. A message that cannot be sealed, or that must not go out
  // unsealed, is logged and dropped with ok, so that one such message does not cost the
  // connection.
  asio::awaitable<Status> send_queued(SyncMessage message) {
    SyncMessage out = std::move(message);
    switch (classify_outgoing(out.kind(), key_.has_value())) {
      case Outgoing::Seal: {
        // key_ is used without a check here, so classify_outgoing may answer Seal only when it was
        // told that a key is held.
        auto sealed = encrypt_sync_message(key_->view(), start_.org_hash, out);
        if (!sealed) {
          log_.err("[LocalSync] dropping a frame that failed to encrypt: " + sealed.error());
          co_return ok();
        }
        out = std::move(*sealed);
        break;
      }
      case Outgoing::Refuse:
        log_.err("[LocalSync] dropping entity-data frame: no org channel key to encrypt with");
        co_return ok();
      case Outgoing::SendPlain:
        break;
    }
    const std::string text = serialize_sync_message(out);
    if (auto ec = co_await send_text(ws_, text)) co_return fail("Failed to send message: " + ec.message());
    co_return ok();
  }

  // False when the session should end to pick up the current key.
  asio::awaitable<bool> take_frame(std::string text) {
    // Answers true for each frame it drops as well as for those it handles. The sorting by
    // classify_arrival comes before any handling, so entity data that arrives unsealed is turned
    // away before it can reach the bridge.
    auto parsed = parse_sync_message(text);
    if (!parsed) {
      log_.err("[LocalSync] Failed to parse message: " + parsed.error());
      co_return true;
    }
    SyncMessage message = std::move(*parsed);
    switch (classify_arrival(message, key_.has_value())) {
      case Arrival::DropSealedWithoutKey:
        log_.err("[LocalSync] Received encrypted frame but no org channel key; skipping");
        co_return true;
      case Arrival::RefusePlaintextEntityData:
        log_.err(fmt::format("[LocalSync] refusing plaintext entity-data frame ({})",
                             plaintext_refusal_reason(key_.has_value())));
        co_return true;
      case Arrival::Handle:
        break;
      case Arrival::Open: {
        auto opened = decrypt_sync_message(key_->view(), start_.org_hash, *message.get<MessageKind::Encrypted>());
        if (!opened) {
          ++undecryptable_;
          log_.err("[LocalSync] Failed to decrypt frame: " + opened.error());
          // One frame that does not open is tolerated; the second in a row ends the session. For
          // example, bad, good, bad goes on, since the good frame sets the count back to 0, while
          // bad, bad gives 2 and reconnects. A plain frame in between does not reset the count.
          if (undecryptable_ > 1) {
            log_.err(fmt::format(
                "[LocalSync] {} undecryptable frames in a row; reconnecting to pick up the current org key",
                undecryptable_));
            co_return false;
          }
          co_return true;
        }
        undecryptable_ = 0;
        message = std::move(*opened);
        if (!acts_on_opened(message)) co_return true;  // opened once only
        break;
      }
    }
    auto dispatching = dispatch(std::move(message));
    co_await std::move(dispatching);
    co_return true;
  }

  // What concerns this connection or the status is dealt with here; everything else goes to the
  // bridge. Waiting here holds up the whole loop, while the bridge starts a task and returns at
  // once.
  asio::awaitable<void> dispatch(SyncMessage message) {
    if (const auto* refused = message.get<MessageKind::RemovalRefused>()) {
      std::string reason = refused->reason;
      // Reasons outside these three are stored as "author_not_verified", so the status holds only
      // words the rest of the program can know.
      if (reason != "not_administrator" && reason != "author_not_verified" && reason != "restored_since")
        reason = "author_not_verified";
      RemovalRefusal entry{start_.device_id, refused->device_id, std::move(reason),
                           utc_timestamp_now(*start_.app->context->clock)};
      auto pending = start_.sync_state->write();
      auto s = co_await std::move(pending);
      keep_removal_refusal(s->removal_refusals, std::move(entry));
      co_return;
    }
    if (const auto* roster = message.get<MessageKind::PeerRoster>()) {
      // One stamp for the whole roster, taken before the status is locked.
      const std::string stamp = next_write_stamp(*start_.app->context);
      auto pending = start_.sync_state->write();
      auto s = co_await std::move(pending);
      for (const auto& e : roster->entries) {
        // The roster can name this device too; it is not its own peer.
        if (e.device_id == start_.device_id) continue;
        auto it = std::find_if(s->peers.begin(), s->peers.end(),
                               [&](const LanPeer& p) { return p.device_id == e.device_id; });
        if (it != s->peers.end()) {
          it->user_id = e.user_id;
          it->user_display_name = e.user_display_name;
          it->is_leader = e.is_leader;
          it->is_away = e.is_away;
          // An entry without an address is known only through the roster, so the roster is what
          // keeps it fresh. One with an address keeps its last_seen, which also leaves a
          // kHostNotListening mark in place. Peers missing from the roster are not removed here.
          if (it->ip_address.empty()) it->last_seen = stamp;
          continue;
        }
        // Made without an address or port, so that later rosters refresh its last_seen in the
        // branch above.
        LanPeer p;
        p.device_id = e.device_id;
        p.org_hash = start_.org_hash;
        p.last_seen = stamp;
        p.user_id = e.user_id;
        p.user_display_name = e.user_display_name;
        p.is_leader = e.is_leader;
        p.is_away = e.is_away;
        s->peers.push_back(std::move(p));
      }
      co_return;
    }
    if (const auto* refused = message.get<MessageKind::Error>()) {
      auto taking = take_refusal(*refused);
      co_await std::move(taking);
      co_return;
    }
    if (auto* chunk = message.get<MessageKind::SnapshotChunk>()) {
      // Read before the chunk is moved into the assembly, because the log line below may still
      // need it.
      const std::uint32_t declared = chunk->total_chunks;
      if (!want_snapshot_ || !assembly_.keep(std::move(*chunk)))
        log_.err(fmt::format("[LocalSync] Dropping snapshot chunk (want_snapshot={}, have={}, declared_total={})",
                             want_snapshot_, assembly_.kept(), declared));
      co_return;
    }
    if (const auto* complete = message.get<MessageKind::SnapshotComplete>()) {
      auto taking = take_snapshot_complete(*complete);
      co_await std::move(taking);
      co_return;
    }
    switch (message.kind()) {
      // These need the stream and the current key, which the bridge does not have, so they are
      // answered within the session.
      case MessageKind::AttachmentRequest:
      case MessageKind::AttachmentChunk:
      case MessageKind::AttachmentNotFound: {
        auto handling = handle_host_attachment_frame(attachments_, key_, ws_, message);
        co_await std::move(handling);
        co_return;
      }
      default:
        start_.bridge(std::move(message));
    }
  }

  // The host seals the practice and the keys to the key this connection's handshake bound (the
  // rekey key); the invite code stays on this device.
  asio::awaitable<void> request_snapshot() {
    // Asks for the practice sealed to the same public key the handshake announced;
    // snapshot_secret_ must be set. A failed send is only logged, and the loop's first ping then
    // finds out whether the stream still works.
    SnapshotRequestPayload request;
    request.device_id = start_.device_id;
    request.device_name = start_.device_name;
    request.recipient_pubkey_b64 = crypto::x25519_public_key_b64(snapshot_secret_->view());
    const std::string text = serialize_sync_message(SyncMessage::make<MessageKind::SnapshotRequest>(std::move(request)));
    if (auto ec = co_await send_text(ws_, text)) {
      log_.err("[LocalSync] Failed to send snapshot request: " + ec.message());
    } else {
      log_.out("[LocalSync] Snapshot requested for onboarding (encrypted)");
    }
  }

  // The host's answer to a request it would not serve. Past the cap the practice is to come by a
  // backup file: held in the status, by name, for the page to lead the way.
  asio::awaitable<void> take_refusal(const ErrorPayload& refused) {
    log_.err(fmt::format("[LocalSync] The host refused: {} {}", log_text(refused.code), log_text(refused.message)));
    // A refusal matters to the status only while a snapshot is awaited. Others have been logged
    // above and end here.
    if (!want_snapshot_ || !refused.details || !refused.details->value.is_object()) co_return;
    const auto& details = refused.details->value;
    auto reason = details.find("snapshot");
    if (reason == details.end() || !reason->is_string() || reason->get<std::string>() != kSnapshotTooLarge) co_return;
    SnapshotRefusal held{std::string(kSnapshotTooLarge), 0};
    // Without an unsigned whole number here the cap stays 0, and the refusal is still recorded.
    if (auto cap = details.find("cap_bytes"); cap != details.end() && cap->is_number_unsigned())
      held.cap_bytes = cap->get<std::uint64_t>();
    auto pending = start_.sync_state->write();
    auto s = co_await std::move(pending);
    s->snapshot_refusal = std::move(held);
  }

  asio::awaitable<void> set_last_error(std::optional<Error> text) {
    auto pending = start_.sync_state->write();
    auto s = co_await std::move(pending);
    s->last_error = std::move(text);
  }

  // Metadata that is present means success. The error has a meaning only when the metadata is
  // missing.
  struct Imported {
    std::optional<SnapshotMetadata> metadata;
    Error error;
  };

  asio::awaitable<Imported> import_document(std::string document) {
    auto ex = co_await asio::this_coro::executor;
    // The work runs on another thread, so it takes its own copies of what it needs and does not
    // capture the session, whose members belong to the loop.
    auto work = [pool = start_.pool, app = start_.app, org = start_.org_hash, doc = std::move(document)]() mutable -> Imported {
      Imported out;
      if (!app->bridges || !pool) {
        out.error = Error("this device cannot lay out the practice's tables");
        return out;
      }
      SnapshotImportOptions options{org, app->verify_device_directory};
      // The text is read as a stream, a row at a time: the practice is held once, as its text.
      auto imported = import_snapshot(pool, *app->context, *app->bridges, std::string_view(doc), options);
      // Chat messages that came with the snapshot are indexed only after the import succeeded, and
      // still on the blocking thread.
      if (imported) {
        if (app->index_landed_chat_messages) app->index_landed_chat_messages(pool);
        out.metadata = std::move(*imported);
      } else {
        out.error = imported.error();
      }
      return out;
    };
    // The session's loop waits here until the import is done. Meanwhile it sends no pings and
    // handles no events; the feeders fill the channel's few slots and then wait.
    auto importing = run_blocking_on(blocking_pool_for(ex), std::move(work));
    co_return co_await std::move(importing);
  }

  // Noted only once the keys that sign this device's next connection are stored: a device stopped
  // between the import and the keys asks for the practice again instead of being refused for good.
  // Failing to note it only means the next connection asks again.
  asio::awaitable<void> note_bootstrapped() {
    auto ex = co_await asio::this_coro::executor;
    // An upsert, so noting it a second time only renews the time. want_snapshot reads this same
    // setting on the next connection.
    auto work = [pool = start_.pool, app = start_.app]() {
      if (!pool) return;
      auto conn = pool->acquire();
      if (conn)
        (void)conn->get().execute(
            "INSERT INTO settings (key, value, updated_at) VALUES (?, 'true', ?) ON CONFLICT(key) DO UPDATE SET "
            "value = 'true', updated_at = excluded.updated_at",
            "lan_sync_bootstrapped", utc_timestamp_now(*app->context->clock));
    };
    auto noting = run_blocking_on(blocking_pool_for(ex), std::move(work));
    co_await std::move(noting);
  }

  // Runs in a fixed order: join the chunks, open the seal, import, take the keys, note the import,
  // ask for the changes since. A failed join or import leaves a text in the status for the user,
  // and the keys are still taken; a snapshot that does not open returns before that. The last two
  // steps need a successful import.
  asio::awaitable<void> take_snapshot_complete(SnapshotCompletePayload complete) {
    bool imported = false;
    auto joined = assembly_.finish(complete);
    if (!joined) {
      log_.err("[LocalSync] Snapshot assembly failed: " + joined.error());
      auto setting = set_last_error(fmt::format(
          "This device could not assemble the practice data sent to it, so it is still empty: {}", joined.error()));
      co_await std::move(setting);
    } else {
      std::optional<crypto::SecretBytes> opened;
      if (snapshot_secret_) {
        // The joined bytes are viewed as text in place, which avoids a second copy of a document
        // that may be large.
        auto envelope = crypto::deserialize_sealed_envelope(
            std::string_view(reinterpret_cast<const char*>(joined->data()), joined->size()));
        if (envelope) {
          if (auto plain = crypto::open_sealed_envelope(snapshot_secret_->view(), *envelope)) opened = std::move(*plain);
        }
      }
      if (!opened) {
        log_.err("[LocalSync] Failed to open sealed snapshot; aborting import");
        co_return;
      }
      // Only the opened text goes on to the import: the sealed pieces and the opened copy are let go.
      std::string document(opened->begin(), opened->end());
      opened.reset();
      *joined = {};
      auto importing = import_document(std::move(document));
      Imported result = co_await std::move(importing);
      if (!result.metadata) {
        log_.err("[LocalSync] Snapshot import failed: " + result.error);
        auto setting = set_last_error(fmt::format(
            "This device could not import the practice data it received, so it is still empty: {}", result.error));
        co_await std::move(setting);
      } else {
        log_.out(fmt::format("[LocalSync] Snapshot imported: {} bytes across {} entity types", complete.total_size,
                             result.metadata->entity_counts.entries.size()));
        imported = true;
        {
          auto pending = start_.client_state->write();
          auto c = co_await std::move(pending);
          // Tells later connections in this run not to ask again; it is set apart from the stored
          // setting, which is written further below.
          c->snapshot_imported = true;
        }
        // From here further snapshot chunks are dropped, and a late refusal no longer changes the
        // status.
        want_snapshot_ = false;
        {
          auto pending = start_.sync_state->write();
          auto s = co_await std::move(pending);
          // Both describe a device that is still empty, which no longer holds.
          s->last_error.reset();
          s->snapshot_refusal.reset();
        }
      }
    }
    take_sealed_keys(complete);
    if (imported) {
      auto noting = note_bootstrapped();
      co_await std::move(noting);
    }
    if (!imported || !leader_id_) co_return;
    // The request run() put off. The cursor is read after the import, and the host's version is
    // the one from this connection's acknowledgement.
    SyncRequestPayload request =
        carry_catch_up_cursor(start_.pool, *start_.app->context->clock, *leader_id_, ack_version_);
    {
      auto pending = start_.client_state->write();
      auto c = co_await std::move(pending);
      c->last_sync_version = request.since_version;
    }
    const std::string text = serialize_sync_message(SyncMessage::make<MessageKind::SyncRequest>(std::move(request)));
    if (auto ec = co_await send_text(ws_, text))
      log_.err("[LocalSync] Failed to send the catch-up request after the import: " + ec.message());
  }

  // Only what came sealed to this request's key is taken; plain key fields are never looked at.
  void take_sealed_keys(const SnapshotCompletePayload& complete) {
    // Every failure on the way returns quietly and leaves the keys as they were. Each of the two
    // keys is optional and is taken on its own.
    if (!complete.sealed_keys_b64 || !snapshot_secret_) return;
    auto envelope = crypto::envelope_from_carrier(*complete.sealed_keys_b64);
    if (!envelope) return;
    auto plain = crypto::open_sealed_envelope(snapshot_secret_->view(), *envelope);
    if (!plain) return;
    // Parsing is told not to throw, so bad text gives a value that is not an object and is caught
    // by the check below. The opened bytes are wiped before that check, and so on both paths.
    auto keys = nlohmann::json::parse(plain->begin(), plain->end(), nullptr, false);
    sodium_memzero(plain->data(), plain->size());
    if (!keys.is_object()) return;
    if (auto it = keys.find("org_channel_key_b64"); it != keys.end() && it->is_string()) {
      std::string text = it->get<std::string>();
      if (auto stored = keys_.store_org_channel_key(start_.org_hash, text); !stored) {
        log_.err("[LocalSync] Failed to store org channel key: " + stored.error());
      } else {
        // Read back from the store, so that the session works with the very key a later connection
        // will load. If it cannot be read back, key_ is cleared and entity data is refused until a
        // key is there again.
        auto loaded = keys_.load_org_channel_key(start_.org_hash);
        if (loaded.found()) {
          key_ = loaded.key;
        } else {
          key_.reset();
        }
        log_.out("[LocalSync] Org channel key stored");
      }
      sodium_memzero(text.data(), text.size());
    }
    // This secret signs the device's later handshakes in place of the key it joined with, so it is
    // stored before that joining key is forgotten.
    if (auto it = keys.find("peer_auth_secret_b64"); it != keys.end() && it->is_string()) {
      std::string text = it->get<std::string>();
      PeerSecretStore secrets(start_.app->context->keyring, process_peer_secret_cache());
      secrets.store(start_.org_hash, start_.device_id, text, log_);
      sodium_memzero(text.data(), text.size());
      // From here the device proves itself by its secret.
      forget_joining_key(start_.app->context->keyring.get(), *process_peer_secret_cache(), start_.org_hash,
                         start_.device_id);
    }
    // The strings taken above were copies, so the JSON still holds the keys. They are wiped
    // through references to its own text before it is freed.
    if (auto it = keys.find("org_channel_key_b64"); it != keys.end() && it->is_string()) {
      std::string& held = it->get_ref<std::string&>();
      sodium_memzero(held.data(), held.size());
    }
    if (auto it = keys.find("peer_auth_secret_b64"); it != keys.end() && it->is_string()) {
      std::string& held = it->get_ref<std::string&>();
      sodium_memzero(held.data(), held.size());
    }
  }

  WsStream& ws_;
  ClientStart& start_;
  Receiver<Event>& events_;
  // The loop gives each feeder a copy. It refers to the sender in run_leader_connection, which is
  // let go only after the session has been destroyed.
  const Sender<Event>& feed_;
  Feeders& feeders_;
  LanLog& log_;
  OrgKeyStore keys_;
  // The organization's key in use. It can be set from the store, replaced by the acknowledgement,
  // and replaced or cleared by the keys that come with a snapshot, so it is looked up at each use
  // and not copied.
  std::optional<crypto::Key32> key_;
  std::optional<std::string> leader_id_;
  // Frames that did not open since the last one that did.
  std::uint32_t undecryptable_ = 0;
  bool shut_down_ = false;
  bool want_snapshot_ = false;
  std::int64_t ack_version_ = 0;
  std::optional<crypto::Key32> snapshot_secret_;
  SnapshotAssembly assembly_;
  FollowerAttachments attachments_;
};

// One generator per thread, seeded once. It serves only to spread the retry delays and is not fit
// for keys.
std::uint64_t random_u64() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine();
}

// Connects and upgrades within one deadline; the request carries exactly the five headers.
// `nobody_listening` is set when the host's address answered that nothing listens on its port.
asio::awaitable<Status> connect_to_leader(WsStream& ws, const ClientStart& start, bool& nobody_listening) {
  auto& stream = beast::get_lowest_layer(ws);
  // Set once and not renewed for the upgrade, so a slow connect leaves less time for the WebSocket
  // handshake.
  stream.expires_after(kConnectDeadline);
  error_code ec;
  const auto address = asio::ip::make_address(start.leader_address, ec);
  // An address that parses is connected to directly. Anything else is taken for a name and
  // resolved, and the addresses found are tried in turn.
  if (!ec) {
    auto [cec] = co_await stream.async_connect(tcp::endpoint(address, start.leader_port),
                                               asio::as_tuple(asio::use_awaitable));
    ec = cec;
  } else {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [rec, found] = co_await resolver.async_resolve(start.leader_address, std::to_string(start.leader_port),
                                                        asio::as_tuple(asio::use_awaitable));
    if (rec || found.empty()) {
      co_return fail(std::string("TCP connect failed: could not resolve to any address"));
    }
    auto [cec, at] = co_await stream.async_connect(found, asio::as_tuple(asio::use_awaitable));
    (void)at;
    ec = cec;
  }
  if (ec == beast::error::timeout) co_return fail("timeout", ErrorKind::Timeout);
  // A refused connection is the one answer that shows a reachable machine with a closed port. A
  // timeout has already returned above and an unreachable network gives another error; both leave
  // this false, so the host is not taken for gone.
  nobody_listening = ec == asio::error::connection_refused;
  if (ec) co_return fail("TCP connect failed: " + ec.message());

  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    // Host and key are saved before the request is cleared. The key has to be the one the library
    // made, because it checks the host's answer against it.
    const std::string host(req[beast::http::field::host]);
    const std::string key(req[beast::http::field::sec_websocket_key]);
    req.clear();
    req.set(beast::http::field::host, host);
    req.set(beast::http::field::connection, "Upgrade");
    req.set(beast::http::field::upgrade, "websocket");
    req.set(beast::http::field::sec_websocket_version, "13");
    req.set(beast::http::field::sec_websocket_key, key);
  }));
  // A larger message makes the read fail, which ends the session with a read error.
  ws.read_message_max(kMaxWsMessageBytes);
  const std::string host = fmt::format("{}:{}", start.leader_address, start.leader_port);
  auto [hec] = co_await ws.async_handshake(host, "/", asio::as_tuple(asio::use_awaitable));
  if (hec == beast::error::timeout) co_return fail("timeout", ErrorKind::Timeout);
  if (hec) co_return fail("WS handshake failed: " + hec.message());
  // Lifts the connect deadline; left in place, it would cut off the session's reads and writes
  // once it ran out.
  stream.expires_never();
  co_return ok();
}

}  // namespace

// Owns everything that lives as long as one connection, and returns only when no feeder is left.
// That is what lets run_sync_client destroy the stream and use the queue and the stop again for
// the next connection.
asio::awaitable<Status> run_leader_connection(WsStream& ws, ClientStart& start) {
  const auto ex = co_await asio::this_coro::executor;
  auto [feed, events] = make_channel<Event>(kEventSlots);
  Feeders feeders;
  asio::co_spawn(ex, read_frames(ws, feed), asio::detached);
  Status outcome = ok();
  {
    // In a scope of its own, because the session refers to the sender that is replaced next.
    Session session(ws, start, events, feed, feeders);
    auto running = session.run();
    outcome = co_await std::move(running);
  }
  // End every feeder and wait for the last one: they hold the stream, the queue and the stop, which
  // outlive this session. What they still hand over is drained here.
  feed = Sender<Event>();
  // This function's own sender has been given up by now, so the channel closes once the feeders'
  // copies are gone. The flag is set before the cancels, so that a feeder woken by one does not
  // start another wait.
  feeders.ending = true;
  feeders.queue.emit(asio::cancellation_type::terminal);
  feeders.stop.emit(asio::cancellation_type::terminal);
  feeders.ticks.emit(asio::cancellation_type::terminal);
  feeders.sweeps.emit(asio::cancellation_type::terminal);
  error_code ignored;
  // Ends the reader's pending read, which has no cancellation signal of its own.
  beast::get_lowest_layer(ws).socket().close(ignored);
  std::size_t unsent = 0;
  // Receiving also makes room for feeders stuck in a send on a full channel; without it they could
  // not finish. The loop ends when the last sender is gone, and only then may `feeders`, to which
  // the tasks hold references, go out of scope.
  for (;;) {
    auto draining = events.recv(asio::as_tuple(asio::use_awaitable));
    auto [ec, event] = co_await std::move(draining);
    if (ec || !event) break;
    if (event->kind == Event::Kind::Queued) ++unsent;
  }
  // The host asks for this device's changes again when it next admits it.
  if (unsent > 0)
    start.app->log->err(fmt::format("[LocalSync] {} queued frame(s) not sent before the connection ended", unsent));
  co_return outcome;
}

// Runs for as long as this device follows the given host. Each turn connects once, runs a session
// if that worked, then waits. It leaves the loop when a stop is found before connecting or during
// the wait, and sets the phase to 0 on the way out.
asio::awaitable<void> run_sync_client(ClientStart start) {
  LanLog& log = *start.app->log;
  const std::string url = fmt::format("ws://{}:{}", start.leader_address, start.leader_port);
  std::uint32_t attempt = 0;
  int closed_in_a_row = 0;  // connects that found nothing listening at the host's port, one after another
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (start.shutdown.try_recv()) {
      log.out("[LocalSync] Client shutting down");
      break;
    }
    {
      auto pending = start.client_state->write();
      auto c = co_await std::move(pending);
      // Phase 1 is the first attempt, 3 a later one, 2 a finished handshake (set by the session)
      // and 0 not connected.
      c->phase = attempt == 0 ? 1 : 3;
    }
    log.out("[LocalSync] Connecting to leader at " + url);
    // A new stream for each attempt, since a WebSocket stream is not used again after its
    // connection has ended.
    WsStream ws(ex);
    bool nobody_listening = false;
    auto connecting = connect_to_leader(ws, start, nobody_listening);
    const Status connected = co_await std::move(connecting);
    if (!connected) {
      if (connected.error().is(ErrorKind::Timeout)) {
        log.err("[LocalSync] Connection timeout");
      } else {
        log.err("[LocalSync] Failed to connect: " + connected.error());
      }
      // A host whose port stays closed has stopped hosting (its process gone, say): the next check
      // of silent peers drops it and the next host is elected, without waiting out its silence. Twice
      // in a row, a second apart, so that a host restarting its server is not taken for gone; a
      // datagram it sends meanwhile keeps it.
      closed_in_a_row = nobody_listening ? closed_in_a_row + 1 : 0;
      if (closed_in_a_row >= 2 && start.sync_state) {
        auto pending = start.sync_state->write();
        auto s = co_await std::move(pending);
        if (leave_silent_host_to_expiry(*s, start.leader_address, start.leader_port))
          log.out("[LocalSync] Nothing listens at the host's sync port: it is left to the next check of silent peers");
      }
    } else {
      log.out("[LocalSync] Connected to leader");
      // Reset on the connect itself, before the handshake. With the step up below, a host that
      // accepts the connection but turns this device away is therefore tried again after about a
      // second, not after a growing wait.
      attempt = 0;
      closed_in_a_row = 0;
      // A host whose port was found closed a moment ago has answered: it is not left to expire
      // before its next datagram comes.
      if (start.sync_state) {
        auto pending = start.sync_state->write();
        auto s = co_await std::move(pending);
        keep_reached_host(*s, start.leader_address, start.leader_port,
                          format_utc_timestamp(start.app->context->clock->wall()));
      }
      auto session = run_leader_connection(ws, start);
      const Status ended = co_await std::move(session);
      if (!ended) log.err("[LocalSync] Connection error: " + ended.error());
      auto pending = start.client_state->write();
      auto c = co_await std::move(pending);
      // Done for a failed session as well, so the state does not go on naming a host this device
      // is no longer connected to.
      c->phase = 0;
      c->leader_device_id.reset();
    }
    // Stops at the largest value: wrapping round to 0 would make the next turn look like the first
    // attempt.
    if (attempt < std::numeric_limits<std::uint32_t>::max()) ++attempt;
    // While the host still announces itself it is there to be reached: the wait stays at the first
    // step's, so that whatever kept this device out (a busy gate, a lost packet) costs a second.
    bool announced = false;
    if (start.sync_state) {
      auto pending = start.sync_state->read();
      auto s = co_await std::move(pending);
      announced = host_still_announced(*s, start.leader_address, start.leader_port);
    }
    // An announced host gets the first step's delay, 750 to 1250 ms, whatever the attempt number.
    // For a host that is no longer announced, the delay grows with the attempts.
    const std::uint64_t delay = reconnect_delay_ms(announced ? 1 : attempt, random_u64());
    log.out(fmt::format("[LocalSync] Reconnecting in {}ms (attempt {})", delay, attempt));
    asio::steady_timer wait(ex, std::chrono::milliseconds(std::min<std::uint64_t>(delay, 86'400'000)));
    // The wait ends with the timer or with the stop, whichever comes first. The second place in
    // the result is the stop, so a device told to stop does not sit out a delay of minutes.
    auto got = co_await (wait.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                         start.shutdown.recv(asio::as_tuple(asio::use_awaitable)));
    if (got.index() == 1) {
      log.out("[LocalSync] Client shutting down during retry wait");
      break;
    }
  }
  auto pending = start.client_state->write();
  auto c = co_await std::move(pending);
  c->phase = 0;
}

}  // namespace kalvoro::local_sync
