#pragma once
// The asynchronous runtime: a pool of worker threads on which commands and background tasks run,
// and a separate pool for blocking work (password hashing, key derivation, large file I/O) so that
// such work never holds a command worker.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace kalvoro::main {

struct RuntimeOptions {
  unsigned workers = 8;
  unsigned blocking = 4;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {}) : workers_(options.workers), blocking_(options.blocking) {}
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime() { shutdown(); }

  boost::asio::thread_pool::executor_type executor() { return workers_.get_executor(); }
  boost::asio::thread_pool::executor_type blocking_executor() { return blocking_.get_executor(); }

  // Runs `work` on the blocking pool and resumes the awaiting task with its result (or exception).
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F work) {
    using R = std::invoke_result_t<F&>;
    co_return co_await boost::asio::co_spawn(
        blocking_.get_executor(),
        [w = std::move(work)]() mutable -> boost::asio::awaitable<R> { co_return w(); },
        boost::asio::use_awaitable);
  }

  // Waits for queued work to finish, then stops both pools. Safe to call twice.
  void shutdown() {
    workers_.join();
    blocking_.join();
  }

 private:
  boost::asio::thread_pool workers_;
  boost::asio::thread_pool blocking_;
};

}  // namespace kalvoro::main
