#include "main/commands/startup.hpp"

#include "db/mod.hpp"
#include "db/startup_state.hpp"
#include "main/commands/startup_info.hpp"

namespace kalvoro::main {

void manage_startup_state(AppHandle& app) {
  if (!app.try_state<db::StartupErrorState>()) app.manage(std::make_shared<db::StartupErrorState>());
  if (!app.try_state<db::StartupWarningState>()) app.manage(std::make_shared<db::StartupWarningState>());
}

void register_startup_commands(CommandRegistry& registry) {
  registry.add_task("get_startup_error", [](CommandContext& ctx) -> CommandResult {
    auto state = ctx.state<db::StartupErrorState>("state");
    if (!state) return fail(state.error());
    return get_startup_error(**state);
  });
  registry.add_task("get_startup_warning", [](CommandContext& ctx) -> CommandResult {
    auto state = ctx.state<db::StartupWarningState>("state");
    if (!state) return fail(state.error());
    return get_startup_warning(**state);
  });
  registry.add_task("dismiss_startup_warning", [](CommandContext& ctx) -> CommandResult {
    auto state = ctx.state<db::StartupWarningState>("state");
    if (!state) return fail(state.error());
    return dismiss_startup_warning(**state);
  });
  registry.add_task("get_current_database_info", [](CommandContext& ctx) -> CommandResult {
    // Nothing registered yet means nothing was opened yet.
    auto active = ctx.app().try_state<db::ActiveDatabase>();
    if (!active) return Json(nullptr);
    return get_current_database_info(*active);
  });
}

}  // namespace kalvoro::main
