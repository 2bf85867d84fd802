#pragma once
// The real headless host (kalvoro-node, built beside the benchmark) as a child process with its own
// folders under `root`, spoken to line by line over its standard input and output.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kalvoro::bench {

class HostProcess {
 public:
  // `program` prefixes the error a failure stops with; `extra_env` is added to the host's own
  // folders and PATH (keyring or cloud settings). The host's standard error goes to `errors` when
  // given, else to this program's.
  HostProcess(std::string_view program, const std::filesystem::path& root, std::vector<std::string> extra_env,
              const std::filesystem::path& errors = {});
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  void send(const std::string& line);
  // The next line the host writes; false at its end.
  bool read_line(std::string& line);
  // The reply to request `id`, skipping events and the ready line.
  std::string reply(const std::string& id);
  // Closes standard input and answers the seconds until the host has ended.
  double close_and_wait();
  // A field of /proc/<pid>/status in kB, -1 when absent.
  long status_kb(const std::string& field) const;
  // Starts the peak resident size over.
  void reset_peak() const;

  int status = 0;
  std::chrono::steady_clock::time_point started;

 private:
  [[noreturn]] void die(const std::string& what) const;
  void wait_exit();

  std::string program_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

// The value of "--<name>=N" among the arguments (at least 1), else `fallback`.
int int_flag(int argc, char** argv, const char* name, int fallback);

// Stores the ten-year practice's key in the desktop keyring, where the hosts look for it; stops the
// program on a failure.
void store_ten_year_key(std::string_view program);

}  // namespace kalvoro::bench
