#pragma once
// Deep links: what a second launch hands the running instance, and registering the program with the
// desktop as the handler of its address scheme.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace kalvoro::main {

inline constexpr std::string_view kDeepLinkPrefix = "kalvoro://";
inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

// Byte-for-byte, case-sensitive.
bool is_deep_link(std::string_view argument);

// What the running instance does for one forwarded launch.
struct SecondInstanceHost {
  std::function<void(std::string_view tag, std::string_view message)> trace;
  // Unminimize, show and focus window "main" when it exists; outcomes are ignored.
  std::function<void()> raise_main_window;
  // Sends "deep-link://new-url" with the link as a JSON string; a failure only skips that link.
  std::function<void(const std::string& link)> emit_link;
};

// Traces the redacted arguments, raises the window, then sends every argument that is a deep link
// (the program path included), unredacted, in order. The working directory is not used.
void on_second_instance(const SecondInstanceHost& host, const std::vector<std::string>& arguments,
                        const std::string& working_directory);

// The schemes the compiled-in deep-link settings name for the desktop, in order (none when the
// settings have no desktop part).
std::vector<std::string> desktop_schemes(const nlohmann::ordered_json& deep_link_settings);

// Makes the desktop hand "<scheme>://" addresses to `executable`: a desktop entry
// "kalvoro-handler.desktop" in "<data home>/applications" declaring the scheme's handler type, then
// `xdg-mime default` for it (given 2 seconds, after which it is left to finish, its exit collected
// by `leave_running`; without one the call waits for it).
Status register_desktop_scheme(std::string_view scheme, const std::filesystem::path& executable,
                               const std::filesystem::path& data_home, const std::string& xdg_mime = "xdg-mime",
                               const std::function<void(pid_t)>& leave_running = {});

// $XDG_DATA_HOME when absolute, else ~/.local/share.
std::filesystem::path desktop_data_home();

}  // namespace kalvoro::main
