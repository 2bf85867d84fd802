/*
 * Turns one page request into a status and text, or into an error message. The steps run in a
 * fixed order: the limit is clamped, the method checked, the base and target addresses parsed and
 * their origins compared, and only then is the request built and awaited. The host is compared on
 * the raw text first and the whole origin on the parsed form afterwards, and a redirect hook
 * repeats the host and port test for later addresses.
 */
#include "qv_api/qv_api.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include <fmt/format.h>

#include "net/http.hpp"

namespace kalvoro::qv_api {
namespace {

using ms = std::chrono::milliseconds;
// Longer than any cloud call could sensibly take; keeps the deadline arithmetic in range.
constexpr std::uint64_t kLongestLimitMs = 24ull * 60 * 60 * 1000;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string origin_text(const net::UrlParts& p) { return fmt::format("{}://{}:{}", p.scheme, p.host, p.port); }

}  // namespace

std::optional<std::string> url_host(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("http://")) rest = url.substr(7);
  else if (url.starts_with("https://")) rest = url.substr(8);
  else return std::nullopt;
  // The authority is cut off first, so an '@' in a path or query is not taken for user
  // information. From "me@Api:8443" the text after the last '@' is "Api:8443", and the cut at ':'
  // leaves "Api".
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  auto host = authority.substr(0, authority.find(':'));
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

// env is held by reference across the suspension and its trace is used after the reply, so the
// caller must keep it alive until the coroutine ends; req is owned by the coroutine.
boost::asio::awaitable<Result<QvApiResponse>> qv_api_request(const QvApiEnv& env, QvApiRequest req) {
  auto trace = [&](std::string_view tag, std::string_view message) {
    if (env.trace) env.trace(tag, message);
  };
  auto failed = [&](std::string_view tag, std::string text) -> Result<QvApiResponse> {
    trace(tag, text);
    return fail(std::move(text));
  };
  const std::string& base = env.endpoint.base_url;

  std::uint64_t limit_ms = req.timeout_ms.value_or(static_cast<std::uint64_t>(env.endpoint.proxy_default_limit.count()));
  // A limit of 0 becomes 1 ms and anything above 86,400,000 ms is cut to that, so the later
  // conversion to signed milliseconds cannot overflow.
  limit_ms = std::clamp<std::uint64_t>(limit_ms, 1, kLongestLimitMs);

  if (auto problem = net::method_problem(req.method)) {
    co_return failed("rs:qv_api_request_method_err", fmt::format("Invalid HTTP method '{}': {}", req.method, *problem));
  }

  auto api = net::parse_url(base);
  auto api_host = url_host(base);
  if (!api_host || !api) co_return failed("rs:qv_api_request_url_err", "Base URL has no host");

  std::string target;
  if (req.url.starts_with("http://") || req.url.starts_with("https://")) {
    auto host = url_host(req.url);
    // The refusal text carries only the host; the whole address may hold a token in its query.
    if (!host) {
      trace("rs:qv_api_request_url_err", "URL has no host: " + net::redact_url(req.url));
      co_return fail("URL has no host: " + req.url);
    }
    // Letter case is ignored because url_host keeps it as written; scheme and port are left to the
    // parsed comparison below.
    if (!iequals(*host, *api_host)) {
      co_return failed("rs:qv_api_request_url_err",
                       fmt::format("Refusing to forward Authorization header to non-API host '{}' (expected '{}')", *host,
                                   *api_host));
    }
    target = req.url;
  } else if (req.url.starts_with("/")) {
    target = base + req.url;
  } else {
    target = base + "/" + req.url;
  }

  // Read the address once with the client's own parser; it must name the API's origin exactly
  // (https, host, port), whatever the text looked like.
  auto parts = net::parse_url(target);
  // A target that does not parse passes this test, but is reported right after the enter trace,
  // before anything is sent.
  if (parts && (parts->scheme != api->scheme || parts->host != api->host || parts->port != api->port)) {
    co_return failed("rs:qv_api_request_url_err",
                     fmt::format("Refusing to forward Authorization header to non-API origin '{}' (expected '{}')",
                                 origin_text(*parts), origin_text(*api)));
  }

  trace("rs:qv_api_request_enter", fmt::format("method={} url={}", req.method, net::redact_url(target)));
  if (!parts) co_return failed("rs:qv_api_request_send_err", "Network error: invalid URL: " + parts.error());

  net::HttpRequest http;
  http.method = req.method;
  http.url = target;
  auto headers = req.headers.value_or(std::map<std::string, std::string>{});
  bool has_language =
      std::any_of(headers.begin(), headers.end(), [](const auto& h) { return iequals(h.first, "x-language"); });
  // The default is added only when the page named no language in any letter case, so the request
  // does not carry two competing fields.
  if (!has_language) http.headers.emplace_back("X-Language", "en");
  for (auto& [name, value] : headers) http.headers.emplace_back(name, std::move(value));
  http.body = std::move(req.body);

  net::HttpOptions options;
  options.total_limit = ms(limit_ms);
  options.ca_file = env.endpoint.ca_file;
  // The API's parts are captured by copy because the hook moves away with the options into the
  // request. An address that does not parse is refused; the scheme is not compared because the
  // redirect policy follows https only.
  options.redirects.allow = [api = *api](std::string_view url) -> std::optional<std::string> {
    auto to = net::parse_url(url);
    if (!to || to->host != api.host || to->port != api.port) return "the address is not the API host";
    return std::nullopt;
  };

  auto reply = co_await net::send_http_async(std::move(http), std::move(options));
  if (!reply) {
    const auto& e = reply.error();
    if (e.kind == net::HttpErrorKind::Init) co_return failed("rs:qv_api_request_client_err", "HTTP client init failed: " + e.detail);
    if (e.kind == net::HttpErrorKind::Timeout) co_return failed("rs:qv_api_request_send_err", "Request timeout: " + e.detail);
    co_return failed("rs:qv_api_request_send_err", "Network error: " + e.detail);
  }
  trace("rs:qv_api_request_status", fmt::format("{} {}", reply->status, net::redact_url(target)));
  if (reply->body_error) {
    co_return failed("rs:qv_api_request_body_err", "Response body read failed: " + reply->body_error->detail);
  }
  std::string text = net::decode_body_text(reply->body, reply->content_type);
  // bodyLen counts the decoded text, not the bytes received: a single undecodable byte turns into
  // U+FFFD and counts as three.
  trace("rs:qv_api_request_ok", fmt::format("status={} bodyLen={}", reply->status, text.size()));
  co_return QvApiResponse{reply->status, std::move(text)};
}

}  // namespace kalvoro::qv_api
