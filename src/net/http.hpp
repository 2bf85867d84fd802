#pragma once
// The HTTPS client every cloud call goes through (sign-in, the page's request proxy, the key
// service, updates): libcurl underneath, one request per call, no connection kept between calls.
//
// A call either fails before the reply's status line arrives (HttpError) or yields a response whose
// head is known; a failure while the body is still arriving (the time limit included) is kept in
// the response's body_error, because callers answer differently in the two cases.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kalvoro::net {

enum class HttpErrorKind {
  Init,            // the client could not be set up
  InvalidRequest,  // a method, URL or header that HTTP does not allow; nothing was sent
  Timeout,         // the time limit ran out before the reply's status line
  Transport,       // name resolution, connection, TLS, a refused redirect, a broken reply
};

struct HttpError {
  HttpErrorKind kind;
  std::string detail;  // the client's own words
};

struct HttpResponse {
  long status = 0;
  std::string content_type;  // as the server named it, or empty
  std::string body;          // raw bytes as received (partial when body_error is set)
  std::string url;           // where the final reply came from (after followed redirects)
  std::optional<HttpError> body_error;
  // The final reply's header fields as received (names as written), in order.
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the first field named `name` (any case), or none.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order, unchanged
  std::optional<std::string> body;
};

// Which redirects a request follows. Redirects are followed only to https addresses; each one is
// put to `allow` first, which may refuse it with a reason. Authorization is never carried to
// another origin (scheme, host or port).
struct RedirectPolicy {
  int max_redirects = 10;
  // Given the new absolute URL: nullopt to follow, or the reason to refuse.
  std::function<std::optional<std::string>(std::string_view url)> allow;
};

struct HttpOptions {
  std::chrono::milliseconds total_limit{15000};  // the whole request, body included
  std::string ca_file;                           // extra trust anchor; empty = the system store
  RedirectPolicy redirects;
};

// Blocks the calling thread for at most total_limit (plus a little for the last read).
std::expected<HttpResponse, HttpError> send_http(const HttpRequest& request, const HttpOptions& options);

// Runs send_http on a thread of its own and resumes the awaiting coroutine on `executor` when it
// ends, so that a stalled server never holds a command worker or the blocking pool.
boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send_http_async(HttpRequest request, HttpOptions options);

// An HTTP method token ("GET", "PROPFIND", ...): empty text or a character outside the token set
// gives the reason.
std::optional<std::string> method_problem(std::string_view method);
// A header name or value that may not be sent as given (a line break would start a new header).
std::optional<std::string> header_problem(std::string_view name, std::string_view value);

// The body as text in the charset the content type names (UTF-8 when none or unknown); bytes that
// do not decode become U+FFFD.
std::string decode_body_text(std::string_view body, std::string_view content_type);
// UTF-8 with every undecodable byte replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The status code and its standard reason phrase ("503 Service Unavailable"), or the code followed
// by "<unknown status code>".
std::string status_with_reason(long status);

// Parts of an absolute URL as the client's own parser reads them (lower-case scheme and host,
// the port filled in from the scheme when not written).
struct UrlParts {
  std::string scheme;
  std::string host;
  long port = 0;
  std::string normalized;  // the URL as the client will send it
};
std::expected<UrlParts, std::string> parse_url(std::string_view url);

// The URL with query values, the fragment and any user information replaced by
// "<redacted:N>" (N the number of characters replaced), for trace lines.
std::string redact_url(std::string_view url);

}  // namespace kalvoro::net
