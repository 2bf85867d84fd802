#include "net/cloud_endpoint.hpp"

#include <cstdlib>

namespace kalvoro::net {

const CloudEndpoint& compiled_cloud_endpoint() {
  static const CloudEndpoint endpoint{};
  return endpoint;
}

CloudEndpoint effective_cloud_endpoint([[maybe_unused]] const CloudEndpoint* replacement) {
#ifdef KALVORO_TEST_OVERRIDES
  if (replacement) return *replacement;
  static const CloudEndpoint from_env = [] {
    CloudEndpoint e = compiled_cloud_endpoint();
    if (const char* url = std::getenv("KALVORO_TEST_CLOUD_BASE_URL"); url && *url) e.base_url = url;
    if (const char* ca = std::getenv("KALVORO_TEST_CLOUD_CA_FILE"); ca && *ca) e.ca_file = ca;
    return e;
  }();
  return from_env;
#else
  return compiled_cloud_endpoint();
#endif
}

}  // namespace kalvoro::net
