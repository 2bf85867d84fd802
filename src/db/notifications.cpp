#include "db/notifications.hpp"

#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/time.hpp"

namespace kalvoro::db::notifications {

Status insert_notification(Connection& db, const Clock& clock, const NewNotification& n) {
  return db.execute(
      "INSERT INTO notifications (id, user_id, type, title, message, entity_type, entity_id, action_url, is_read, "
      "is_dismissed, created_at, priority) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, 0, ?, ?)",
      new_uuid_v4(), n.user_id, n.type, n.title, n.message, n.entity_type, n.entity_id, n.action_url,
      utc_timestamp_now(clock), n.priority);
}

Result<bool> has_active_notification(Connection& db, std::string_view user_id, std::string_view type,
                                     std::string_view entity_id) {
  auto v = db.query_value(
      "SELECT COUNT(*) FROM notifications WHERE user_id = ? AND type = ? AND entity_id = ? AND is_dismissed = 0",
      user_id, type, entity_id);
  if (!v) return fail(v.error());
  auto* n = *v ? std::get_if<std::int64_t>(&**v) : nullptr;
  return n && *n > 0;
}

Result<std::int64_t> dismiss_resolved_notifications(Connection& db, const Clock& clock, std::string_view user_id,
                                                    std::string_view type, const std::set<std::string>& current) {
  std::vector<std::pair<std::string, std::string>> candidates;
  {
    auto st = db.prepare(
        "SELECT id, entity_id FROM notifications WHERE user_id = ? AND type = ? AND is_dismissed = 0 "
        "AND entity_id IS NOT NULL");
    if (!st) return fail(st.error());
    st->bind_all(user_id, type);
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      candidates.emplace_back(st->text(0), st->text(1));
    }
  }
  const auto now = utc_timestamp_now(clock);
  std::int64_t dismissed = 0;
  for (const auto& [id, entity_id] : candidates) {
    if (current.contains(entity_id)) continue;
    if (auto r = db.execute("UPDATE notifications SET is_dismissed = 1, read_at = COALESCE(read_at, ?) WHERE id = ?",
                            now, id);
        !r)
      return fail(r.error());
    ++dismissed;
  }
  return dismissed;
}

}  // namespace kalvoro::db::notifications
