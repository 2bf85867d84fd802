/*
 * Takes each incoming sync message to its handling and sends on what that gives back.
 * SyncBridgeHandler posts the message to one of two strands, one for chat and one for the rest, so
 * a long catch-up does not hold chat up in its queue. sync_bridge_loop then picks the function by
 * kind. The chat functions work through the hooks in ctx.chat, testing each before its call; other
 * messages go through serialised, which applies them, clears stuck counts and keeps catch-up going
 * page by page. ctx.link may be null, and failures end in the log.
 */
#include "replication/sync_bridge.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "core/app_context.hpp"
#include "replication/chat_requests.hpp"
#include "replication/replication_log.hpp"
#include "store/record.hpp"

namespace kalvoro::local_sync {

namespace {

// Chooses the strand, so it must name the same kinds as the chat cases in sync_bridge_loop. A kind
// listed only there would still reach its chat function, but on the strand for other messages.
bool is_chat_kind(MessageKind k) {
  switch (k) {
    case MessageKind::ChatRoomKey:
    case MessageKind::ChatRoomKeyRequest:
    case MessageKind::ChatEnvelope:
    case MessageKind::ChatAck:
    case MessageKind::ChatHistoryRequest:
    case MessageKind::ChatHistoryChunk:
      return true;
    default:
      return false;
  }
}

// Gives nullopt alike for an unknown or deleted device, one without a user, and a failed query.
// Callers must not take two empty results for the same member.
std::optional<std::string> device_user_id(db::Connection& db, std::string_view device_id) {
  auto user = query_scalar<std::optional<std::string>>(
      db, "SELECT user_id FROM org_device_keys WHERE id = ? AND is_deleted = 0", std::nullopt, device_id);
  return user ? *user : std::nullopt;
}

// A missing row reads as 0 and a failed query as false, so only a stored 1 counts as verified.
bool device_identity_verified(db::Connection& db, std::string_view device_id) {
  auto v = query_scalar<std::int64_t>(db, "SELECT identity_verified FROM org_device_keys WHERE id = ? AND is_deleted = 0",
                                      0, device_id);
  return v && *v == 1;
}

// The message reaches chat before the link is looked at, so without a link only the answers are
// lost.
void room_keys(const SyncBridgeContext& ctx, const SyncMessage& message) {
  if (!ctx.chat.receive_room_key) return log_line("[SyncBridge] room key dropped: chat is not available on this device");
  auto answers = ctx.chat.receive_room_key(message);
  if (!ctx.link) return;
  for (const auto& answer : answers) ctx.link->post(answer);
}

// The page hears of an envelope that changed this device's chat, and of a mention of its member.
void announce_envelope(const SyncBridgeContext& ctx, const ChatEnvelopePayload& env) {
  const AppContext& app = ctx.replica->context();
  if (ctx.emit_events) app.emit("sync://data-updated", json::Json{{"entityType", "chat_message"}, {"id", env.message_id}});
  // The envelope is already applied here, so failing to get a connection costs only the mention
  // event. If this device's own member is unknown, no mention can match.
  if (!env.mentions.empty()) {
    if (auto conn = ctx.replica->pool()->acquire()) {
      auto me = device_user_id(conn->get(), ctx.own_device_id);
      if (me && std::find(env.mentions.begin(), env.mentions.end(), *me) != env.mentions.end() && ctx.emit_events) {
        const std::string sender = device_user_id(conn->get(), env.sender_device_id).value_or("");
        app.emit("chat://mention", json::Json{{"roomId", env.room_id},
                                              {"messageId", env.message_id},
                                              {"roomTitle", env.room_title ? json::Json(*env.room_title) : json::Json()},
                                              {"senderUserId", sender}});
      }
    }
  }
}

// Takes an envelope through targeting, applying, announcing, acknowledging and key rotation, in
// that order. What apply_chat_envelope returns decides how far it goes: Ignored ends it silently,
// a key problem leads to a key message without an acknowledgement, a row already held is only
// acknowledged, and Changed goes all the way.
void envelope(const SyncBridgeContext& ctx, const ChatEnvelopePayload& env) {
  auto it = env.targets.begin();
  if (!find_text(it, env.targets.end(), ctx.own_device_id)) return;
  if (!ctx.chat.apply_chat_envelope)
    return log_line(fmt::format("[SyncBridge] could not apply chat envelope {}: chat is not available on this device",
                                shown(env.message_id)));
  auto applied = ctx.chat.apply_chat_envelope(env);
  if (!applied)
    return log_line(fmt::format("[SyncBridge] could not apply chat envelope {}: {}", shown(env.message_id), applied.error()));
  if (*applied == EnvelopeTaken::Ignored) return;
  if (*applied == EnvelopeTaken::KeyLacking || *applied == EnvelopeTaken::KeyDiffers) {
    // The ask for this room's key may have gone while this device was away (a direct room opened
    // then), or its answer been lost: the envelope left unacknowledged goes again with the sender's
    // resend, which then finds the key. One that does not open under the key held here is answered
    // with this device's key where its member issues the room's keys.
    if (!ctx.link || !ctx.replica->context().slot<EnvelopeKeyAsks>().due(env.room_id, std::chrono::steady_clock::now()))
      return;
    std::vector<SyncMessage> answer;
    // KeyDiffers without an answering hook falls to the other branch and asks for the key, just as
    // KeyLacking does.
    if (*applied == EnvelopeTaken::KeyDiffers && ctx.chat.answer_unopened_envelope) {
      log_line(fmt::format("[SyncBridge] chat envelope {} does not open under the room's key held here",
                           shown(env.message_id)));
      answer = ctx.chat.answer_unopened_envelope(env);
    } else {
      answer.push_back(
          SyncMessage::make<MessageKind::ChatRoomKeyRequest>(ChatRoomKeyRequestPayload{env.room_id, ctx.own_device_id}));
    }
    // Room keys go out by send_chat_room_key, which reports failure; other kinds are simply
    // posted.
    for (const auto& m : answer) {
      if (m.kind() != MessageKind::ChatRoomKey) {
        ctx.link->post(m);
      } else if (auto r = ctx.link->send_chat_room_key(m); !r) {
        log_line("[SyncBridge] could not deliver a room key: " + r.error());
      }
    }
    return;
  }
  // A row already held (brought by the room's history, or sent again after a lost acknowledgement)
  // is acknowledged too, so that its sender stops sending it; it raises nothing here.
  if (*applied == EnvelopeTaken::Changed) announce_envelope(ctx, env);
  // A follower acknowledges by way of its leader, a host straight to the sending device, and a
  // device in neither role not at all. The queue's result can be dropped because a resent envelope
  // is acknowledged again.
  if (ctx.link) {
    const auto ack = SyncMessage::make<MessageKind::ChatAck>(
        ChatAckPayload{env.message_id, ctx.own_device_id, env.sender_device_id});
    if (ctx.link->follows_leader())
      (void)ctx.link->queue_to_leader(ack);
    else if (ctx.link->hosts_sync())
      ctx.link->send_directed(env.sender_device_id, ack);
  }
  // Rotation is kept to the first arrival, so an envelope sent again after a lost acknowledgement
  // does not rotate the room's key a second time.
  if (*applied != EnvelopeTaken::Changed) return;
  if ((env.kind == "member_left" || env.kind == "member_removed") && ctx.chat.rotate_room_key && ctx.link) {
    for (const auto& m : ctx.chat.rotate_room_key(env)) {
      if (m.kind() != MessageKind::ChatRoomKey) continue;
      if (auto r = ctx.link->send_chat_room_key(m); !r)
        log_line("[SyncBridge] could not deliver a rotated room key: " + r.error());
    }
  }
}

// Acknowledgements meant for another device pass by here without a log line.
void ack(const SyncBridgeContext& ctx, const ChatAckPayload& a) {
  if (a.for_device_id != ctx.own_device_id || !ctx.chat.clear_outbox_entry) return;
  if (auto r = ctx.chat.clear_outbox_entry(a.message_id, a.by_device_id); !r)
    log_line(fmt::format("[SyncBridge] could not clear outbox for {}: {}", shown(a.message_id), r.error()));
}

// Answers only a device registered to this device's own member; other requests are dropped
// silently. A known member also proves that ctx.link is set, which the posting below relies on.
void history_request(const SyncBridgeContext& ctx, const ChatHistoryRequestPayload& req) {
  const auto user = ctx.link ? ctx.link->member_user_id() : std::nullopt;
  if (!user) return;
  {
    auto conn = ctx.replica->pool()->acquire();
    if (!conn) return;
    // `user` was tested first because an unknown device gives nullopt, and two empty optionals
    // would compare equal.
    if (device_user_id(conn->get(), req.requesting_device_id) != user) return;
  }
  if (!ctx.chat.build_history_chunks) return;
  auto chunks = ctx.chat.build_history_chunks(req, *user);
  if (!chunks) return log_line("[SyncBridge] could not build history chunks: " + chunks.error());
  // The host passes a chunk on only when it names the connection it came by as its responder.
  for (auto& c : *chunks) {
    c.responding_device_id = ctx.own_device_id;
    ctx.link->post(SyncMessage::make<MessageKind::ChatHistoryChunk>(std::move(c)));
  }
}

// The checks run from addressee to member to responder, and nothing is written until all three
// have passed.
void history_chunk(const SyncBridgeContext& ctx, const ChatHistoryChunkPayload& chunk) {
  if (chunk.for_device_id != ctx.own_device_id) return;
  const auto user = ctx.link ? ctx.link->member_user_id() : std::nullopt;
  if (!user) return;
  {
    auto conn = ctx.replica->pool()->acquire();
    if (!conn) return log_line(fmt::format("[SyncBridge] could not apply history chunk for room {}: {}",
                                           shown(chunk.room.id), conn.error()));
    if (!history_responder_trusted(conn->get(), chunk.responding_device_id, ctx.link->leader_device_id(), *user)) {
      log_line(fmt::format("[SyncBridge] history chunk for room {} from {} dropped: it comes neither from the hosting "
                           "device nor from a verified device of this member",
                           shown(chunk.room.id), shown(chunk.responding_device_id)));
      return;
    }
  }
  if (!ctx.chat.apply_history_chunk)
    return log_line(fmt::format("[SyncBridge] could not apply history chunk for room {}: chat is not available on this "
                                "device",
                                shown(chunk.room.id)));
  // The chunk is const, so the room kind is narrowed on a copy before anything is stored.
  ChatHistoryChunkPayload taken = chunk;
  taken.room.kind = clamp_history_room_kind(chunk.room.kind);
  auto written = ctx.chat.apply_history_chunk(taken, *user);
  if (!written)
    return log_line(fmt::format("[SyncBridge] could not apply history chunk for room {}: {}", shown(chunk.room.id),
                                written.error()));
  // The event's id is the room's, since a chunk may bring many messages; a single envelope's event
  // carries the message id.
  if (*written > 0 && ctx.emit_events)
    ctx.replica->context().emit("sync://data-updated", json::Json{{"entityType", "chat_message"}, {"id", chunk.room.id}});
  // Fewer messages written than came: those this device could not open wait for a key it lacks (a
  // new device learns of its rooms from history first), so it asks for the room's key now, not at its
  // next connection, and the key once stored asks for the room's history again. (Rows held already
  // ask too; the key that answers is held as well and asks nothing more.)
  if (*written < chunk.messages.size() && ctx.link)
    ctx.link->post(SyncMessage::make<MessageKind::ChatRoomKeyRequest>(
        ChatRoomKeyRequestPayload{chunk.room.id, ctx.own_device_id}));
}

// Path 6: one message at a time on the handler's strand.
void serialised(const SyncBridgeContext& ctx, const SyncMessage& message) {
  const MessageKind kind = message.kind();
  // Set when the message touches device keys, under either spelling of the type. It is worked out
  // before handling and used at the end.
  bool directory = false;
  if (const auto* f = message.get<MessageKind::FieldChange>())
    directory = f->entity_type == "org_device_keys" || f->entity_type == "org_device_key";
  if (const auto* e = message.get<MessageKind::EntitySync>())
    directory = e->entity_type == "org_device_keys" || e->entity_type == "org_device_key";
  // A catch-up page may carry directory rows too.
  if (const auto* r = message.get<MessageKind::SyncResponse>()) {
    const auto is_key = [](const std::string& type) { return type == "org_device_keys" || type == "org_device_key"; };
    for (const auto& c : r->changes) directory = directory || is_key(c.entity_type);
    for (const auto& d : r->deletions) directory = directory || is_key(d.entity_type);
    for (const auto& x : r->restorations) directory = directory || is_key(x.entity_type);
  }

  // Set only for messages that carry one whole entity. Field changes and catch-up pages leave it
  // empty, so no stuck count is cleared for them below.
  std::optional<std::pair<std::string, std::string>> entity_key;
  auto keep_key = [&](std::string_view type, std::string_view id) {
    entity_key.emplace(singular_entity_type(type).value_or(std::string(type)), std::string(id));
  };
  if (const auto* e = message.get<MessageKind::EntitySync>()) keep_key(e->entity_type, e->entity_id);
  if (const auto* e = message.get<MessageKind::EntityDelete>()) keep_key(e->entity_type, e->entity_id);
  if (const auto* e = message.get<MessageKind::EntityRestore>()) keep_key(e->entity_type, e->entity_id);
  // Has a value only for a catch-up page, and so tells pages from live changes in the branches
  // below.
  std::optional<CatchUpPosition> position;
  if (const auto* r = message.get<MessageKind::SyncResponse>())
    position = CatchUpPosition{r->sender_device_id, r->current_change_id, r->current_version,
                               r->since_version,    r->has_more,          r->retry_pass};

  std::optional<std::string> failure;
  std::optional<SyncMessage> reply;
  if (kind == MessageKind::SyncRequest) {
    if (!ctx.catch_up.build_catch_up_response) {
      log_line("[SyncBridge] catch-up request not answered: this device does not answer catch-up yet");
    } else {
      auto built = ctx.catch_up.build_catch_up_response(*message.get<MessageKind::SyncRequest>());
      // A failed build counts against the marker and a good one clears it. The text must stay
      // equal to kChangesNotPrepared, under which the stuck report looks it up.
      if (ctx.catch_up.record_direction_failure)
        ctx.catch_up.record_direction_failure("__changes_not_prepared__", "", !built.has_value());
      if (built) reply = std::move(*built);
      else failure = "Failed to build the catch-up response: " + built.error();
    }
  } else {
    FrameOptions options{ctx.emit_events, &ctx.catch_up.apply};
    auto handled = handle_sync_message(*ctx.replica, ctx.own_device_id, message, options);
    // Called before the result is looked at: the peer has answered even if its page could not be
    // applied.
    if (position && ctx.catch_up.answered) ctx.catch_up.answered(position->sender_device_id);
    if (!handled) {
      failure = handled.error();
      // Only a failed live change leads to a new request to the leader. A failed page does not, so
      // one that keeps failing cannot make this handler ask for it without end.
      if (!position && ctx.catch_up.ask_again && ctx.link && ctx.link->follows_leader())
        if (const auto leader = ctx.link->leader_device_id())
          if (auto again = ctx.catch_up.ask_again(*leader)) reply = SyncMessage::make<MessageKind::SyncRequest>(std::move(*again));
    } else {
      // A false result means the message was handled without a change landing, so its count stays.
      // The delete names no peer: once the entity has landed, the counts from every peer go.
      if (*handled && entity_key) {
        auto cleared = [&]() -> Status {
          ASSIGN_OR_RETURN(auto conn, ctx.replica->pool()->acquire());
          return conn->execute("DELETE FROM sync_stuck_changes WHERE entity_type = ? AND entity_id = ?",
                               entity_key->first, entity_key->second);
        }();
        if (!cleared) {
          const std::string text = "Failed to clear a change that landed: " + cleared.error();
          log_line("[SyncBridge] a change landed but its stuck count stays until the next page: " + text);
        }
      }
      // Read after the page was applied. A position here sends the request for the next page,
      // whose answer comes through this function again; nullopt ends the chain.
      if (position && ctx.catch_up.read_catch_up_cursor)
        if (auto next = ctx.catch_up.read_catch_up_cursor(*position))
          reply = SyncMessage::make<MessageKind::SyncRequest>(std::move(*next));
    }
  }
  // Runs after handling, so that it sees the directory rows just written, and also when handling
  // failed.
  if (directory && ctx.verify_device_directory) ctx.verify_device_directory(ctx.org_hash, ctx.own_device_id);
  if (failure) log_line("[SyncBridge] Failed to process message: " + *failure);
  // Replies leave only from a follower to its leader; in any other role nothing is queued here.
  if (reply && ctx.link && ctx.link->follows_leader())
    if (auto r = ctx.link->queue_to_leader(*reply); !r) log_line("[LocalSync] could not send to the leader: " + r.error());
}

}  // namespace

// The leader is accepted by its id alone. Any other device must both belong to the member and be
// verified, and an unknown device never matches, since nullopt equals no user id.
bool history_responder_trusted(db::Connection& db, std::string_view responding_device_id,
                               const std::optional<std::string>& leader_device_id, std::string_view user_id) {
  if (leader_device_id && *leader_device_id == responding_device_id) return true;
  return device_user_id(db, responding_device_id) == user_id && device_identity_verified(db, responding_device_id);
}

// Whatever is not exactly "direct" becomes "group", an empty or unknown kind included.
std::string clamp_history_room_kind(std::string_view kind) { return kind == "direct" ? "direct" : "group"; }

void sync_bridge_loop(const SyncBridgeContext& ctx, const SyncMessage& message) {
  switch (message.kind()) {
    case MessageKind::ChatRoomKey:
    case MessageKind::ChatRoomKeyRequest:
      return room_keys(ctx, message);
    case MessageKind::ChatEnvelope:
      return envelope(ctx, *message.get<MessageKind::ChatEnvelope>());
    case MessageKind::ChatAck:
      return ack(ctx, *message.get<MessageKind::ChatAck>());
    case MessageKind::ChatHistoryRequest:
      return history_request(ctx, *message.get<MessageKind::ChatHistoryRequest>());
    case MessageKind::ChatHistoryChunk:
      return history_chunk(ctx, *message.get<MessageKind::ChatHistoryChunk>());
    default:
      return serialised(ctx, message);
  }
}

// Both strands share one executor: tasks within a strand never overlap, but a chat task and
// another may run at the same time on different threads.
SyncBridgeHandler::SyncBridgeHandler(boost::asio::any_io_executor executor, std::shared_ptr<const SyncBridgeContext> ctx)
    : executor_(executor),
      strand_(boost::asio::make_strand(executor)),
      chat_strand_(boost::asio::make_strand(executor)),
      ctx_(std::move(ctx)) {}

// Returns at once, with the work left to the strand. The kind must be read before the message is
// moved into the task. The task holds its own share of the context, which therefore outlives the
// handler if need be.
void SyncBridgeHandler::operator()(SyncMessage message) const {
  const bool chat = is_chat_kind(message.kind());
  auto task = [ctx = ctx_, message = std::move(message)] {
    try {
      sync_bridge_loop(*ctx, message);
    } catch (const std::exception& e) {
      // A peer's message never ends the handler.
      log_line(std::string("[SyncBridge] Failed to process message: ") + e.what());
    }
  };
  if (chat)
    boost::asio::post(chat_strand_, std::move(task));
  else
    boost::asio::post(strand_, std::move(task));
}

// True once some peer's row for the marker has reached two failed passes, so a single failure is
// not yet shown. Two peers with one failure each give false; one peer with two gives true.
Result<bool> count_stopped_directions(const db::PoolHandle& pool, std::string_view marker) {
  auto conn = pool->acquire();
  if (!conn) return fail("Failed to read the stopped sync directions: " + conn.error());
  auto n = query_scalar<std::int64_t>(conn->get(),
                                      "SELECT COUNT(*) FROM sync_stuck_changes WHERE entity_type = ? AND failed_passes >= ?",
                                      0, marker, std::int64_t{2});
  if (!n) return fail("Failed to read the stopped sync directions: " + n.error());
  return *n > 0;
}

}  // namespace kalvoro::local_sync
