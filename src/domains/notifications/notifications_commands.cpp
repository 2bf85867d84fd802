/*
 * Binds the page's notification commands to the notice store and supplies the background pass of
 * the reminder scan. Lists, counts and bulk changes first run the page's user id through own(),
 * while marking or dismissing a single notice takes the member straight from the session. A scan
 * asked for by the page leaves its language in scan_languages(), where the background pass later
 * picks it up. Both routes end in the same run_notification_scan, with permissions answered by the
 * access cache.
 */
#include "domains/notifications/notifications_commands.hpp"

#include <iostream>
#include <map>
#include <mutex>

#include "access_gate/access_cache.hpp"
#include "core/app_context.hpp"
#include "database/active_database.hpp"
#include "domains/notifications/notification_scan.hpp"
#include "domains/notifications/notifications.hpp"
#include "gateway/common.hpp"
#include "session_state.hpp"

namespace kalvoro::main {
namespace {

namespace notices = db::notifications;
namespace scan = db::notification_scan;
using session_state::SessionState;

constexpr std::string_view kOtherMembersNotices = "These notifications belong to another member.";

// The language each member's page last scanned in, for the background pass.
struct ScanLanguages {
  // Held for each touch of by_member, so a scan command and the background pass may call in at the
  // same time.
  std::mutex mutex;
  std::map<std::string, std::string> by_member;
  // The latest scan wins: a member who scans in "es" and then without a language is left with the
  // empty text, because the command passes "" for an absent one.
  void remember(const std::string& user, const std::string& language) {
    std::lock_guard lock(mutex);
    by_member[user] = language;
  }
  // Answers a copy, so the text stays valid once the lock is released, even if remember() then
  // replaces the entry. A member who has not scanned since the program started gets the empty
  // text.
  std::string of(const std::string& user) {
    std::lock_guard lock(mutex);
    auto it = by_member.find(user);
    return it == by_member.end() ? std::string() : it->second;
  }
};
// One instance for the whole process, built on first use and shared by the scan command and the
// background pass. It lives in memory only, so a restart forgets the languages.
ScanLanguages& scan_languages() {
  static ScanLanguages languages;
  return languages;
}

// A member's notices are theirs alone: the page may only name the member signed in here.
Result<std::string> own(const SessionState& session, std::string_view user_id) {
  // With nobody signed in this already fails, before the ids are compared. With "m1" signed in, a
  // page naming "m2" is refused and one naming "m1" gets "m1" back to pass on to the store.
  ASSIGN_OR_RETURN(auto signed_in, session.require_session_value());
  if (signed_in != user_id) return fail(std::string(kOtherMembersNotices));
  return signed_in;
}

// The returned check shares ownership of the cache, so it stays usable after the caller's pointer
// is gone. It asks the cache at each call instead of keeping earlier answers.
scan::Permits permits_of(std::shared_ptr<access_gate::AccessCache> access) {
  return [access = std::move(access)](std::string_view permission) { return access->permits(permission); };
}

struct UserArgs {
  std::string user_id;
  KALVORO_ARGS(UserArgs, user_id)
};
struct HistoryArgs {
  std::string user_id;
  std::optional<std::int64_t> limit;
  KALVORO_ARGS(HistoryArgs, user_id, limit)
};
// Carries no user id: the handlers pair the notice id with the signed-in member.
struct NoticeArgs {
  std::string id;
  KALVORO_ARGS(NoticeArgs, id)
};
struct CreateArgs {
  notices::CreateNotificationInput input;
  KALVORO_ARGS(CreateArgs, input)
};
struct CleanupArgs {
  std::int32_t days_old = 0;
  KALVORO_ARGS(CleanupArgs, days_old)
};
struct ScanArgs {
  std::string user_id;
  std::optional<std::string> language;
  KALVORO_ARGS(ScanArgs, user_id, language)
};

using Session = std::shared_ptr<SessionState>;

}  // namespace

void register_notification_commands(CommandRegistry& registry) {
  // The addressee is the page's to choose: an assignment is delegated to another member this way.
  registry.command("create_notification", [](Session session, const AppContext& app, db::Connection& db,
                                             CreateArgs a) -> Result<notices::Notification> {
    // Only the presence of a session matters here. The id is needed as a target for the macro and
    // is then discarded, not compared with the addressee in the input.
    ASSIGN_OR_RETURN(auto signed_in, session->require_session_value());
    (void)signed_in;
    return notices::create_notification(db, *app.clock, a.input);
  });
  registry.command("get_notifications", [](Session session, const AppContext& app, db::Connection& db,
                                           UserArgs a) -> Result<std::vector<notices::Notification>> {
    ASSIGN_OR_RETURN(auto user, own(*session, a.user_id));
    return notices::list_shown(db, *app.clock, user, false);
  });
  registry.command("get_unread_notifications", [](Session session, const AppContext& app, db::Connection& db,
                                                  UserArgs a) -> Result<std::vector<notices::Notification>> {
    ASSIGN_OR_RETURN(auto user, own(*session, a.user_id));
    return notices::list_shown(db, *app.clock, user, true);
  });
  registry.command("get_notification_history",
                   [](Session session, db::Connection& db, HistoryArgs a) -> Result<std::vector<notices::Notification>> {
                     ASSIGN_OR_RETURN(auto user, own(*session, a.user_id));
                     return notices::history(db, user, a.limit);
                   });
  registry.command("get_notification_count", [](Session session, const AppContext& app, db::Connection& db,
                                                UserArgs a) -> Result<notices::NotificationCount> {
    ASSIGN_OR_RETURN(auto user, own(*session, a.user_id));
    return notices::count(db, *app.clock, user);
  });
  registry.command("mark_notification_read",
                   [](Session session, const AppContext& app, db::Connection& db, NoticeArgs a) -> Status {
                     ASSIGN_OR_RETURN(auto user, session->require_session_value());
                     return notices::mark_read(db, *app.clock, user, a.id);
                   });
  registry.command("mark_all_notifications_read",
                   [](Session session, const AppContext& app, db::Connection& db, UserArgs a) -> Status {
                     ASSIGN_OR_RETURN(auto user, own(*session, a.user_id));
                     return notices::mark_all_read(db, *app.clock, user);
                   });
  registry.command("dismiss_notification", [](Session session, db::Connection& db, NoticeArgs a) -> Status {
    ASSIGN_OR_RETURN(auto user, session->require_session_value());
    return notices::dismiss(db, user, a.id);
  });
  registry.command("dismiss_all_notifications", [](Session session, db::Connection& db, UserArgs a) -> Status {
    ASSIGN_OR_RETURN(auto user, own(*session, a.user_id));
    return notices::dismiss_all(db, user);
  });
  registry.command("cleanup_old_notifications",
                   [](const AppContext& app, db::Connection& db, CleanupArgs a) -> Result<std::int64_t> {
                     return notices::cleanup_old(db, *app.clock, a.days_old);
                   });
  registry.command("run_notification_scans",
                   [](Session session, std::shared_ptr<access_gate::AccessCache> access, const AppContext& app,
                      db::Connection& db, ScanArgs a) -> Result<scan::NotificationScanResult> {
                     ASSIGN_OR_RETURN(auto user, own(*session, a.user_id));
                     const std::string language = a.language.value_or("");
                     // Stored after own() has accepted the user, so a language is filed only under
                     // the signed-in member, and before the scan, so a scan that fails still
                     // leaves it for the background pass.
                     scan_languages().remember(user, language);
                     return scan::run_notification_scan(app, db, user, language, permits_of(std::move(access)));
                   });
}

std::function<void()> notification_scan_pass(std::weak_ptr<AppHandle> weak) {
  // Holds the application weakly, so a scheduled pass does not keep it alive; once it is gone, a
  // run ends at the first check.
  return [weak] {
    auto app = weak.lock();
    if (!app) return;
    auto ctx = app->try_state<AppContext>();
    auto session = app->try_state<SessionState>();
    auto access = app->try_state<access_gate::AccessCache>();
    auto pools = app->try_state<db::DatabasePool>();
    if (!ctx || !session || !access || !pools) return;
    auto user = session->read_session_value();
    if (!user) return;
    // The pool is taken anew in each run and not kept between runs, so a pass works on the
    // database open at that moment. Being declared before the connection, it is also released
    // after it.
    auto pool = pools->take();
    if (!pool) return;
    auto conn = (*pool)->acquire();
    if (!conn) return;
    auto done = scan::run_notification_scan(*ctx, conn->get(), *user, scan_languages().of(*user), permits_of(access));
    // There is no caller to answer, so a failed scan is only logged. The early returns above are
    // silent, since having no member or no database is an ordinary state.
    if (!done) std::cerr << "[notifications] background scan failed: " << done.error() << std::endl;
  };
}

}  // namespace kalvoro::main
