#pragma once
// Errors are values: a fallible function returns Result<T>, whose error is the text the user sees.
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
