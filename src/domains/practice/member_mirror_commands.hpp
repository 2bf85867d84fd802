#pragma once
// org_member_mirror_set, org_member_mirror_list, org_member_mirror_last_synced,
// org_member_mirror_clear.
#include "gateway/gateway.hpp"

namespace kalvoro::main {

void register_member_mirror_commands(CommandRegistry& registry);

}  // namespace kalvoro::main
