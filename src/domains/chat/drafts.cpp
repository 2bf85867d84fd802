/*
 * Keeps unsent composer text as a device setting keyed by user and room, and lets a group's admin
 * add users to it. Adding runs in a fixed order: check the room's kind and the caller's role,
 * write the memberships, announce them, then seal the room's current key to the member devices.
 * The key step reads the member list back from the database, so it has to follow the writes.
 */
#include "domains/chat/drafts.hpp"

#include "core/app_context.hpp"
#include "database/device_settings.hpp"
#include "domains/chat/chat_ops.hpp"
#include "domains/chat/room_keys.hpp"
#include "domains/chat/rooms.hpp"
#include "store/record.hpp"

namespace kalvoro::chat {

Result<std::string> get_draft(const db::PoolHandle& pool, std::string_view user_id, std::string_view room_id) {
  ASSIGN_OR_RETURN(auto value, db::device_settings::get_device_setting(pool, chat_draft_key(user_id, room_id)));
  return value.value_or(std::string());
}

Status set_draft(const db::PoolHandle& pool, const Clock& clock, std::string_view user_id, std::string_view room_id,
                 std::string_view body) {
  // An empty body deletes the setting instead of storing an empty one; get_draft then reads back
  // the same empty text.
  if (body.empty()) return delete_chat_draft(pool, user_id, room_id);
  return db::device_settings::set_device_setting(pool, clock, chat_draft_key(user_id, room_id), body);
}

namespace {

Result<std::optional<std::string>> active_role(const db::PoolHandle& pool, std::string_view room_id,
                                               std::string_view user_id) {
  ASSIGN_OR_RETURN(auto conn, pool->acquire());
  return db::query_scalar<std::optional<std::string>>(
      conn.get(),
      "SELECT role FROM chat_room_members WHERE room_id = ? AND user_id = ? AND left_at IS NULL AND is_deleted = 0",
      std::nullopt, room_id, user_id);
}

// The room's current key, sealed to each verified device of its active members but this one.
std::vector<local_sync::SyncMessage> reseal_current_key(const ChatCall& call, std::string_view room_id) {
  std::vector<local_sync::SyncMessage> out;
  const std::int64_t epoch = room_key_epoch(call.pool, room_id);
  // Without the current key on this device there is nothing to seal, so no frames result; the
  // memberships already written still stand.
  auto key = load_room_key(*call.ctx.keyring, room_id, static_cast<std::uint64_t>(epoch));
  if (!key) return out;
  const std::string sender = call.lan.sync_device_id();
  for (const auto& device : list_member_device_keys(call.pool, room_id)) {
    if (device.device_id == sender) continue;
    auto sealed = seal_room_key(device.public_key_b64, key->view());
    // A device whose key cannot be sealed to is passed over, so the others still get theirs.
    if (!sealed) continue;
    local_sync::ChatRoomKeyPayload p;
    p.room_id = std::string(room_id);
    p.epoch = epoch;
    p.sealed_key_b64 = std::move(*sealed);
    p.for_device_id = device.device_id;
    p.sender_device_id = sender;
    out.push_back(local_sync::SyncMessage::make<local_sync::MessageKind::ChatRoomKey>(std::move(p)));
  }
  return out;
}

}  // namespace

Status add_room_members(const ChatCall& call, std::string_view room_id, const std::vector<std::string>& new_user_ids) {
  ASSIGN_OR_RETURN(auto view, read_room_view(call.pool, room_id));
  if (view.kind != "group") return fail(std::string(kOnlyGroupsTakeMembers));
  ASSIGN_OR_RETURN(auto role, active_role(call.pool, room_id, call.user_id));
  // A caller with no open membership has no role, and an empty optional also differs from "admin",
  // so outsiders are refused here too.
  if (role != "admin") return fail(std::string(kOnlyAdminsAddMembers));
  for (const auto& user : new_user_ids) RETURN_IF_ERROR(upsert_membership(call.ctx, call.pool, room_id, user, "member"));
  // The other devices learn the memberships as a new group's are announced; the newcomers' devices
  // then get the key their rows are sealed under.
  if (auto after = read_room_view(call.pool, room_id)) call.lan.propagate_chat_room_changes(room_id, after->member_ids);
  // The epoch stays the same: newcomers get the existing key, and current members' other devices
  // are sent it once more.
  auto keys = reseal_current_key(call, room_id);
  if (!keys.empty()) call.lan.send_room_keys(std::move(keys));
  return ok();
}

}  // namespace kalvoro::chat
