#pragma once
// org_name_get_state, org_name_set_pending, org_name_clear_pending, org_sync_failed_notify,
// org_sync_failed_clear: the organization-name push state the page drives, and its notice.
#include "gateway/gateway.hpp"

namespace kalvoro::main {

void register_org_name_commands(CommandRegistry& registry);

}  // namespace kalvoro::main
