/*
 * Registers the sync log commands, which unpack the page's arguments and pass them to the database
 * functions. Commands that change the log take a Writer, while reading a version needs only the
 * pool.
 */
#include "app/commands/sync_log.hpp"

#include "core/app_context.hpp"
#include "sync/change_log.hpp"
#include "gateway/common.hpp"

namespace kalvoro::main {
namespace {

// The page sends this record with snake_case keys, as an object or as an array of the five values.
struct RecordChangeInput {
  std::string entity_type;
  std::string entity_id;
  std::string operation;
  std::string data;
  // Starts at zero, so the member has a defined value before the record is read.
  std::int64_t sync_version = 0;
  KALVORO_JSON_RECORD(RecordChangeInput, entity_type, entity_id, operation, data, sync_version)
};

// The record sits one level down, under `input`, unlike the flat arguments of the other commands.
struct RecordChangeArgs {
  RecordChangeInput input;
  KALVORO_ARGS(RecordChangeArgs, input)
};
struct EntityArgs {
  std::string entity_type;
  std::string entity_id;
  KALVORO_ARGS(EntityArgs, entity_type, entity_id)
};
struct ChangeIdsArgs {
  std::vector<std::string> change_ids;
  KALVORO_ARGS(ChangeIdsArgs, change_ids)
};

}  // namespace

void register_sync_log_commands(CommandRegistry& registry) {
  registry.command("record_sync_change", [](const Writer& w, RecordChangeArgs a) {
    const auto& in = a.input;
    return db::record_sync_change(w.app(), w.pool,
                                  {in.entity_type, in.entity_id, in.operation, in.data, in.sync_version});
  });

  registry.command("get_entity_sync_version", [](const db::PoolHandle& pool, EntityArgs a) {
    return db::get_entity_sync_version(pool, a.entity_type, a.entity_id);
  });

  registry.command("increment_sync_version", [](const Writer& w, EntityArgs a) {
    return db::increment_sync_version(w.app(), w.pool, a.entity_type, a.entity_id);
  });

  registry.command("mark_changes_synced", [](const Writer& w, ChangeIdsArgs a) {
    // The whole list goes down in one call rather than one call per id.
    return db::mark_changes_synced(w.app(), w.pool, a.change_ids);
  });
}

}  // namespace kalvoro::main
