/*
 * Hooks one reindexing step to both the arrival and the removal of a message row; a failed index
 * update is returned as an error, not swallowed.
 */
#include "domains/chat/bridges.hpp"

#include <fmt/format.h>

#include "domains/chat/messages.hpp"

namespace kalvoro::chat {

db::EntityBridge chat_message_bridge() {
  db::EntityBridge b;
  auto reindex = [](db::BridgeScope& scope, std::string_view id, db::RowChange&) -> Status {
    if (auto indexed = index_organization_message(scope.db, id); !indexed)
      return fail(fmt::format("index an arrived message: {}", indexed.error()));
    return ok();
  };
  b.derive = reindex;
  b.removed = reindex;
  return b;
}

}  // namespace kalvoro::chat
