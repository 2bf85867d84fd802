#include "domains/chat/org_room.hpp"

#include "core/hash.hpp"

namespace kalvoro::db::chat {

std::string org_chat_room_id(std::string_view organization_id) {
  return sha256_hex("chat:org:" + std::string(organization_id));
}

Status ensure_org_room(const PoolHandle& pool, std::string_view organization_id) {
  auto conn = pool->acquire();
  if (!conn) return fail(conn.error());
  // The same row on every device: no stamps and no change-log row, nothing to replicate.
  return conn->get().execute(
      "INSERT OR IGNORE INTO chat_rooms (id, kind, title, created_by) VALUES (?, 'org', NULL, NULL)",
      org_chat_room_id(organization_id));
}

}  // namespace kalvoro::db::chat
