// The headless host: the same start-up task, background loops and command gateway as the window,
// driven over standard input and output for tests and benchmarks.
//
//   in:  {"id": <any>, "cmd": "<command>", "args": {...}}            one request per line
//   out: {"id": <id>, "result": <value>} or {"id": <id>, "error": "<text>"}   one reply per line
//        {"event": "<name>", "payload": <value>}                      one line per event
//        {"ready": true}                                              once the start-up task has ended
//
// Data folder, temporary folder and keyring mode come from the environment, as for the window.
// Replies come in the order commands finish. At the end of input the host answers what is still
// running, stops the loops and exits 0.
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "main/host.hpp"
#include "main/trace_log.hpp"

namespace {

using namespace kalvoro;
using namespace kalvoro::main;
using Json = nlohmann::ordered_json;

std::mutex g_out_mutex;

void write_line(const Json& line) {
  std::string text = json::dump(line);
  std::lock_guard lock(g_out_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
  install_panic_hook();
  auto app = std::make_shared<AppHandle>();
  auto out = std::make_shared<CallbackEventSink>(
      [](std::string_view name, const Json& payload) { write_line(Json{{"event", name}, {"payload", payload}}); });
  Host host = make_host(app, out, std::cerr);

  std::thread setup_thread([&] {
    host.setup->run(startup_task_for(host), SetupHost{}, background_work_for(host));
    write_line(Json{{"ready", true}});
  });

  std::mutex pending_mutex;
  std::condition_variable pending_done;
  std::size_t pending = 0;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto request = nlohmann::json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
      write_line(Json{{"id", nullptr}, {"error", "invalid request: expected {\"id\", \"cmd\", \"args\"}"}});
      continue;
    }
    Json id = request.contains("id") ? Json(request["id"]) : Json(nullptr);
    std::string args = "{}";
    if (request.contains("args") && !request["args"].is_null()) {
      args = request["args"].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    {
      std::lock_guard lock(pending_mutex);
      ++pending;
    }
    host.setup->sink().invoke(request["cmd"].get<std::string>(), std::move(args), [&, id](Result<std::string> r) {
      if (r) {
        auto value = nlohmann::ordered_json::parse(*r, nullptr, false);
        write_line(Json{{"id", id}, {"result", value}});
      } else {
        write_line(Json{{"id", id}, {"error", r.error()}});
      }
      std::lock_guard lock(pending_mutex);
      if (--pending == 0) pending_done.notify_all();
    });
  }

  setup_thread.join();
  {
    std::unique_lock lock(pending_mutex);
    pending_done.wait(lock, [&] { return pending == 0; });
  }
  host.setup->stop();
  host.runtime->shutdown();
  return 0;
}
