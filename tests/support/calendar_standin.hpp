#pragma once
// Starts the calendar providers' stand-in (kalvoro-calendar-standin) on a loopback port for one
// test, with the test run's TLS certificate, and talks to its /__control/ routes.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domains/calendar/endpoints.hpp"

namespace kalvoro::testing {

class CalendarStandin {
 public:
  CalendarStandin();
  ~CalendarStandin();
  CalendarStandin(const CalendarStandin&) = delete;
  CalendarStandin& operator=(const CalendarStandin&) = delete;

  unsigned port() const { return port_; }
  std::string base_url() const;  // "https://127.0.0.1:<port>"
  // Both providers at this server, with its trust anchor and the given limits.
  calendar_sync::CalendarEndpoints endpoints(std::chrono::milliseconds request_limit = std::chrono::seconds(5),
                                             std::chrono::milliseconds sign_in_wait = std::chrono::seconds(10)) const;

  // The answer of a control call; throws std::runtime_error when it fails.
  nlohmann::json control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nlohmann::json::object());
  void script(nlohmann::json reply) { control("POST", "/__control/script", reply); }
  // Every request the providers received, in order: {method, target, path, headers, body}.
  nlohmann::json requests() { return control("GET", "/__control/requests"); }
  // Those whose path starts with `prefix`.
  std::vector<nlohmann::json> requests_to(const std::string& prefix);
  // A refresh token the provider takes as a live sign-in.
  void known_refresh_token(const std::string& provider, const std::string& token) {
    control("POST", "/__control/refresh-token", {{"provider", provider}, {"token", token}});
  }
  nlohmann::json events(const std::string& provider) { return control("POST", "/__control/events", {{"provider", provider}}); }
  // Waits until `n` requests are held, and answers them.
  nlohmann::json wait_held(std::size_t n);

 private:
  pid_t pid_ = -1;
  unsigned port_ = 0;
};

}  // namespace kalvoro::testing
