/*
 * Translates error kinds to names and back through one table, where a kind's numeric value is its
 * index.
 */
#include "core/result.hpp"

#include <array>

namespace kalvoro {

namespace {

// In the order of the enumeration.
constexpr std::array<std::string_view, 20> kKindNames = {
    "failed",  "not_found", "busy",         "unique",       "constraint", "corrupt",
    "io",      "too_large", "invalid",      "too_new",      "timeout",    "denied",
    "wrong_device", "not_ready", "rate_limited", "unreachable", "skipped",    "clash",
    "not_for_this_device", "keyring_unavailable",
};
// Compares the count only, so swapped names would pass; a kind placed after KeyringUnavailable
// must take its place here.
static_assert(kKindNames.size() == static_cast<std::size_t>(ErrorKind::KeyringUnavailable) + 1);

}  // namespace

std::string_view kind_name(ErrorKind kind) {
  const auto at = static_cast<std::size_t>(kind);
  // A value of 20 or more reads as "failed".
  return at < kKindNames.size() ? kKindNames[at] : kKindNames[0];
}

std::optional<ErrorKind> kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i)
    if (kKindNames[i] == name) return static_cast<ErrorKind>(i);
  // An unknown name gives none, which keeps it distinct from "failed"; the match is exact, case
  // included.
  return std::nullopt;
}

}  // namespace kalvoro
