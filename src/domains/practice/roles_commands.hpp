#pragma once
// get_roles, get_role, get_all_roles, create_role, update_role, delete_role.
#include "domains/practice/roles.hpp"
#include "gateway/gateway.hpp"

namespace kalvoro::main {

void register_role_commands(CommandRegistry& registry);

}  // namespace kalvoro::main
