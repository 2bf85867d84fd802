#pragma once
// The page's log store and the log folder: load_app_logs, save_app_logs, clear_app_logs, get_log_dir,
// open_log_dir. None needs a permission.
#include <string>

#include "gateway/gateway.hpp"

namespace kalvoro::main {

// Which program opens the log folder; tests put a stand-in here.
struct LogFolderOpener {
  std::string program = "xdg-open";
};

void register_app_log_commands(CommandRegistry& registry);

}  // namespace kalvoro::main
