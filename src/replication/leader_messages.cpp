/*
 * Takes each text frame a connected device sends to the hosting device from raw text to its
 * effect. A frame is parsed, checked against the org channel key, opened if it was sealed, and
 * then dispatched by kind. Pings, typing notices and chat acknowledgements are dealt with here,
 * while kinds that need more work go to the handlers in LeaderWork. Chat frames that name their
 * sender must name the connection's own device before they go further. The server state is shared
 * with other tasks, so its lock is held just long enough to copy or set a few values.
 */
#include "replication/leader_messages.hpp"

// g++ 12 pairs the coroutine frame's sized delete with the wrong allocation function when it
// inlines Asio's awaitable frames at -O2; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "replication/routing.hpp"
#include "replication/sealed_frame.hpp"

namespace kalvoro::local_sync {

namespace {

// Copies of what a frame's handling needs from the server state, usable after the lock is gone.
struct Sealing {
  std::string org_hash;
  std::optional<OrgKeyStore> keys;
  db::PoolHandle pool;
};

// The read lock lives in this coroutine's body and is released when it returns, so loading the
// key, decrypting and running a handler don't hold up writers of the state.
asio::awaitable<Sealing> take_sealing(const SharedServerState& server) {
  auto pending = server->read();
  auto s = co_await std::move(pending);
  co_return Sealing{s->org_hash, s->keys, s->pool};
}

// Sends a message unsealed as one text frame. The serialized text is a local of this coroutine
// because the write refers to its bytes until it completes.
asio::awaitable<Status> send_plain(WsStream& sink, const SyncMessage& message, std::string_view what) {
  const std::string text = serialize_sync_message(message);
  sink.text(true);
  // as_tuple delivers a write error as a value instead of an exception, so it can become a failed
  // Status.
  auto [ec, n] = co_await sink.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return fail(fmt::format("Failed to send {}: {}", what, ec.message()));
  co_return ok();
}

// The device a chat frame says sent it must be the connection's own.
bool sender_matches(LanLog& log, std::string_view kind, std::string_view field, const std::string& peer,
                    const std::string& claimed) {
  // On a mismatch the callers return ok: the frame is dropped and logged, but its handling doesn't
  // count as failed.
  if (claimed == peer) return true;
  log.err(fmt::format("[LocalSync] dropping a {} from {}: {} {} does not match", kind, log_text(peer), field,
                      log_text(claimed)));
  return false;
}

// Tells an empty handler from a working one: a kind whose handler was not installed yields a
// failure naming that kind. The frame must outlive the handler's task, which holds because the
// caller awaits this coroutine to its end.
asio::awaitable<Status> hand_over(const LeaderWork::Handler& handler, const LeaderFrame& frame) {
  if (!handler) {
    co_return fail(fmt::format("{} is not handled by this hosting device", frame.message.kind_name()));
  }
  auto handling = handler(frame);
  co_return co_await std::move(handling);
}

}  // namespace

// An acknowledgement ends at the device it is addressed to. With host A, one for A clears the
// entry in A's own outbox, and one for B is sent on to B alone.
asio::awaitable<void> route_chat_ack(const AdmissionSetup& setup, const LeaderWork& work, ChatAckPayload ack) {
  if (ack.for_device_id == setup.device_id) {
    auto taking = take_sealing(setup.server_state);
    const Sealing sealing = co_await std::move(taking);
    // Without this call installed, an acknowledgement for this device has no effect.
    if (!work.clear_outbox_entry) co_return;
    auto cleared = work.clear_outbox_entry(sealing.pool, ack.message_id, ack.by_device_id);
    // A failed clearing is logged and goes no further, as this coroutine has no result to report
    // it through.
    if (!cleared) {
      setup.app->log->err(fmt::format("[LocalSync] could not clear outbox for {}: {}", log_text(ack.message_id),
                                      cleared.error()));
    }
    co_return;
  }
  // The target id is copied before the next line moves the acknowledgement, and its id with it,
  // into the message.
  std::vector<std::string> target{ack.for_device_id};
  auto message = SyncMessage::make<MessageKind::ChatAck>(std::move(ack));
  auto sending = send_directed_frame(setup.server_state, std::move(target), std::move(message));
  (void)co_await std::move(sending);  // an acknowledgement that cannot be passed on is not kept
}

// Returns a failure for text that does not parse, a frame refused for its sealing, a failed pong,
// or a handler that fails or is absent. Frames dropped over a wrong sender, and kinds with no
// business here, return ok.
asio::awaitable<Status> handle_leader_message(const AdmissionSetup& setup, const LeaderWork& work,
                                              const std::string& peer_device_id, std::string text, WsStream& sink) {
  LanLog& log = *setup.app->log;
  auto parsed = parse_sync_message(text);
  if (!parsed) co_return fail(fmt::format("Invalid message: {}", parsed.error()));

  // The key is read after the server state is released; its copy wipes itself on every way out.
  auto taking = take_sealing(setup.server_state);
  const Sealing sealing = co_await std::move(taking);
  KeyLoad key;
  // With no key store or an empty org hash no load is tried, and the frame is judged with the key
  // as it was default-made.
  if (sealing.keys && !sealing.org_hash.empty()) key = sealing.keys->load_org_channel_key(sealing.org_hash);
  SyncMessage message = std::move(*parsed);
  // Whether a frame may go on depends on both its form and whether a key was found, so this
  // decision comes before any payload is acted on.
  switch (classify_arrival(message, key.found())) {
    case Arrival::DropSealedWithoutKey:
      co_return fail(std::string(kNoLeaderKeyError));
    case Arrival::RefusePlaintextEntityData:
      co_return fail(fmt::format("refusing plaintext entity-data frame from {} ({})", log_text(peer_device_id),
                                 plaintext_refusal_reason(key.found())));
    case Arrival::Open: {
      auto opened = decrypt_sync_message(key.key.view(), sealing.org_hash, *message.get<MessageKind::Encrypted>());
      if (!opened) co_return fail(fmt::format("{}: {}", kStaleKeyErrorPrefix, opened.error()));
      // From here on the inner message takes the sealed one's place, so the dispatch below treats
      // it like a frame that arrived open.
      message = std::move(*opened);
      break;
    }
    case Arrival::Handle:
      break;
  }

  // Cases that pass work on set this pointer and break; cases finished here return directly.
  const LeaderWork::Handler* handler = nullptr;
  using K = MessageKind;
  switch (message.kind()) {
    case K::FieldChange:
    case K::EntitySync:
    case K::EntityDelete:
    case K::EntityRestore:
      handler = &work.follower_change;
      break;
    case K::SyncRequest:
      handler = &work.catch_up_request;
      break;
    case K::SyncResponse:
      handler = &work.follower_page;
      break;
    case K::SnapshotRequest:
      handler = &work.snapshot_request;
      break;
    case K::AttachmentRequest:
    case K::AttachmentChunk:
    case K::AttachmentNotFound:
      handler = &work.attachment;
      break;
    case K::Ping: {
      const auto& ping = *message.get<K::Ping>();
      {
        // The inner block ends the write lock before the pong goes out, so a slow connection can't
        // keep the server state locked. A device no longer listed as connected still gets its
        // pong.
        auto pending = setup.server_state->write();
        auto s = co_await std::move(pending);
        if (auto it = s->connected.find(peer_device_id); it != s->connected.end()) it->second.is_away = ping.idle;
      }
      // Carries this device's time and the ping's own timestamp, which lets the sender match the
      // reply to its ping.
      PongPayload pong{utc_timestamp_now(*setup.app->context->clock), ping.timestamp};
      const auto reply = SyncMessage::make<K::Pong>(std::move(pong));
      auto sending = send_plain(sink, reply, "pong");
      co_return co_await std::move(sending);
    }
    case K::ChatTyping: {
      const auto& typing = *message.get<K::ChatTyping>();
      // A device tells only of its own member typing.
      std::optional<std::string> member;
      {
        // The member is copied out so that the lock is released before the event and the relaying.
        auto pending = setup.server_state->read();
        auto s = co_await std::move(pending);
        if (auto it = s->connected.find(peer_device_id); it != s->connected.end()) member = it->second.user_id;
      }
      // A connection with no member, or one already gone from the list, is turned down as well:
      // the typing user can't be confirmed.
      if (!member || *member != typing.user_id) {
        log.err(fmt::format("[LocalSync] dropping a ChatTyping from {}: user_id {} is not its member",
                            log_text(peer_device_id), log_text(typing.user_id)));
        co_return ok();
      }
      // The host's own page learns of the typing first, then the notice is relayed to the devices.
      if (setup.app->context) {
        setup.app->context->emit("chat://typing",
                                 nlohmann::ordered_json{{"roomId", typing.room_id}, {"userId", typing.user_id}});
      }
      auto relaying = relay_sync_message(setup.server_state, message);
      co_await std::move(relaying);
      co_return ok();
    }
    case K::ChatRoomKey:
      if (!sender_matches(log, "ChatRoomKey", "sender_device_id", peer_device_id,
                          message.get<K::ChatRoomKey>()->sender_device_id)) {
        co_return ok();
      }
      handler = &work.chat_room_key;
      break;
    case K::ChatRoomKeyRequest:
      // Passed on only as the asking device's own: a device that gets it from here may open a
      // direct room for that device's member.
      if (!sender_matches(log, "ChatRoomKeyRequest", "requesting_device_id", peer_device_id,
                          message.get<K::ChatRoomKeyRequest>()->requesting_device_id)) {
        co_return ok();
      }
      handler = &work.chat_room_key;
      break;
    case K::ChatEnvelope:
      if (!sender_matches(log, "ChatEnvelope", "sender_device_id", peer_device_id,
                          message.get<K::ChatEnvelope>()->sender_device_id)) {
        co_return ok();
      }
      handler = &work.chat_envelope;
      break;
    case K::ChatAck: {
      const auto& ack = *message.get<K::ChatAck>();
      if (!sender_matches(log, "ChatAck", "by_device_id", peer_device_id, ack.by_device_id)) co_return ok();
      // The acknowledgement is passed by value, so the routing task owns its copy and does not
      // depend on the message.
      auto routing = route_chat_ack(setup, work, ack);
      co_await std::move(routing);
      co_return ok();
    }
    case K::ChatHistoryRequest:
      if (!sender_matches(log, "ChatHistoryRequest", "requesting_device_id", peer_device_id,
                          message.get<K::ChatHistoryRequest>()->requesting_device_id)) {
        co_return ok();
      }
      handler = &work.history_request;
      break;
    case K::ChatHistoryChunk: {
      const auto& chunk = *message.get<K::ChatHistoryChunk>();
      if (!sender_matches(log, "ChatHistoryChunk", "responding_device_id", peer_device_id, chunk.responding_device_id)) {
        co_return ok();
      }
      // A chunk for the hosting device goes to its handler; one for another device is forwarded to
      // that device alone.
      if (chunk.for_device_id == setup.device_id) {
        handler = &work.history_chunk;
        break;
      }
      // An undelivered chunk is not reported back.
      std::vector<std::string> target{chunk.for_device_id};
      auto sending = send_directed_frame(setup.server_state, std::move(target), message);
      (void)co_await std::move(sending);
      co_return ok();
    }
    // These kinds are ignored without an error, so receiving one is not reported as a failed
    // message.
    case K::HandshakeChallenge:
    case K::Handshake:
    case K::HandshakeAck:
    case K::ChangeRejected:
    case K::UndeliveredReport:
    case K::RemovalRefused:
    case K::SnapshotChunk:
    case K::SnapshotComplete:
    case K::Pong:
    case K::PeerRoster:
    case K::Error:
    case K::Encrypted:  // sealed inside a sealed frame: opened once only
      co_return ok();
  }
  // A null pointer means that no case chose a handler. That differs from a chosen handler that is
  // empty, which hand_over reports as a failure.
  if (!handler) co_return ok();
  const LeaderFrame frame{peer_device_id, message, sink};
  auto handing = hand_over(*handler, frame);
  co_return co_await std::move(handing);
}

namespace {

// Owns what handle_leader_message takes by reference: setup, work and device id live in this
// coroutine's frame until the handling is done. The sink stays a reference, so the connection must
// outlive the task.
asio::awaitable<Status> handle_for_connection(AdmissionSetup setup, std::shared_ptr<const LeaderWork> work,
                                              std::string device_id, std::string text, WsStream& sink) {
  auto handling = handle_leader_message(setup, *work, device_id, std::move(text), sink);
  co_return co_await std::move(handling);
}

}  // namespace

LeaderMessageHandler make_leader_message_handler(AdmissionSetup setup, std::shared_ptr<const LeaderWork> work) {
  // With no work given, an empty set stands in and the pointer below is never null. Pings and
  // typing notices are still answered, while a field change, for instance, fails as not handled.
  if (!work) work = std::make_shared<const LeaderWork>();
  // Not a coroutine itself: each call's task holds its own copies.
  return [setup = std::move(setup), work = std::move(work)](const std::string& device_id, std::string text,
                                                            WsStream& sink) {
    // Setup, work and device id are copied for each call, so a task still running does not depend
    // on the lambda or the caller's string.
    return handle_for_connection(setup, work, device_id, std::move(text), sink);
  };
}

}  // namespace kalvoro::local_sync
