#pragma once
// The setup hook both hosts (the window and the headless host) run once at start: the start-up task
// to its end, then the calls held meanwhile, then the background loops, the access refresh on
// replication events and the deep-link scheme. It blocks the thread it runs on, so hosts run it off
// the thread that must stay responsive.
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "gateway/app_handle.hpp"
#include "app/background_loops.hpp"
#include "gateway/command_sink.hpp"
#include "gateway/event_bus.hpp"
#include "gateway/runtime.hpp"
#include "app/startup.hpp"
#include "gateway/startup_gate.hpp"

namespace kalvoro::main {

inline constexpr std::array<std::string_view, 3> kStaffRefreshEvents{"sync://data-updated", "sync://field-updated",
                                                                     "sync://batch-complete"};

// What the host offers the hook.
struct SetupHost {
  std::function<void()> focus_main_window;                          // empty: no window
  std::function<Status(const std::string& scheme)> register_scheme;  // empty: nothing registered
  nlohmann::ordered_json deep_link_settings;                         // the compiled-in "deep-link" part
  std::ostream* err = nullptr;                                       // standard error unless set
};

class AppSetup {
 public:
  // `gateway` receives the calls once the start-up task has finished; until then `sink()` holds them.
  AppSetup(std::shared_ptr<AppHandle> app, std::shared_ptr<Runtime> runtime, CommandSink& gateway,
           std::shared_ptr<EventBus> bus);

  // What hosts hand page calls to.
  CommandSink& sink() { return gate_; }

  // Runs the hook's steps in order; returns once the loops are started.
  void run(const StartupTask& task, const SetupHost& host, const BackgroundWork& work);

  // Stops the loops and LAN sync (at exit, before the runtime is shut down).
  void stop();

  bool startup_finished() const { return gate_.is_open(); }
  const BackgroundLoops& loops() const { return loops_; }

 private:
  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<EventBus> bus_;
  StartupGate gate_;
  BackgroundLoops loops_;
};

}  // namespace kalvoro::main
