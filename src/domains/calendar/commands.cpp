/*
 * Puts the calendar commands within reach of the page and runs their slow parts off the command's
 * own path. Each command takes the app context and the database pool, then calls one of the plain
 * functions here, which work on device settings and keyring secrets. The stored provider selects
 * which settings and secrets count, so most steps begin by reading it. Connecting stores the
 * sign-in first and queues booked visits after it; a push at once queues first and then drains.
 * Keyring, network and queue work of the listing and the push runs as one blocking job.
 */
#include "domains/calendar/commands.hpp"

#include <fcntl.h>
#include <spawn.h>

#include <cstring>
#include <iostream>

#include "core/app_context.hpp"
#include "core/time.hpp"
#include "database/device_settings.hpp"
#include "domains/calendar/endpoints.hpp"
#include "domains/calendar/oauth.hpp"
#include "domains/calendar/push_requests.hpp"
#include "domains/calendar/queue.hpp"
#include "domains/calendar/worker.hpp"
#include "gateway/common.hpp"

// POSIX leaves this declaration to the program. Passing it to the spawn gives the opener the app's
// own environment, which it needs to find the desktop session.
extern char** environ;

namespace kalvoro::calendar_sync {

namespace settings = db::device_settings;

namespace {

using main::CommandContext;
using main::Inject;

// Without a provider, the sign-in falls back to the one stored on the device.
struct ConnectArgs {
  std::optional<std::string> provider;
  KALVORO_ARGS(ConnectArgs, provider)
};

struct ClientIdArgs {
  std::optional<std::string> provider;
  std::string client_id;
  KALVORO_ARGS(ClientIdArgs, provider, client_id)
};

// The language travels beside the input rather than in it, so it reaches calendar_set_config as a
// separate argument.
struct ConfigArgs {
  CalendarConfigInput input;
  std::optional<std::string> language;
  KALVORO_ARGS(ConfigArgs, input, language)
};

struct CalendarConnectResult {
  std::string username;
  std::string provider;
  KALVORO_JSON_RECORD(CalendarConnectResult, username, provider)
};

// The desktop's handler for the address, started without a shell and left to the runtime's child
// watch. Its output goes nowhere: an opener that fails may repeat the address, query and all.
BrowserOpener desktop_opener(main::Runtime& runtime) {
  // The opener keeps a reference to the runtime, so it must not outlive it.
  return [&runtime](const std::string& url) -> Status {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The argument vector needs writable character pointers, so both words are copied into local
    // strings that live until the spawn has returned. The address is one argument of its own, so
    // characters such as & in its query are not interpreted by a shell.
    std::string program = "xdg-open";
    std::string target = url;
    char* argv[] = {program.data(), target.data(), nullptr};
    pid_t pid = 0;
    // The call returns the error number itself and does not report through errno, which is why rc
    // goes to strerror. A zero only says that the child was started, not that a browser showed the
    // page.
    const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail(std::string(std::strerror(rc)));
    // Reached only with a real child, since a failed spawn leaves no process to watch.
    runtime.watch_child(pid);
    return ok();
  };
}

// An unreadable secret counts as connected: the store failing to answer does not prove that the
// sign-in is gone.
bool secret_connected(const SecretRead& s) { return s.kind != SecretRead::Kind::Absent; }

// The visits already booked from today on, queued for the connected calendar: the first push after
// connecting, and each "Sync now", sends what the calendar does not hold yet.
void queue_booked_visits(const AppContext& ctx, const db::PoolHandle& pool) {
  // With sync off nothing is queued. After a sign-in the switch is already on, because
  // connect_calendar stores it before it returns.
  if (!is_calendar_sync_enabled(pool)) return;
  // The day is taken in local time, so a visit booked for this evening still counts as today's
  // when the UTC date has moved on.
  const std::string today = format_date(to_local(ctx.clock->wall()).date);
  // A failure is logged and goes no further, so neither connecting nor a push at once fails
  // because of it.
  if (auto queued = queue_unlinked_visits(ctx, pool, today); !queued)
    std::cerr << "[calendar-sync] could not queue the booked visits: " << queued.error() << "\n";
  else if (*queued > 0)
    std::cout << "[calendar-sync] queued " << *queued << " booked visit(s) the calendar did not hold\n";
}

}  // namespace

// Gathers the answer from three places: link counts from the database, choices from the device
// settings, and connections from the keyring. Only the two counts can make it fail; the settings
// fall back to defaults or stay empty.
Result<CalendarStatus> calendar_status(const AppContext& ctx, const db::PoolHandle& pool) {
  CalendarStatus s;
  const CalendarProvider p = read_calendar_provider(pool);
  ASSIGN_OR_RETURN(s.pending_count, count_pending_links(ctx, pool, p));
  ASSIGN_OR_RETURN(s.error_count, count_error_links(pool, p));
  s.enabled = is_calendar_sync_enabled(pool);
  // Both providers are described whichever one is current, so the page can offer the other. The
  // fixed order of this list is also the order of the answer.
  for (CalendarProvider each : {CalendarProvider::Microsoft, CalendarProvider::Google}) {
    CalendarProviderSetup setup;
    setup.provider = provider_text(each);
    const auto stored = read_calendar_setting(pool, "calendar_client_id", each);
    setup.stored_client_id = stored.value_or("");
    // A stored id wins, and an empty one counts as none. Google may then fall back to the built-in
    // id, while Microsoft has no fallback. With nothing stored and a built-in Google id,
    // configured is true while stored_client_id stays empty.
    setup.configured =
        first_non_empty(stored, each == CalendarProvider::Google ? built_in_google_client_id() : "").has_value();
    setup.connected = secret_connected(read_calendar_secret(*ctx.keyring, refresh_token_account(each)));
    if (setup.configured) s.available_providers.push_back(setup.provider);
    s.provider_setup.push_back(std::move(setup));
  }
  // This is the connection of the current provider only; the loop above answered for each one
  // separately.
  s.connected = secret_connected(read_calendar_secret(*ctx.keyring, refresh_token_account(p)));
  s.provider = provider_text(p);
  s.calendar_id = read_calendar_setting(pool, "calendar_id", p);
  s.calendar_name = read_calendar_setting(pool, "calendar_name", p);
  s.detail_level = read_setting(pool, "calendar_detail_level").value_or("busy");
  s.tz = read_calendar_tz(pool);
  // While sync is off these two keep their defaults, so a mark left by an earlier connection does
  // not show.
  if (s.enabled) {
    s.needs_reconnect = read_calendar_setting(pool, "calendar_needs_reconnect", p) == "1";
    // An empty text means no status: connecting and disconnecting clear the setting by writing an
    // empty value.
    if (auto status = read_calendar_setting(pool, "calendar_drain_status", p); status && !status->empty())
      s.drain_status = *status;
  }
  s.last_error = last_link_error(pool, p);
  s.language = read_setting(pool, "calendar_language");
  return s;
}

// Fields that are absent leave their settings as they are. The calendar's id and name are kept per
// provider, while detail level, time zone and language are shared by both.
Status calendar_set_config(const AppContext& ctx, const db::PoolHandle& pool, const CalendarConfigInput& input,
                           const std::optional<std::string>& language) {
  const CalendarProvider p = read_calendar_provider(pool);
  const auto set = [&](std::string key, std::string_view value) {
    return settings::set_device_setting(pool, *ctx.clock, key, value);
  };
  if (input.calendar_id) RETURN_IF_ERROR(set(provider_setting_key("calendar_id", p), *input.calendar_id));
  if (input.calendar_name) RETURN_IF_ERROR(set(provider_setting_key("calendar_name", p), *input.calendar_name));
  if (input.detail_level) {
    if (*input.detail_level != "busy" && *input.detail_level != "full")
      return fail(std::string("detail_level must be busy or full"));
    const auto before = read_setting(pool, "calendar_detail_level");
    RETURN_IF_ERROR(set("calendar_detail_level", *input.detail_level));
    // The comparison is with the raw setting, not with its default. On a device that never stored
    // a level, choosing "busy" therefore differs from none and requeues too.
    if (before != input.detail_level) requeue_for_detail_change(ctx, pool, p);
  }
  if (input.tz) RETURN_IF_ERROR(set("calendar_tz", *input.tz));
  if (language) {
    if (*language != "en" && *language != "es") return fail(std::string("language must be en or es"));
    // The old value must be read before the write, or the comparison below would find no change.
    const auto before = read_setting(pool, "calendar_language");
    RETURN_IF_ERROR(set("calendar_language", *language));
    // The pushed events of a full detail level name the visit type: they are written again in the
    // new words, as after a change of detail level.
    if (before.value_or("en") != *language && full_detail(pool)) requeue_for_detail_change(ctx, pool, p);
  }
  return ok();
}

// Removes both secrets of the current provider and switches sync off. The client id, the chosen
// calendar and the provider setting remain, so a later sign-in can use them again. The result is
// that of the last write, the switch; the two resets before it are best effort.
Status calendar_disconnect(const AppContext& ctx, const db::PoolHandle& pool) {
  const CalendarProvider p = read_calendar_provider(pool);
  delete_calendar_secret(*ctx.keyring, refresh_token_account(p));
  delete_calendar_secret(*ctx.keyring, account_name_account(p));
  (void)settings::set_device_setting(pool, *ctx.clock, provider_setting_key("calendar_needs_reconnect", p), "0");
  (void)settings::set_device_setting(pool, *ctx.clock, provider_setting_key("calendar_drain_status", p), "");
  return settings::set_device_setting(pool, *ctx.clock, "calendar_sync_enabled", "0");
}

Status calendar_set_client_id(const AppContext& ctx, const db::PoolHandle& pool, const std::optional<std::string>& provider,
                              const std::string& client_id) {
  // An absent provider argument means the stored one, so an id can also be set for a provider that
  // is not current.
  ASSIGN_OR_RETURN(const CalendarProvider p, parse_provider_arg(provider, read_calendar_provider(pool)));
  const std::string current = read_calendar_setting(pool, "calendar_client_id", p).value_or("");
  const SecretRead token = read_calendar_secret(*ctx.keyring, refresh_token_account(p));
  // A sign-in belongs to the application it was made with.
  if (token.kind != SecretRead::Kind::Absent && trim(client_id) != trim(current))
    return fail(std::string("CALENDAR_CLIENT_ID_LOCKED: disconnect the calendar before changing its client id."));
  return settings::set_device_setting(pool, *ctx.clock, provider_setting_key("calendar_client_id", p), trim(client_id));
}

void register_calendar_commands(main::CommandRegistry& registry) {
  // Signs in, then queues the visits already booked. The answer carries the account's name and the
  // provider once both steps are over.
  registry.command("calendar_connect", [](CommandContext& c, ConnectArgs a) -> boost::asio::awaitable<Result<CalendarConnectResult>> {
    CO_ASSIGN_OR_RETURN(auto ctx, Inject<AppContext>::get(c));
    CO_ASSIGN_OR_RETURN(auto pool, main::database_pool(c));
    BrowserOpener open = desktop_opener(c.runtime());
    // An opener managed on the application takes the place of the desktop's.
    if (auto replaced = c.app().try_state<BrowserOpenerState>()) open = replaced->open;
    auto pending = connect_calendar(ctx, pool, effective_calendar_endpoints(&c.app()), std::move(open), a.provider);
    auto signed_in = co_await std::move(pending);
    if (!signed_in) co_return fail(signed_in.error());
    // The queueing is database work, so it goes to the blocking runner. Its outcome is dropped:
    // the sign-in is stored by now and stands whatever happens here.
    auto queued = main::run_blocking_result(c, [ctx, pool]() -> Result<bool> {
      queue_booked_visits(*ctx, pool);
      return true;
    });
    (void)co_await std::move(queued);
    co_return CalendarConnectResult{signed_in->username, signed_in->provider};
  });

  registry.command("calendar_disconnect", [](const AppContext& ctx, db::PoolHandle pool) {
    return calendar_disconnect(ctx, pool);
  });

  registry.command("calendar_set_client_id", [](const AppContext& ctx, db::PoolHandle pool, ClientIdArgs a) {
    return calendar_set_client_id(ctx, pool, a.provider, a.client_id);
  });

  registry.command("calendar_status", [](const AppContext& ctx, db::PoolHandle pool) { return calendar_status(ctx, pool); });

  registry.command("calendar_set_config", [](const AppContext& ctx, db::PoolHandle pool, ConfigArgs a) {
    return calendar_set_config(ctx, pool, a.input, a.language);
  });

  registry.command("calendar_list_calendars",
                   [](CommandContext& c) -> boost::asio::awaitable<Result<std::vector<CalendarListItem>>> {
                     CO_ASSIGN_OR_RETURN(auto ctx, Inject<AppContext>::get(c));
                     CO_ASSIGN_OR_RETURN(auto pool, main::database_pool(c));
                     const CalendarEndpoints endpoints = effective_calendar_endpoints(&c.app());
                     // The job captures its values by copy, so it does not depend on the
                     // coroutine's locals. Inside, each step needs the one before it: the provider
                     // picks the refresh token, the token and client id buy an access token, and
                     // that one lists the calendars.
                     auto work = [ctx, pool, endpoints]() -> Result<std::vector<CalendarListItem>> {
                       const CalendarProvider p = read_calendar_provider(pool);
                       const SecretRead refresh = read_calendar_secret(*ctx->keyring, refresh_token_account(p));
                       if (!refresh.present())
                         return fail(std::string("CALENDAR_RECONNECT_REQUIRED: not connected on this device."), ErrorKind::Denied);
                       // An empty id stands for a missing one, which setup_required_error turns
                       // into the error the page receives.
                       ASSIGN_OR_RETURN(auto client_id,
                                        setup_required_error(resolve_calendar_client_id(pool, p).value_or(""), p));
                       ASSIGN_OR_RETURN(auto tokens, refresh_access_token(*ctx, endpoints, p, client_id, refresh.text));
                       auto listed = list_calendars(p, endpoints, tokens.access_token);
                       if (!listed) return fail(listed.error().display());
                       return std::move(*listed);
                     };
                     auto pending = main::run_blocking_result(c, std::move(work));
                     co_return co_await std::move(pending);
                   });

  registry.command("calendar_sync_now", [](CommandContext& c) -> boost::asio::awaitable<Result<CalendarSyncReport>> {
    CO_ASSIGN_OR_RETURN(auto ctx, Inject<AppContext>::get(c));
    CO_ASSIGN_OR_RETURN(auto pool, main::database_pool(c));
    CO_ASSIGN_OR_RETURN(auto state, c.state<CalendarSyncState>("calendarSyncState"));
    const CalendarEndpoints endpoints = effective_calendar_endpoints(&c.app());
    auto work = [ctx, pool, state, endpoints]() -> Result<CalendarSyncReport> {
      // Without a readable sign-in no new visits are queued, but the drain below still runs and
      // decides for itself what to report.
      if (read_calendar_secret(*ctx->keyring, refresh_token_account(read_calendar_provider(pool))).present())
        queue_booked_visits(*ctx, pool);
      auto drained = drain_calendar_queue(*ctx, pool, *state, endpoints, DrainLog{std::cout, std::cerr});
      if (!drained) return fail(drained.error());
      // A drain may succeed without a report; the page then gets a default one instead of an
      // error.
      return drained->value_or(CalendarSyncReport{});
    };
    auto pending = main::run_blocking_result(c, std::move(work));
    co_return co_await std::move(pending);
  });
}

}  // namespace kalvoro::calendar_sync
