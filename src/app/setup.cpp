#include "app/setup.hpp"

#include <iostream>

#include "gateway/common.hpp"
#include "app/commands/local_sync.hpp"
#include "app/deep_link.hpp"

namespace kalvoro::main {

AppSetup::AppSetup(std::shared_ptr<AppHandle> app, std::shared_ptr<Runtime> runtime, CommandSink& gateway,
                   std::shared_ptr<EventBus> bus)
    : app_(std::move(app)),
      runtime_(std::move(runtime)),
      bus_(std::move(bus)),
      gate_(gateway),
      loops_(runtime_->executor()) {}

void AppSetup::stop() {
  loops_.stop();
  stop_local_sync(*app_, *runtime_);
}

void AppSetup::run(const StartupTask& task, const SetupHost& host, const BackgroundWork& work) {
  std::ostream& err = host.err ? *host.err : std::cerr;

  if (host.focus_main_window) host.focus_main_window();

  if (task.background) {
    run_startup_task(task);
  } else {
    StartupTask on_runtime = task;
    on_runtime.background = runtime_->blocking_executor();
    run_startup_task(on_runtime);
  }
  // Only now may commands reach the database; the calls the page made meanwhile go first.
  gate_.open();

  auto loops = standard_loops(work);
  loops_.start(std::move(loops[0]));  // backup scheduler
  if (bus_) {
    for (auto name : kStaffRefreshEvents) {
      // Weak: the bus is reachable from the application handle itself.
      bus_->subscribe(std::string(name), [app = std::weak_ptr<AppHandle>(app_),
                                          runtime = std::weak_ptr<Runtime>(runtime_)](std::string_view payload) {
        auto a = app.lock();
        auto r = runtime.lock();
        if (a && r) refresh_access_on_staff_change(a, *r, payload);
      });
    }
  }
  loops_.start(std::move(loops[1]));  // calendar drain
  loops_.start(std::move(loops[2]));  // key-envelope reconcile
  loops_.start(std::move(loops[3]));  // attachment temp sweep
  loops_.start(std::move(loops[4]));  // the signed-in member's reminder scan

  if (host.register_scheme && !host.deep_link_settings.is_null()) {
    for (const auto& scheme : desktop_schemes(host.deep_link_settings)) {
      if (auto s = host.register_scheme(scheme); !s) {
        err << "Failed to register deep-link schemes: " << s.error() << std::endl;
        break;
      }
    }
  }
}

}  // namespace kalvoro::main
