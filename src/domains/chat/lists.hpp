#pragma once
// What the chat page reads: the room list with each room's newest message and unread count, a page
// of a room's messages and the room's live reactions. Reads only; the page reader refreshes the
// search entries of what it shows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/keyring.hpp"
#include "core/result.hpp"
#include "domains/chat/messages.hpp"
#include "domains/chat/rooms.hpp"
#include "store/pool.hpp"

namespace kalvoro::chat {

struct ChatRoomSummary {
  ChatRoomView room;
  std::optional<ChatMessageView> last_message;
  std::int64_t unread = 0;
  // The room's other active members this device does not reach (kUnreachedSql), in id order.
  std::vector<std::string> unreached_member_ids;
  bool operator==(const ChatRoomSummary&) const = default;
  KALVORO_JSON_RECORD(ChatRoomSummary, room, last_message, unread, unreached_member_ids)
};

struct ChatReactionView {
  std::string id;
  std::string message_id;
  std::string user_id;
  std::string emoji;
  bool operator==(const ChatReactionView&) const = default;
  KALVORO_JSON_RECORD(ChatReactionView, id, message_id, user_id, emoji)
};

// The other active members of a private room (?1) that the user (?2) does not reach from this
// device: none of their devices is known and trusted here, or every one of them has had something of
// the room waiting in this device's outbox for longer than a short while (?3, an SQLite time
// modifier), so what was written there has not reached them.
inline constexpr std::string_view kUnreachedSql =
    "SELECT m.user_id FROM chat_room_members m WHERE m.room_id = ?1 AND m.user_id != ?2 AND m.left_at IS NULL AND "
    "m.is_deleted = 0 AND NOT EXISTS (SELECT 1 FROM org_device_keys k WHERE k.user_id = m.user_id AND k.is_deleted = 0 "
    "AND k.identity_verified = 1 AND NOT EXISTS (SELECT 1 FROM chat_outbox o WHERE o.room_id = ?1 AND "
    "o.target_device_id = k.id AND o.queued_at <= datetime('now', ?3))) ORDER BY m.user_id";
inline constexpr std::string_view kUnreachedAfter = "-30 seconds";

// Rooms the user sees (the organization room and the user's active memberships), most recently
// updated first. A failure for any room fails the whole list.
Result<std::vector<ChatRoomSummary>> list_rooms(crypto::Keyring& keyring, const db::PoolHandle& pool,
                                                std::string_view user_id);

// Live messages of others after the user's read state (every one without a read state). The read
// state bounds a range of the (room, sent_at) index, so only unread rows are visited.
inline constexpr std::string_view kUnreadCountSql =
    "SELECT COUNT(*) FROM chat_messages WHERE room_id = ?1 AND sent_at > COALESCE((SELECT MAX(last_read_at) FROM "
    "chat_read_state WHERE room_id = ?1 AND user_id = ?2), '') AND is_deleted = 0 AND sender_user_id != ?2";
Result<std::int64_t> count_unread(db::Connection& db, std::string_view room_id, std::string_view user_id);

// A page of a room the user belongs to, newest first.
Result<std::vector<ChatMessageView>> list_messages(crypto::Keyring& keyring, const db::PoolHandle& pool,
                                                   std::string_view user_id, std::string_view room_id,
                                                   const std::optional<std::string>& before, std::int64_t limit);

// Live reactions of a room the user belongs to, oldest first.
Result<std::vector<ChatReactionView>> list_reactions(const db::PoolHandle& pool, std::string_view user_id,
                                                     std::string_view room_id);

}  // namespace kalvoro::chat
