#pragma once
// The calendar push's commands: connect, disconnect and the client id (the connection settings),
// the status, the configuration and the account's calendars, and a push at once.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "domains/calendar/settings.hpp"
#include "gateway/gateway.hpp"
#include "store/pool.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::calendar_sync {

struct CalendarProviderSetup {
  std::string provider;
  std::string stored_client_id;
  bool configured = false;
  bool connected = false;
  KALVORO_JSON_RECORD(CalendarProviderSetup, provider, stored_client_id, configured, connected)
};

struct CalendarStatus {
  bool connected = false;
  bool enabled = false;
  std::string provider;
  std::vector<std::string> available_providers;
  std::vector<CalendarProviderSetup> provider_setup;
  std::optional<std::string> calendar_id;
  std::optional<std::string> calendar_name;
  std::string detail_level;
  std::string tz;
  std::int64_t pending_count = 0;
  std::int64_t error_count = 0;
  bool needs_reconnect = false;
  std::optional<std::string> drain_status;
  std::optional<std::string> last_error;
  // The language stored for the events' words, or none when the page never set one.
  std::optional<std::string> language;
  KALVORO_JSON_RECORD(CalendarStatus, connected, enabled, provider, available_providers, provider_setup, calendar_id,
                      calendar_name, detail_level, tz, pending_count, error_count, needs_reconnect, drain_status,
                      last_error, language)
};

struct CalendarConfigInput {
  std::optional<std::string> calendar_id;
  std::optional<std::string> calendar_name;
  std::optional<std::string> detail_level;
  std::optional<std::string> tz;
  KALVORO_JSON_RECORD(CalendarConfigInput, calendar_id, calendar_name, detail_level, tz)
};

// Reads only; a device never connected gets a complete answer.
Result<CalendarStatus> calendar_status(const AppContext& ctx, const db::PoolHandle& pool);
// `language`, beside the input: "en" or "es", the words the events are written in (this device's
// interface language); a change re-queues the pushed events of a full detail level.
Status calendar_set_config(const AppContext& ctx, const db::PoolHandle& pool, const CalendarConfigInput& input,
                           const std::optional<std::string>& language = std::nullopt);
Status calendar_disconnect(const AppContext& ctx, const db::PoolHandle& pool);
Status calendar_set_client_id(const AppContext& ctx, const db::PoolHandle& pool, const std::optional<std::string>& provider,
                              const std::string& client_id);

void register_calendar_commands(main::CommandRegistry& registry);

}  // namespace kalvoro::calendar_sync
