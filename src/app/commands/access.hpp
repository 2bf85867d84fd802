#pragma once
// The member's access as the page reads it (get_my_permissions), and the acting user of audit rows
// (set_active_actor).
#include "gateway/gateway.hpp"

namespace kalvoro::main {

void register_access_commands(CommandRegistry& registry);

}  // namespace kalvoro::main
