#include "main/commands/access.hpp"

#include "access_gate/access_cache.hpp"
#include "core/app_context.hpp"
#include "db/sync_utils.hpp"
#include "session_state.hpp"

namespace kalvoro::main {

void register_access_commands(CommandRegistry& registry) {
  registry.add_task("get_my_permissions", [](CommandContext& ctx) -> CommandResult {
    auto access = ctx.state<access_gate::AccessCache>("access");
    if (!access) return fail(access.error());
    auto list = (*access)->permission_list();
    if (!list) return Json(nullptr);
    return Json(*list);
  });

  // The acting user stamped on audit rows comes from the session: the page may only clear it or
  // name the member signed in on this device.
  registry.add_sync("set_active_actor", [](CommandContext& ctx) -> CommandResult {
    auto user = ctx.args().optional<std::string>("userId");
    if (!user) return fail(user.error());
    auto app = ctx.state<AppContext>("app");
    if (!app) return fail(app.error());
    auto session = ctx.state<session_state::SessionState>("session");
    if (!session) return fail(session.error());
    return db::set_active_actor(**app, *user, (*session)->read_session_value());
  });
}

}  // namespace kalvoro::main
