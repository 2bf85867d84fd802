#pragma once
// The asynchronous runtime: a pool of worker threads on which commands and background tasks run,
// and a separate pool for blocking work (password hashing, key derivation, large file I/O) so that
// such work never holds a command worker.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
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

  // Runs `work` on the blocking pool and resumes the awaiting task on its own executor with the
  // result (an exception thrown by `work` is rethrown there). The result type must be default
  // constructible. Deliberately not a coroutine itself: g++ 12 mishandles class-type parameters
  // captured into nested coroutine lambdas.
  template <class F>
  auto run_blocking(F work) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(std::exception_ptr)>(
          [this](auto handler, F w) {
            boost::asio::post(blocking_, [handler = std::move(handler), w = std::move(w)]() mutable {
              std::exception_ptr error;
              try {
                w();
              } catch (...) {
                error = std::current_exception();
              }
              auto ex = boost::asio::get_associated_executor(handler);
              boost::asio::dispatch(ex, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
            });
          },
          boost::asio::use_awaitable, std::move(work));
    } else {
      return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
          [this](auto handler, F w) {
            boost::asio::post(blocking_, [handler = std::move(handler), w = std::move(w)]() mutable {
              std::exception_ptr error;
              R result{};
              try {
                result = w();
              } catch (...) {
                error = std::current_exception();
              }
              auto ex = boost::asio::get_associated_executor(handler);
              boost::asio::dispatch(ex, [handler = std::move(handler), error, result = std::move(result)]() mutable {
                std::move(handler)(error, std::move(result));
              });
            });
          },
          boost::asio::use_awaitable, std::move(work));
    }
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
