/*
 * Binds the room and message operations to their command names. Each handler hands as_member a
 * lambda, which receives the ChatCall the operation runs on, and the operation's result becomes
 * the command's answer. No handler checks its arguments, so rules about titles, ids and text have
 * to be kept by the operations called. Sending is the one that adds a step of its own: it passes
 * along an attachment check whose lock has to outlast the send.
 */
#include "domains/chat/chat_commands.hpp"

#include "domains/chat/attachments.hpp"
#include "domains/chat/chat_lan.hpp"
#include "domains/chat/chat_ops.hpp"
#include "domains/chat/member_call.hpp"
#include "gateway/common.hpp"

namespace kalvoro::main {
namespace {

using Session = std::shared_ptr<session_state::SessionState>;

struct DirectArgs {
  std::string other_user_id;
  KALVORO_ARGS(DirectArgs, other_user_id)
};
struct GroupArgs {
  std::string title;
  std::vector<std::string> member_user_ids;
  KALVORO_ARGS(GroupArgs, title, member_user_ids)
};
struct RoomArgs {
  std::string room_id;
  KALVORO_ARGS(RoomArgs, room_id)
};
// Body and attachment are both optional, and nothing here ties them to the kind; all four fields
// reach send_message as they came.
struct SendArgs {
  std::string room_id;
  std::string kind;
  std::optional<std::string> body;
  std::optional<chat::AttachmentMeta> attachment;
  KALVORO_ARGS(SendArgs, room_id, kind, body, attachment)
};

struct EditArgs {
  std::string room_id;
  std::string message_id;
  std::string body;
  KALVORO_ARGS(EditArgs, room_id, message_id, body)
};
struct MessageArgs {
  std::string room_id;
  std::string message_id;
  KALVORO_ARGS(MessageArgs, room_id, message_id)
};

// The time is passed on as text, neither parsed nor compared here.
struct ReadArgs {
  std::string room_id;
  std::string up_to_sent_at;
  KALVORO_ARGS(ReadArgs, room_id, up_to_sent_at)
};
struct ReactionArgs {
  std::string room_id;
  std::string message_id;
  std::string emoji;
  KALVORO_ARGS(ReactionArgs, room_id, message_id, emoji)
};

}  // namespace

void register_chat_commands(CommandRegistry& registry) {
  registry.command("chat_get_or_create_direct_room",
                   [](CommandContext& ctx, Session session, DirectArgs a) -> Result<chat::ChatRoomView> {
                     // Capturing by reference works in these handlers because as_member returns
                     // the finished result, so the arguments are still alive while the lambda
                     // runs.
                     return as_member(ctx, session, [&](chat::ChatCall& call) {
                       return chat::get_or_create_direct_room(call, a.other_user_id);
                     });
                   });
  registry.command("chat_create_group_room",
                   [](CommandContext& ctx, Session session, GroupArgs a) -> Result<chat::ChatRoomView> {
                     return as_member(ctx, session, [&](chat::ChatCall& call) {
                       return chat::create_group_room(call, a.title, a.member_user_ids);
                     });
                   });
  registry.command("chat_leave_room", [](CommandContext& ctx, Session session, RoomArgs a) -> Status {
    return as_member(ctx, session, [&](chat::ChatCall& call) { return chat::leave_room(call, a.room_id); });
  });
  // A named attachment must be stored here with that digest and size; the store's reference lock is
  // held until the message row is written, so no delete takes the bytes in between.
  registry.command("chat_send_message",
                   [](CommandContext& ctx, Session session, SendArgs a) -> Result<chat::ChatMessageView> {
                     return as_member(ctx, session, [&](chat::ChatCall& call) {
                       // Declared outside the check so that the lock outlives it. Were it a local
                       // of the callback, the lock would be gone before send_message wrote the
                       // row; here it is released when this lambda returns, whether the send
                       // succeeded or failed.
                       std::optional<db::chat::AttachmentForSend> held;
                       const chat::AttachmentCheck stored_here = [&](const db::PoolHandle& pool,
                                                                     const chat::AttachmentMeta& meta) -> Status {
                         // A refused attachment leaves through this line with its own error, and
                         // held stays empty. The pool is the one send_message passes in.
                         ASSIGN_OR_RETURN(auto found, db::chat::check_attachment_for_send(
                                                          call.ctx, pool, meta.attachment_id, meta.sha256,
                                                          meta.byte_size));
                         // Moves store and lock together, since the lock is only valid while its
                         // store is open.
                         held = std::move(found);
                         return ok();
                       };
                       // A message without an attachment passes through the same call; held is
                       // then filled only if the check is run.
                       return chat::send_message(call, {a.room_id, a.kind, a.body, a.attachment}, stored_here);
                     });
                   });
  registry.command("chat_edit_message",
                   [](CommandContext& ctx, Session session, EditArgs a) -> Result<chat::ChatMessageView> {
                     return as_member(ctx, session, [&](chat::ChatCall& call) {
                       return chat::edit_message(call, a.room_id, a.message_id, a.body);
                     });
                   });
  registry.command("chat_mark_read", [](CommandContext& ctx, Session session, ReadArgs a) -> Status {
    return as_member(ctx, session,
                     [&](chat::ChatCall& call) { return chat::mark_read(call, a.room_id, a.up_to_sent_at); });
  });
  registry.command("chat_toggle_reaction", [](CommandContext& ctx, Session session, ReactionArgs a) -> Result<bool> {
    return as_member(ctx, session, [&](chat::ChatCall& call) {
      return chat::toggle_reaction(call, a.room_id, a.message_id, a.emoji);
    });
  });
  // The attachment store gives deleted messages' bytes back once it answers for this device.
  registry.command("chat_delete_message", [](CommandContext& ctx, Session session, MessageArgs a) -> Status {
    return as_member(ctx, session,
                     [&](chat::ChatCall& call) { return chat::delete_message(call, a.room_id, a.message_id); });
  });
}

}  // namespace kalvoro::main
