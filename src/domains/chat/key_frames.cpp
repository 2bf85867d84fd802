#include "domains/chat/key_frames.hpp"

#include <iostream>

#include "domains/chat/messages.hpp"
#include "domains/chat/outbox.hpp"
#include "domains/chat/room_keys.hpp"
#include "replication/lan_state.hpp"
#include "store/record.hpp"

namespace kalvoro::chat {

namespace {

using local_sync::MessageKind;
using local_sync::SyncMessage;

// Envelopes sealed before the key arrived (under a stand-in key, now sealed again) or refused by a
// device that lacked it go again now rather than at the next connection.
std::vector<SyncMessage> waiting_envelopes(const db::PoolHandle& pool, std::string_view room_id) {
  std::vector<SyncMessage> out;
  auto conn = pool->acquire();
  if (!conn) return out;
  auto pending = read_pending_envelopes(conn->get(), room_id);
  if (!pending) {
    std::cerr << "[LocalSync] could not read the waiting envelopes of room " << local_sync::log_text(room_id) << ": "
              << local_sync::log_text(pending.error()) << "\n";
    return out;
  }
  for (auto& envelope : *pending) out.push_back(SyncMessage::make<MessageKind::ChatEnvelope>(std::move(envelope)));
  return out;
}

std::vector<SyncMessage> answer_request(const AppContext& ctx, const db::PoolHandle& pool,
                                        const local_sync::ChatRoomKeyRequestPayload& request,
                                        std::string_view local_device_id, bool emit_events) {
  if (auto answer = answer_room_key_request(pool, *ctx.keyring, request, local_device_id)) {
    // The asker may have asked because it could not open what this device sent it: what still
    // waits for an acknowledgement goes again behind the key rather than at the next resend.
    std::vector<SyncMessage> out{std::move(*answer)};
    for (auto& envelope : waiting_envelopes(pool, request.room_id)) out.push_back(std::move(envelope));
    return out;
  }
  auto opened = open_requested_direct_room(ctx, pool, request, local_device_id);
  if (!opened.empty() && emit_events) ctx.emit("chat://room-key", {{"roomId", request.room_id}, {"epoch", 0}});
  return opened;
}

// A private room known here whose key just came: what history brought of it without the key was
// left out (a new device hears of its rooms from history before it holds their keys), so this
// member's other devices are asked for the room's past again, from the newest message held here.
std::optional<SyncMessage> history_of_room(const db::PoolHandle& pool, std::string_view room_id,
                                           std::string_view local_device_id) {
  auto conn = pool->acquire();
  if (!conn) return std::nullopt;
  auto kind = db::query_scalar<std::optional<std::string>>(conn->get(), "SELECT kind FROM chat_rooms WHERE id = ?",
                                                           std::nullopt, room_id);
  if (!kind || !*kind || (**kind != "direct" && **kind != "group")) return std::nullopt;
  auto newest = db::query_scalar<std::optional<std::string>>(
      conn->get(), "SELECT MAX(sent_at) FROM chat_messages WHERE room_id = ?", std::nullopt, room_id);
  local_sync::ChatHistoryRequestPayload request{std::string(local_device_id), {std::string(room_id)}, std::nullopt, {}};
  if (newest && *newest) {
    request.since_hlc = **newest;
    request.since_hlc_by_room.entries.emplace_back(std::string(room_id), **newest);
  }
  return SyncMessage::make<MessageKind::ChatHistoryRequest>(std::move(request));
}

}  // namespace

std::vector<SyncMessage> answer_unopened_envelope(const AppContext& ctx, const db::PoolHandle& pool,
                                                  const local_sync::ChatEnvelopePayload& envelope,
                                                  std::string_view local_device_id) {
  auto keys = issuer_keys_for(ctx, pool, envelope.room_id, envelope.key_epoch, {envelope.sender_device_id}, local_device_id);
  if (!keys.empty()) return keys;
  return {SyncMessage::make<MessageKind::ChatRoomKeyRequest>(
      local_sync::ChatRoomKeyRequestPayload{envelope.room_id, std::string(local_device_id)})};
}

std::vector<SyncMessage> take_room_key_message(const AppContext& ctx, const db::PoolHandle& pool,
                                               const SyncMessage& message, std::string_view local_device_id,
                                               bool emit_events) {
  if (auto* request = message.get<MessageKind::ChatRoomKeyRequest>())
    return answer_request(ctx, pool, *request, local_device_id, emit_events);
  auto* frame = message.get<MessageKind::ChatRoomKey>();
  if (!frame) return {};
  auto taken = take_room_key(ctx, pool, *frame, local_device_id, &reseal_room_epoch);
  if (!taken) {
    std::cerr << "[LocalSync] " << local_sync::log_text(taken.error()) << "\n";
    return {};
  }
  // Messages that landed before their key (history, a snapshot) become searchable now.
  if (*taken == KeyReceipt::Stored) {
    if (auto indexed = index_room_messages(*ctx.keyring, pool, frame->room_id, frame->epoch); !indexed)
      std::cerr << "[LocalSync] could not index the messages of room " << local_sync::log_text(frame->room_id)
                << ": " << local_sync::log_text(indexed.error()) << "\n";
  }
  if (*taken != KeyReceipt::Refused && emit_events)
    ctx.emit("chat://room-key", {{"roomId", frame->room_id}, {"epoch", frame->epoch}});
  if (*taken != KeyReceipt::Stored) return {};
  auto out = waiting_envelopes(pool, frame->room_id);
  if (auto asked = history_of_room(pool, frame->room_id, local_device_id)) out.push_back(std::move(*asked));
  return out;
}

}  // namespace kalvoro::chat
