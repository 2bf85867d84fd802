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

struct RestoreArgs {
  std::string backup_path;
  KALVORO_ARGS(RestoreArgs, backup_path)
};

}  // namespace

void register_recovery_commands(CommandRegistry& registry) {
  registry.command("has_database_recovery", [](CommandContext& ctx) -> Result<bool> {
    ASSIGN_OR_RETURN(auto app, app_context(ctx));
    return db::has_database_recovery(*app);
  });

  registry.command("find_database_backup", [](CommandContext& ctx) -> CommandResult {
    ASSIGN_OR_RETURN(auto app, app_context(ctx));
    ASSIGN_OR_RETURN(auto found, db::find_database_backup(*app));
    if (!found) return Json(nullptr);
    return found->to_json();
  });

  registry.command("restore_database_backup",
                   [](CommandContext& ctx, RestoreArgs a) -> boost::asio::awaitable<Result<std::string>> {
                     CO_ASSIGN_OR_RETURN(auto app, app_context(ctx));
                     // The database this run opened, if it opened at all, is never swapped under its connections.
                     std::optional<std::filesystem::path> open_database;
                     if (auto active = ctx.app().try_state<db::ActiveDatabase>()) {
                       if (auto info = active->get()) open_database = info->db_path;
                     }
                     // Copying a whole database is file work: off the command workers.
                     auto work = [app, backup = std::move(a.backup_path), open_database] {
                       return db::restore_database_backup(*app, backup, open_database);
                     };
                     auto pending = run_blocking_result(ctx, std::move(work));
                     co_return co_await std::move(pending);
                   });
}

}  // namespace kalvoro::main
