/*
 * Registers the database maintenance and sample data commands. The short ones run directly on the
 * injected pool, while optimizing and creating sample data move their work to a blocking worker
 * and await the result.
 */
#include "app/commands/maintenance.hpp"

#include "app/modules.hpp"
#include "core/app_context.hpp"
#include "database/backup_run_lock.hpp"
#include "database/health_check.hpp"
#include "database/active_database.hpp"
#include "database/sample_data.hpp"
#include "gateway/common.hpp"

namespace kalvoro::main {

void register_maintenance_commands(CommandRegistry& registry) {
  registry.command("get_database_health", [](const db::PoolHandle& pool) { return db::get_database_health(pool); });

  registry.command("get_table_statistics", [](const db::PoolHandle& pool) { return db::get_table_statistics(pool); });

  registry.command("run_integrity_check", [](const db::PoolHandle& pool) { return db::run_integrity_check(pool); });

  registry.command("optimize_database", [](CommandContext& ctx) -> boost::asio::awaitable<Result<std::string>> {
    CO_ASSIGN_OR_RETURN(auto pool, database_pool(ctx));
    // The lock is the shared state registered for backup runs, not a new one, so optimizing and
    // whoever else uses that state meet on the same object.
    CO_ASSIGN_OR_RETURN(auto lock, ctx.state<db::BackupRunLock>(state_name<db::BackupRunLock>));
    // VACUUM rewrites the whole file: off the command workers.
    auto work = [pool, lock] { return db::optimize_database(pool, *lock); };
    auto pending = run_blocking_result(ctx, std::move(work));
    co_return co_await std::move(pending);
  });

  registry.command("has_sample_data", [](const db::PoolHandle& pool) { return db::has_sample_data(pool); });

  registry.command("create_sample_data", [](CommandContext& ctx) -> boost::asio::awaitable<Result<std::string>> {
    CO_ASSIGN_OR_RETURN(auto pool, database_pool(ctx));
    CO_ASSIGN_OR_RETURN(auto app, Inject<AppContext>::get(ctx));
    // The inserts are collected from the domain modules inside the worker, so a module that adds
    // sample data needs no change here.
    auto work = [pool, app] { return db::insert_sample_data(*app, pool, program_modules().sample_inserts()); };
    auto pending = run_blocking_result(ctx, std::move(work));
    co_return co_await std::move(pending);
  });

  registry.command("clear_sample_data", [](const db::PoolHandle& pool) { return db::clear_sample_data(pool); });
}

}  // namespace kalvoro::main
