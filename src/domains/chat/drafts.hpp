#pragma once
// Unsent composer text per user and room, kept only on this device; and a group admin bringing
// users into a group, with the room's current key sealed again to every member device.
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "store/pool.hpp"

namespace kalvoro {
class Clock;
}

namespace kalvoro::chat {

struct ChatCall;

inline constexpr std::string_view kOnlyGroupsTakeMembers = "Members can only be added to a group chat.";
inline constexpr std::string_view kOnlyAdminsAddMembers = "Only a group admin can add members.";

// The empty text when there is none.
Result<std::string> get_draft(const db::PoolHandle& pool, std::string_view user_id, std::string_view room_id);
// An empty body removes the draft; anything else is kept exactly as typed.
Status set_draft(const db::PoolHandle& pool, const Clock& clock, std::string_view user_id, std::string_view room_id,
                 std::string_view body);

// Each user upserted as "member" in its own transaction (a former member keeps its role), then the
// current key sealed to every verified device of the active members; delivery never fails the call.
Status add_room_members(const ChatCall& call, std::string_view room_id, const std::vector<std::string>& new_user_ids);

}  // namespace kalvoro::chat
