#pragma once
// get_branding, is_setup_complete, save_branding, apply_remote_org_name.
#include "main/gateway.hpp"

namespace kalvoro::main {

void register_branding_commands(CommandRegistry& registry);

}  // namespace kalvoro::main
