#pragma once
// get_roles, get_role, get_all_roles, create_role, update_role, delete_role.
#include "db/roles.hpp"
#include "main/gateway.hpp"

namespace kalvoro::main {

// How a rename stamps the staff rows it touches for replication; the write path registers it on
// the application handle. Only a rename that reaches live staff rows needs it.
struct StaffRowStamper {
  db::roles::StampStaffRow stamp;
};

// get_roles, get_role, get_all_roles, create_role, delete_role.
void register_role_commands(CommandRegistry& registry);
// update_role: a rename stamps the staff rows it reaches through the write path's StaffRowStamper.
void register_role_update_command(CommandRegistry& registry);

}  // namespace kalvoro::main
