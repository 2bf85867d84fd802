/*
 * Pushes one batch of queued calendar links to the connected provider and records what became of
 * each row. The background pass calls drain_calendar_queue, which checks that there is something
 * to do, takes the draining flag and hands over to drain_provider_queue; that one gets an access
 * token, requeues, reads the batch and walks it with Walk. Most row failures are counted and the
 * walk goes on, but a rate limit or a rejected token ends the batch and becomes the drain's error.
 * The outcome is then written to the provider's settings.
 */
#include "domains/calendar/worker.hpp"

#include <iostream>
#include <utility>

#include "core/app_context.hpp"
#include "database/active_database.hpp"
#include "database/device_settings.hpp"
#include "domains/calendar/oauth.hpp"
#include "domains/calendar/push_requests.hpp"
#include "domains/calendar/queue.hpp"
#include "gateway/app_handle.hpp"

namespace kalvoro::calendar_sync {

namespace {

constexpr std::string_view kRateLimitedCode = "CALENDAR_RATE_LIMITED";

// Clears the flag however the drain ends.
class DrainingGuard {
 public:
  // Takes over a flag the caller has already set; it does not set it itself.
  explicit DrainingGuard(std::atomic<bool>& flag) : flag_(flag) {}
  ~DrainingGuard() { flag_.exchange(false); }
  DrainingGuard(const DrainingGuard&) = delete;
  DrainingGuard& operator=(const DrainingGuard&) = delete;

 private:
  std::atomic<bool>& flag_;
};

// What the walk does next after one row's push.
enum class Next { Go, Stop };

// The state of one batch. The references are borrowed from the drain's arguments, so a Walk must
// not outlive that call. It is filled by position, so the field order matters. Whoever returns
// Next::Stop must set stop_error first, because the drain dereferences it.
struct Walk {
  const AppContext& ctx;
  const db::PoolHandle& pool;
  const CalendarEndpoints& endpoints;
  CalendarProvider provider;
  std::string token;
  const DrainLog& log;
  CalendarSyncReport report;
  std::optional<Error> stop_error;

  // The table of outcomes for a failed push.
  Next failed(const CalendarQueueRow& row, const CalendarError& e, bool upsert) {
    using K = CalendarError::Kind;
    switch (e.kind) {
      case K::RateLimited:
        // With retry_after_secs at 30 the text reads "CALENDAR_RATE_LIMITED: retry in 30s". The
        // limit is not about this row, so the remaining rows are not tried.
        stop_error = Error(std::string(kRateLimitedCode) + ": retry in " + std::to_string(e.retry_after_secs) + "s",
                           ErrorKind::RateLimited);
        return Next::Stop;
      case K::Unauthorized:
        // One literal, so the page's translation check finds it.
        stop_error = Error("CALENDAR_RECONNECT_REQUIRED: the calendar provider rejected the access token.",
                           ErrorKind::Denied);
        return Next::Stop;
      case K::Transient:
        // Only counted: the link row is not marked with an error.
        ++report.deferred;
        return Next::Go;
      default:
        break;
    }
    if (e.is_request_failure()) {
      ++report.deferred;
      return Next::Go;
    }
    // The provider no longer has the event this row points to, so the link is cut instead of
    // marked as an error. A removal passes upsert as false and does not come through here.
    if (upsert && e.is(K::EventNotFound) && row.external_event_id) {
      auto unlinked = unlink_calendar_event(ctx, pool, row.id);
      if (!unlinked) {
        log.err << "[calendar-sync] could not record the removed event: " << unlinked.error() << "\n";
        ++report.deferred;
      } else if (*unlinked) {
        ++report.unlinked;
      }
      return Next::Go;
    }
    // What is left concerns this row alone, so its text is kept on the link and the walk goes on.
    mark_calendar_link_error(ctx, pool, row.id, e.display());
    ++report.errors;
    return Next::Go;
  }

  Next remove(const CalendarQueueRow& row, const std::optional<std::string>& row_calendar) {
    // The provider's event goes first. If that fails, the link stays with the event id that a
    // later try needs. A row without an id has no event to delete, and only its link is dropped.
    if (row.external_event_id) {
      auto gone = delete_event(provider, endpoints, token, row_calendar, *row.external_event_id);
      if (!gone) return failed(row, gone.error(), false);
    }
    // A failed local delete is not reported: the row comes back in a later batch.
    (void)drop_calendar_link(ctx, pool, row.id);
    ++report.deleted;
    return Next::Go;
  }

  Next upsert(const CalendarQueueRow& row, const std::optional<std::string>& configured,
              const std::optional<std::string>& row_calendar, bool full, const std::string& tz,
              const std::string& language) {
    const Json body = event_body(provider, row, calendar_event_title(row, full, language), tz);
    // A new event goes to the configured calendar. An existing one is updated in the calendar
    // recorded with it, even if the configured calendar has changed since.
    const bool create = !row.external_event_id;
    // Starts as an error only to have a value; both branches below replace it.
    CalendarResult<EventRef> pushed = std::unexpected(CalendarError{});
    if (create) {
      pushed = create_event(provider, endpoints, token, configured, body);
    } else {
      pushed = update_event(provider, endpoints, token, row_calendar, *row.external_event_id, body, row.etag);
      if (!pushed && pushed.error().is(CalendarError::Kind::EtagPreconditionFailed)) {
        // Changed in the calendar meanwhile: the appointment's state wins, once.
        auto current = read_event(provider, endpoints, token, row_calendar, *row.external_event_id);
        // The second update carries the etag just read. It is not repeated: another mismatch goes
        // to failed() like any other error, and so does a failed read, which for an event that is
        // gone leads to unlinking.
        pushed = current ? update_event(provider, endpoints, token, row_calendar, *row.external_event_id, body,
                                        current->etag)
                         : CalendarResult<EventRef>(std::unexpected(current.error()));
      }
    }
    if (!pushed) return failed(row, pushed.error(), true);

    // Without a recorded id the row would still count as new and a later push would make a second
    // event, so the one just created is taken back. An updated event is left alone.
    const auto undo_create = [&] {
      if (create) (void)delete_event(provider, endpoints, token, configured, pushed->id);
    };
    auto recorded = mark_calendar_link_synced(ctx, pool, row.id, pushed->id, create ? configured : row_calendar,
                                              pushed->etag);
    if (!recorded) {
      log.err << "[calendar-sync] could not record the pushed event: " << recorded.error() << "\n";
      undo_create();
      ++report.deferred;
    } else if (*recorded) {
      ++(create ? report.created : report.updated);
    } else {
      // The appointment was removed while the push was in flight.
      undo_create();
    }
    return Next::Go;
  }
};

}  // namespace

Result<CalendarSyncReport> drain_provider_queue(const AppContext& ctx, const db::PoolHandle& pool,
                                                const CalendarEndpoints& endpoints, CalendarProvider p,
                                                std::string_view client_id, std::string_view refresh_token,
                                                const DrainLog& log) {
  // Comes before any work on the queue, so a failed refresh returns with the links untouched.
  ASSIGN_OR_RETURN(auto tokens, refresh_access_token(ctx, endpoints, p, client_id, refresh_token));
  const std::string tz = read_calendar_tz(pool);
  requeue_before_drain(ctx, pool, p, log.out, log.err);

  std::optional<std::string> configured;
  if (auto stored = read_calendar_setting(pool, "calendar_id", p); stored && !stored->empty()) configured = *stored;
  // "primary" is Google Calendar's own alias for the user's main calendar. For Microsoft the value
  // stays none.
  if (!configured && p == CalendarProvider::Google) configured = "primary";
  const bool full = full_detail(pool);
  const std::string language = calendar_language(pool);

  ASSIGN_OR_RETURN(auto rows, read_calendar_batch(ctx, pool, p));
  Walk walk{ctx, pool, endpoints, p, std::move(tokens.access_token), log, {}, std::nullopt};
  for (const auto& row : rows) {
    const std::optional<std::string> row_calendar = row.external_calendar_id ? row.external_calendar_id : configured;
    const Next next =
        row.is_removal() ? walk.remove(row, row_calendar) : walk.upsert(row, configured, row_calendar, full, tz, language);
    // The error takes the place of the report, but links already recorded for earlier rows of the
    // batch stay recorded.
    if (next == Next::Stop) return fail(*walk.stop_error);
  }
  return walk.report;
}

Result<std::optional<CalendarSyncReport>> drain_calendar_queue(const AppContext& ctx, const db::PoolHandle& pool,
                                                               CalendarSyncState& state,
                                                               const CalendarEndpoints& endpoints, const DrainLog& log) {
  using Nothing = std::optional<CalendarSyncReport>;
  if (!is_calendar_sync_enabled(pool)) return Nothing{};
  const CalendarProvider p = read_calendar_provider(pool);
  const SecretRead refresh = read_calendar_secret(*ctx.keyring, refresh_token_account(p));
  if (!refresh.present()) return Nothing{};
  const auto client_id = resolve_calendar_client_id(pool, p);
  if (!client_id) return Nothing{};
  bool idle = false;
  // Sets the flag only if it was false. It comes after the other checks, so their early returns
  // have no flag to clear; a new return placed between here and the guard would leave it set and
  // block later drains.
  if (!state.draining.compare_exchange_strong(idle, true)) return Nothing{};

  Result<CalendarSyncReport> result = fail(std::string());
  {
    // The inner scope ends the guard, so the flag is held for the push alone and is free again
    // when the settings below are written.
    DrainingGuard release(state.draining);
    result = drain_provider_queue(ctx, pool, endpoints, p, *client_id, refresh.text, log);
  }

  namespace settings = db::device_settings;
  // The key depends on the provider, for example "calendar_drain_status_google". A failed write
  // does not change the drain's result.
  const auto set = [&](std::string_view base, std::string_view value) {
    (void)settings::set_device_setting(pool, *ctx.clock, provider_setting_key(base, p), value);
  };
  if (result) {
    set("calendar_needs_reconnect", "0");
    set("calendar_drain_status", result->deferred > 0 ? "deferred" : "");
    return Nothing{*result};
  }
  const Error& error = result.error();
  // A denied drain leaves the status as it was, and other errors leave the reconnect mark as it
  // was. So a rate limit does not hide a pending reconnect; here only a successful drain clears
  // it.
  if (error.is(ErrorKind::Denied)) {
    set("calendar_needs_reconnect", "1");
  } else {
    set("calendar_drain_status", error.is(ErrorKind::RateLimited) ? "rate_limited" : "deferred");
  }
  return fail(error);
}

std::function<void()> calendar_drain_pass(const std::shared_ptr<main::AppHandle>& app) {
  // Weak: the loop runs until the application handle goes away, never keeping it alive.
  return [weak = std::weak_ptr<main::AppHandle>(app)] {
    // The locked handle keeps the application alive until this pass ends.
    auto handle = weak.lock();
    if (!handle) return;
    auto holder = handle->try_state<db::DatabasePool>();
    if (!holder) return;
    auto pool = holder->take();
    if (!pool) return;
    auto ctx = handle->try_state<AppContext>();
    auto state = handle->try_state<CalendarSyncState>();
    if (!ctx || !state) return;
    const CalendarEndpoints endpoints = effective_calendar_endpoints(handle.get());
    auto drained = drain_calendar_queue(*ctx, *pool, *state, endpoints, DrainLog{std::cout, std::cerr});
    // A drain with nothing to do is a success holding none, so it prints nothing here.
    if (!drained) std::cerr << "[calendar-sync] drain failed: " << drained.error() << "\n";
  };
}

}  // namespace kalvoro::calendar_sync
