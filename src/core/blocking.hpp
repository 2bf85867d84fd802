#pragma once
// Blocking work (a network request, hashing, large file I/O) awaited from a coroutine without
// holding the coroutine's thread: the work runs on a blocking pool and the coroutine resumes on its
// own executor with the result. The program's runtime registers its blocking pool with the
// execution context of its workers, so code that only has its coroutine's executor finds it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <type_traits>
#include <utility>

namespace kalvoro {

class BlockingPool final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit BlockingPool(boost::asio::execution_context& owner) : service(owner) {}  // none
  BlockingPool(boost::asio::execution_context& owner, boost::asio::any_io_executor pool)
      : service(owner), pool_(std::move(pool)) {}
  const boost::asio::any_io_executor& executor() const { return pool_; }

 private:
  void shutdown() override {}
  boost::asio::any_io_executor pool_;
};

// Runs `work` on `pool` and resumes the awaiting coroutine on its own executor with the result (an
// exception thrown by `work` is rethrown there). The result type must be default constructible.
// Deliberately not a coroutine itself: g++ 12 mishandles class-type parameters captured into nested
// coroutine lambdas.
template <class Executor, class F>
auto run_blocking_on(Executor pool, F work) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(std::exception_ptr)>(
        [pool](auto handler, F w) {
          // The awaiting side counts as busy until it has its answer, so joining it waits for this.
          auto busy = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
          boost::asio::post(pool, [handler = std::move(handler), w = std::move(w), busy = std::move(busy)]() mutable {
            std::exception_ptr error;
            try {
              w();
            } catch (...) {
              error = std::current_exception();
            }
            auto ex = boost::asio::get_associated_executor(handler);
            boost::asio::dispatch(ex, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
            busy.reset();
          });
        },
        boost::asio::use_awaitable, std::move(work));
  } else {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
        [pool](auto handler, F w) {
          auto busy = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
          boost::asio::post(pool, [handler = std::move(handler), w = std::move(w), busy = std::move(busy)]() mutable {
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
            busy.reset();
          });
        },
        boost::asio::use_awaitable, std::move(work));
  }
}

// The blocking pool registered for `ex`'s execution context, or `ex` itself when there is none (a
// test's own io_context: the work then runs on the caller's executor).
inline boost::asio::any_io_executor blocking_pool_for(const boost::asio::any_io_executor& ex) {
  auto& context = boost::asio::query(ex, boost::asio::execution::context);
  if (!boost::asio::has_service<BlockingPool>(context)) return ex;
  const auto& pool = boost::asio::use_service<BlockingPool>(context).executor();
  return pool ? pool : ex;
}

}  // namespace kalvoro
