#pragma once
// Whether the desktop hands "kalvoro:" links to this program, so the browser sign-in can come back.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace kalvoro::main {

inline constexpr std::string_view kUrlScheme = "kalvoro";

struct SsoHandoffProbe {
  std::string program = "xdg-mime";                     // looked up on PATH
  std::optional<std::filesystem::path> executable;      // default: the running program
  std::chrono::milliseconds timeout{2000};              // a hung desktop query must not hold the caller
};

// Runs "<program> query default x-scheme-handler/kalvoro" and looks for
// "<executable file name>-handler.desktop" in its output. Anything that goes wrong answers true:
// the sign-in then simply tries the hand-off.
bool sso_handoff_available(const SsoHandoffProbe& probe);

}  // namespace kalvoro::main
