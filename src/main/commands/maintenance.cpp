#include "main/commands/maintenance.hpp"

#include "core/app_context.hpp"
#include "db/backup_run_lock.hpp"
#include "db/health_check.hpp"
#include "db/mod.hpp"
#include "db/sample_data.hpp"
#include "main/commands/common.hpp"

namespace kalvoro::main {

void register_maintenance_commands(CommandRegistry& registry) {
  registry.add_task("get_database_health", [](CommandContext& ctx) -> CommandResult {
    auto pool = database_pool(ctx);
    if (!pool) return fail(pool.error());
    return db::get_database_health(*pool).to_json();
  });

  registry.add_task("get_table_statistics", [](CommandContext& ctx) -> CommandResult {
    auto pool = database_pool(ctx);
    if (!pool) return fail(pool.error());
    auto stats = db::get_table_statistics(*pool);
    if (!stats) return fail(stats.error());
    return db::table_statistics_json(*stats);
  });

  registry.add_task("run_integrity_check", [](CommandContext& ctx) -> CommandResult {
    auto pool = database_pool(ctx);
    if (!pool) return fail(pool.error());
    auto text = db::run_integrity_check(*pool);
    if (!text) return fail(text.error());
    return Json(*text);
  });

  registry.add_coroutine("optimize_database", [](CommandContext& ctx) -> boost::asio::awaitable<CommandResult> {
    auto pool = database_pool(ctx);
    if (!pool) co_return fail(pool.error());
    auto lock = ctx.state<db::BackupRunLock>("runLock");
    if (!lock) co_return fail(lock.error());
    // VACUUM rewrites the whole file: off the command workers.
    auto work = [p = *pool, l = *lock] { return db::optimize_database(p, *l); };
    auto pending = run_blocking_result(ctx, std::move(work));
    Result<std::string> done = co_await std::move(pending);
    if (!done) co_return fail(done.error());
    co_return Json(*done);
  });

  registry.add_task("has_sample_data", [](CommandContext& ctx) -> CommandResult {
    auto pool = database_pool(ctx);
    if (!pool) return fail(pool.error());
    auto has = db::has_sample_data(*pool);
    if (!has) return fail(has.error());
    return Json(*has);
  });

  registry.add_coroutine("create_sample_data", [](CommandContext& ctx) -> boost::asio::awaitable<CommandResult> {
    auto pool = database_pool(ctx);
    if (!pool) co_return fail(pool.error());
    auto app_ctx = ctx.state<AppContext>("app");
    if (!app_ctx) co_return fail(app_ctx.error());
    auto work = [p = *pool, c = *app_ctx] { return db::insert_sample_data(*c, p); };
    auto pending = run_blocking_result(ctx, std::move(work));
    Result<std::string> done = co_await std::move(pending);
    if (!done) co_return fail(done.error());
    co_return Json(*done);
  });

  registry.add_task("clear_sample_data", [](CommandContext& ctx) -> CommandResult {
    auto pool = database_pool(ctx);
    if (!pool) return fail(pool.error());
    auto done = db::clear_sample_data(*pool);
    if (!done) return fail(done.error());
    return Json(*done);
  });
}

}  // namespace kalvoro::main
