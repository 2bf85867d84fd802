/*
 * Merges one incoming row field by field. The stamps already held decide which incoming fields
 * win, and that list of winners then drives everything after it: the row's insert or update, the
 * stamp upserts and the change-log entry. All of it uses cached statements on the caller's
 * connection, and any database error stops the program through or_exit.
 */
#include "support/peer_floor.hpp"

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "replication/merge.hpp"
#include "store/sqlite.hpp"
#include "support/gateway_host.hpp"
#include "sync/column_rules.hpp"
#include "sync/peer_writes.hpp"

namespace kalvoro::bench {

using testing::or_exit;

bool floor_apply_row(db::Connection& c, const FloorRow& row, std::string_view now) {
  auto read = or_exit(c.prepare_cached("SELECT field_name, updated_at, device_id FROM field_timestamps WHERE "
                                       "entity_type = ? AND entity_id = ?"),
                      "floor: prepare stamps read");
  read.bind_all(row.entity_type, row.id);
  // The map owns copies of the stamps, so they outlast the read statement's steps. std::less<>
  // allows lookups by string_view.
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> held;
  while (or_exit(read.step(), "floor: stamps read")) held[read.text(0)] = {read.text(1), read.text(2)};
  read.reset();
  std::vector<const FloorField*> winners;
  for (const auto& f : row.fields) {
    const auto h = held.find(f.name);
    // A field with no stamp yet wins without a comparison.
    if (h == held.end() || local_sync::incoming_wins(f.stamp, f.device, h->second.first, h->second.second))
      winners.push_back(&f);
  }
  if (winners.empty()) return false;
  auto exists = or_exit(c.prepare_cached(fmt::format("SELECT 1 FROM {} WHERE id = ?", row.table)), "floor: prepare exists");
  exists.bind(1, row.id);
  const bool present = or_exit(exists.step(), "floor: exists");
  exists.reset();
  // Names can't be bound as parameters, so they become part of the text, and each different set of
  // winners is a different statement to the cache.
  std::string sql;
  if (!present) {
    std::string names = "id", marks = "?";
    for (const auto* w : winners) names += fmt::format(", {}", w->name), marks += ", ?";
    sql = fmt::format("INSERT INTO {} ({}, sync_version, last_modified_device, updated_at, is_deleted) VALUES ({}, ?, "
                      "?, ?, 0)",
                      row.table, names, marks);
  } else {
    std::string set;
    for (const auto* w : winners) set += fmt::format("{} = ?, ", w->name);
    sql = fmt::format("UPDATE {} SET {}sync_version = ?, last_modified_device = ?, updated_at = ? WHERE id = ?",
                      row.table, set);
  }
  auto st = or_exit(c.prepare_cached(sql), "floor: prepare row write");
  // Binding follows the order of the placeholders built above. With two winners, an insert takes
  // the id at 1, the values at 2 and 3, then version, device and now at 4 to 6; an update takes
  // the values at 1 and 2, those three at 3 to 5, and the id at 6.
  int i = 1;
  if (!present) st.bind(i++, row.id);
  for (const auto* w : winners) db::bind_peer_value(st, i++, *w->value);
  st.bind(i++, row.sync_version);
  st.bind(i++, row.device);
  st.bind(i++, now);
  if (present) st.bind(i++, row.id);
  or_exit(st.run(), "floor: row write");
  st.reset();
  auto stamp = or_exit(c.prepare_cached(
                           "INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id, "
                           "value_hash) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(entity_type, entity_id, field_name) DO "
                           "UPDATE SET updated_at = excluded.updated_at, device_id = excluded.device_id, value_hash = "
                           "excluded.value_hash"),
                       "floor: prepare stamp upsert");
  // The logged data holds the id and the winning fields only, not the whole row.
  nlohmann::json data = {{"id", row.id}};
  for (const auto* w : winners) {
    // Each stamp keeps the field's own time and device, which may differ from the row's device and
    // from now.
    stamp.bind_all(row.entity_type, row.id, w->name, w->stamp, w->device, local_sync::hash_field_value(*w->value));
    or_exit(stamp.run(), "floor: stamp upsert");
    stamp.reset();
    data[std::string(w->name)] = *w->value;
  }
  auto log = or_exit(c.prepare_cached("INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, "
                                      "sync_version, device_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
                     "floor: prepare change log");
  log.bind_all(new_uuid_v4(), row.entity_type, row.id, std::string_view(present ? "update" : "create"), data.dump(),
               row.sync_version, row.device, now);
  or_exit(log.run(), "floor: change log");
  log.reset();
  return true;
}

}  // namespace kalvoro::bench
