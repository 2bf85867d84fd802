#pragma once
// record_sync_change, get_entity_sync_version, increment_sync_version, mark_changes_synced.
#include "gateway/gateway.hpp"

namespace kalvoro::main {

void register_sync_log_commands(CommandRegistry& registry);

}  // namespace kalvoro::main
