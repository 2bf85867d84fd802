#include "main/host.hpp"

#include "access_gate/access_cache.hpp"
#include "crypto/crypto_state.hpp"
#include "crypto/keyring.hpp"
#include "db/startup_state.hpp"
#include "main/commands/common.hpp"
#include "main/commands/database.hpp"
#include "main/commands/register_all.hpp"
#include "main/trace_log.hpp"

namespace kalvoro::main {

Host make_host(std::shared_ptr<AppHandle> app, std::shared_ptr<EventSink> outward, std::ostream& err) {
  Host h;
  h.app = std::move(app);
  h.runtime = std::make_shared<Runtime>();
  h.bus = std::make_shared<EventBus>(std::move(outward));
  manage_access_state(*h.app);
  if (!h.app->try_state<crypto::CryptoState>()) {
    h.app->manage(std::make_shared<crypto::CryptoState>(crypto::load_crypto_state(*crypto::process_keyring(), err)));
  }
  manage_database_state(*h.app);
  if (auto ctx = AppContext::from_environment()) {
    h.context = *ctx;
    h.context->events = h.bus;
    h.app->manage(h.context);
  } else {
    err << "[startup] " << ctx.error() << std::endl;
  }
  h.gateway = std::make_unique<CommandGateway>(h.app, h.runtime, make_command_registry());
  h.setup = std::make_unique<AppSetup>(h.app, h.runtime, *h.gateway, h.bus);
  return h;
}

StartupTask startup_task_for(const Host& host) {
  StartupTask task;
  task.clock = host.context ? host.context->clock : std::make_shared<SystemClock>();
  task.read_crash_note = read_crash_note;
  task.remove_crash_log = remove_crash_log;
  if (auto restore = host.app->try_state<ApplyPendingRestore>()) task.restore = *restore;
  task.error = host.app->try_state<db::StartupErrorState>();
  task.warning = host.app->try_state<db::StartupWarningState>();
  auto app = host.app;
  // Every launch begins on the personal database; the page switches to an organization later.
  task.initialise = [app]() -> Status {
    auto opened = open_active_database(*app, std::nullopt);
    if (!opened) return fail(opened.error());
    return ok();
  };
  return task;
}

BackgroundWork background_work_for(const Host& host) {
  auto work = host.app->try_state<BackgroundWork>();
  return work ? *work : BackgroundWork{};
}

}  // namespace kalvoro::main
