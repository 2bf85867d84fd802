#pragma once
// Errors are values: a fallible function returns Result<T>, whose error is the text the user sees.
//
// Early returns keep a function a straight line of steps:
//
//   ASSIGN_OR_RETURN(auto conn, pool->acquire());        // conn is the value, or the error is returned
//   RETURN_IF_ERROR(conn->execute("DELETE ..."));        // a failed Status or Result is returned
//
// The CO_ forms do the same with co_return, for coroutines.
#include <expected>
#include <string>
#include <utility>

namespace kalvoro {

template <class T>
using Result = std::expected<T, std::string>;

// Result of an operation that yields nothing but may fail.
using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

inline Status ok() { return {}; }

}  // namespace kalvoro

#define KALVORO_RESULT_CONCAT_INNER(a, b) a##b
#define KALVORO_RESULT_CONCAT(a, b) KALVORO_RESULT_CONCAT_INNER(a, b)
#define KALVORO_RESULT_TEMP KALVORO_RESULT_CONCAT(kalvoro_result_, __LINE__)

#define RETURN_IF_ERROR(expr)                                                          \
  do {                                                                                 \
    if (auto&& kalvoro_status_ = (expr); !kalvoro_status_)                             \
      return ::kalvoro::fail(std::move(kalvoro_status_).error());                      \
  } while (false)

#define ASSIGN_OR_RETURN(lhs, expr)                                                    \
  auto KALVORO_RESULT_TEMP = (expr);                                                   \
  if (!KALVORO_RESULT_TEMP) return ::kalvoro::fail(std::move(KALVORO_RESULT_TEMP).error()); \
  lhs = std::move(*KALVORO_RESULT_TEMP)

#define CO_RETURN_IF_ERROR(expr)                                                       \
  do {                                                                                 \
    if (auto&& kalvoro_status_ = (expr); !kalvoro_status_)                             \
      co_return ::kalvoro::fail(std::move(kalvoro_status_).error());                   \
  } while (false)

#define CO_ASSIGN_OR_RETURN(lhs, expr)                                                 \
  auto KALVORO_RESULT_TEMP = (expr);                                                   \
  if (!KALVORO_RESULT_TEMP) co_return ::kalvoro::fail(std::move(KALVORO_RESULT_TEMP).error()); \
  lhs = std::move(*KALVORO_RESULT_TEMP)
