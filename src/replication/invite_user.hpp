#pragma once
// Which member a device joining by invite code was verified as, and the hosting device's record of
// it, so that removing the member also revokes the devices it was invited on.
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "replication/admission_checks.hpp"
#include "replication/wire_messages.hpp"
#include "store/pool.hpp"

namespace kalvoro::local_sync {

// The device setting naming the member an invitation was claimed for.
std::string invite_user_setting_key(std::string_view device_id);

// The user a joiner's identity assertion vouches for: the assertion of the live directory row for
// its id, else the one in its handshake, checked against the device, the user the row (or else the
// handshake) names and this practice. None when nothing verifies: an unchecked user id is never
// recorded.
std::optional<std::string> invite_joiner_verified_user(const db::PoolHandle& pool, const HandshakePayload& hs,
                                                       std::string_view org_hash, const DirectoryChecks& checks);

// Looks the joiner's user up and records it under invite_user_setting_key. Nothing is written when
// no user verified; a failed write is reported for the caller to print.
struct InviteUserRecord {
  std::optional<std::string> user_id;
  std::string error;  // a failed write; empty otherwise
};
InviteUserRecord record_invite_joiner_user(const db::PoolHandle& pool, const Clock& clock, const HandshakePayload& hs,
                                           std::string_view org_hash, const DirectoryChecks& checks);

}  // namespace kalvoro::local_sync
