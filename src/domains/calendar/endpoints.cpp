/*
 * Chooses which sign-in, token and calendar addresses the push uses. Normal builds copy the
 * compiled-in value; builds with test overrides look for a managed value first and then for one
 * built from the environment.
 */
#include "domains/calendar/endpoints.hpp"

#include <cstdlib>

#include "gateway/app_handle.hpp"

namespace kalvoro::calendar_sync {

const CalendarEndpoints& compiled_calendar_endpoints() {
  static const CalendarEndpoints endpoints{};
  return endpoints;
}

// An empty base keeps that provider's compiled-in addresses. A base B gives B/token for Google, so
// B must not end in a slash.
CalendarEndpoints endpoints_under(std::string google_base, std::string microsoft_base) {
  CalendarEndpoints e;
  if (!google_base.empty()) {
    e.google = {google_base + "/o/oauth2/v2/auth", google_base + "/token", google_base + "/calendar/v3"};
  }
  if (!microsoft_base.empty()) {
    e.microsoft = {microsoft_base + "/common/oauth2/v2.0/authorize", microsoft_base + "/common/oauth2/v2.0/token",
                   microsoft_base + "/v1.0"};
  }
  return e;
}

CalendarEndpoints effective_calendar_endpoints([[maybe_unused]] const main::AppHandle* app) {
#ifdef KALVORO_TEST_OVERRIDES
  if (app) {
    if (auto replaced = app->try_state<CalendarEndpoints>()) return *replaced;
  }
  // Built once, at the first call that finds no managed value; later changes to the environment
  // have no effect.
  static const CalendarEndpoints from_env = [] {
    auto env = [](const char* name) {
      const char* v = std::getenv(name);
      return std::string(v ? v : "");
    };
    CalendarEndpoints e = endpoints_under(env("KALVORO_TEST_CALENDAR_GOOGLE_URL"), env("KALVORO_TEST_CALENDAR_MICROSOFT_URL"));
    e.ca_file = env("KALVORO_TEST_CALENDAR_CA_FILE");
    return e;
  }();
  return from_env;
#else
  return compiled_calendar_endpoints();
#endif
}

}  // namespace kalvoro::calendar_sync
