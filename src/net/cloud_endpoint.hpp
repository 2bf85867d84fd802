#pragma once
// Where the vendor's cloud API lives and how long its calls may take. The address and the trust
// anchor are compiled in: no file, environment variable or page can move the program's sign-in to
// another server. Builds made with KALVORO_TEST_OVERRIDES (tests, the stand-in cloud) may replace
// the whole value, and only they.
#include <chrono>
#include <string>
#include <string_view>

namespace kalvoro::net {

inline constexpr std::string_view kCloudApiBaseUrl = "https://api.talmerin.com";

struct CloudEndpoint {
  std::string base_url{kCloudApiBaseUrl};  // https origin, no trailing "/"
  std::string ca_file;                     // extra trust anchor; empty = the system store
  std::chrono::milliseconds request_limit{15000};   // one sign-in request
  std::chrono::milliseconds refresh_budget{20000};  // both requests of a token refresh
  std::chrono::milliseconds proxy_default_limit{15000};
  std::chrono::milliseconds key_service_limit{8000};
  std::string key_service_prefix = "/e2ee";  // one path segment shared by the key-service calls
};

// The compiled-in endpoint.
const CloudEndpoint& compiled_cloud_endpoint();

// The endpoint to use: `replacement` in builds with test overrides when one is given, else the
// compiled-in value. Test builds also honour KALVORO_TEST_CLOUD_BASE_URL and
// KALVORO_TEST_CLOUD_CA_FILE (read once), so that the program can run against the stand-in cloud.
CloudEndpoint effective_cloud_endpoint(const CloudEndpoint* replacement);

}  // namespace kalvoro::net
