/*
 * Connects the page's log commands to the log store, supplying the folder and the current time
 * from the program's context on each call.
 */
#include "app/commands/logs.hpp"

#include "app_logs.hpp"
#include "core/app_context.hpp"
#include "gateway/common.hpp"

namespace kalvoro::main {
namespace {

// Without a context the path is empty, and the log functions receive it as such.
std::filesystem::path log_dir_of(const AppHandle& app) {
  auto ctx = app.try_state<AppContext>();
  return ctx ? ctx->paths.log_dir : std::filesystem::path{};
}

// Prefers the context's clock, so entries and their loading follow a replaced clock; the system
// clock serves when the context or its clock is missing.
std::chrono::system_clock::time_point now_of(const AppHandle& app) {
  auto ctx = app.try_state<AppContext>();
  return ctx && ctx->clock ? ctx->clock->wall() : std::chrono::system_clock::now();
}

struct SaveArgs {
  std::vector<app_logs::AppLogEntry> entries;
  KALVORO_ARGS(SaveArgs, entries)
};

}  // namespace

void register_app_log_commands(CommandRegistry& registry) {
  registry.command("load_app_logs", [](AppHandle& app) {
    return app_logs::load_app_logs(log_dir_of(app), now_of(app));
  });

  registry.command("save_app_logs", [](AppHandle& app, SaveArgs a) {
    return app_logs::save_app_logs(log_dir_of(app), std::move(a.entries), now_of(app));
  });

  registry.command("clear_app_logs", [](AppHandle& app) { return app_logs::clear_app_logs(log_dir_of(app)); });

  registry.command("get_log_dir", [](AppHandle& app) { return app_logs::resolve_log_dir(log_dir_of(app)); });

  registry.command("open_log_dir", [](CommandContext& ctx) {
    auto opener = ctx.app().try_state<LogFolderOpener>();
    Runtime& runtime = ctx.runtime();
    // Without a registered opener the default, xdg-open, is used. The started process id goes to
    // the runtime, which watches the child.
    return app_logs::open_log_dir(log_dir_of(ctx.app()), opener ? opener->program : LogFolderOpener{}.program,
                                  [&runtime](pid_t pid) { runtime.watch_child(pid); });
  });
}

}  // namespace kalvoro::main
