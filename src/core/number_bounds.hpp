#pragma once
// Bounds on the numbers members type. Money (prices, costs, fees, rates per hour, payments, discounts,
// line and invoice totals) stays at or below kMaxMoney, so every amount and the sum of thousands of
// them is still an exact count of cents, in a double and in 64-bit arithmetic alike. Counts of things
// (stock, a line's quantity, a plan's) stay at or below kMaxCount.
#include <optional>
#include <string>
#include <string_view>

namespace kalvoro {

inline constexpr double kMaxMoney = 9'999'999'999.99;
inline constexpr double kMaxCount = 1'000'000'000.0;

// As a refusal quotes a number: the shortest text that reads back ("12.5", "1e+308").
std::string number_text(double value);

// "<what> must be at most <bound> (got <value>)." for a value that is not finite or lies above
// `bound`; none otherwise. The sign is left to the caller, whose texts for it differ.
std::optional<std::string> above_bound(double value, double bound, std::string_view what);

// For an amount of money that has no meaning below zero: "<what> must be zero or positive (got
// <value>)." below 0, above_bound's text above kMaxMoney, else none.
std::optional<std::string> check_money(double value, std::string_view what);
std::optional<std::string> check_money(const std::optional<double>& value, std::string_view what);

}  // namespace kalvoro
