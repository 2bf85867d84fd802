#pragma once
// The room every member of an organization shares. Each device makes it on its own when it opens the
// organization's database; its id is derived from the organization, so all devices make the same row.
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "store/pool.hpp"

namespace kalvoro::db::chat {

// sha256_hex("chat:org:" + organization id).
std::string org_chat_room_id(std::string_view organization_id);

// Makes the organization's room when it is missing; an existing one is left as it is.
Status ensure_org_room(const PoolHandle& pool, std::string_view organization_id);

}  // namespace kalvoro::db::chat
