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
#include <string>
#include <utility>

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
  KeyringUnavailable,  // the desktop keyring (no session bus, no Secret Service, locked, no answer)
};

// The text of a failure and its kind. It is a string, so that the text travels to the page and
// into messages unchanged; a message built around it (fmt::format("...: {}", e)) is a new failure of
// kind Failed unless its author passes the kind on.
class Error : public std::string {
 public:
  Error() = default;
  Error(std::string text, ErrorKind kind = ErrorKind::Failed) : std::string(std::move(text)), kind_(kind) {}
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind kind) const { return kind_ == kind; }

 private:
  ErrorKind kind_ = ErrorKind::Failed;
};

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
