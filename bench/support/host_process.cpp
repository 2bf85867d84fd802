/*
 * Starts the host with two pipes as its standard input and output, then trades newline-ended lines
 * with it. Bytes read from the host gather in one buffer that read_line cuts into lines, and both
 * reply and the final drain go through read_line. Ending goes in a set order: close the input,
 * read the output to its end, then collect the exit status.
 */
#include "support/host_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

#include "core/keyring.hpp"
#include "database/encryption.hpp"

namespace kalvoro::bench {

namespace fs = std::filesystem;

HostProcess::HostProcess(std::string_view program, const fs::path& root, std::vector<std::string> extra_env,
                         const fs::path& errors)
    : program_(program) {
  int in[2], out[2];
  // Close-on-exec keeps the pipe ends out of the host except for the two copied onto descriptors 0
  // and 1, since dup2 leaves the flag off the copy.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (!errors.empty())
    // Not O_CLOEXEC: the flag would belong to the host's own descriptor 2 and close it at exec.
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // The host gets only this list, not the benchmark's own environment.
  std::vector<std::string> env = {"HOME=" + root.string(), "XDG_DATA_HOME=" + (root / "data").string(),
                                  "XDG_STATE_HOME=" + (root / "state").string(),
                                  "TMPDIR=" + (root / "tmp").string(), "PATH=/usr/bin:/bin"};
  for (auto& e : extra_env) env.push_back(std::move(e));
  fs::create_directories(root / "tmp");
  // Pointers are taken only once env is complete, because a later push_back could move the
  // strings.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Resolved from the running executable, so the working directory doesn't matter.
  std::string host = (fs::read_symlink("/proc/self/exe").parent_path() / "kalvoro-node").string();
  char* argv[] = {host.data(), nullptr};
  started = std::chrono::steady_clock::now();
  // posix_spawn returns its error number instead of setting errno, so rc is what strerror needs.
  // The parent then closes the host's two ends; while it held the output's write end, reads would
  // never see the end.
  if (int rc = ::posix_spawn(&pid_, host.c_str(), &actions, nullptr, argv, envp.data()); rc != 0)
    die("cannot start " + host + ": " + std::strerror(rc));
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  to_ = in[1];
  from_ = out[0];
}

HostProcess::~HostProcess() {
  if (to_ >= 0) ::close(to_);
  wait_exit();
}

void HostProcess::send(const std::string& line) {
  const std::string text = line + "\n";
  // A pipe may take only part of a long line, so the rest is sent in further writes.
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(to_, text.data() + done, text.size() - done);
    if (n <= 0) die("the host stopped reading");
    done += static_cast<std::size_t>(n);
  }
}

// Serves buffered lines before reading again, as one read may bring several. Text without a final
// newline stays in the buffer when the output ends.
bool HostProcess::read_line(std::string& line) {
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return true;
    }
    char chunk[1 << 16];
    ssize_t n = ::read(from_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string HostProcess::reply(const std::string& id) {
  std::string line;
  // The comma keeps id 7 from matching 71. Lines passed over are dropped, so a reply that arrives
  // while another id is awaited can't be fetched later.
  const std::string head = "{\"id\":" + id + ",";
  while (read_line(line)) {
    if (line.starts_with(head)) return line;
  }
  die("no reply to " + id);
}

double HostProcess::close_and_wait() {
  const auto t = std::chrono::steady_clock::now();
  ::close(to_);
  to_ = -1;
  wait_exit();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

long HostProcess::status_kb(const std::string& field) const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  for (std::string l; std::getline(in, l);) {
    // The colon makes the field name match whole; strtol then skips the padding and stops before
    // the unit.
    if (l.starts_with(field + ":")) return std::strtol(l.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

void HostProcess::reset_peak() const { std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5"; }

void HostProcess::die(const std::string& what) const {
  std::cerr << program_ << ": " << what << "\n";
  std::exit(1);
}

// Drains the output first, so a host blocked on a full pipe can still finish. Setting pid_ to -1
// makes a second call, as from the destructor after close_and_wait, do nothing.
void HostProcess::wait_exit() {
  if (pid_ < 0) return;
  std::string rest;
  while (read_line(rest)) {
  }
  ::close(from_);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

int int_flag(int argc, char** argv, const char* name, int fallback) {
  const std::string prefix = std::string("--") + name + "=";
  // The first match wins. Both "=0" and text that isn't a number come out as 1.
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return std::max(1, std::atoi(argv[i] + prefix.size()));
  return fallback;
}

void store_ten_year_key(std::string_view program) {
  db::DatabaseKey key;
  key.fill(0x55);  // the fixture's key
  auto keyring = crypto::process_keyring();
  if (auto r = crypto::keyring_set_bytes(*keyring, crypto::kAppService, db::kDatabaseKeyAccount, key); !r) {
    std::cerr << program << ": cannot store the practice's key in the keyring: " << r.error().text() << "\n";
    std::exit(1);
  }
}

}  // namespace kalvoro::bench
