/*
 * Enters the chat domain in the module registry: begin("chat") comes first, then the three command
 * sets go into the registry's shared command table, and last the tables are claimed, of which
 * chat_messages alone is registered with a bridge.
 */
#include "domains/chat/module.hpp"

#include "domains/chat/attachments.hpp"
#include "domains/chat/bridges.hpp"
#include "domains/chat/chat_commands.hpp"
#include "domains/chat/local_commands.hpp"


namespace kalvoro::main {

void register_chat_module(ModuleRegistry& registry) {
  registry.begin("chat");
  register_chat_attachment_commands(registry.commands());
  register_chat_commands(registry.commands());
  register_chat_local_commands(registry.commands());
  registry.owns("chat_rooms");
  registry.owns("chat_room_members");
  registry.owns("chat_messages", chat::chat_message_bridge());
  registry.owns("chat_read_state");
  registry.owns("chat_message_reactions");
  registry.owns_local("chat_outbox");
  registry.owns_local("chat_delivery_queue");
  registry.owns_local("chat_room_key_queue");
}

}  // namespace kalvoro::main
