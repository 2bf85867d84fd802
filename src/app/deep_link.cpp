/*
 * Hands deep links from a later launch to the running program, and registers an executable with
 * the desktop as a scheme's handler. The forwarding half acts only through the host's callbacks,
 * each of which may be empty. The registering half keeps a strict order: the scheme is checked,
 * the desktop entry is written, and only then is the MIME tool started, because that tool is told
 * the entry's file name.
 */
#include "app/deep_link.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/atomic_file.hpp"
#include "app/redaction.hpp"

extern char** environ;

namespace kalvoro::main {

namespace fs = std::filesystem;

bool is_deep_link(std::string_view argument) { return argument.starts_with(kDeepLinkPrefix); }

void on_second_instance(const SecondInstanceHost& host, const std::vector<std::string>& arguments,
                        const std::string& /*working_directory*/) {
  if (host.trace) {
    std::string list = "args=[";
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      if (i) list += ", ";
      list += quote_argument(redact_args(arguments[i]));
    }
    list += "]";
    host.trace("single_instance_cb", list);
  }
  if (host.raise_main_window) host.raise_main_window();
  for (const auto& arg : arguments) {
    if (!is_deep_link(arg)) continue;
    if (host.trace) host.trace("emit_to_frontend", redact_args(arg));
    if (!host.emit_link) continue;
    try {
      host.emit_link(arg);
    } catch (...) {
      // A link that could not be sent does not keep the next one back.
    }
  }
}

// Reads two shapes: "desktop" may be an object with a "schemes" array or the array itself. Entries
// that are not text are skipped, so ["a", 3, "b"] gives "a" and "b".
std::vector<std::string> desktop_schemes(const nlohmann::ordered_json& settings) {
  std::vector<std::string> out;
  if (!settings.is_object() || !settings.contains("desktop")) return out;
  const auto& desktop = settings["desktop"];
  const nlohmann::ordered_json* schemes = nullptr;
  if (desktop.is_object() && desktop.contains("schemes")) schemes = &desktop["schemes"];
  if (desktop.is_array()) schemes = &desktop;
  if (!schemes || !schemes->is_array()) return out;
  for (const auto& s : *schemes) {
    if (s.is_string()) out.push_back(s.get<std::string>());
  }
  return out;
}

fs::path desktop_data_home() {
  // A relative XDG_DATA_HOME is ignored, not resolved against the working directory. Without a
  // HOME the result is /.local/share.
  if (const char* v = std::getenv("XDG_DATA_HOME"); v && *v && fs::path(v).is_absolute()) return v;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/") / ".local" / "share";
}

Status register_desktop_scheme(std::string_view scheme, const fs::path& executable, const fs::path& data_home,
                               const std::string& xdg_mime, const std::function<void(pid_t)>& leave_running) {
  // Uppercase is refused, not lowered: "Kalvoro" fails while "kalvoro" passes. A semicolon or line
  // break would otherwise alter the entry's MimeType line.
  if (scheme.empty() || scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+-.") != std::string_view::npos) {
    return fail("invalid scheme: " + std::string(scheme));
  }
  const fs::path folder = data_home / "applications";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  const std::string entry_name = "kalvoro-handler.desktop";
  // Exec quoting of the desktop entry format: the path in double quotes, with `"`, `` ` ``, `$` and
  // `\` escaped; "%" doubled so the path is never read as a field code.
  std::string exe;
  for (char c : executable.string()) {
    if (c == '\\') {
      // Four backslashes reach the file for one in the path: reading the entry's value halves them
      // to two, and unquoting Exec leaves one.
      exe += "\\\\\\\\";
      continue;
    }
    // Two backslashes go before the character for the same two readings: a$b is written a\\$b,
    // becomes a\$b and ends as a$b.
    if (c == '"' || c == '`' || c == '$') exe += "\\\\";
    if (c == '%') exe += '%';
    if (c == '\n' || c == '\r') return fail("the program's path cannot be written to a desktop entry");
    exe += c;
  }
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Kalvoro\n"
      "Exec=\"" + exe + "\" %u\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType=x-scheme-handler/" + std::string(scheme) + ";\n";
  if (auto s = write_file_atomically(folder / entry_name, text, 0644); !s) return fail(s.error());

  std::string program = xdg_mime;
  std::string verb = "default";
  std::string name = entry_name;
  std::string mime = "x-scheme-handler/" + std::string(scheme);
  char* argv[] = {program.data(), verb.data(), name.data(), mime.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  // posix_spawnp returns the error number itself, so rc and not errno goes to strerror.
  if (rc != 0) return fail(std::string(program) + ": " + std::strerror(rc));
  // The desktop's tool may hang; after 2 seconds it is left to finish, its exit collected by
  // `leave_running` (without one the call waits for it).
  int status = 0;
  pid_t done = 0;
  // 200 polls 10 ms apart make the 2 seconds. An interrupted wait counts as still running; any
  // other error leaves done negative and ends the loop.
  for (int i = 0; i < 200 && done == 0; ++i) {
    done = ::waitpid(pid, &status, WNOHANG);
    if (done < 0 && errno == EINTR) done = 0;
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    if (leave_running) {
      leave_running(pid);
      return ok();
    }
    while ((done = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
  }
  if (done == pid) {
    // A tool ended by a signal has no exit code, so 128 stands in for it and the call fails with
    // that number.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    if (code > 0) return fail(program + " exited with status " + std::to_string(code));
  }
  return ok();
}

}  // namespace kalvoro::main
