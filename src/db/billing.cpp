#include "db/billing.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace kalvoro::db {

namespace {

constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();

std::optional<Int128> checked_mul(Int128 a, Int128 b) {
  Int128 r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

std::optional<Int128> pow10(std::uint32_t k) {
  Int128 result = 1, base = 10;
  while (k) {
    if (k & 1) {
      auto r = checked_mul(result, base);
      if (!r) return std::nullopt;
      result = *r;
    }
    k >>= 1;
    if (k) {
      auto b = checked_mul(base, base);
      if (!b) return std::nullopt;
      base = *b;
    }
  }
  return result;
}

std::optional<std::int64_t> fit64(Int128 v) {
  if (v > kMax64 || v < kMin64) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// Halves away from zero, saturating at the 64-bit range; non-finite gives 0.
std::int64_t saturate(double y) {
  if (!std::isfinite(y)) return 0;
  if (y >= 9223372036854775807.0) return kMax64;
  if (y <= -9223372036854775808.0) return kMin64;
  return static_cast<std::int64_t>(y);
}

double fmin_nan(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }
double fmax_nan(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }
double clamp_to(double x, double limit) { return fmax_nan(fmin_nan(x, limit), 0.0); }

}  // namespace

TaxRounding parse_tax_rounding(std::optional<std::string_view> text) {
  if (text && *text == "up") return TaxRounding::Up;
  if (text && *text == "down") return TaxRounding::Down;
  return TaxRounding::Nearest;
}

std::string_view tax_rounding_name(TaxRounding mode) {
  switch (mode) {
    case TaxRounding::Up: return "up";
    case TaxRounding::Down: return "down";
    case TaxRounding::Nearest: break;
  }
  return "nearest";
}

std::optional<ExactDecimal> parse_f64_decimal(double amount) {
  if (!std::isfinite(amount)) return std::nullopt;
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, amount, std::chars_format::fixed);
  if (res.ec != std::errc()) return std::nullopt;
  std::string_view text(buf, res.ptr - buf);
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  auto dot = text.find('.');
  std::string_view integer = text.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  if (integer.size() + fraction.size() > 36) return std::nullopt;
  Int128 m = 0;
  for (std::string_view part : {integer, fraction}) {
    for (char c : part) {
      auto r = checked_mul(m, 10);
      if (!r || __builtin_add_overflow(*r, static_cast<Int128>(c - '0'), &m)) return std::nullopt;
    }
  }
  return ExactDecimal{negative ? -m : m, static_cast<std::uint32_t>(fraction.size())};
}

std::optional<Int128> divide_rounded(Int128 n, Int128 d, TaxRounding mode) {
  if (d <= 0) return std::nullopt;
  Int128 q = n / d;
  Int128 r = n % d;
  if (r < 0) {  // floor division
    q -= 1;
    r += d;
  }
  if (r == 0) return q;
  auto small = checked_mul(r, 1000000);
  auto near_next = checked_mul(d - r, 1000000);
  if (!small || !near_next) return std::nullopt;
  if (*small <= d) return q;
  if (*near_next <= d) return q + 1;
  switch (mode) {
    case TaxRounding::Up: return q + 1;
    case TaxRounding::Down: return q;
    case TaxRounding::Nearest: break;
  }
  auto twice = checked_mul(r, 2);
  if (!twice) return std::nullopt;
  if (*twice > d || (*twice == d && n >= 0)) return q + 1;
  return q;
}

std::optional<std::int64_t> round_to_cents_exact(double amount, Int128 multiplier, std::uint32_t scale,
                                                 TaxRounding mode) {
  auto e = parse_f64_decimal(amount);
  if (!e) return std::nullopt;
  auto n = checked_mul(e->mantissa, multiplier);
  if (!n) return std::nullopt;
  n = checked_mul(*n, 100);
  if (!n) return std::nullopt;
  std::uint32_t k;
  if (__builtin_add_overflow(scale, e->scale, &k)) return std::nullopt;
  auto divisor = pow10(k);
  if (!divisor) return std::nullopt;
  auto q = divide_rounded(*n, *divisor, mode);
  if (!q) return std::nullopt;
  return fit64(*q);
}

std::int64_t to_cents(TaxRounding mode, double amount) {
  if (auto exact = round_to_cents_exact(amount, 1, 0, mode)) return *exact;
  const double y = amount * 100.0;
  if (!std::isfinite(y)) return 0;
  return saturate(std::round(y));
}

std::int64_t line_total_cents(double quantity, double unit_price) {
  if (auto e = parse_f64_decimal(quantity)) {
    if (auto exact = round_to_cents_exact(unit_price, e->mantissa, e->scale, TaxRounding::Up)) return *exact;
  }
  const double y = quantity * unit_price * 100.0;
  if (!std::isfinite(y)) return 0;
  const double r = std::round(y);
  return saturate(std::fabs(y - r) <= 0.000001 ? r : std::ceil(y));
}

TaxAndTotal compute_tax_amount(const std::optional<std::string>& tax_base, const std::optional<std::string>& tax_rounding,
                               double subtotal, double rate, double discount) {
  const bool post_discount = tax_base && *tax_base == "post_discount";
  if (!tax_rounding) {
    const double base = post_discount ? std::max(subtotal - discount, 0.0) : subtotal;
    const double tax = std::round(rate / 100.0 * base * 100.0) / 100.0;
    const double total = std::round(std::max(subtotal + tax - discount, 0.0) * 100.0) / 100.0;
    return {tax, total};
  }
  const TaxRounding mode = parse_tax_rounding(*tax_rounding);
  const std::int64_t sub = to_cents(TaxRounding::Up, subtotal);
  const std::int64_t disc = std::max<std::int64_t>(0, to_cents(TaxRounding::Down, discount));
  const Int128 base = post_discount ? std::max<Int128>(0, static_cast<Int128>(sub) - disc) : static_cast<Int128>(sub);
  std::optional<std::int64_t> tax;
  if (auto r = parse_f64_decimal(rate)) {
    auto n = checked_mul(base, r->mantissa);
    std::optional<Int128> d = r->scale <= std::numeric_limits<std::uint32_t>::max() - 2 ? pow10(r->scale + 2) : std::nullopt;
    if (n && d) {
      if (auto q = divide_rounded(*n, *d, mode)) tax = fit64(*q);
    }
  }
  if (!tax) {
    const double x = rate * static_cast<double>(base) / 100.0;
    if (!std::isfinite(x)) {
      tax = 0;
    } else {
      const double rx = std::round(x);
      double v = rx;
      if (std::fabs(x - rx) > 0.000001) v = mode == TaxRounding::Up ? std::ceil(x) : mode == TaxRounding::Down ? std::floor(x) : rx;
      tax = saturate(v);
    }
  }
  const Int128 total = std::max<Int128>(0, static_cast<Int128>(sub) - disc + *tax);
  return {static_cast<double>(*tax) / 100.0, static_cast<double>(total) / 100.0};
}

double effective_tax_rate(std::optional<double> tax_rate, std::optional<double> tax_amount,
                          const std::optional<std::string>& tax_base, double subtotal, double discount) {
  const double base = tax_base && *tax_base == "post_discount" ? std::max(subtotal - discount, 0.0) : subtotal;
  if (tax_rate && *tax_rate != 0.0) return *tax_rate;
  const double amount = tax_amount.value_or(0.0);
  if (amount > 0 && base > 0) return amount / base * 100.0;
  return 0.0;
}

TaxAndTotal invoice_tax_and_total(const InvoiceFigures& invoice, double new_subtotal) {
  const double discount = invoice.discount_amount.value_or(0.0);
  const double stored_subtotal = invoice.subtotal.value_or(0.0);
  const double rate = effective_tax_rate(invoice.tax_rate, invoice.tax_amount, invoice.tax_base, stored_subtotal,
                                         clamp_to(discount, stored_subtotal));
  return compute_tax_amount(invoice.tax_base, invoice.tax_rounding, new_subtotal, rate,
                            clamp_to(discount, new_subtotal));
}

double cent_round(double x) { return std::round(x * 100.0) / 100.0; }

Result<std::optional<bool>> apply_invoice_withdrawal(Connection& db, std::string_view invoice_id) {
  if (auto r = db.execute(
          "UPDATE invoices SET status = 'cancelled' WHERE id = ? AND COALESCE(withdrawal, 0) >= 1 AND status <> "
          "'cancelled'",
          invoice_id);
      !r) {
    return fail(fmt::format("deriving the status of withdrawn invoice {}: {}", invoice_id, r.error()));
  }
  constexpr std::string_view kLivePayment =
      "EXISTS (SELECT 1 FROM payments p WHERE p.invoice_id = invoices.id AND COALESCE(p.is_deleted, 0) = 0)";
  if (auto r = db.execute(fmt::format("UPDATE invoices SET is_deleted = CASE WHEN {0} THEN 0 ELSE 1 END WHERE id = ? "
                                      "AND COALESCE(withdrawal, 0) = 2 AND COALESCE(is_deleted, 0) <> CASE WHEN {0} "
                                      "THEN 0 ELSE 1 END",
                                      kLivePayment),
                          invoice_id);
      !r) {
    return fail(fmt::format("deriving whether deleted invoice {} stays live: {}", invoice_id, r.error()));
  }
  if (db.changes() == 0) return std::optional<bool>{};
  auto v = db.query_value("SELECT COALESCE(is_deleted, 0) FROM invoices WHERE id = ?", invoice_id);
  if (!v) return fail(fmt::format("reading invoice {} after deriving it: {}", invoice_id, v.error()));
  const bool deleted = *v && std::holds_alternative<std::int64_t>(**v) && std::get<std::int64_t>(**v) != 0;
  return std::optional<bool>{deleted};
}

Status judge_underived_invoices(Connection& db) {
  std::vector<InvoiceFigures> invoices;
  {
    auto st = db.prepare(
        "SELECT id, subtotal, tax_rate, tax_amount, discount_amount, total, amount_paid, tax_base, tax_rounding "
        "FROM invoices WHERE COALESCE(derivation, 0) < ? AND id NOT IN (SELECT invoice_id FROM legacy_invoice_rows) "
        "ORDER BY rowid");
    if (!st) return fail("reading the old invoices to judge: " + st.error());
    st->bind(1, 2);
    for (;;) {
      auto row = st->step();
      if (!row) return fail("reading the old invoices to judge: " + row.error());
      if (!*row) break;
      invoices.push_back({st->text(0), st->opt_real(1), st->opt_real(2), st->opt_real(3), st->opt_real(4),
                          st->opt_real(5), st->opt_real(6), st->opt_text(7), st->opt_text(8)});
    }
  }
  for (const auto& inv : invoices) {
    auto st = db.prepare(
        "SELECT CAST((SELECT COALESCE(SUM(total), 0) FROM invoice_items WHERE invoice_id = ?1 AND "
        "COALESCE(is_deleted, 0) = 0) AS REAL), CAST((SELECT COALESCE(SUM(amount), 0) FROM payments WHERE "
        "invoice_id = ?1 AND COALESCE(is_deleted, 0) = 0) AS REAL)");
    if (!st) return fail(fmt::format("reading the rows of invoice {}: {}", inv.id, st.error()));
    st->bind(1, inv.id);
    auto row = st->step();
    if (!row || !*row) {
      return fail(fmt::format("reading the rows of invoice {}: {}", inv.id, row ? "no row" : row.error()));
    }
    const double lines = st->real(0);
    const double payments = st->real(1);
    const double l = cent_round(lines);
    const auto [tax, total] = invoice_tax_and_total(inv, l);
    const bool lines_complete = l == cent_round(inv.subtotal.value_or(0.0)) &&
                                tax == cent_round(inv.tax_amount.value_or(0.0)) &&
                                total == cent_round(inv.total.value_or(0.0));
    const bool payments_complete = cent_round(payments) == cent_round(inv.amount_paid.value_or(0.0));
    if (auto r = db.execute(
            "INSERT OR IGNORE INTO legacy_invoice_rows (invoice_id, lines_complete, payments_complete) VALUES (?, ?, ?)",
            inv.id, lines_complete, payments_complete);
        !r) {
      return fail(fmt::format("keeping the row coverage of invoice {}: {}", inv.id, r.error()));
    }
  }
  return ok();
}

}  // namespace kalvoro::db
