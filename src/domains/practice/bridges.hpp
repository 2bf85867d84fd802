#pragma once
// How replication reaches the practice's tables: a password a peer changed ends that user's sessions
// on this device.
#include "sync/entity_bridge.hpp"

namespace kalvoro::db::practice {

EntityBridge user_bridge();

}  // namespace kalvoro::db::practice
