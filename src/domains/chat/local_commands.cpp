/*
 * Binds the chat page's command names to the chat functions. Apart from the typing notice, a
 * command runs through as_member, which resolves the signed-in user, the database pool and the LAN
 * side into one ChatCall and then runs the given lambda. The user id thus comes from the session
 * and not from the arguments, and a missing session or database ends the command before any chat
 * code runs.
 */
#include "domains/chat/local_commands.hpp"

#include "domains/chat/chat_ops.hpp"
#include "domains/chat/drafts.hpp"
#include "domains/chat/lists.hpp"
#include "domains/chat/member_call.hpp"
#include "domains/chat/search.hpp"
#include "domains/chat/typing.hpp"
#include "gateway/common.hpp"

namespace kalvoro::main {
namespace {

using Session = std::shared_ptr<session_state::SessionState>;

// Shared by the commands that need nothing but a room: reactions, reading and clearing a draft,
// and typing.
struct RoomArgs {
  std::string room_id;
  KALVORO_ARGS(RoomArgs, room_id)
};
// Without `before` the page starts at the newest message. A limit of 0 is not "no limit": the
// reader clamps it to 1.
struct PageArgs {
  std::string room_id;
  std::optional<std::string> before;
  std::int64_t limit = 0;
  KALVORO_ARGS(PageArgs, room_id, before, limit)
};
struct DraftArgs {
  std::string room_id;
  std::string body;
  KALVORO_ARGS(DraftArgs, room_id, body)
};
struct AddMembersArgs {
  std::string room_id;
  std::vector<std::string> new_user_ids;
  KALVORO_ARGS(AddMembersArgs, room_id, new_user_ids)
};
struct SearchArgs {
  std::string query;
  std::optional<std::string> room_id;
  KALVORO_ARGS(SearchArgs, query, room_id)
};

}  // namespace

// The inner lambdas capture by reference, which holds because as_member runs them before it
// returns; work kept for later would need its own copies of the arguments.
void register_chat_local_commands(CommandRegistry& registry) {
  registry.command("chat_list_rooms",
                   [](CommandContext& ctx, Session session) -> Result<std::vector<chat::ChatRoomSummary>> {
                     return as_member(ctx, session, [&](chat::ChatCall& call) {
                       return chat::list_rooms(*call.ctx.keyring, call.pool, call.user_id);
                     });
                   });
  registry.command("chat_list_messages",
                   [](CommandContext& ctx, Session session, PageArgs a) -> Result<std::vector<chat::ChatMessageView>> {
                     return as_member(ctx, session, [&](chat::ChatCall& call) {
                       return chat::list_messages(*call.ctx.keyring, call.pool, call.user_id, a.room_id, a.before,
                                                  a.limit);
                     });
                   });
  registry.command("chat_list_reactions",
                   [](CommandContext& ctx, Session session, RoomArgs a) -> Result<std::vector<chat::ChatReactionView>> {
                     return as_member(ctx, session, [&](chat::ChatCall& call) {
                       return chat::list_reactions(call.pool, call.user_id, a.room_id);
                     });
                   });
  registry.command("chat_get_draft", [](CommandContext& ctx, Session session, RoomArgs a) -> Result<std::string> {
    return as_member(ctx, session,
                     [&](chat::ChatCall& call) { return chat::get_draft(call.pool, call.user_id, a.room_id); });
  });
  registry.command("chat_set_draft", [](CommandContext& ctx, Session session, DraftArgs a) -> Status {
    return as_member(ctx, session, [&](chat::ChatCall& call) {
      return chat::set_draft(call.pool, *call.ctx.clock, call.user_id, a.room_id, a.body);
    });
  });
  registry.command("chat_clear_draft", [](CommandContext& ctx, Session session, RoomArgs a) -> Status {
    return as_member(ctx, session,
                     [&](chat::ChatCall& call) { return chat::delete_chat_draft(call.pool, call.user_id, a.room_id); });
  });
  // Gets the whole call rather than just pool and user, so the operation also has the LAN side at
  // hand.
  registry.command("chat_add_room_members", [](CommandContext& ctx, Session session, AddMembersArgs a) -> Status {
    return as_member(ctx, session,
                     [&](chat::ChatCall& call) { return chat::add_room_members(call, a.room_id, a.new_user_ids); });
  });
  registry.command("chat_search",
                   [](CommandContext& ctx, Session session, SearchArgs a) -> Result<std::vector<chat::ChatSearchHit>> {
                     return as_member(ctx, session, [&](chat::ChatCall& call) {
                       return chat::search_messages(call.pool, call.user_id, a.query, a.room_id);
                     });
                   });
  // Needs no database: only the signed-in user and the LAN side.
  registry.command("chat_typing", [](CommandContext& ctx, Session session, RoomArgs a) -> Status {
    // Checked here because this command bypasses as_member, which otherwise requires the session.
    ASSIGN_OR_RETURN(auto user, session->require_session_value());
    // The empty pool handle is what keeps this independent of the database, so nothing on this
    // path may count on a usable pool. With no LAN side the notice is dropped and the command
    // still succeeds; as_member's outbox-only substitute is not used here.
    if (auto lan = chat_lan_of(ctx.app(), db::PoolHandle{}, user)) chat::send_typing(*lan, a.room_id, user);
    return ok();
  });
}

}  // namespace kalvoro::main
