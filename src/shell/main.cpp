// Program entry: crash hooks first, the launch in the trace log, the compiled-in context built on a
// thread of its own with a large stack, then the window's event loop until the application quits.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <iostream>
#include <thread>

#include "access_gate/access_cache.hpp"
#include "crypto/crypto_state.hpp"
#include "core/keyring.hpp"
#include "app/app_config.hpp"
#include "gateway/app_handle.hpp"
#include "app/commands/cloud.hpp"
#include "app/commands/gateway_commands.hpp"
#include "app/deep_link.hpp"
#include "app/host.hpp"
#include "database/migrations/stop.hpp"
#include "gateway/picked_paths.hpp"
#include "app/redaction.hpp"
#include "app/rendering.hpp"
#include "app/trace_log.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/shell.hpp"

namespace {

using namespace kalvoro::main;

struct ContextJob {
  AssetTable assets;
  std::optional<ApplicationContext> context;
  bool panicked = false;
};

void* build_context(void* p) {
  auto* job = static_cast<ContextJob*>(p);
  pthread_setname_np(pthread_self(), "gen-context");
  try {
    job->context = generate_context(job->assets);
  } catch (...) {
    auto d = describe_exception(std::current_exception());
    log_panic(d.location, d.payload);
    job->panicked = true;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  keep_standard_streams_open();
  install_panic_hook();
  draw_on_the_cpu_without_a_gpu();

  std::vector<std::string> args(argv, argv + argc);
  // The program's file as started: an update replaces it there, and a restart must start the new one
  // (/proc/self/exe would go on naming the replaced file).
  std::error_code self_error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", self_error);
  append_trace_log("main_entry", format_launch_trace(args));

  // The state every command relies on, as the headless host registers it.
  auto app = std::make_shared<AppHandle>();
  manage_host_state(*app, std::cerr);
  bool automation = std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), "--automation") != args.end();

#ifdef KALVORO_TEST_OVERRIDES
  set_test_overrides(overrides_from_environment());
#endif

  ContextJob job{embedded_assets(), std::nullopt, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw Panic(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (job.panicked || !job.context) {
    std::fprintf(stderr, "kalvoro: the generated application context panicked during creation\n");
    return 101;
  }

  auto picked = app->try_state<PickedPaths>();
  Host host = make_host(app, kalvoro::shell::page_event_sink(), std::cerr);

  // The setup hook runs beside the window so the window answers while the database is being set up;
  // the page's calls wait in the setup's gate until the start-up task has finished.
  SetupHost setup_host;
  setup_host.focus_main_window = kalvoro::shell::request_main_window_focus;
  setup_host.deep_link_settings = job.context->plugin_settings.value("deep-link", nlohmann::ordered_json());
  setup_host.register_scheme = [runtime = host.runtime](const std::string& scheme) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return kalvoro::Status(kalvoro::fail(ec.message()));
    return register_desktop_scheme(scheme, exe, desktop_data_home(), "xdg-mime",
                                   [runtime](pid_t pid) { runtime->watch_child(pid); });
  };
  std::thread setup_thread;
  kalvoro::shell::ShellOptions options;
  options.automation = automation;
  options.launch_args = args;
  if (host.context) options.data_dir = host.context->paths.data_dir;
  options.blocking = host.runtime->blocking_executor();
  options.on_first_instance = [&] {
    setup_thread = std::thread([&] {
      pthread_setname_np(pthread_self(), "setup");
      host.setup->run(startup_task_for(host), setup_host, background_work_for(host));
    });
  };
  const auto ended = kalvoro::shell::run_shell(std::move(*job.context), host.setup->sink(), std::move(options), picked);
  // Leaving during a database upgrade must not wait for it: it stops between statements and the
  // next start carries on.
  if (host.context) kalvoro::db::migrations::request_migration_stop(*host.context);
  if (setup_thread.joinable()) setup_thread.join();
  host.setup->stop();
  sweep_at_exit(host);
  host.runtime->shutdown();
  // A try-out's data goes with it: its keys were only in this process (a restart is a new try-out).
  if (host.context) kalvoro::remove_tryout_folder(host.context->paths);
  if (ended.restart) {
    // Everything has stopped and the window has left the session bus: the same program starts again
    // in this process, with the arguments it was started with.
    append_trace_log("restart", "starting again");
    std::vector<char*> again;
    for (auto& a : args) again.push_back(a.data());
    again.push_back(nullptr);
    ::execv(program.empty() ? "/proc/self/exe" : program.c_str(), again.data());
    std::fprintf(stderr, "kalvoro: could not start again: %s\n", std::strerror(errno));
    return 1;
  }
  return ended.status;
}
