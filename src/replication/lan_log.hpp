#pragma once
// Console lines of LAN sync: progress to standard output, failures, refusals and dropped frames to
// standard error, each line written whole so that lines of concurrent tasks never interleave.
#include <iostream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace kalvoro::local_sync {

class LanLog {
 public:
  LanLog(std::ostream& out = std::cout, std::ostream& err = std::cerr) : out_(&out), err_(&err) {}
  void out(std::string_view line) { write(*out_, line); }
  void err(std::string_view line) { write(*err_, line); }

 private:
  void write(std::ostream& stream, std::string_view line) {
    std::lock_guard lock(mutex_);
    stream << line << '\n';
    stream.flush();
  }
  std::mutex mutex_;
  std::ostream* out_;
  std::ostream* err_;
};

}  // namespace kalvoro::local_sync
