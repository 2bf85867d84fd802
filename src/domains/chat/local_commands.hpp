#pragma once
// chat_list_rooms, chat_list_messages, chat_list_reactions, chat_get_draft, chat_set_draft,
// chat_clear_draft, chat_add_room_members, chat_search, chat_typing.
#include "gateway/gateway.hpp"

namespace kalvoro::main {

void register_chat_local_commands(CommandRegistry& registry);

}  // namespace kalvoro::main
