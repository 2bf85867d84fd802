#include "main/commands/logs.hpp"

#include "app_logs.hpp"
#include "core/app_context.hpp"

namespace kalvoro::main {
namespace {

std::filesystem::path log_dir_of(const AppHandle& app) {
  auto ctx = app.try_state<AppContext>();
  return ctx ? ctx->paths.log_dir : std::filesystem::path{};
}

std::chrono::system_clock::time_point now_of(const AppHandle& app) {
  auto ctx = app.try_state<AppContext>();
  return ctx && ctx->clock ? ctx->clock->wall() : std::chrono::system_clock::now();
}

}  // namespace

void register_app_log_commands(CommandRegistry& registry) {
  registry.add_task("load_app_logs", [](CommandContext& ctx) -> CommandResult {
    auto entries = app_logs::load_app_logs(log_dir_of(ctx.app()), now_of(ctx.app()));
    if (!entries) return fail(entries.error());
    return json::encode(*entries);
  });

  registry.add_task("save_app_logs", [](CommandContext& ctx) -> CommandResult {
    auto entries = ctx.args().required<std::vector<app_logs::AppLogEntry>>("entries");
    if (!entries) return fail(entries.error());
    if (auto s = app_logs::save_app_logs(log_dir_of(ctx.app()), std::move(*entries), now_of(ctx.app())); !s) {
      return fail(s.error());
    }
    return Json(nullptr);
  });

  registry.add_task("clear_app_logs", [](CommandContext& ctx) -> CommandResult {
    if (auto s = app_logs::clear_app_logs(log_dir_of(ctx.app())); !s) return fail(s.error());
    return Json(nullptr);
  });

  registry.add_sync("get_log_dir", [](CommandContext& ctx) -> CommandResult {
    auto dir = app_logs::resolve_log_dir(log_dir_of(ctx.app()));
    if (!dir) return fail(dir.error());
    return Json(*dir);
  });

  registry.add_sync("open_log_dir", [](CommandContext& ctx) -> CommandResult {
    auto opener = ctx.app().try_state<LogFolderOpener>();
    Runtime& runtime = ctx.runtime();
    auto s = app_logs::open_log_dir(log_dir_of(ctx.app()), opener ? opener->program : LogFolderOpener{}.program,
                                    [&runtime](pid_t pid) { runtime.watch_child(pid); });
    if (!s) return fail(s.error());
    return Json(nullptr);
  });
}

}  // namespace kalvoro::main
