#include "main/commands/recovery.hpp"

#include <filesystem>

#include "core/app_context.hpp"
#include "db/key_escrow.hpp"
#include "db/mod.hpp"
#include "main/commands/common.hpp"

namespace kalvoro::main {
namespace {

Result<std::shared_ptr<AppContext>> app_context(CommandContext& ctx) {
  auto app = ctx.state<AppContext>("context");
  if (!app) return fail("Failed to resolve app data dir: " + app.error());
  return app;
}

}  // namespace

void register_recovery_commands(CommandRegistry& registry) {
  registry.add_task("has_database_recovery", [](CommandContext& ctx) -> CommandResult {
    auto app = app_context(ctx);
    if (!app) return fail(app.error());
    auto present = db::has_database_recovery(**app);
    if (!present) return fail(present.error());
    return Json(*present);
  });

  registry.add_task("find_database_backup", [](CommandContext& ctx) -> CommandResult {
    auto app = app_context(ctx);
    if (!app) return fail(app.error());
    auto found = db::find_database_backup(**app);
    if (!found) return fail(found.error());
    if (!*found) return Json(nullptr);
    return (*found)->to_json();
  });

  registry.add_coroutine(
      "restore_database_backup", [](CommandContext& ctx) -> boost::asio::awaitable<CommandResult> {
        auto path = ctx.args().required<std::string>("backupPath");
        if (!path) co_return fail(path.error());
        auto app = app_context(ctx);
        if (!app) co_return fail(app.error());
        // The database this run opened, if it opened at all, is never swapped under its connections.
        std::optional<std::filesystem::path> open_database;
        if (auto active = ctx.app().try_state<db::ActiveDatabase>()) {
          if (auto info = active->get()) open_database = info->db_path;
        }
        // Copying a whole database is file work: off the command workers.
        auto work = [app = *app, backup = std::move(*path), open_database] {
          return db::restore_database_backup(*app, backup, open_database);
        };
        auto pending = run_blocking_result(ctx, std::move(work));
        Result<std::string> restored = co_await std::move(pending);
        if (!restored) co_return fail(restored.error());
        co_return Json(*restored);
      });
}

}  // namespace kalvoro::main
