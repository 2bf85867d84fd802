#include "main/commands/org_name.hpp"

#include <charconv>
#include <cstdint>
#include <set>

#include "core/app_context.hpp"
#include "db/device_settings.hpp"
#include "db/notifications.hpp"
#include "main/commands/common.hpp"
#include "session_state.hpp"

namespace kalvoro::main {
namespace {

namespace settings = db::device_settings;
namespace notices = db::notifications;

constexpr std::string_view kShadow = "org_name_shadow";
constexpr std::string_view kSavedAt = "org_name_saved_at";
constexpr std::string_view kPending = "org_name_push_pending";
constexpr std::string_view kAttempts = "org_name_push_attempts";
constexpr std::string_view kNoticeType = "org_sync_failed";
constexpr std::string_view kOtherMembersNotices = "These notifications belong to another member.";

// A signed 64-bit decimal: an optional "+" or "-", then digits only. Anything else, or a value out
// of range, counts as no failures.
std::int64_t attempts_from_text(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return 0;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// A member's notices are theirs alone: the page may only name the member signed in here.
Status own_notices(CommandContext& ctx, std::string_view user_id) {
  auto session = ctx.state<session_state::SessionState>("session");
  if (!session) return fail(session.error());
  auto signed_in = (*session)->require_session_value();
  if (!signed_in) return fail(signed_in.error());
  if (*signed_in != user_id) return fail(std::string(kOtherMembersNotices));
  return ok();
}

struct Writer {
  db::PoolHandle pool;
  std::shared_ptr<AppContext> app;
  Status set(std::string_view key, std::string_view value) const {
    return settings::set_device_setting(pool, *app->clock, key, value);
  }
};

Result<Writer> writer(CommandContext& ctx) {
  auto app = ctx.state<AppContext>("context");
  if (!app) return fail(app.error());
  auto pool = database_pool(ctx);
  if (!pool) return fail(pool.error());
  return Writer{*pool, *app};
}

}  // namespace

void register_org_name_commands(CommandRegistry& registry) {
  registry.add_task("org_name_get_state", [](CommandContext& ctx) -> CommandResult {
    if (auto org = ctx.args().required<std::string>("orgId"); !org) return fail(org.error());
    auto pool = database_pool(ctx);
    if (!pool) return fail(pool.error());
    std::optional<std::string> values[4];
    const std::string_view keys[4] = {kShadow, kSavedAt, kPending, kAttempts};
    for (int i = 0; i < 4; ++i) {
      auto v = settings::get_device_setting(*pool, keys[i]);
      if (!v) return fail(v.error());
      values[i] = *std::move(v);
    }
    Json out = Json::object();
    out["pending"] = values[2] == "true";
    out["attempts"] = values[3] ? attempts_from_text(*values[3]) : 0;
    out["shadow_name"] = text_or_null(values[0]);
    out["saved_at"] = text_or_null(values[1]);
    return out;
  });

  registry.add_task("org_name_set_pending", [](CommandContext& ctx) -> CommandResult {
    auto args = ctx.args().decode<std::string, std::string, std::string, std::int64_t>(
        {"orgId", "shadowName", "savedAt", "attempts"});
    if (!args) return fail(args.error());
    auto& [org, shadow, saved_at, attempts] = *args;
    auto w = writer(ctx);
    if (!w) return fail(w.error());
    for (auto [key, value] : {std::pair<std::string_view, std::string>{kShadow, shadow},
                              {kSavedAt, saved_at},
                              {kPending, "true"},
                              {kAttempts, std::to_string(attempts < 0 ? 0 : attempts)}}) {
      if (auto s = w->set(key, value); !s) return fail(s.error());
    }
    return Json(nullptr);
  });

  registry.add_task("org_name_clear_pending", [](CommandContext& ctx) -> CommandResult {
    if (auto org = ctx.args().required<std::string>("orgId"); !org) return fail(org.error());
    auto w = writer(ctx);
    if (!w) return fail(w.error());
    if (auto s = w->set(kPending, "false"); !s) return fail(s.error());
    if (auto s = w->set(kAttempts, "0"); !s) return fail(s.error());
    return Json(nullptr);
  });

  registry.add_task("org_sync_failed_notify", [](CommandContext& ctx) -> CommandResult {
    auto args = ctx.args().decode<std::string, std::string, bool, std::string, std::string>(
        {"userId", "orgId", "forbidden", "title", "message"});
    if (!args) return fail(args.error());
    auto& [user, org, forbidden, title, message] = *args;
    if (auto own = own_notices(ctx, user); !own) return fail(own.error());
    auto app = ctx.state<AppContext>("context");
    if (!app) return fail(app.error());
    auto conn = acquire_connection(ctx);
    if (!conn) return fail(conn.error());
    auto open = notices::has_active_notification(conn->get(), user, kNoticeType, org);
    if (!open) return fail(open.error());
    if (*open) return Json(false);
    notices::NewNotification n{user,    std::string(kNoticeType), title, message, "organization", org,
                               "/organizations", forbidden ? "high" : "normal"};
    if (auto s = notices::insert_notification(conn->get(), *(*app)->clock, n); !s) return fail(s.error());
    return Json(true);
  });

  registry.add_task("org_sync_failed_clear", [](CommandContext& ctx) -> CommandResult {
    auto args = ctx.args().decode<std::string, std::string>({"userId", "orgId"});
    if (!args) return fail(args.error());
    auto& [user, org] = *args;
    if (auto own = own_notices(ctx, user); !own) return fail(own.error());
    auto app = ctx.state<AppContext>("context");
    if (!app) return fail(app.error());
    auto conn = acquire_connection(ctx);
    if (!conn) return fail(conn.error());
    // Every other organization's open notice stays current; only this one's are resolved.
    std::set<std::string> current;
    {
      auto st = conn->get().prepare(
          "SELECT entity_id FROM notifications WHERE user_id = ? AND type = ? AND is_dismissed = 0 "
          "AND entity_id IS NOT NULL");
      if (!st) return fail(st.error());
      st->bind_all(user, kNoticeType);
      for (;;) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        current.insert(st->text(0));
      }
    }
    current.erase(org);
    auto n = notices::dismiss_resolved_notifications(conn->get(), *(*app)->clock, user, kNoticeType, current);
    if (!n) return fail(n.error());
    return Json(*n);
  });
}

}  // namespace kalvoro::main
