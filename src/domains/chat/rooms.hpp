#pragma once
// Rooms and memberships: the ids every device derives alike, the insertion of rooms and memberships,
// the membership test and the reads of a room and its members and devices. Rows of the organization
// room travel as ordinary replicated rows; rows of direct and group rooms leave the device only sealed.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "store/pool.hpp"
#include "sync/write_path.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::chat {

inline constexpr std::string_view kRoomNotFound = "Chat room not found.";
inline constexpr std::string_view kNotAMember = "You are not a member of this conversation.";

// sha256_hex of "member:<room>:<user>", "read:<room>:<user>", "reaction:<message>:<user>:<emoji>".
std::string membership_id(std::string_view room_id, std::string_view user_id);
std::string read_state_id(std::string_view room_id, std::string_view user_id);
std::string reaction_id(std::string_view message_id, std::string_view user_id, std::string_view emoji);
// sha256_hex of "chat:direct:<smaller>:<larger>", the two ids ordered byte by byte.
std::string direct_room_id(std::string_view user_a, std::string_view user_b);

// "member_left" and "member_removed", compared exactly.
bool is_departure_kind(std::string_view kind);

struct ChatRoomView {
  std::string id;
  std::string kind;
  std::optional<std::string> title;
  std::optional<std::string> created_by;
  std::vector<std::string> member_ids;  // active members, ascending
  bool operator==(const ChatRoomView&) const = default;
  KALVORO_JSON_RECORD(ChatRoomView, id, kind, title, created_by, member_ids)
};

enum class ChatChange { Created, Updated };
// The capture mark a chat write takes before its statement.
Result<std::int64_t> chat_write_mark(db::WriteTransaction& tx);
// Bookkeeping of a chat row just written on `tx`: a row of the organization room goes through the
// write path (version, device, change log); a private row is not logged and its capture notes
// since `mark` are dropped. The room is read inside the transaction, deleted rooms included.
Status log_chat_change(db::WriteTransaction& tx, std::int64_t mark, std::string_view table, std::string_view entity_id,
                       ChatChange change, std::string_view room_id, const nlohmann::json& data);

// True when a row was inserted; an existing room of that id is left as it is.
Result<bool> insert_room(const AppContext& ctx, const db::PoolHandle& pool, std::string_view room_id,
                         std::string_view kind, std::optional<std::string_view> title,
                         std::optional<std::string_view> created_by);
// The same inside the caller's transaction.
Result<bool> insert_room(db::WriteTransaction& tx, std::string_view room_id, std::string_view kind,
                         std::optional<std::string_view> title, std::optional<std::string_view> created_by);
// Inserts the membership, or reactivates an existing one keeping its role.
Status upsert_membership(const AppContext& ctx, const db::PoolHandle& pool, std::string_view room_id,
                         std::string_view user_id, std::string_view role);
// The same inside the caller's transaction.
Status upsert_membership(db::WriteTransaction& tx, std::string_view room_id, std::string_view user_id,
                         std::string_view role);

// The direct room of the two users and both their memberships, in one write; an existing room is
// left as it is and a membership that ended is reactivated.
Status insert_direct_room(const AppContext& ctx, const db::PoolHandle& pool, std::string_view room_id,
                          std::string_view user_a, std::string_view user_b);

// True for every user in the organization room; else whether the user is an active member. A room
// that is missing or deleted fails with kRoomNotFound.
Result<bool> require_room_member(const db::PoolHandle& pool, std::string_view room_id, std::string_view user_id);
Result<ChatRoomView> read_room_view(const db::PoolHandle& pool, std::string_view room_id);
// Deleted rooms included; none for a missing row or a failed read.
std::optional<std::string> room_kind(const db::PoolHandle& pool, std::string_view room_id);
// The room's creator; none for a missing row, a null or a failed read.
std::optional<std::string> room_created_by(const db::PoolHandle& pool, std::string_view room_id);

// Sets `left_at` on every open membership of the user outside the organization room, each on its
// own; answers the rooms it retired (another writer's retirement is not announced twice).
std::vector<std::string> retire_user_memberships(const AppContext& ctx, const db::PoolHandle& pool,
                                                 std::string_view user_id);

std::string chat_draft_key(std::string_view user_id, std::string_view room_id);
Status delete_chat_draft(const db::PoolHandle& pool, std::string_view user_id, std::string_view room_id);

// The directory reads the room keys and envelopes address: they never fail, a failed read being
// none or an empty list.
std::optional<std::string> device_user_id(const db::PoolHandle& pool, std::string_view device_id);
std::vector<std::string> active_member_ids(const db::PoolHandle& pool, std::string_view room_id);
struct MemberDeviceKey {
  std::string device_id;
  std::string public_key_b64;
};
// Verified live devices of the room's active members.
std::vector<MemberDeviceKey> list_member_device_keys(const db::PoolHandle& pool, std::string_view room_id);
// The live direct and group rooms in which both users are active members, by id.
std::vector<std::string> shared_private_rooms(const db::PoolHandle& pool, std::string_view user_id,
                                              std::string_view other_user_id);

}  // namespace kalvoro::chat
