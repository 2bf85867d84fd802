#pragma once
// Child processes the program starts and does not wait for (the desktop's opener, xdg-mime left to
// finish): their exit is collected by timed checks on the runtime's executor, so none lingers as a
// zombie and no thread waits on one. stop() ends the checks at shutdown; a child still running then
// is the system's to collect once the program has ended.
#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>

namespace kalvoro::main {

class ChildWatch {
 public:
  explicit ChildWatch(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Ignored once stop() was called.
  void watch(pid_t pid);
  // Cancels the pending checks; returns at once.
  void stop();
  // Children still watched.
  std::size_t watched() const;

 private:
  struct Entry {
    pid_t pid;
    boost::asio::steady_timer timer;
    std::chrono::milliseconds delay{10};
  };
  void arm_locked(const std::shared_ptr<Entry>& e);

  boost::asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::set<std::shared_ptr<Entry>> entries_;
};

}  // namespace kalvoro::main
