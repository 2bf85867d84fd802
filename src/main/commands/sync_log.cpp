#include "main/commands/sync_log.hpp"

#include "core/app_context.hpp"
#include "db/sync_data.hpp"
#include "main/commands/common.hpp"

namespace kalvoro::main {
namespace {

// The page sends this record with snake_case keys, as an object or as an array of the five values.
struct RecordChangeInput {
  std::string entity_type;
  std::string entity_id;
  std::string operation;
  std::string data;
  std::int64_t sync_version = 0;
  KALVORO_JSON_RECORD(RecordChangeInput, entity_type, entity_id, operation, data, sync_version)
};

}  // namespace

void register_sync_log_commands(CommandRegistry& registry) {
  registry.add_task("record_sync_change", [](CommandContext& ctx) -> CommandResult {
    auto input = ctx.args().required<RecordChangeInput>("input");
    if (!input) return fail(input.error());
    auto app = ctx.state<AppContext>("app");
    if (!app) return fail(app.error());
    auto pool = database_pool(ctx);
    if (!pool) return fail(pool.error());
    return db::record_sync_change(**app, *pool,
                                  {input->entity_type, input->entity_id, input->operation, input->data,
                                   input->sync_version});
  });

  registry.add_task("get_entity_sync_version", [](CommandContext& ctx) -> CommandResult {
    auto args = ctx.args().decode<std::string, std::string>({"entityType", "entityId"});
    if (!args) return fail(args.error());
    auto& [entity_type, entity_id] = *args;
    auto pool = database_pool(ctx);
    if (!pool) return fail(pool.error());
    return db::get_entity_sync_version(*pool, entity_type, entity_id);
  });

  registry.add_task("increment_sync_version", [](CommandContext& ctx) -> CommandResult {
    auto args = ctx.args().decode<std::string, std::string>({"entityType", "entityId"});
    if (!args) return fail(args.error());
    auto& [entity_type, entity_id] = *args;
    auto app = ctx.state<AppContext>("app");
    if (!app) return fail(app.error());
    auto pool = database_pool(ctx);
    if (!pool) return fail(pool.error());
    return db::increment_sync_version(**app, *pool, entity_type, entity_id);
  });

  registry.add_task("mark_changes_synced", [](CommandContext& ctx) -> CommandResult {
    auto ids = ctx.args().required<std::vector<std::string>>("changeIds");
    if (!ids) return fail(ids.error());
    auto app = ctx.state<AppContext>("app");
    if (!app) return fail(app.error());
    auto pool = database_pool(ctx);
    if (!pool) return fail(pool.error());
    return db::mark_changes_synced(**app, *pool, *ids);
  });
}

}  // namespace kalvoro::main
