#include "domains/calendar/queue.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sync/write_path.hpp"

namespace kalvoro::calendar_sync {

namespace {

std::optional<std::string> setting(db::Connection& db, std::string_view key) {
  auto v = db.query_value("SELECT value FROM settings WHERE key = ?", key);
  if (!v || !*v) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&**v)) return *s;
  return std::nullopt;
}

}  // namespace

bool is_calendar_sync_enabled(const db::PoolHandle& pool) {
  auto conn = pool->acquire();
  if (!conn) return false;
  return setting(conn->get(), "calendar_sync_enabled") == std::optional<std::string>("1");
}

Status enqueue_calendar_upsert(const AppContext& ctx, const db::PoolHandle& pool, std::string_view appointment_id) {
  auto tx = db::WriteTransaction::begin(ctx, pool);
  if (!tx) return fail("enqueue calendar upsert: " + tx.error());
  auto& db = tx->db();
  const auto provider = setting(db, "calendar_provider");
  if (provider != std::optional<std::string>("google") && provider != std::optional<std::string>("microsoft"))
    return fail("enqueue calendar upsert: no calendar provider is chosen");
  const std::string detail = setting(db, "calendar_detail_level").value_or("busy");
  const std::string id = "cal-" + std::string(appointment_id) + "-" + *provider;
  auto status = db.query_value("SELECT sync_status FROM calendar_sync_links WHERE id = ?", id);
  if (!status) return fail("read calendar link: " + status.error());
  if (!*status) {
    auto i = db.execute("INSERT INTO calendar_sync_links (id, appointment_id, provider, sync_status, detail_level) "
                        "VALUES (?, ?, ?, 'pending', ?)",
                        id, appointment_id, *provider, detail);
    if (!i) return fail("enqueue calendar upsert: " + i.error());
    nlohmann::json data{{"id", id}, {"appointment_id", appointment_id}, {"provider", *provider},
                        {"sync_status", "pending"}, {"detail_level", detail}};
    if (auto c = tx->created("calendar_sync_links", id, data); !c) return fail("enqueue calendar upsert: " + c.error());
  } else {
    auto u = db.execute("UPDATE calendar_sync_links SET sync_status = CASE WHEN sync_status IN ('pending_delete', "
                        "'unlinked') THEN sync_status ELSE 'pending' END, detail_level = ?, is_deleted = 0, "
                        "updated_at = datetime('now') WHERE id = ?",
                        detail, id);
    if (!u) return fail("enqueue calendar upsert: " + u.error());
    nlohmann::json data{{"detail_level", detail}, {"is_deleted", 0}};
    if (auto c = tx->updated("calendar_sync_links", id, data); !c) return fail("enqueue calendar upsert: " + c.error());
  }
  if (auto c = tx->commit(); !c) return fail("enqueue calendar upsert: " + c.error());
  return ok();
}

Status enqueue_calendar_delete(const AppContext& ctx, const db::PoolHandle& pool, std::string_view appointment_id) {
  auto tx = db::WriteTransaction::begin(ctx, pool);
  if (!tx) return fail("enqueue calendar delete: " + tx.error());
  std::vector<std::pair<std::string, bool>> links;  // id, pushed
  {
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
