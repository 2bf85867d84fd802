/*
 * Asks a child process which desktop entry handles the URL scheme and searches its output for the
 * entry named after this executable. The output comes through a pipe, read under one deadline
 * until end of file, time-out or error, and then the child is reaped. A failure before the child
 * runs and a time-out both answer true; otherwise the output decides.
 */
#include "app/sso_handoff.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

extern char** environ;

namespace kalvoro::main {
namespace {

std::optional<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

void reap(pid_t pid, bool kill_first) {
  // The wait below blocks until the child ends, so a hung one has to be killed first.
  if (kill_first) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool sso_handoff_available(const SsoHandoffProbe& probe) {
  auto exe = probe.executable ? probe.executable : running_executable();
  if (!exe) return true;
  std::string entry = exe->filename().string() + "-handler.desktop";

  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that adddup2 puts on standard
  // output lacks the flag and survives.
  if (::pipe2(fds, O_CLOEXEC) != 0) return true;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  std::string mime = "x-scheme-handler/" + std::string(kUrlScheme);
  std::vector<std::string> args{probe.program, "query", "default", mime};
  std::vector<char*> argv;
  // argv points into the strings of args, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, probe.program.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent's write end is closed along with this: while it stayed open, the read loop would
  // never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return true;
  }

  std::string out;
  auto deadline = std::chrono::steady_clock::now() + probe.timeout;
  bool timed_out = false;
  char buf[4096];
  for (;;) {
    // Recomputed each round, so interruptions and output in small pieces do not stretch the total
    // time.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd pfd{fds[0], POLLIN, 0};
    int pr = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) {
      timed_out = pr == 0;
      break;
    }
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  reap(pid, timed_out);
  if (timed_out) return true;
  return out.find(entry) != std::string::npos;
}

}  // namespace kalvoro::main
