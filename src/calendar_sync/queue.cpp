/*
 * Walks the live sync links of one appointment in a single write transaction and either marks a
 * link for deletion or drops it. Both kinds of change are also reported to the transaction, and
 * any failure returns before the commit is reached.
 */
#include "calendar_sync/queue.hpp"

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sync_write.hpp"

namespace kalvoro::calendar_sync {

Status enqueue_calendar_delete(const AppContext& ctx, const db::PoolHandle& pool, std::string_view appointment_id) {
  auto tx = db::WriteTransaction::begin(ctx, pool);
  if (!tx) return fail("enqueue calendar delete: " + tx.error());
  // The links are read in full and the statement's scope closed before the loop below changes the
  // same table.
  std::vector<std::pair<std::string, bool>> links;  // id, pushed
  {
    // A null and an empty external_event_id both count as never pushed.
    auto st = tx->db().prepare(
        "SELECT id, COALESCE(external_event_id, '') <> '' FROM calendar_sync_links "
        "WHERE appointment_id = ? AND (is_deleted = 0 OR is_deleted IS NULL)");
    if (!st) return fail("look up calendar link: " + st.error());
    st->bind(1, appointment_id);
    for (;;) {
      auto row = st->step();
      if (!row) return fail("look up calendar link: " + row.error());
      if (!*row) break;
      links.emplace_back(st->text(0), st->int64(1) != 0);
    }
  }
  for (const auto& [id, pushed] : links) {
    if (!pushed) {
      // Nothing to remove from the calendar: the link itself goes (as a replicated delete).
      if (auto d = tx->deleted("calendar_sync_links", id); !d) return fail("drop unsynced calendar link: " + d.error());
      continue;
    }
    auto u = tx->db().execute(
        "UPDATE calendar_sync_links SET sync_status = 'pending_delete', updated_at = datetime('now') WHERE id = ?", id);
    if (!u) return fail("enqueue calendar delete: " + u.error());
    // The stamp comes from SQLite's own clock, so it is read back to let the reported change carry
    // the same value as the row. A second datetime('now') could fall in the next second.
    auto at = tx->db().query_value("SELECT updated_at FROM calendar_sync_links WHERE id = ?", id);
    if (!at) return fail("enqueue calendar delete: " + at.error());
    nlohmann::json data = {{"sync_status", "pending_delete"}};
    if (*at)
      if (auto* s = std::get_if<std::string>(&**at)) data["updated_at"] = *s;
    if (auto b = tx->updated("calendar_sync_links", id, data); !b) return fail("enqueue calendar delete: " + b.error());
  }
  if (auto c = tx->commit(); !c) return fail("enqueue calendar delete: " + c.error());
  return ok();
}

}  // namespace kalvoro::calendar_sync
