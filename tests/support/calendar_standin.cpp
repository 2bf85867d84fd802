#include "support/calendar_standin.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "net/http.hpp"
#include "support/cloud_standin.hpp"

extern char** environ;

namespace kalvoro::testing {
namespace fs = std::filesystem;

CalendarStandin::CalendarStandin() {
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  const auto& certs = test_certificates();
  const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "kalvoro-calendar-standin";
  std::vector<std::string> args = {program.string(), "--cert", certs.cert.string(), "--key", certs.key.string()};
  std::vector<char*> argv;
  // argv holds pointers into the strings of args, so args must not change between here and the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The parent's write end is already closed, so if the child exits without printing, the read
  // loop below meets end of file instead of blocking.
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("could not start " + args[0]);
  }
  std::string line;
  char ch;
  while (::read(out[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
  ::close(out[0]);
  // The last colon precedes the port: a line ending in ":40123" gives port 40123. An empty line,
  // left by a child that exited at once, fails the prefix test.
  auto colon = line.rfind(':');
  if (!line.starts_with("listening on ") || colon == std::string::npos)
    throw std::runtime_error("the calendar stand-in did not start: " + line);
  port_ = static_cast<unsigned>(std::stoul(line.substr(colon + 1)));
}

CalendarStandin::~CalendarStandin() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string CalendarStandin::base_url() const { return fmt::format("https://127.0.0.1:{}", port_); }

calendar_sync::CalendarEndpoints CalendarStandin::endpoints(std::chrono::milliseconds request_limit,
                                                            std::chrono::milliseconds sign_in_wait) const {
  auto e = calendar_sync::endpoints_under(base_url() + "/google", base_url() + "/microsoft");
  e.ca_file = test_certificates().ca.string();
  e.request_limit = request_limit;
  e.token_limit = request_limit;
  e.sign_in_wait = sign_in_wait;
  return e;
}

nlohmann::json CalendarStandin::control(const std::string& method, const std::string& path, const nlohmann::json& body) {
  net::HttpRequest r;
  r.method = method;
  r.url = base_url() + path;
  if (method != "GET") {
    r.body = body.dump();
    r.headers.emplace_back("Content-Type", "application/json");
  }
  net::HttpOptions o;
  o.total_limit = std::chrono::seconds(10);
  o.ca_file = test_certificates().ca.string();
  auto reply = net::send_http(r, o);
  if (!reply) throw std::runtime_error("control call failed: " + reply.error().detail);
  if (reply->status != 200) throw std::runtime_error("control call refused: " + reply->body);
  return nlohmann::json::parse(reply->body);
}

std::vector<nlohmann::json> CalendarStandin::requests_to(const std::string& prefix) {
  std::vector<nlohmann::json> out;
  for (auto& r : requests()) {
    if (r["path"].get<std::string>().starts_with(prefix)) out.push_back(r);
  }
  return out;
}

nlohmann::json CalendarStandin::wait_held(std::size_t n) {
  // At most 500 polls with 20 ms pauses, so about 10 seconds plus the time of the calls. More than
  // n held requests also end the wait.
  for (int i = 0; i < 500; ++i) {
    auto held = control("GET", "/__control/held");
    if (held.size() >= n) return held;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("the stand-in never held the requests");
}

}  // namespace kalvoro::testing
