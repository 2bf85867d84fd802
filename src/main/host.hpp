#pragma once
// What the window and the headless host build alike before they take calls: the managed state
// objects, the application context with its event bus, the start-up task's parts, and the setup.
#include <memory>
#include <ostream>

#include "core/app_context.hpp"
#include "main/app_handle.hpp"
#include "main/event_bus.hpp"
#include "main/gateway.hpp"
#include "main/runtime.hpp"
#include "main/setup.hpp"

namespace kalvoro::main {

struct Host {
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<EventBus> bus;
  std::shared_ptr<AppContext> context;  // null when the folders could not be prepared
  std::unique_ptr<CommandGateway> gateway;
  std::unique_ptr<AppSetup> setup;
};

// Registers the state objects every command relies on (access cache, session, sync keys, the
// database and start-up states, the application context), with events going out through `outward`.
// A context that cannot be prepared (no usable data folder) is reported on `err`; the start-up task
// then stores the failure for the page.
Host make_host(std::shared_ptr<AppHandle> app, std::shared_ptr<EventSink> outward, std::ostream& err);

// The start-up task as the program runs it: the crash log of the previous run, the staged restore
// (when the backup module has installed one) and the opening of the active database.
StartupTask startup_task_for(const Host& host);

// The loops' passes the modules installed on the application handle (none yet: empty timers).
BackgroundWork background_work_for(const Host& host);

}  // namespace kalvoro::main
