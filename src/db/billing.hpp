#pragma once
// Invoice money arithmetic in whole cents and the invoice derivations that schema repairs reuse.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"
#include "db/sqlite.hpp"

namespace kalvoro::db {

using Int128 = __int128;

// The exact value of a double: mantissa / 10^scale.
struct ExactDecimal {
  Int128 mantissa = 0;
  std::uint32_t scale = 0;
};

enum class TaxRounding { Up, Down, Nearest };

// Exact and case-sensitive: "up", "down"; anything else is Nearest.
TaxRounding parse_tax_rounding(std::optional<std::string_view> text);
std::string_view tax_rounding_name(TaxRounding mode);

// From the shortest decimal text that reads back as the same double; nothing for NaN, infinities
// and more than 36 digits.
std::optional<ExactDecimal> parse_f64_decimal(double amount);
// n / d rounded under the mode, d > 0; a remainder within a millionth of a unit counts as none.
std::optional<Int128> divide_rounded(Int128 n, Int128 d, TaxRounding mode);
// amount × multiplier × 100 / 10^scale in cents.
std::optional<std::int64_t> round_to_cents_exact(double amount, Int128 multiplier, std::uint32_t scale,
                                                 TaxRounding mode);
std::int64_t to_cents(TaxRounding mode, double amount);
std::int64_t line_total_cents(double quantity, double unit_price);

struct TaxAndTotal {
  double tax = 0;
  double total = 0;
};
TaxAndTotal compute_tax_amount(const std::optional<std::string>& tax_base, const std::optional<std::string>& tax_rounding,
                               double subtotal, double rate, double discount);
// The rate of a stored invoice: a set, non-zero rate as stored, else the tax amount over its base.
double effective_tax_rate(std::optional<double> tax_rate, std::optional<double> tax_amount,
                          const std::optional<std::string>& tax_base, double subtotal, double discount);

// The figures of an invoice that the derivations read.
struct InvoiceFigures {
  std::string id;
  std::optional<double> subtotal, tax_rate, tax_amount, discount_amount, total, amount_paid;
  std::optional<std::string> tax_base, tax_rounding;
};
// The tax and total of an invoice after its subtotal changed, under its own stored settings.
TaxAndTotal invoice_tax_and_total(const InvoiceFigures& invoice, double new_subtotal);

// round(x × 100) / 100, halves away from zero.
double cent_round(double x);

// Withdrawn invoices: status follows the withdrawal level and a deleted one stays live exactly
// while it holds a live payment. Returns whether the invoice is deleted afterwards, or nothing
// when its liveness did not change.
Result<std::optional<bool>> apply_invoice_withdrawal(Connection& db, std::string_view invoice_id);

// Judges once, for every old invoice not judged yet, whether its live lines and payments account
// for its stored figures, and records the answer in legacy_invoice_rows.
Status judge_underived_invoices(Connection& db);

}  // namespace kalvoro::db
