/*
 * Turns a typed number into nothing when it is acceptable, or into the refusal's text; the money
 * checks settle the sign first, then leave the upper limit to above_bound.
 */
#include "core/number_bounds.hpp"

#include <cmath>

#include <fmt/format.h>

namespace kalvoro {

std::string number_text(double value) { return fmt::format("{}", value); }

std::optional<std::string> above_bound(double value, double bound, std::string_view what) {
  // Minus infinity would pass the comparison alone, so isfinite has to refuse it; NaN fails both
  // tests.
  if (std::isfinite(value) && value <= bound) return std::nullopt;
  // The bound itself in plain decimals: money with its cents, counts whole.
  const std::string limit = bound == std::floor(bound) ? fmt::format("{:.0f}", bound) : fmt::format("{:.2f}", bound);
  return fmt::format("{} must be at most {} (got {}).", what, limit, number_text(value));
}

std::optional<std::string> check_money(double value, std::string_view what) {
  // NaN is not below 0, so it goes on to above_bound, which refuses it.
  if (value < 0) return fmt::format("{} must be zero or positive (got {}).", what, number_text(value));
  return above_bound(value, kMaxMoney, what);
}

std::optional<std::string> check_money(const std::optional<double>& value, std::string_view what) {
  if (!value) return std::nullopt;
  return check_money(*value, what);
}

}  // namespace kalvoro
