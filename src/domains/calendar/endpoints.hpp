#pragma once
// Where the two providers' sign-in, token and calendar services live, and how long the push may
// wait for them. The addresses are compiled in: no setting, file or page can send the push's
// tokens elsewhere. Builds with test overrides (KALVORO_TEST_OVERRIDES) may replace the whole value,
// and only they.
#include <chrono>
#include <string>

#include "domains/calendar/settings.hpp"

namespace kalvoro::main {
class AppHandle;
}

namespace kalvoro::calendar_sync {

struct ProviderEndpoints {
  std::string authorize_url;  // where the browser signs in
  std::string token_url;      // the code exchange and refreshes
  std::string api_base;       // calendar requests, no trailing "/"
};

struct CalendarEndpoints {
  ProviderEndpoints microsoft{"https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
                              "https://login.microsoftonline.com/common/oauth2/v2.0/token",
                              "https://graph.microsoft.com/v1.0"};
  ProviderEndpoints google{"https://accounts.google.com/o/oauth2/v2/auth", "https://oauth2.googleapis.com/token",
                           "https://www.googleapis.com/calendar/v3"};
  std::string ca_file;                                // extra trust anchor; empty = the system store
  std::chrono::milliseconds request_limit{20000};     // one calendar request
  std::chrono::milliseconds token_limit{15000};       // one token request, from connecting to the body
  std::chrono::milliseconds sign_in_wait{120000};     // the browser's return to the loopback listener

  const ProviderEndpoints& of(CalendarProvider p) const { return p == CalendarProvider::Google ? google : microsoft; }
};

// The compiled-in value.
const CalendarEndpoints& compiled_calendar_endpoints();

// The endpoints to use. Test builds take a CalendarEndpoints managed on the application handle when
// there is one, else honour KALVORO_TEST_CALENDAR_GOOGLE_URL and KALVORO_TEST_CALENDAR_MICROSOFT_URL
// (an https origin with an optional path, under which each provider's own paths follow) and
// KALVORO_TEST_CALENDAR_CA_FILE. Other builds always answer the compiled-in value.
CalendarEndpoints effective_calendar_endpoints(const main::AppHandle* app);

// Each provider's addresses under one base, as a stand-in serves them.
CalendarEndpoints endpoints_under(std::string google_base, std::string microsoft_base);

}  // namespace kalvoro::calendar_sync
