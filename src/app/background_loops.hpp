#pragma once
// The program's background loops: each a timer task on the runtime that waits, does one pass, and
// waits again, until the program stops them at exit. The work of each pass belongs to its owning
// module, which installs it in BackgroundWork; a loop without work keeps its timer and does nothing.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kalvoro::main {

struct LoopSpec {
  std::string name;
  std::chrono::milliseconds first_delay{0};
  std::optional<std::chrono::milliseconds> pause;  // none: one pass, then the loop ends
  std::function<void()> work;
};

// The passes of the loops the start-up sequence starts, filled in by the modules that own them.
struct BackgroundWork {
  std::function<void()> backup_scheduler_tick;
  std::function<void()> calendar_drain_pass;
  std::function<void()> key_envelope_reconcile_pass;
  std::function<void()> attachment_temp_sweep;
  std::function<void()> notification_scan_pass;
};

// The loops in the order they start, with their timings.
std::vector<LoopSpec> standard_loops(const BackgroundWork& work);

class BackgroundLoops {
 public:
  explicit BackgroundLoops(boost::asio::any_io_executor executor);
  ~BackgroundLoops();
  BackgroundLoops(const BackgroundLoops&) = delete;
  BackgroundLoops& operator=(const BackgroundLoops&) = delete;

  // Ignored once stop() was called.
  void start(LoopSpec spec);
  // Cancels every timer and waits until no pass is running; no pass starts afterwards.
  void stop();
  // How many loops are still scheduled.
  std::size_t running() const;

 private:
  struct Loop;
  void arm(const std::shared_ptr<Loop>& loop, std::chrono::milliseconds delay);
  void finished();

  boost::asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  bool stopped_ = false;
  std::size_t running_ = 0;
  std::vector<std::shared_ptr<Loop>> loops_;
};

}  // namespace kalvoro::main
