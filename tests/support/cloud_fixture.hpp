#pragma once
// A device wired for the cloud commands: its own data folder and keyring, a session, the access
// token store, a trace log file and the gateway with every registered command, pointed at a
// stand-in cloud started for the test.
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/cloud_auth.hpp"
#include "core/app_context.hpp"
#include "app/commands/cloud.hpp"
#include "app/commands/gateway_commands.hpp"
#include "app/commands/register_all.hpp"
#include "gateway/gateway.hpp"
#include "session_state.hpp"
#include "support/cloud_standin.hpp"
#include "support/gateway_call.hpp"

// Only builds with test overrides may point the program at another cloud than the compiled-in one.
#ifdef KALVORO_TEST_OVERRIDES
#define KALVORO_SKIP_WITHOUT_TEST_OVERRIDES() (void)0
#else
#define KALVORO_SKIP_WITHOUT_TEST_OVERRIDES() GTEST_SKIP() << "needs a build with KALVORO_TEST_OVERRIDES"
#endif

namespace kalvoro::testing {

inline std::filesystem::path fresh_temp_dir(const std::string& stem) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// The error text of a call, or a text that says it succeeded.
inline std::string error_of(const Result<std::string>& r) { return r ? "<succeeded: " + *r + ">" : std::string(r.error()); }

// Lines "[<seconds>] <tag> :: <message>" appended to a file, as the program's trace log writes them.
struct TraceFile {
  std::filesystem::path path;
  std::mutex mutex;
  void append(std::string_view tag, std::string_view message) {
    std::lock_guard lock(mutex);
    std::ofstream(path, std::ios::app) << "[" << std::time(nullptr) << "] " << tag << " :: " << message << "\n";
  }
  std::string text() {
    std::lock_guard lock(mutex);
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> tags() {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) {
      auto start = line.find("] ") + 2;
      out.push_back(line.substr(start, line.find(" :: ") - start));
    }
    return out;
  }
};

struct CloudDevice {
  std::filesystem::path root;
  std::shared_ptr<AppContext> context;
  std::shared_ptr<main::AppHandle> app = std::make_shared<main::AppHandle>();
  std::shared_ptr<main::Runtime> runtime = std::make_shared<main::Runtime>(main::RuntimeOptions{4, 2});
  std::shared_ptr<session_state::SessionState> session = std::make_shared<session_state::SessionState>();
  std::shared_ptr<auth::AccessTokenStore> tokens = std::make_shared<auth::AccessTokenStore>();
  std::shared_ptr<TraceFile> trace = std::make_shared<TraceFile>();
  std::unique_ptr<main::CommandGateway> gateway;

  // `context` null: a fresh test context under a new temporary folder.
  CloudDevice(const net::CloudEndpoint& endpoint, std::shared_ptr<AppContext> ctx = nullptr) {
    root = fresh_temp_dir("kalvoro-cloud");
    context = ctx ? std::move(ctx) : AppContext::for_tests(root);
    trace->path = root / "kalvoro-trace.log";
    app->manage(context);
    app->manage(session);
    app->manage(tokens);
    app->manage(std::make_shared<net::CloudEndpoint>(endpoint));
    app->manage(std::make_shared<main::TraceLog>(
        main::TraceLog{[t = trace](std::string_view tag, std::string_view msg) { t->append(tag, msg); }}));
    gateway = std::make_unique<main::CommandGateway>(app, runtime, main::make_command_registry());
  }
  ~CloudDevice() {
    gateway.reset();
    runtime->shutdown();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // How many times the member's access was recomputed (each refresh stores a new ticket).
  int access_refreshes() const { return static_cast<int>(gateway->access()->stored_ticket()); }

  Result<std::string> call(std::string name, const nlohmann::json& args = nlohmann::json::object()) {
    return testing::call(*gateway, std::move(name), args.dump());
  }
  // The answer parsed, for calls expected to succeed.
  nlohmann::ordered_json ok(std::string name, const nlohmann::json& args = nlohmann::json::object()) {
    auto r = call(name, args);
    if (!r) throw std::runtime_error(name + " failed: " + r.error());
    return nlohmann::ordered_json::parse(*r);
  }
};

}  // namespace kalvoro::testing
