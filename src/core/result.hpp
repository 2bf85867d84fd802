#pragma once
// Errors are values: a fallible function returns Result<T>, whose error is the text the user sees
// together with its kind. People read the text; code that must tell failures apart asks the kind
// (a busy file, a taken unique key, a row that is not there) and never looks inside the text.
//
// Early returns keep a function a straight line of steps:
//
//   ASSIGN_OR_RETURN(auto conn, pool->acquire());        // conn is the value, or the error is returned
//   RETURN_IF_ERROR(conn->execute("DELETE ..."));        // a failed Status or Result is returned
//
// The CO_ forms do the same with co_return, for coroutines.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/core.h>

namespace kalvoro {

enum class ErrorKind : std::uint8_t {
  Failed,      // anything not told apart below
  NotFound,    // the row or thing asked for is not there
  Busy,        // the database file is locked by another writer
  Unique,      // a unique key or primary key is already taken
  Constraint,  // another constraint of the schema refused the write
  Corrupt,     // the file is damaged or not a database (or the key is wrong)
  Io,          // the disk failed or is full
  TooLarge,    // past a size this system sets (a document over its cap)
  Invalid,     // input that breaks the rules it is read by (a malformed document)
  TooNew,      // written by a newer version of the program than this one
  Timeout,     // no answer came within its time limit
  Denied,      // the member, or this device, may not do this
  WrongDevice, // it can be done only on another device (the one hosting sync)
  NotReady,    // a step that must come first has not been taken here (no security key yet)
  RateLimited, // the far side asked for fewer requests; trying later may work
  Unreachable, // the far side could not be reached at all
  Skipped,     // the work was not started, as its rules asked (a backup with nothing to copy to)
  Clash,       // another device's copy of the same rows stands in the way
  NotForThisDevice,  // sealed to another device or practice (a file made for another new device)
  KeyringUnavailable,  // the desktop keyring (no session bus, no Secret Service, locked, no answer)
};

// The kind as it crosses to the page: beside the text in a failed reply, {"error": text, "kind":
// name}. These names are stable (the page decides by them; ui/src/shell/commands.ts lists them as
// the type ErrorKindName): a kind may be added, never renamed.
std::string_view kind_name(ErrorKind kind);
std::optional<ErrorKind> kind_from_name(std::string_view name);

// The text of a failure and its kind. It is a string, so that the text travels to the page and
// into messages unchanged. A message built around it keeps its kind: "context: " + e, and
// fmt::format("...: {}", e) (see below), are failures of e's kind; a caller that means another kind
// says so (fail(text, ErrorKind::...)).
class Error : public std::string {
 public:
  Error() = default;
  Error(std::string text, ErrorKind kind = ErrorKind::Failed) : std::string(std::move(text)), kind_(kind) {}
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind kind) const { return kind_ == kind; }

 private:
  ErrorKind kind_ = ErrorKind::Failed;
};

// Context added around a failure keeps the failure's kind. Of two failures, the left one's kind
// counts unless it is Failed.
inline Error operator+(const Error& a, const Error& b) {
  return Error(static_cast<const std::string&>(a) + static_cast<const std::string&>(b),
               a.is(ErrorKind::Failed) ? b.kind() : a.kind());
}
inline Error operator+(const char* a, const Error& b) { return Error(a + static_cast<const std::string&>(b), b.kind()); }
inline Error operator+(std::string a, const Error& b) { return Error(std::move(a) += b, b.kind()); }
inline Error operator+(char a, const Error& b) { return Error(a + static_cast<const std::string&>(b), b.kind()); }
inline Error operator+(const Error& a, const char* b) { return Error(static_cast<const std::string&>(a) + b, a.kind()); }
inline Error operator+(const Error& a, std::string b) { return Error(static_cast<const std::string&>(a) + b, a.kind()); }
inline Error operator+(const Error& a, char b) { return Error(static_cast<const std::string&>(a) + b, a.kind()); }

namespace detail {
template <class T>
inline constexpr bool is_error_v = std::is_same_v<std::remove_cvref_t<T>, Error>;
template <class... T>
inline constexpr bool any_error_v = (is_error_v<T> || ...);
// The kind of the first failure among the arguments whose kind is not Failed.
template <class... T>
ErrorKind kind_among(const T&... args) {
  ErrorKind kind = ErrorKind::Failed;
  auto take = [&kind]<class A>(const A& arg) {
    if constexpr (is_error_v<A>)
      if (kind == ErrorKind::Failed) kind = arg.kind();
  };
  (take(args), ...);
  return kind;
}
}  // namespace detail

template <class T>
using Result = std::expected<T, Error>;

// Result of an operation that yields nothing but may fail.
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Failed) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
// Passes a failure on with its kind.
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

inline Status ok() { return {}; }

}  // namespace kalvoro

// fmt::format with a failure among its arguments gives a failure of that kind, so that the usual
// wrap, fail(fmt::format("Could not ...: {}", r.error())), passes the kind on. It is the library's
// own format (this overload is only the more constrained one) and the text is the same.
namespace fmt {
template <typename... T>
  requires(::kalvoro::detail::any_error_v<T...>)
::kalvoro::Error format(format_string<T...> text, T&&... args) {
  return ::kalvoro::Error(::fmt::vformat(text, ::fmt::make_format_args(args...)), ::kalvoro::detail::kind_among(args...));
}
}  // namespace fmt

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
