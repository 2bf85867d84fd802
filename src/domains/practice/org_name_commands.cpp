/*
 * Keeps the state of an organization-name push in device settings and manages the notice shown
 * when that push fails. The page records a pending push with its shadow name, save time and
 * attempt count, reads it back, and clears it when done. The two notice commands first check that
 * the named user is the one signed in, then raise at most one open notice per organization or
 * resolve it. The settings keys carry no organization id, so the device holds one such state at a
 * time.
 */
#include "domains/practice/org_name_commands.hpp"

#include <charconv>
#include <cstdint>
#include <set>

#include "core/app_context.hpp"
#include "database/device_settings.hpp"
#include "domains/notifications/notifications.hpp"
#include "gateway/common.hpp"
#include "session_state.hpp"

namespace kalvoro::main {
namespace {

namespace settings = db::device_settings;
namespace notices = db::notifications;

// These four strings are the keys under which values already persist on devices; renaming one
// would leave the stored value unread.
constexpr std::string_view kShadow = "org_name_shadow";
constexpr std::string_view kSavedAt = "org_name_saved_at";
constexpr std::string_view kPending = "org_name_push_pending";
constexpr std::string_view kAttempts = "org_name_push_attempts";
constexpr std::string_view kNoticeType = "org_sync_failed";
constexpr std::string_view kOtherMembersNotices = "These notifications belong to another member.";

// A signed 64-bit decimal: an optional "+" or "-", then digits only. Anything else, or a value out
// of range, counts as no failures.
std::int64_t attempts_from_text(std::string_view text) {
  // std::from_chars accepts a minus sign but no plus, so a leading plus is removed by hand. "+5"
  // gives 5; "+-5" has to be refused here, since the remaining "-5" would otherwise parse as a
  // valid number.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return 0;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The parse must consume the whole text: "12x" stops at the x and gives 0. Empty text and
  // out-of-range values set an error code and give 0 as well.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

// A member's notices are theirs alone: the page may only name the member signed in here.
Status own_notices(const session_state::SessionState& session, std::string_view user_id) {
  ASSIGN_OR_RETURN(auto signed_in, session.require_session_value());
  if (signed_in != user_id) return fail(std::string(kOtherMembersNotices));
  return ok();
}

Status set(const Writer& w, std::string_view key, std::string_view value) {
  return settings::set_device_setting(w.pool, *w.app().clock, key, value);
}

struct OrgArgs {
  std::string org_id;
  KALVORO_ARGS(OrgArgs, org_id)
};
struct SetPendingArgs {
  std::string org_id;
  std::string shadow_name;
  std::string saved_at;
  std::int64_t attempts = 0;
  KALVORO_ARGS(SetPendingArgs, org_id, shadow_name, saved_at, attempts)
};
struct NotifyArgs {
  std::string user_id;
  std::string org_id;
  bool forbidden = false;
  std::string title;
  std::string message;
  KALVORO_ARGS(NotifyArgs, user_id, org_id, forbidden, title, message)
};
struct ClearNoticeArgs {
  std::string user_id;
  std::string org_id;
  KALVORO_ARGS(ClearNoticeArgs, user_id, org_id)
};

struct OrgNameState {
  bool pending = false;
  std::int64_t attempts = 0;
  std::optional<std::string> shadow_name;
  std::optional<std::string> saved_at;
  KALVORO_JSON_RECORD(OrgNameState, pending, attempts, shadow_name, saved_at)
};

}  // namespace

void register_org_name_commands(CommandRegistry& registry) {
  registry.command("org_name_get_state", [](const db::PoolHandle& pool, OrgArgs) -> Result<OrgNameState> {
    std::optional<std::string> values[4];
    // The order matters: the result below picks the values by position, with the pending flag at
    // index 2 and the attempts at index 3.
    const std::string_view keys[4] = {kShadow, kSavedAt, kPending, kAttempts};
    for (int i = 0; i < 4; ++i) {
      ASSIGN_OR_RETURN(values[i], settings::get_device_setting(pool, keys[i]));
    }
    // Only the exact text "true" means pending; a setting that was never written compares unequal
    // and reads as false. Missing attempts read as 0, while a missing shadow name or save time
    // stays absent.
    return OrgNameState{values[2] == "true", values[3] ? attempts_from_text(*values[3]) : 0, values[0], values[1]};
  });

  registry.command("org_name_set_pending", [](const Writer& w, SetPendingArgs a) -> Status {
    // The settings are written one at a time in this order, and the first failure ends the loop.
    // The flag comes after the shadow name and save time, so it is not raised by a call that
    // failed to store either of them. A negative attempt count, such as -2, is stored as "0".
    for (auto [key, value] : {std::pair<std::string_view, std::string>{kShadow, a.shadow_name},
                              {kSavedAt, a.saved_at},
                              {kPending, "true"},
                              {kAttempts, std::to_string(a.attempts < 0 ? 0 : a.attempts)}}) {
      RETURN_IF_ERROR(set(w, key, value));
    }
    return ok();
  });

  // Resets only the flag and the counter; the last shadow name and save time stay stored, and
  // org_name_get_state still returns them.
  registry.command("org_name_clear_pending", [](const Writer& w, OrgArgs) -> Status {
    RETURN_IF_ERROR(set(w, kPending, "false"));
    return set(w, kAttempts, "0");
  });

  registry.command("org_sync_failed_notify", [](std::shared_ptr<session_state::SessionState> session,
                                                 const AppContext& app, db::Connection& db,
                                                 NotifyArgs a) -> Result<bool> {
    RETURN_IF_ERROR(own_notices(*session, a.user_id));
    // Keeps repeated failures from piling up notices: while one is open for this user and
    // organization, the call inserts nothing and returns false. True therefore means that a new
    // notice was created.
    ASSIGN_OR_RETURN(bool open, notices::has_active_notification(db, a.user_id, kNoticeType, a.org_id));
    if (open) return false;
    notices::NewNotification n{a.user_id, std::string(kNoticeType), a.title, a.message, "organization", a.org_id,
                               "/organizations", a.forbidden ? "high" : "normal"};
    RETURN_IF_ERROR(notices::insert_notification(db, *app.clock, n));
    return true;
  });

  registry.command("org_sync_failed_clear", [](std::shared_ptr<session_state::SessionState> session,
                                                const AppContext& app, db::Connection& db,
                                                ClearNoticeArgs a) -> Result<std::int64_t> {
    RETURN_IF_ERROR(own_notices(*session, a.user_id));
    // Every other organization's open notice stays current; only this one's are resolved.
    std::set<std::string> current;
    {
      // The inner scope ends the statement before the dismissal below runs on the same connection.
      // Rows without an entity id are left out because each id is read as text and compared with
      // organization ids.
      ASSIGN_OR_RETURN(auto st, db.prepare("SELECT entity_id FROM notifications WHERE user_id = ? AND type = ? AND "
                                           "is_dismissed = 0 AND entity_id IS NOT NULL"));
      st.bind_all(a.user_id, kNoticeType);
      for (;;) {
        ASSIGN_OR_RETURN(bool row, st.step());
        if (!row) break;
        current.insert(st.text(0));
      }
    }
    // With open notices for A, B and C, clearing B passes on {A, C}. An id that has no open notice
    // is simply not found, and the set stays as it was.
    current.erase(a.org_id);
    return notices::dismiss_resolved_notifications(db, *app.clock, a.user_id, kNoticeType, current);
  });
}

}  // namespace kalvoro::main
