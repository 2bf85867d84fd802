/*
 * Gathers what the chat page shows by combining membership queries with the message readers. The
 * room list first collects the visible room ids and then runs several reads per room, so its cost
 * grows with the number of rooms. Messages and reactions of a single room go through a membership
 * check before any row is read, because the queries behind them filter by room alone. Nothing is
 * kept between calls.
 */
#include "domains/chat/lists.hpp"

#include "store/record.hpp"

namespace kalvoro::chat {

namespace {

// EXISTS yields a room once even if the user has two membership rows in it, where a join would
// yield it twice. The org branch matches without a membership row.
Result<std::vector<std::string>> visible_room_ids(const db::PoolHandle& pool, std::string_view user_id) {
  ASSIGN_OR_RETURN(auto conn, pool->acquire());
  ASSIGN_OR_RETURN(auto st, conn->prepare("SELECT r.id FROM chat_rooms r WHERE r.is_deleted = 0 AND (r.kind = 'org' OR "
                                          "EXISTS (SELECT 1 FROM chat_room_members m WHERE m.room_id = r.id AND "
                                          "m.user_id = ? AND m.left_at IS NULL AND m.is_deleted = 0)) "
                                          "ORDER BY r.updated_at DESC"));
  st.bind_all(user_id);
  std::vector<std::string> ids;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    ids.push_back(st.text(0));
  }
  return ids;
}

// Turns a plain "no" into the kNotAMember failure, so callers can stop with RETURN_IF_ERROR; a
// failed lookup keeps its own error.
Status require_member(const db::PoolHandle& pool, std::string_view room_id, std::string_view user_id) {
  ASSIGN_OR_RETURN(bool member, require_room_member(pool, room_id, user_id));
  if (!member) return fail(std::string(kNotAMember));
  return ok();
}

}  // namespace

Result<std::int64_t> count_unread(db::Connection& db, std::string_view room_id, std::string_view user_id) {
  return db::query_scalar<std::int64_t>(db, kUnreadCountSql, 0, room_id, user_id);
}

Result<std::vector<ChatRoomSummary>> list_rooms(crypto::Keyring& keyring, const db::PoolHandle& pool,
                                                std::string_view user_id) {
  ASSIGN_OR_RETURN(auto ids, visible_room_ids(pool, user_id));
  std::vector<ChatRoomSummary> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    ChatRoomSummary summary;
    ASSIGN_OR_RETURN(summary.room, read_room_view(pool, id));
    ASSIGN_OR_RETURN(summary.last_message, read_newest_message_view(keyring, pool, id));
    // Taken after the message read, which draws its own connection from the pool, so this
    // iteration does not hold one while asking for another.
    ASSIGN_OR_RETURN(auto conn, pool->acquire());
    ASSIGN_OR_RETURN(summary.unread, count_unread(conn.get(), id, user_id));
    // For the org room the list stays empty.
    if (summary.room.kind != "org") {
      ASSIGN_OR_RETURN(summary.unreached_member_ids,
                       db::query_column<std::string>(conn.get(), kUnreachedSql, id, user_id, kUnreachedAfter));
    }
    out.push_back(std::move(summary));
  }
  return out;
}

Result<std::vector<ChatMessageView>> list_messages(crypto::Keyring& keyring, const db::PoolHandle& pool,
                                                   std::string_view user_id, std::string_view room_id,
                                                   const std::optional<std::string>& before, std::int64_t limit) {
  RETURN_IF_ERROR(require_member(pool, room_id, user_id));
  return list_message_views(keyring, pool, room_id, before, limit);
}

Result<std::vector<ChatReactionView>> list_reactions(const db::PoolHandle& pool, std::string_view user_id,
                                                     std::string_view room_id) {
  RETURN_IF_ERROR(require_member(pool, room_id, user_id));
  ASSIGN_OR_RETURN(auto conn, pool->acquire());
  // The id settles the order of reactions with equal created_at, so repeated reads agree.
  ASSIGN_OR_RETURN(auto st, conn->prepare("SELECT id, message_id, user_id, emoji FROM chat_message_reactions WHERE "
                                          "room_id = ? AND is_deleted = 0 ORDER BY created_at, id"));
  st.bind_all(room_id);
  std::vector<ChatReactionView> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    out.push_back({st.text(0), st.text(1), st.text(2), st.text(3)});
  }
  return out;
}

}  // namespace kalvoro::chat
