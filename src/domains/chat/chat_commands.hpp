#pragma once
// chat_get_or_create_direct_room, chat_create_group_room, chat_leave_room, chat_send_message,
// chat_edit_message, chat_delete_message, chat_mark_read, chat_toggle_reaction.
#include "gateway/gateway.hpp"

namespace kalvoro::main {

void register_chat_commands(CommandRegistry& registry);

}  // namespace kalvoro::main
