#pragma once
// The in-app notices' shared helpers: insert one, ask whether one is still open for an entity, and
// dismiss the open notices whose cause is gone. Each runs its statements on the connection it is
// given and opens no transaction.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "db/sqlite.hpp"

namespace kalvoro {
class Clock;
}

namespace kalvoro::db::notifications {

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

}  // namespace kalvoro::db::notifications
