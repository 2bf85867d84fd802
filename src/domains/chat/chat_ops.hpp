#pragma once
// What the chat commands do for the signed-in member: open a direct room, create a group, leave a
// room, send a message. Each checks in a fixed order and writes nothing before its checks pass; its
// writes are one BEGIN IMMEDIATE transaction; indexing and sharing follow the commit and never fail
// the command.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "domains/chat/lan_sends.hpp"
#include "domains/chat/messages.hpp"
#include "domains/chat/rooms.hpp"
#include "store/pool.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::chat {

inline constexpr std::string_view kDirectWithYourself = "Cannot open a direct chat with yourself.";
inline constexpr std::string_view kGroupNeedsName = "A group chat needs a name.";
inline constexpr std::string_view kCannotLeaveOrg = "You cannot leave the organization channel.";
inline constexpr std::string_view kSystemMessage = "A system message cannot be sent by a client.";
inline constexpr std::string_view kNeedsTextOrAttachment = "A message needs text or an attachment.";
inline constexpr std::string_view kAttachmentsNotHere = "Attachments cannot be sent from this device yet.";

inline constexpr std::string_view kEditEmpty = "An edited message cannot be empty.";
inline constexpr std::string_view kMessageNotFound = "Message not found.";
inline constexpr std::string_view kOnlyOwnEdit = "You can only edit your own messages.";
inline constexpr std::string_view kEditDeleted = "You cannot edit a deleted message.";
inline constexpr std::string_view kOnlyOwnDelete = "You can only delete your own messages.";

// The uploaded attachment a message names.
struct AttachmentMeta {
  std::string attachment_id;
  std::string file_name;
  std::string mime;
  std::int64_t byte_size = 0;
  std::string sha256;
  std::optional<std::int64_t> duration_ms;
  KALVORO_JSON_RECORD_CAMEL(AttachmentMeta, attachment_id, file_name, mime, byte_size, sha256, duration_ms)
};

// Whether the attachment is stored on this device with that digest and size; the attachment store
// answers it. Without one, a message with an attachment is refused.
using AttachmentCheck = std::function<Status(const db::PoolHandle&, const AttachmentMeta&)>;

// Who acts and through what.
struct ChatCall {
  const AppContext& ctx;
  db::PoolHandle pool;
  ChatLan& lan;
  std::string user_id;
};

Result<ChatRoomView> get_or_create_direct_room(const ChatCall& call, std::string_view other_user_id);
Result<ChatRoomView> create_group_room(const ChatCall& call, std::string_view title,
                                       const std::vector<std::string>& member_user_ids);
Status leave_room(const ChatCall& call, std::string_view room_id);

struct SendInput {
  std::string room_id;
  std::string kind;
  std::optional<std::string> body;
  std::optional<AttachmentMeta> attachment;
};
Result<ChatMessageView> send_message(const ChatCall& call, const SendInput& input,
                                     const AttachmentCheck& attachment_check = {});

Result<ChatMessageView> edit_message(const ChatCall& call, std::string_view room_id, std::string_view message_id,
                                     std::string_view body);
// Gives the attachment's bytes back when nothing uses them any more; the attachment store answers.
using AttachmentReclaim = std::function<void(const db::PoolHandle&, const std::string& attachment_id)>;
Status delete_message(const ChatCall& call, std::string_view room_id, std::string_view message_id,
                      const AttachmentReclaim& reclaim = {});

inline constexpr std::string_view kNotAReaction = "That is not a valid reaction.";
inline constexpr std::string_view kCannotReact = "You cannot react to that message.";
inline constexpr std::size_t kMaxReactionBytes = 16;

// Moves the member's read position forward (never back) and shares it with the room's devices.
Status mark_read(const ChatCall& call, std::string_view room_id, std::string_view up_to_sent_at);
// Adds the reaction, or takes it away when present; true when it is present afterwards.
Result<bool> toggle_reaction(const ChatCall& call, std::string_view room_id, std::string_view message_id,
                             std::string_view emoji);

// After a committed write of a message row: an entity change for the organization room, else the
// sealed envelope. Prints its failures.
void share_message_change(const ChatCall& call, std::string_view message_id, std::string_view room_id,
                          std::string_view kind);

}  // namespace kalvoro::chat
