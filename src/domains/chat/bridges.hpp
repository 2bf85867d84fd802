#pragma once
// What the chat derives from rows that arrive from other devices.
#include "sync/entity_bridge.hpp"

namespace kalvoro::chat {

// An organization-room message that arrives as a row is searchable at once, before any page shows it;
// a removed one leaves the search. Messages of other rooms arrive sealed and are indexed where opened.
db::EntityBridge chat_message_bridge();

}  // namespace kalvoro::chat
