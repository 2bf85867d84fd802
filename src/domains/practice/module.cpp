/*
 * Registers everything the practice domain contributes: its sample rows, its commands and the
 * tables it answers for. The command groups go into the registry's shared command list, while
 * table ownership, local tables and the staff indexes are declared on the module registry itself.
 */
#include "domains/practice/module.hpp"

#include "domains/practice/branding_commands.hpp"
#include "domains/practice/bridges.hpp"
#include "domains/practice/member_mirror_commands.hpp"
#include "domains/practice/org_name_commands.hpp"
#include "domains/practice/practice_profile_commands.hpp"
#include "domains/practice/roles_commands.hpp"
#include "domains/practice/sample_rows.hpp"
#include "domains/practice/staff.hpp"
#include "domains/practice/staff_commands.hpp"
#include "domains/practice/users_commands.hpp"

namespace kalvoro::main {

void register_practice_module(ModuleRegistry& registry) {
  registry.begin("practice");
  registry.sample_rows(db::practice::insert_sample_rows);
  register_role_commands(registry.commands());
  register_user_commands(registry.commands());
  register_branding_commands(registry.commands());
  register_practice_profile_commands(registry.commands());
  register_org_name_commands(registry.commands());
  register_member_mirror_commands(registry.commands());
  register_staff_commands(registry.commands());
  registry.owns("staff");
  // Users is the one table here registered with a bridge: through it a password changed on a peer
  // deletes rows from sessions, which is itself declared with owns_local below.
  registry.owns("users", db::practice::user_bridge());
  registry.owns("branding");
  registry.owns("practice_profile");
  registry.owns("member_specialties");
  registry.owns_local("roles");
  registry.owns_local("sessions");
  registry.derived("staff indexes", db::staff::install_staff_indexes);
}

}  // namespace kalvoro::main
