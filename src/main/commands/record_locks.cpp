#include "main/commands/record_locks.hpp"

#include "core/app_context.hpp"
#include "db/record_lock.hpp"
#include "main/commands/common.hpp"
#include "session_state.hpp"

namespace kalvoro::main {
namespace {

using LockChange = Result<nlohmann::ordered_json> (*)(const AppContext&, const db::PoolHandle&, std::string_view,
                                                      std::string_view, std::string_view,
                                                      const std::optional<std::string>&);

// Taking and releasing act for the member signed in here; the page's `userId` must name that member.
Handler lock_change(LockChange change) {
  return [change](CommandContext& ctx) -> CommandResult {
    auto args = ctx.args().decode<std::string, std::string, std::string>({"tableName", "recordId", "userId"});
    if (!args) return fail(args.error());
    auto& [table, record, user] = *args;
    auto app = ctx.state<AppContext>("app");
    if (!app) return fail(app.error());
    auto session = ctx.state<session_state::SessionState>("session");
    if (!session) return fail(session.error());
    auto pool = database_pool(ctx);
    if (!pool) return fail(pool.error());
    return change(**app, *pool, table, record, user, (*session)->read_session_value());
  };
}

}  // namespace

void register_record_lock_commands(CommandRegistry& registry) {
  registry.add_task("check_record_lock", [](CommandContext& ctx) -> CommandResult {
    auto args = ctx.args().decode<std::string, std::string>({"tableName", "recordId"});
    if (!args) return fail(args.error());
    auto& [table, record] = *args;
    auto app = ctx.state<AppContext>("app");
    if (!app) return fail(app.error());
    auto pool = database_pool(ctx);
    if (!pool) return fail(pool.error());
    return db::check_record_lock(**app, *pool, table, record);
  });
  registry.add_task("acquire_record_lock", lock_change(&db::acquire_record_lock));
  registry.add_task("release_record_lock", lock_change(&db::release_record_lock));
}

}  // namespace kalvoro::main
