#pragma once
// The asynchronous runtime: a pool of worker threads on which commands, background tasks and timers
// run, and a separate pool for blocking work (password hashing, key derivation, network requests,
// large file I/O) so that such work never holds a command worker. Nothing of the program runs on a
// thread of its own beyond these: shutdown() joins everything.
#include <sys/types.h>

#include <boost/asio/thread_pool.hpp>
#include <utility>

#include "core/blocking.hpp"
#include "gateway/child_watch.hpp"

namespace kalvoro::main {

struct RuntimeOptions {
  unsigned workers = 8;
  unsigned blocking = 4;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {})
      : workers_(options.workers), blocking_(options.blocking), children_(workers_.get_executor()) {
    // Coroutines on the workers find the blocking pool through their own executor.
    boost::asio::make_service<BlockingPool>(workers_, boost::asio::any_io_executor(blocking_.get_executor()));
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime() { shutdown(); }

  boost::asio::thread_pool::executor_type executor() { return workers_.get_executor(); }
  boost::asio::thread_pool::executor_type blocking_executor() { return blocking_.get_executor(); }

  // Runs `work` on the blocking pool and resumes the awaiting task on its own executor with the
  // result (an exception thrown by `work` is rethrown there). The result type must be default
  // constructible.
  template <class F>
  auto run_blocking(F work) {
    return run_blocking_on(blocking_.get_executor(), std::move(work));
  }

  // Collects the exit of a child process nobody waits for (see ChildWatch).
  void watch_child(pid_t pid) { children_.watch(pid); }

  // Stops watching children, waits for queued work to finish, then stops both pools. Safe to call
  // twice.
  void shutdown() {
    children_.stop();
    workers_.join();
    blocking_.join();
  }

 private:
  boost::asio::thread_pool workers_;
  boost::asio::thread_pool blocking_;
  ChildWatch children_;
};

}  // namespace kalvoro::main
