#pragma once
// The in-app notices addressed to one member: the record the page reads, the lists, counts and
// state changes behind the notification bell and history, the purge of old notices, and the shared
// helpers the reminder scan and other producers use (insert one, ask whether one is still open for
// an entity, dismiss the open notices whose cause is gone). Notices are local to the device: no
// change log, no stamps, no audit. Every helper runs its statements on the connection it is given
// and opens no transaction.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "store/sqlite.hpp"

namespace kalvoro {
class Clock;
}

namespace kalvoro::db::notifications {

struct Notification {
  std::string id;
  std::string user_id;
  std::string notification_type;
  std::string title;
  std::string message;
  std::optional<std::string> entity_type;
  std::optional<std::string> entity_id;
  std::optional<std::string> action_url;
  std::int32_t is_read = 0;
  std::int32_t is_dismissed = 0;
  std::string created_at;
  std::optional<std::string> read_at;
  std::optional<std::string> expires_at;
  std::optional<std::string> priority;
  std::optional<std::string> metadata;
  KALVORO_JSON_RECORD(Notification, id, user_id, notification_type, title, message, entity_type, entity_id,
                      action_url, is_read, is_dismissed, created_at, read_at, expires_at, priority, metadata)
};

struct CreateNotificationInput {
  std::string user_id;
  std::string notification_type;
  std::string title;
  std::string message;
  std::optional<std::string> entity_type;
  std::optional<std::string> entity_id;
  std::optional<std::string> action_url;
  std::optional<std::string> expires_at;
  std::optional<std::string> priority;
  std::optional<std::string> metadata;
  KALVORO_JSON_RECORD(CreateNotificationInput, user_id, notification_type, title, message, entity_type, entity_id,
                      action_url, expires_at, priority, metadata)
};

struct NotificationCount {
  std::int64_t total = 0;
  std::int64_t unread = 0;
  KALVORO_JSON_RECORD(NotificationCount, total, unread)
};

inline constexpr std::int64_t kShownLimit = 100;
inline constexpr std::int64_t kUnreadLimit = 200;
inline constexpr std::int64_t kHistoryDefault = 300;
inline constexpr std::int64_t kHistoryMax = 1000;

// Inserts the notice (a new UUID, unread, undismissed, created now; priority "normal" when absent)
// and answers it as stored.
Result<Notification> create_notification(Connection& db, const Clock& clock, const CreateNotificationInput& in);
// The member's shown notices (undismissed, unexpired), newest first, at most 100; `unread_only`
// keeps the unread ones, at most 200.
Result<std::vector<Notification>> list_shown(Connection& db, const Clock& clock, std::string_view user_id,
                                             bool unread_only);
// Every notice of the member, newest first; `limit` held to 1..1000, 300 when absent.
Result<std::vector<Notification>> history(Connection& db, std::string_view user_id, std::optional<std::int64_t> limit);
Result<NotificationCount> count(Connection& db, const Clock& clock, std::string_view user_id);
// By id, only among the member's own notices; an unknown id changes nothing and is no error.
Status mark_read(Connection& db, const Clock& clock, std::string_view user_id, std::string_view id);
Status mark_all_read(Connection& db, const Clock& clock, std::string_view user_id);
Status dismiss(Connection& db, std::string_view user_id, std::string_view id);
Status dismiss_all(Connection& db, std::string_view user_id);
// Deletes, over every member, read or dismissed notices created more than `days_old` days ago,
// keeping undismissed assignment notices that still name their appointment. Answers the count.
Result<std::int64_t> cleanup_old(Connection& db, const Clock& clock, std::int32_t days_old);

struct NewNotification {
  std::string user_id;
  std::string type;
  std::string title;
  std::string message;
  std::string entity_type;
  std::string entity_id;
  std::string action_url;
  std::string priority;
};

// A new row with a random UUID, unread and undismissed, created now.
Status insert_notification(Connection& db, const Clock& clock, const NewNotification& n);

// Whether the user has an undismissed notice of this type for this entity.
Result<bool> has_active_notification(Connection& db, std::string_view user_id, std::string_view type,
                                     std::string_view entity_id);

// Dismisses the user's undismissed notices of this type whose entity id is not in `current`
// (notices without an entity id are left alone), marking them read now when they were not. One
// statement per notice; a failure stops there, earlier dismissals stay. Answers how many.
Result<std::int64_t> dismiss_resolved_notifications(Connection& db, const Clock& clock, std::string_view user_id,
                                                    std::string_view type, const std::set<std::string>& current);

// A stored date (or the date part of a date-time) as DD/MM/YYYY in Spanish, MM/DD/YYYY otherwise;
// a text that is not a date comes back as its first ten bytes (whole when shorter, or when a cut
// there would split a character).
std::string format_display_date(std::string_view text, bool spanish);

}  // namespace kalvoro::db::notifications
