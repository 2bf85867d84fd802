#pragma once
// Messages as the page sees them, read with their sealed bodies opened, and the search index that
// follows them. A page opens its bodies with one keyring read per epoch and writes, in one
// transaction, only the index entries it shows that are missing or out of date.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/keyring.hpp"
#include "core/result.hpp"
#include "store/pool.hpp"

namespace kalvoro::chat {

struct ChatMessageView {
  std::string id;
  std::string room_id;
  std::string sender_user_id;
  std::string kind;
  std::optional<std::string> body;
  std::string sent_at;
  std::optional<std::string> attachment_id;
  std::optional<std::string> file_name;
  std::optional<std::string> mime;
  std::optional<std::int64_t> byte_size;
  std::optional<std::string> sha256;
  std::optional<std::int64_t> duration_ms;
  std::int64_t key_epoch = 0;
  std::optional<std::string> edited_at;
  bool body_unavailable = false;
  bool is_deleted = false;
  bool attachment_removed = false;
  bool operator==(const ChatMessageView&) const = default;
  KALVORO_JSON_RECORD(ChatMessageView, id, room_id, sender_user_id, kind, body, sent_at, attachment_id, file_name, mime,
                      byte_size, sha256, duration_ms, key_epoch, edited_at, body_unavailable, is_deleted,
                      attachment_removed)
};

inline constexpr std::int64_t kMaxMessagePage = 200;

// The select-list item that tells whether the message's attachment was removed elsewhere.
std::string attachment_removed_column();

// The row as stored (body sealed in private rooms) on the caller's connection; none when missing.
Result<std::optional<ChatMessageView>> read_stored_message(db::Connection& db, std::string_view message_id);

// Newest first, strictly older than `before` when given; the limit clamped to 1..200. The shown
// messages' search entries that are missing or out of date are written (failures ignored).
Result<std::vector<ChatMessageView>> list_message_views(crypto::Keyring& keyring, const db::PoolHandle& pool,
                                                        std::string_view room_id,
                                                        const std::optional<std::string>& before, std::int64_t limit);

// The room's newest message (deleted ones too) opened, or none; it writes no search entry, so the
// room list reads only the (room, sent_at) index.
// Messages that landed without passing through this device's send or apply (history catch-up, a
// snapshot, a key that came later): every live readable message of the room that has no current
// entry gets one, in one transaction. The room's entries are read once, not per message. Answers
// how many entries were written.
// With an epoch, only the messages sealed under it are read (a key of that epoch just arrived).
Result<std::size_t> index_room_messages(crypto::Keyring& keyring, const db::PoolHandle& pool, std::string_view room_id,
                                        std::optional<std::int64_t> epoch = std::nullopt);
// The search entry of one organization-room message as the row now stands, on the caller's
// connection (inside an apply): written for a live readable one, removed otherwise. Rows of other
// rooms are left alone.
Status index_organization_message(db::Connection& db, std::string_view message_id);
// The same for every room of this device; a room that fails is left for a later pass.
std::size_t index_all_chat_messages(crypto::Keyring& keyring, const db::PoolHandle& pool);

std::string newest_message_sql();
Result<std::optional<ChatMessageView>> read_newest_message_view(crypto::Keyring& keyring, const db::PoolHandle& pool,
                                                                std::string_view room_id);

// Replaces the message's search entry; text of white space only leaves it out.
Status index_chat_message(const db::PoolHandle& pool, std::string_view message_id, std::string_view room_id,
                          std::string_view sender_user_id, std::string_view sent_at, std::string_view text);
Status unindex_chat_message(const db::PoolHandle& pool, std::string_view message_id);
// The same on a connection the caller holds, inside its transaction.
Status index_chat_message(db::Connection& db, std::string_view message_id, std::string_view room_id,
                          std::string_view sender_user_id, std::string_view sent_at, std::string_view text);
Status unindex_chat_message(db::Connection& db, std::string_view message_id);
// The entry of a message whose id was just made here, so no older entry can exist to replace.
Status index_new_chat_message(db::Connection& db, std::string_view message_id, std::string_view room_id,
                              std::string_view sender_user_id, std::string_view sent_at, std::string_view text);

}  // namespace kalvoro::chat
