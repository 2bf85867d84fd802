#include "main/commands/access.hpp"

#include "access_gate/access_cache.hpp"

namespace kalvoro::main {

void register_access_commands(CommandRegistry& registry) {
  registry.add_task("get_my_permissions", [](CommandContext& ctx) -> CommandResult {
    auto access = ctx.state<access_gate::AccessCache>("access");
    if (!access) return fail(access.error());
    auto list = (*access)->permission_list();
    if (!list) return Json(nullptr);
    return Json(*list);
  });
}

}  // namespace kalvoro::main
