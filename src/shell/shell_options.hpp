#pragma once
// How the desktop window is started (the asset scheme it serves the interface from and the options
// the program entry passes to it) and how it ended.
#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kalvoro::shell {

inline constexpr const char* kAssetScheme = "kalvoro-app";
inline constexpr const char* kAssetOrigin = "kalvoro-app://localhost";
inline constexpr const char* kMessageHandler = "kalvoro";

// How the window ended: the process exit status, and whether the program is to start again once
// everything has stopped (the page asked for a restart, or the member pressed Restart).
struct ShellExit {
  int status = 0;
  bool restart = false;
};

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

}  // namespace kalvoro::shell
