#pragma once
// The OAuth client of the calendar push: the interactive sign-in (authorization code with PKCE in
// the user's browser, the redirect taken by a one-shot listener on the loopback interface) and the
// token endpoint's code exchange and refreshes. Refresh tokens and the account name go to the
// keyring only; access tokens stay in memory. No token, code, verifier or state reaches a log or an
// error text.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "domains/calendar/endpoints.hpp"
#include "domains/calendar/settings.hpp"
#include "net/http.hpp"
#include "store/pool.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::calendar_sync {

struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
  KALVORO_JSON_RECORD(TokenResponse, access_token, refresh_token, id_token)
};

struct PkcePair {
  std::string verifier;   // 64 random bytes, base64url without padding (86 characters)
  std::string challenge;  // SHA-256 of the verifier's text, the same encoding (43 characters)
};
PkcePair make_pkce_pair();

struct RedirectParams {
  std::optional<std::string> code;
  std::optional<std::string> state;
};
// The query of the redirect's request line; an "error" parameter anywhere fails with "calendar
// sign-in returned an error: <value>" (a value outside the protocol's error codes is not repeated).
Result<RedirectParams> read_redirect_params(std::string_view request_line);
// "%" and two hex digits become that byte (others stay as written, "+" stays "+"); a result that is
// not UTF-8 gives the raw value.
std::string decode_query_value(std::string_view text);
// The code, when the state came back exactly as sent.
Result<std::string> check_oauth_state(std::string_view expected, const std::optional<std::string>& received,
                                      const std::optional<std::string>& code);
// The account's display name from the ID token's payload, read without checking its signature: it
// names the account and is never taken as proof of who it is.
std::optional<std::string> decode_id_token_name(const std::optional<std::string>& id_token);
std::string account_name_or_default(const std::optional<std::string>& name);

// The provider's redirect address for a listener port: http://127.0.0.1:<port> (Google),
// http://localhost:<port> (Microsoft), no path.
std::string redirect_uri(CalendarProvider p, unsigned short port);
// The authorization address the browser is sent to.
std::string authorization_url(const ProviderEndpoints& endpoints, CalendarProvider p, std::string_view client_id,
                              std::string_view redirect, std::string_view challenge, std::string_view state);
// The page the listener answers the browser with, whatever the redirect held.
std::string redirect_answer();

// Form fields, in order, as application/x-www-form-urlencoded (a space becomes "+").
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

// One token endpoint request: the POST as it goes out, and the reading of its answer. Values of
// `secrets` are cut out of every error text.
struct TokenRequest {
  net::HttpRequest http;
  net::HttpOptions options;
  std::vector<std::string> secrets;
};
TokenRequest token_request(const CalendarEndpoints& endpoints, const std::string& url,
                           const std::vector<std::pair<std::string, std::string>>& fields,
                           std::vector<std::string> secrets);
Result<TokenResponse> read_token_answer(const TokenRequest& request,
                                        const std::expected<net::HttpResponse, net::HttpError>& answer);

TokenRequest authorization_code_request(const CalendarEndpoints& endpoints, CalendarProvider p,
                                        std::string_view client_id, std::string_view code, std::string_view redirect,
                                        std::string_view verifier);
TokenRequest refresh_request(const CalendarEndpoints& endpoints, CalendarProvider p, std::string_view client_id,
                             std::string_view refresh_token);

// A refresh for the provider's stored sign-in. A refusal naming "invalid_grant" deletes the stored
// refresh token and answers "CALENDAR_RECONNECT_REQUIRED: calendar sign-in expired; reconnect the
// calendar."; a new refresh token in the answer replaces the stored one.
Result<TokenResponse> refresh_access_token(const AppContext& ctx, const CalendarEndpoints& endpoints,
                                           CalendarProvider p, std::string_view client_id,
                                           std::string_view refresh_token);
// The same, for the two providers by name.
Result<TokenResponse> graph_access_token(const AppContext& ctx, const CalendarEndpoints& endpoints,
                                         std::string_view client_id, std::string_view refresh_token);
Result<TokenResponse> google_access_token(const AppContext& ctx, const CalendarEndpoints& endpoints,
                                          std::string_view client_id, std::string_view refresh_token);

// Opens an address with the desktop's handler for it (the user's browser); the launcher's failure.
using BrowserOpener = std::function<Status(const std::string& url)>;
// The opener a managed BrowserOpenerState replaces (tests).
struct BrowserOpenerState {
  BrowserOpener open;
};

struct SignInResult {
  std::string username;
  std::string provider;
};

// The whole sign-in, as `calendar_connect` runs it. Waits up to the endpoints' sign-in limit for the
// browser, holding no lock; nothing is stored before the provider's answer has a refresh token.
boost::asio::awaitable<Result<SignInResult>> connect_calendar(std::shared_ptr<const AppContext> ctx, db::PoolHandle pool,
                                                              CalendarEndpoints endpoints, BrowserOpener open,
                                                              std::optional<std::string> provider_arg);

}  // namespace kalvoro::calendar_sync
