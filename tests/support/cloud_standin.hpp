#pragma once
// Starts the stand-in cloud (kalvoro-cloud-standin) on a loopback port for one test, with a TLS
// certificate made by openssl for this test run, and talks to its /__control/ routes.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/cloud_endpoint.hpp"

namespace kalvoro::testing {

struct TestCertificates {
  std::filesystem::path ca;    // the trust anchor the client is given
  std::filesystem::path cert;  // server certificate for 127.0.0.1 and localhost
  std::filesystem::path key;
};
// Made once per test program in a private temporary folder.
const TestCertificates& test_certificates();

class CloudStandin {
 public:
  explicit CloudStandin(std::vector<std::string> extra_args = {});
  ~CloudStandin();
  CloudStandin(const CloudStandin&) = delete;
  CloudStandin& operator=(const CloudStandin&) = delete;

  unsigned port() const { return port_; }
  std::string base_url() const;  // "https://127.0.0.1:<port>"
  // The compiled-in limits with this server's address and trust anchor.
  net::CloudEndpoint endpoint() const;

  // The data of a control call's reply; throws std::runtime_error when it fails.
  nlohmann::json control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nlohmann::json::object());
  std::string add_user(const std::string& email, const std::string& password,
                       nlohmann::json extra = nlohmann::json::object());
  std::string desktop_code(const std::string& email);
  void script(nlohmann::json reply);
  void expire_tokens();
  // Every request the cloud routes received, in order: {method, target, path, headers, body}.
  nlohmann::json requests();
  // Only those to `path`.
  std::vector<nlohmann::json> requests_to(const std::string& path);

 private:
  pid_t pid_ = -1;
  unsigned port_ = 0;
};

}  // namespace kalvoro::testing
