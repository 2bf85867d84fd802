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
#include "shell/shell_options.hpp"

namespace kalvoro::shell {

// Runs the application until it quits.
ShellExit run_shell(main::ApplicationContext context, main::CommandSink& sink, ShellOptions options,
                    std::shared_ptr<main::PickedPaths> picked);

// The sink that pushes events to the page; safe from any thread. Until the window exists events are
// dropped, as nobody listens yet.
std::shared_ptr<EventSink> page_event_sink();

// Asks the window system to focus window "main" when it exists; any thread, outcome ignored.
void request_main_window_focus();

// The script the page gets before its own: window.__KALVORO__ = { invoke(cmd, args), listen(event, fn) }.
extern const char* const kPageBridgeScript;

}  // namespace kalvoro::shell
