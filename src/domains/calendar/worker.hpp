#pragma once
// Draining the calendar queue: one batch of this device's links pushed to the connected provider,
// every minute in the background and on demand. One drain runs at a time in the process.
#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>

#include "core/json.hpp"
#include "core/result.hpp"
#include "domains/calendar/endpoints.hpp"
#include "domains/calendar/settings.hpp"
#include "store/pool.hpp"

namespace kalvoro {
struct AppContext;
}
namespace kalvoro::main {
class AppHandle;
}

namespace kalvoro::calendar_sync {

struct CalendarSyncReport {
  std::uint32_t created = 0;
  std::uint32_t updated = 0;
  std::uint32_t deleted = 0;
  std::uint32_t errors = 0;
  std::uint32_t deferred = 0;
  std::uint32_t unlinked = 0;
  KALVORO_JSON_RECORD(CalendarSyncReport, created, updated, deleted, errors, deferred, unlinked)
  bool operator==(const CalendarSyncReport&) const = default;
};

// Admits one drain at a time: the loser of the exchange returns at once with nothing to do.
struct CalendarSyncState {
  std::atomic<bool> draining{false};
};

// Where a drain prints: counts on `out`, failures on `err`.
struct DrainLog {
  std::ostream& out;
  std::ostream& err;
};

// One batch of the provider's links, with the client id and refresh token the caller read.
Result<CalendarSyncReport> drain_provider_queue(const AppContext& ctx, const db::PoolHandle& pool,
                                                const CalendarEndpoints& endpoints, CalendarProvider p,
                                                std::string_view client_id, std::string_view refresh_token,
                                                const DrainLog& log);

// The drain: nothing to do (none) when sync is off, nobody is signed in, no client id is known or
// another drain runs; else the pusher's report or its error, recorded in the provider's
// "calendar_needs_reconnect" and "calendar_drain_status".
Result<std::optional<CalendarSyncReport>> drain_calendar_queue(const AppContext& ctx, const db::PoolHandle& pool,
                                                               CalendarSyncState& state,
                                                               const CalendarEndpoints& endpoints, const DrainLog& log);

// The background loop's pass: the active database's pool, if there is one yet, drained once; a
// failure printed as "[calendar-sync] drain failed: <error>".
std::function<void()> calendar_drain_pass(const std::shared_ptr<main::AppHandle>& app);

}  // namespace kalvoro::calendar_sync
