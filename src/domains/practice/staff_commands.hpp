#pragma once
// get_staff_members, get_active_staff, get_staff_member, get_staff_by_role, create_staff_member,
// update_staff_member, delete_staff_member.
#include "gateway/gateway.hpp"

namespace kalvoro::main {

void register_staff_commands(CommandRegistry& registry);

}  // namespace kalvoro::main
