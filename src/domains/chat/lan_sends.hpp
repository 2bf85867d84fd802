#pragma once
// What the chat hands to the LAN coordinator after its own commit. None of these may fail the chat
// command that calls them: each reports its own failures.
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "replication/wire_messages.hpp"

namespace kalvoro::chat {

class ChatLan {
 public:
  virtual ~ChatLan() = default;
  // The id under which the running session knows this device (this device's own id without one).
  virtual std::string sync_device_id() = 0;
  // Delivers towards the envelope's targets; failures are printed, never answered.
  virtual void dispatch_chat_envelope(const local_sync::ChatEnvelopePayload& envelope) = 0;
  // The resend pass's send: its failure is answered so the pass can print it and go on.
  virtual Status send_chat_envelope(const local_sync::ChatEnvelopePayload& envelope) = 0;
  // One replicated row (organization room) as an ordinary change.
  virtual void propagate_entity_change(std::string_view entity_type, std::string_view entity_id) = 0;
  // The room, then each member's membership, in that order.
  virtual void propagate_chat_room_changes(std::string_view room_id, const std::vector<std::string>& member_user_ids) = 0;
  // Seals the room's current key to every verified device of its active members and sends or queues it.
  virtual void seal_room_key_for_member_devices(std::string_view room_id) = 0;
  // Room keys a rotation made, to send or queue, and requests for a room's key, to post.
  virtual void send_room_keys(std::vector<local_sync::SyncMessage> messages) = 0;
  // A typing notice: from the hosting device to every admitted device, from another to the host.
  virtual void send_chat_typing(const local_sync::ChatTypingPayload& notice) = 0;
};

}  // namespace kalvoro::chat
