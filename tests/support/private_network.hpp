#pragma once
// A network namespace of the calling thread's own for tests that bind the fixed LAN ports (41234,
// 41235..41300) or broadcast: the thread moves into a fresh namespace with its loopback up, and back
// at the end. Everything else in the process keeps the machine's network, and parallel tests never
// meet on a port. Sockets must be made on this thread (run the test's io_context here).
//
// Without the right to make namespaces, `unavailable()` holds the failing call's text; the test
// skips with it.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace kalvoro::testing {

class PrivateNetwork {
 public:
  PrivateNetwork() {
    saved_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (saved_ < 0) {
      unavailable_ = std::string("open /proc/thread-self/ns/net: ") + std::strerror(errno);
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      unavailable_ = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      ::close(saved_);
      saved_ = -1;
      return;
    }
    if (auto e = set_up("lo")) unavailable_ = *e;
  }
  ~PrivateNetwork() {
    if (saved_ >= 0) {
      (void)::setns(saved_, CLONE_NEWNET);
      ::close(saved_);
    }
  }
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  const std::optional<std::string>& unavailable() const { return unavailable_; }

  // Runs `ip <args>` inside this namespace; the command line and its status when it fails.
  std::optional<std::string> ip(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = 0;
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    if (int rc = ::posix_spawnp(&pid, "ip", nullptr, nullptr, raw.data(), environ); rc != 0) {
      return line + ": " + std::strerror(rc);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return line + ": exit status " + std::to_string(WEXITSTATUS(status));
    return std::nullopt;
  }

  // An interface with an address and the default route (one end of a veth pair whose other end
  // stays here too), so that the limited broadcast has a way out and comes back to this
  // namespace's own listeners.
  std::optional<std::string> add_broadcast_route() const {
    for (const auto& cmd : std::vector<std::vector<std::string>>{{"link", "add", "kvd0", "type", "veth", "peer", "name", "kvd1"},
                                                                 {"addr", "add", "10.77.0.1/24", "dev", "kvd0"},
                                                                 {"link", "set", "kvd0", "up"},
                                                                 {"link", "set", "kvd1", "up"},
                                                                 {"route", "add", "default", "dev", "kvd0"}}) {
      if (auto e = ip(cmd)) return e;
    }
    return std::nullopt;
  }

 private:
  static std::optional<std::string> set_up(const char* name) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    ifreq req{};
    std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
    std::optional<std::string> error;
    if (::ioctl(fd, SIOCGIFFLAGS, &req) != 0) {
      error = std::string("SIOCGIFFLAGS ") + name + ": " + std::strerror(errno);
    } else {
      req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
      if (::ioctl(fd, SIOCSIFFLAGS, &req) != 0) error = std::string("SIOCSIFFLAGS ") + name + ": " + std::strerror(errno);
    }
    ::close(fd);
    return error;
  }

  int saved_ = -1;
  std::optional<std::string> unavailable_;
};

}  // namespace kalvoro::testing
