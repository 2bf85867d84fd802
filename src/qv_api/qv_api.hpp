#pragma once
// The page's own calls to the cloud API, made on the system side: the language header is added,
// every request stays on the API's https origin (absolute addresses elsewhere are refused, and so
// are redirects away from it), the time limit applies to the whole call, and each step is traced
// without query values or fragments.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "net/cloud_endpoint.hpp"

namespace kalvoro::qv_api {

using Json = nlohmann::ordered_json;

struct QvApiRequest {
  std::string url;
  std::string method;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::optional<std::uint64_t> timeout_ms;
  KALVORO_JSON_RECORD_CAMEL(QvApiRequest, url, method, headers, body, timeout_ms)
};

// The host of an absolute "http://" or "https://" address (user information skipped, port cut
// off, letter case kept), or nothing.
std::optional<std::string> url_host(std::string_view url);

struct QvApiEnv {
  net::CloudEndpoint endpoint;
  std::function<void(std::string_view tag, std::string_view message)> trace;  // may be empty
};

// Every reply status is an answer; only a request that got no reply is an error.
struct QvApiResponse {
  long status = 0;
  std::string body;
  KALVORO_JSON_RECORD(QvApiResponse, status, body)
};
boost::asio::awaitable<Result<QvApiResponse>> qv_api_request(const QvApiEnv& env, QvApiRequest request);

}  // namespace kalvoro::qv_api
