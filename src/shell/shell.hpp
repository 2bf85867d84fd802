#pragma once
// The desktop window: a GtkApplication with one window holding a WebKitGTK web view that shows the
// embedded interface from the "kalvoro-app" scheme, one script-message channel to the command sink,
// events pushed to the page, and the plugin commands the page uses (dialogs, opening addresses,
// notifications, restart, updates, version).
#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/events.hpp"
#include "app/app_config.hpp"
#include "gateway/command_sink.hpp"
#include "gateway/picked_paths.hpp"

namespace kalvoro::shell {

inline constexpr const char* kAssetScheme = "kalvoro-app";
inline constexpr const char* kAssetOrigin = "kalvoro-app://localhost";
inline constexpr const char* kMessageHandler = "kalvoro";

struct ShellOptions {
  // Lets WebKitWebDriver drive the real window. Off unless "--automation" is given.
  bool automation = false;
  std::vector<std::string> launch_args;
  // The application's private data folder; the web view keeps its storage and cache inside it.
  // Empty: nothing of the web view's is kept on disk.
  std::filesystem::path data_dir;
  // Where slow plugin work (update checks and downloads) runs: the runtime's blocking pool, which
  // the program joins at exit.
  boost::asio::any_io_executor blocking;
  // Called once on the window thread when this process turns out to be the running instance (a
  // second launch hands its arguments over and ends instead). Must return at once.
  std::function<void()> on_first_instance;
};

// Runs the application until it quits; returns the process exit status.
int run_shell(main::ApplicationContext context, main::CommandSink& sink, ShellOptions options,
              std::shared_ptr<main::PickedPaths> picked);

// The sink that pushes events to the page; safe from any thread. Until the window exists events are
// dropped, as nobody listens yet.
std::shared_ptr<EventSink> page_event_sink();

// Asks the window system to focus window "main" when it exists; any thread, outcome ignored.
void request_main_window_focus();

// The script the page gets before its own: window.__KALVORO__ = { invoke(cmd, args), listen(event, fn) }.
extern const char* const kPageBridgeScript;

}  // namespace kalvoro::shell
