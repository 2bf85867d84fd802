#pragma once
// How replication reaches the device directory: a device's key may change only under an identity the
// platform signed for that device, member and key (and the new key is then verified again here), and
// a removed or restored device key revokes or readmits the device's invitation.
#include <string_view>

#include "core/result.hpp"
#include "store/sqlite.hpp"
#include "sync/entity_bridge.hpp"

namespace kalvoro::db::peers {

EntityBridge device_key_bridge();

// Mirrors a device's admission into the invitation it used: revoked now, or admitted again.
Status mirror_device_admission(Connection& db, std::string_view device_id, bool revoked, std::string_view now);

}  // namespace kalvoro::db::peers
