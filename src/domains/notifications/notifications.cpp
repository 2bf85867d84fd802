/*
 * Reads and writes the rows of the `notifications` table. Full rows come through `read_list`,
 * which joins the shared column list to a condition, and the two totals through `count_of`. Calls
 * that act on one notice for a member also match the user id, so an id belonging to someone else
 * changes nothing. Dismissing only sets a flag; rows are deleted in `cleanup_old` alone.
 * `insert_notification` and `dismiss_resolved_notifications` serve the scan, which raises notices
 * about an entity and later withdraws them.
 */
#include "domains/notifications/notifications.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/time.hpp"

namespace kalvoro::db::notifications {
namespace {

// `read_row` takes these columns by position, so a change of order here must be made there too.
// The trailing space lets the condition follow directly.
constexpr std::string_view kColumns =
    "SELECT id, user_id, type, title, message, entity_type, entity_id, action_url, COALESCE(is_read, 0), "
    "COALESCE(is_dismissed, 0), created_at, read_at, expires_at, priority, metadata FROM notifications ";

Notification read_row(const Statement& st) {
  Notification n;
  n.id = st.text(0);
  n.user_id = st.text(1);
  n.notification_type = st.text(2);
  n.title = st.text(3);
  n.message = st.text(4);
  n.entity_type = st.opt_text(5);
  n.entity_id = st.opt_text(6);
  n.action_url = st.opt_text(7);
  n.is_read = static_cast<std::int32_t>(st.int64(8));
  n.is_dismissed = static_cast<std::int32_t>(st.int64(9));
  n.created_at = st.text(10);
  n.read_at = st.opt_text(11);
  n.expires_at = st.opt_text(12);
  n.priority = st.opt_text(13);
  n.metadata = st.opt_text(14);
  return n;
}

// `where` carries all that follows the column list, ORDER BY and LIMIT included; `args` fill its ?
// marks in order.
template <class... Args>
Result<std::vector<Notification>> read_list(Connection& db, std::string_view where, const Args&... args) {
  ASSIGN_OR_RETURN(auto st, db.prepare(std::string(kColumns) + std::string(where)));
  st.bind_all(args...);
  std::vector<Notification> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    out.push_back(read_row(st));
  }
  return out;
}

Result<std::int64_t> count_of(Connection& db, std::string_view sql, std::string_view user_id, std::string_view now) {
  ASSIGN_OR_RETURN(auto v, db.query_value(sql, user_id, now));
  // No row, or a value that is not an integer, counts as 0; a failed query has already returned
  // its error.
  auto* n = v ? std::get_if<std::int64_t>(&*v) : nullptr;
  return n ? *n : 0;
}

}  // namespace

Result<Notification> create_notification(Connection& db, const Clock& clock, const CreateNotificationInput& in) {
  Notification n;
  n.id = new_uuid_v4();
  n.user_id = in.user_id;
  n.notification_type = in.notification_type;
  n.title = in.title;
  n.message = in.message;
  n.entity_type = in.entity_type;
  n.entity_id = in.entity_id;
  n.action_url = in.action_url;
  n.created_at = utc_timestamp_now(clock);
  n.expires_at = in.expires_at;
  n.priority = in.priority ? *in.priority : std::string("normal");
  n.metadata = in.metadata;
  // Bound in the order of the column list, where `expires_at` comes last, not in the order of the
  // fields above.
  RETURN_IF_ERROR(db.execute(
      "INSERT INTO notifications (id, user_id, type, title, message, entity_type, entity_id, action_url, is_read, "
      "is_dismissed, created_at, priority, metadata, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, 0, ?, ?, ?, ?)",
      n.id, n.user_id, n.notification_type, n.title, n.message, n.entity_type, n.entity_id, n.action_url,
      n.created_at, n.priority, n.metadata, n.expires_at));
  return n;
}

Result<std::vector<Notification>> list_shown(Connection& db, const Clock& clock, std::string_view user_id,
                                             bool unread_only) {
  const auto now = utc_timestamp_now(clock);
  if (unread_only) {
    // A notice that expires exactly now is already hidden. The id breaks ties between notices
    // created at the same instant, so the cut at the limit is stable.
    return read_list(db,
                     "WHERE user_id = ? AND is_read = 0 AND is_dismissed = 0 AND (expires_at IS NULL OR expires_at > ?) "
                     "ORDER BY created_at DESC, id DESC LIMIT 200",
                     user_id, now);
  }
  return read_list(db,
                   "WHERE user_id = ? AND is_dismissed = 0 AND (expires_at IS NULL OR expires_at > ?) "
                   "ORDER BY created_at DESC, id DESC LIMIT 100",
                   user_id, now);
}

Result<std::vector<Notification>> history(Connection& db, std::string_view user_id, std::optional<std::int64_t> limit) {
  // SQLite takes a negative LIMIT as no limit, so the clamp matters: -5 and 0 both become 1.
  const std::int64_t n = limit ? std::clamp<std::int64_t>(*limit, 1, kHistoryMax) : kHistoryDefault;
  return read_list(db, "WHERE user_id = ? ORDER BY created_at DESC, id DESC LIMIT ?", user_id, n);
}

Result<NotificationCount> count(Connection& db, const Clock& clock, std::string_view user_id) {
  // One `now` serves both counts, so a notice cannot expire between them. Neither is capped: 250
  // unread count as 250, while `list_shown` returns at most 200.
  const auto now = utc_timestamp_now(clock);
  NotificationCount c;
  ASSIGN_OR_RETURN(c.total, count_of(db,
                                     "SELECT COUNT(*) FROM notifications WHERE user_id = ? AND is_dismissed = 0 "
                                     "AND (expires_at IS NULL OR expires_at > ?)",
                                     user_id, now));
  ASSIGN_OR_RETURN(c.unread, count_of(db,
                                      "SELECT COUNT(*) FROM notifications WHERE user_id = ? AND is_dismissed = 0 "
                                      "AND is_read = 0 AND (expires_at IS NULL OR expires_at > ?)",
                                      user_id, now));
  return c;
}

Status mark_read(Connection& db, const Clock& clock, std::string_view user_id, std::string_view id) {
  // Marking a read notice again moves `read_at` to the new time. An unknown id matches no row and
  // is not an error.
  return db.execute("UPDATE notifications SET is_read = 1, read_at = ? WHERE id = ? AND user_id = ?",
                    utc_timestamp_now(clock), id, user_id);
}

Status mark_all_read(Connection& db, const Clock& clock, std::string_view user_id) {
  // The `is_read = 0` test keeps the earlier `read_at` of notices already read.
  return db.execute("UPDATE notifications SET is_read = 1, read_at = ? WHERE user_id = ? AND is_read = 0",
                    utc_timestamp_now(clock), user_id);
}

Status dismiss(Connection& db, std::string_view user_id, std::string_view id) {
  return db.execute("UPDATE notifications SET is_dismissed = 1 WHERE id = ? AND user_id = ?", id, user_id);
}

Status dismiss_all(Connection& db, std::string_view user_id) {
  return db.execute("UPDATE notifications SET is_dismissed = 1 WHERE user_id = ?", user_id);
}

Result<std::int64_t> cleanup_old(Connection& db, const Clock& clock, std::int32_t days_old) {
  // The cutoff is taken from this program's clock, in the engine's own "YYYY-MM-DD HH:MM:SS" form;
  // a negative age gives a modifier the engine rejects, so the cutoff is NULL and nothing goes.
  const auto now = format_display_timestamp(utc_civil(clock.wall()));
  // An age of 30 gives the modifier "-30 days". Notices neither read nor dismissed stay at any
  // age, and so do assignments tied to an entity until dismissed, even once read.
  RETURN_IF_ERROR(db.execute(
      "DELETE FROM notifications WHERE (is_dismissed = 1 OR is_read = 1) "
      "AND created_at < datetime(?, ? || ' days') "
      "AND NOT (type = 'appointment_assignment' AND entity_id IS NOT NULL AND is_dismissed = 0)",
      now, "-" + std::to_string(days_old)));
  // Counts the rows of the latest statement, so nothing may run between the delete and this call.
  return db.changes();
}

Status insert_notification(Connection& db, const Clock& clock, const NewNotification& n) {
  // Does not look for an existing notice; the scan has done so in `offer`. Within `write_new` the
  // row belongs to that transaction.
  return db.execute(
      "INSERT INTO notifications (id, user_id, type, title, message, entity_type, entity_id, action_url, is_read, "
      "is_dismissed, created_at, priority) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, 0, ?, ?)",
      new_uuid_v4(), n.user_id, n.type, n.title, n.message, n.entity_type, n.entity_id, n.action_url,
      utc_timestamp_now(clock), n.priority);
}

Result<bool> has_active_notification(Connection& db, std::string_view user_id, std::string_view type,
                                     std::string_view entity_id) {
  // Expiry is not considered: an expired notice that was not dismissed still counts as active.
  auto v = db.query_value(
      "SELECT COUNT(*) FROM notifications WHERE user_id = ? AND type = ? AND entity_id = ? AND is_dismissed = 0",
      user_id, type, entity_id);
  if (!v) return fail(v.error());
  auto* n = *v ? std::get_if<std::int64_t>(&**v) : nullptr;
  return n && *n > 0;
}

Result<std::int64_t> dismiss_resolved_notifications(Connection& db, const Clock& clock, std::string_view user_id,
                                                    std::string_view type, const std::set<std::string>& current) {
  // Collected first, with the statement closed at the end of the block, because updating rows that
  // a SELECT is still walking can change what it returns.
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
    // An empty `current` dismisses every candidate, so the caller must pass the complete set.
    if (current.contains(entity_id)) continue;
    if (auto r = db.execute("UPDATE notifications SET is_dismissed = 1, read_at = COALESCE(read_at, ?) WHERE id = ?",
                            now, id);
        !r)
      return fail(r.error());
    ++dismissed;
  }
  return dismissed;
}

std::string format_display_date(std::string_view text, bool spanish) {
  std::string_view part = text;
  // The cut is made only if byte 10 is not a UTF-8 continuation byte (10xxxxxx), as it would split
  // a character. A timestamp with "T" there is reduced to its date.
  if (text.size() > 10 && (static_cast<unsigned char>(text[10]) & 0xC0) != 0x80) part = text.substr(0, 10);
  auto d = parse_iso_date(part);
  // Text that is not a date is returned unformatted, without whatever the cut removed.
  if (!d) return std::string(part);
  return format_message_date(*d, spanish ? "es" : "en");
}

}  // namespace kalvoro::db::notifications
