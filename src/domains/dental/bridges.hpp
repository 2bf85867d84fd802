#pragma once
// How replication reaches dental's tables: a recall whose due date a peer changed may be reminded of
// again.
#include "sync/entity_bridge.hpp"

namespace kalvoro::db::dental {

EntityBridge recare_bridge();

}  // namespace kalvoro::db::dental
