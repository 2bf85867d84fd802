/*
 * Computes invoice money and carries out the ledger's writes and reads. Amounts go through exact
 * 128-bit decimals to whole cents, with floating point as the fallback. Each write opens a
 * transaction, reads the gaps between stored figures and rows, changes rows, lets rederive_invoice
 * work out totals, status and withdrawal, then logs the final row and commits. The gaps must be
 * read before the rows change, and the log entry made after the last update. The list readers
 * share one filter text and its matching parameter order.
 */
#include "domains/billing/billing.hpp"
#include "domains/billing/ledger_totals.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "core/app_context.hpp"
#include "core/number_bounds.hpp"
#include "core/ids.hpp"
#include "core/time.hpp"
#include "sync/intent.hpp"
#include "sync/natural_key.hpp"
#include "store/record.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::db {

namespace {

constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();

// Overflow comes back as none, so callers can leave the exact path and fall back instead of
// working with a wrapped number.
std::optional<Int128> checked_mul(Int128 a, Int128 b) {
  Int128 r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Squares the base for each bit of k and multiplies it in where the bit is set: k = 5 takes 10^1
// and 10^4. The base is squared only while bits remain, since one squaring too many could overflow
// although the result itself fits.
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

// Needed where a 128-bit result becomes stored cents: a value outside the 64-bit range gives none
// rather than a truncated number.
std::optional<std::int64_t> fit64(Int128 v) {
  if (v > kMax64 || v < kMin64) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// Halves away from zero, saturating at the 64-bit range; non-finite gives 0.
std::int64_t saturate(double y) {
  if (!std::isfinite(y)) return 0;
  // As a double the largest 64-bit integer reads as 2^63, one more than fits, so the comparison
  // includes equality. The callers pass a value they have already rounded; the cast by itself
  // would only drop a fraction.
  if (y >= 9223372036854775807.0) return kMax64;
  if (y <= -9223372036854775808.0) return kMin64;
  return static_cast<std::int64_t>(y);
}

// With one NaN the other argument is returned, whichever side it is on. Plain std::min and
// std::max give a result that depends on the order of the arguments then.
double fmin_nan(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }
double fmax_nan(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }
// Keeps x between 0 and limit: 30 with a limit of 20 gives 20, and -5 gives 0. The lower bound is
// applied last, so a negative limit also gives 0.
double clamp_to(double x, double limit) { return fmax_nan(fmin_nan(x, limit), 0.0); }

}  // namespace

// An absent or unknown text means Nearest, so no text is refused here. The comparison is
// case-sensitive: "UP" is Nearest too.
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

// Takes the number as its shortest decimal text rather than its binary value, so 0.1 becomes
// mantissa 1 with scale 1, and 12.34 becomes 1234 with scale 2. Working on those integers avoids
// the tiny excess a double carries, which rounding up would turn into a whole extra cent. None
// means the caller has to use floating point.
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
  // The limit of 36 digits keeps the mantissa within 128 bits, which hold a little over 38. The
  // zero before the point counts as a digit as well.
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
  // C++ division truncates towards zero. For -25 / 10 it gives -2 with remainder -5, which becomes
  // -3 with remainder 5, so one rule below serves both signs.
  if (r < 0) {  // floor division
    q -= 1;
    r += d;
  }
  if (r == 0) return q;
  auto small = checked_mul(r, 1000000);
  auto near_next = checked_mul(d - r, 1000000);
  if (!small || !near_next) return std::nullopt;
  // A quotient within one millionth of a whole number is taken as that number in each mode. With a
  // remainder of 1 and a divisor of 10^7, Up returns q and not q + 1. Divisors under a million
  // cannot reach this with a remainder other than 0, so plain cent fractions are still rounded by
  // the mode.
  if (*small <= d) return q;
  if (*near_next <= d) return q + 1;
  switch (mode) {
    case TaxRounding::Up: return q + 1;
    case TaxRounding::Down: return q;
    case TaxRounding::Nearest: break;
  }
  auto twice = checked_mul(r, 2);
  if (!twice) return std::nullopt;
  // Halves go away from zero. 25 / 10 has q = 2 and moves to 3, while -25 / 10 has already been
  // floored to -3 and stays there; hence the test of the sign of n.
  if (*twice > d || (*twice == d && n >= 0)) return q + 1;
  return q;
}

// Gives amount * multiplier / 10^scale in whole cents. For a price of 0.33 and a quantity of 2.5,
// passed as multiplier 25 and scale 1, the numerator is 33 * 25 * 100 = 82500 and the divisor
// 10^3, so 82.5 becomes 83 with Up. None is returned as soon as one step does not fit, and the
// callers then calculate with doubles.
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

// The mode applies on the exact path. The fallback, for amounts with too many digits, rounds to
// the nearest cent, and a result that is not finite counts as 0.
std::int64_t to_cents(TaxRounding mode, double amount) {
  if (auto exact = round_to_cents_exact(amount, 1, 0, mode)) return *exact;
  const double y = amount * 100.0;
  if (!std::isfinite(y)) return 0;
  return saturate(std::round(y));
}

// The quantity is split into an integer and a power of ten, so both factors are exact before the
// single rounding at the end. Lines round up: 3 pieces at 0.335 are 100.5 cents and cost 1.01.
std::int64_t line_total_cents(double quantity, double unit_price) {
  if (auto e = parse_f64_decimal(quantity)) {
    if (auto exact = round_to_cents_exact(unit_price, e->mantissa, e->scale, TaxRounding::Up)) return *exact;
  }
  const double y = quantity * unit_price * 100.0;
  if (!std::isfinite(y)) return 0;
  const double r = std::round(y);
  // Binary noise of up to a millionth of a cent is treated as none before rounding up. Without
  // that test, 30.0000000001 cents would be charged as 31.
  return saturate(std::fabs(y - r) <= 0.000001 ? r : std::ceil(y));
}

TaxAndTotal compute_tax_amount(const std::optional<std::string>& tax_base, const std::optional<std::string>& tax_rounding,
                               double subtotal, double rate, double discount) {
  const bool post_discount = tax_base && *tax_base == "post_discount";
  if (!tax_rounding) {
    // An invoice without a rounding mode uses plain double arithmetic. Its figures must go on
    // coming out as they are stored, because judge_invoice_rows compares them to the cent.
    const double base = post_discount ? std::max(subtotal - discount, 0.0) : subtotal;
    const double tax = std::round(rate / 100.0 * base * 100.0) / 100.0;
    const double total = std::round(std::max(subtotal + tax - discount, 0.0) * 100.0) / 100.0;
    return {tax, total};
  }
  const TaxRounding mode = parse_tax_rounding(*tax_rounding);
  // The subtotal rounds up and the discount down, and a negative discount counts as 0. For amounts
  // that are already whole cents, as insert_invoice stores them, this changes nothing.
  const std::int64_t sub = to_cents(TaxRounding::Up, subtotal);
  const std::int64_t disc = std::max<std::int64_t>(0, to_cents(TaxRounding::Down, discount));
  const Int128 base = post_discount ? std::max<Int128>(0, static_cast<Int128>(sub) - disc) : static_cast<Int128>(sub);
  std::optional<std::int64_t> tax;
  if (auto r = parse_f64_decimal(rate)) {
    auto n = checked_mul(base, r->mantissa);
    // The extra 2 in the exponent turns percent into a fraction. A rate of 8.25 is 825 with scale
    // 2, so 10000 cents are taxed as 10000 * 825 / 10^4 = 825 cents. The comparison before it
    // keeps the addition from wrapping.
    std::optional<Int128> d = r->scale <= std::numeric_limits<std::uint32_t>::max() - 2 ? pow10(r->scale + 2) : std::nullopt;
    if (n && d) {
      if (auto q = divide_rounded(*n, *d, mode)) tax = fit64(*q);
    }
  }
  if (!tax) {
    // Reached when the rate has too many digits or a product overflows. It follows the same modes
    // as the exact path, with the same tolerance of a millionth around whole cents.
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
  // The sum is formed in 128 bits, so large cent values cannot overflow on the way, and a total
  // below zero becomes 0.
  const Int128 total = std::max<Int128>(0, static_cast<Int128>(sub) - disc + *tax);
  return {static_cast<double>(*tax) / 100.0, static_cast<double>(total) / 100.0};
}

// A rate other than 0 is used as stored. Otherwise the rate is worked back from the tax amount: 8
// on a base of 100 gives 8 percent. Without a positive tax or base it is 0, which also avoids
// dividing by zero.
double effective_tax_rate(std::optional<double> tax_rate, std::optional<double> tax_amount,
                          const std::optional<std::string>& tax_base, double subtotal, double discount) {
  const double base = tax_base && *tax_base == "post_discount" ? std::max(subtotal - discount, 0.0) : subtotal;
  if (tax_rate && *tax_rate != 0.0) return *tax_rate;
  const double amount = tax_amount.value_or(0.0);
  if (amount > 0 && base > 0) return amount / base * 100.0;
  return 0.0;
}

// Applies the invoice's own rate, base and rounding to another subtotal. With no stored rate, a
// tax of 8 on 100 means 8 percent, so a new subtotal of 150 is taxed 12. The discount is limited
// to the old subtotal for finding the rate and to the new one for applying it.
TaxAndTotal invoice_tax_and_total(const InvoiceFigures& invoice, double new_subtotal) {
  const double discount = invoice.discount_amount.value_or(0.0);
  const double stored_subtotal = invoice.subtotal.value_or(0.0);
  const double rate = effective_tax_rate(invoice.tax_rate, invoice.tax_amount, invoice.tax_base, stored_subtotal,
                                         clamp_to(discount, stored_subtotal));
  return compute_tax_amount(invoice.tax_base, invoice.tax_rounding, new_subtotal, rate,
                            clamp_to(discount, new_subtotal));
}

double cent_round(double x) { return std::round(x * 100.0) / 100.0; }

// Turns the withdrawal level into status and is_deleted. From level 1 the status becomes
// cancelled; at level 2 the invoice is also deleted, unless a live payment still points at it, in
// which case it stays visible. The result is none when is_deleted did not change, and otherwise
// the new value, true meaning deleted. Callers run this last, after the totals and status have
// been derived.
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
  // The CASE appears in both the assignment and the condition, so a row that already has the right
  // value is not touched. The change count read below depends on that.
  if (auto r = db.execute(fmt::format("UPDATE invoices SET is_deleted = CASE WHEN {0} THEN 0 ELSE 1 END WHERE id = ? "
                                      "AND COALESCE(withdrawal, 0) = 2 AND COALESCE(is_deleted, 0) <> CASE WHEN {0} "
                                      "THEN 0 ELSE 1 END",
                                      kLivePayment),
                          invoice_id);
      !r) {
    return fail(fmt::format("deriving whether deleted invoice {} stays live: {}", invoice_id, r.error()));
  }
  // This count belongs to the second UPDATE alone. A change of the status to cancelled is
  // therefore not reported through the result.
  if (db.changes() == 0) return std::optional<bool>{};
  auto v = db.query_value("SELECT COALESCE(is_deleted, 0) FROM invoices WHERE id = ?", invoice_id);
  if (!v) return fail(fmt::format("reading invoice {} after deriving it: {}", invoice_id, v.error()));
  const bool deleted = *v && std::holds_alternative<std::int64_t>(**v) && std::get<std::int64_t>(**v) != 0;
  return std::optional<bool>{deleted};
}

// Fixes, once per old invoice, whether its rows account for its stored figures. Invoices at
// derivation level 2 and those with a legacy_invoice_rows entry are passed over, so repeating the
// call judges only what is left.
Status judge_underived_invoices(Connection& db) {
  std::vector<InvoiceFigures> invoices;
  {
    // The list is read in full, and the block ends the statement, before the loop below writes to
    // the table this query looks at.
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
    ASSIGN_OR_RETURN(auto coverage, billing::judge_invoice_rows(db, inv));
    RETURN_IF_ERROR(billing::keep_invoice_row_coverage(db, inv.id, coverage));
  }
  return ok();
}

}  // namespace kalvoro::db

namespace kalvoro::db {

// Accepts three ASCII letters in either case with white space around them: " usd " gives "USD".
// Other text, an empty one included, gives none. Only the form is checked, not whether such a
// currency exists.
std::optional<std::string> normalize_currency_code(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view v = *text;
  // Unicode white space at both ends: ASCII blanks plus the common multi-byte spaces.
  auto strip = [&](bool front) {
    static constexpr std::string_view kSpaces[] = {"\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                                   "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009",
                                                   "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
                                                   "\u0085"};
    // Strips one blank per round and starts over, because ASCII and multi-byte spaces can be mixed
    // in any order. The loop ends on an empty text or after a round that found nothing.
    for (bool again = true; again && !v.empty();) {
      again = false;
      const char c = front ? v.front() : v.back();
      if (c == ' ' || (c >= '\t' && c <= '\r')) {
        front ? v.remove_prefix(1) : v.remove_suffix(1);
        again = true;
        continue;
      }
      for (auto sp : kSpaces) {
        if (front ? v.starts_with(sp) : v.ends_with(sp)) {
          front ? v.remove_prefix(sp.size()) : v.remove_suffix(sp.size());
          again = true;
          break;
        }
      }
    }
  };
  strip(true);
  strip(false);
  // The size is in bytes. Three bytes that form one non-ASCII character pass here and are refused
  // by the letter test below.
  if (v.size() != 3) return std::nullopt;
  std::string out;
  for (char c : v) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

// std::to_chars without a format gives the shortest text that reads back as the same double, so
// messages show 0.1 and not its long binary expansion. NaN and the infinities get fixed names
// first.
std::string shortest_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

namespace billing {

namespace {

constexpr std::string_view kLive = "(is_deleted = 0 OR is_deleted IS NULL)";

std::string now_stamp(const AppContext& ctx) { return utc_timestamp_now(*ctx.clock); }

// Dates on invoices and payments follow the local calendar day, whereas the row stamps from
// now_stamp are in UTC.
std::string local_date(const AppContext& ctx) {
  const auto t = to_local(ctx.clock->wall());
  return fmt::format("{:04}-{:02}-{:02}", t.date.year, t.date.month, t.date.day);
}

Result<WriteTransaction> begin_tx(const AppContext& ctx, const PoolHandle& pool, std::string_view what) {
  auto tx = WriteTransaction::begin(ctx, pool);
  if (!tx) return fail(fmt::format("Failed to start {}tx: {}", what, tx.error()));
  return tx;
}

Status commit_tx(WriteTransaction& tx, std::string_view what) {
  if (auto r = tx.commit(); !r) return fail(fmt::format("Failed to commit {} tx: {}", what, r.error()));
  return ok();
}

// With live_only false, deleted rows are found too. The code that reads an invoice back after
// deriving it needs that, since the derivation may just have deleted it.
Result<std::optional<Invoice>> read_invoice(Connection& db, std::string_view id, bool live_only) {
  return query_record<Invoice>(db,
                               fmt::format("SELECT {} FROM invoices WHERE id = ?{}", record_columns<Invoice>(),
                                           live_only ? fmt::format(" AND {}", kLive) : std::string()),
                               id);
}

// Sum of a REAL column of an invoice's live rows, 0 when none.
Result<double> live_sum(Connection& db, std::string_view table, std::string_view column, std::string_view id) {
  return query_scalar<double>(
      db,
      fmt::format("SELECT CAST(COALESCE(SUM({}), 0) AS REAL) FROM {} WHERE invoice_id = ? AND COALESCE(is_deleted, 0) = 0",
                  column, table),
      0.0, id);
}

std::string two_decimals(double v) { return fmt::format("{:.2f}", v); }

bool is_known_status(std::string_view status) {
  for (auto s : kKnownStatuses)
    if (s == status) return true;
  return false;
}

// The stamps, change-log row and audit row of an invoice whose row the caller's SQL changed.
Status stamp_invoice(WriteTransaction& tx, std::string_view id) {
  // The whole row is read back and encoded for the log, so this has to come after the last UPDATE
  // of the invoice in the transaction. A change made later would be missing from the entry.
  ASSIGN_OR_RETURN(auto row, read_invoice(tx.db(), id, false));
  if (!row) return fail(std::string(kNoRowsError), ErrorKind::NotFound);
  RETURN_IF_ERROR(tx.updated("invoices", id, json::encode(*row)));
  return ok();
}

}  // namespace

InvoiceFigures figures_of(const Invoice& inv) {
  return InvoiceFigures{inv.id,       inv.subtotal,    inv.tax_rate, inv.tax_amount, inv.discount_amount,
                        inv.total,    inv.amount_paid, inv.tax_base, inv.tax_rounding};
}

// An invoice bills its work while it is live and either neither withdrawn nor cancelled, or still
// holding a live payment. A cancelled invoice with money on it thus keeps its visit from being
// billed again. The alias is pasted into the SQL text, so it must be a plain identifier, and bp is
// taken by the inner query.
std::string billing_invoice_predicate(std::string_view a) {
  return fmt::format(
      "(COALESCE({0}.is_deleted, 0) = 0 AND ((COALESCE({0}.withdrawal, 0) = 0 AND {0}.status <> 'cancelled') OR "
      "EXISTS (SELECT 1 FROM payments bp WHERE bp.invoice_id = {0}.id AND COALESCE(bp.is_deleted, 0) = 0)))",
      a);
}


// A failed read gives none, the same as no setting, and the tax is then charged on the subtotal
// before the discount.
std::optional<std::string> read_tax_base_setting(Connection& db) {
  auto v = query_scalar<std::optional<std::string>>(db, "SELECT tax_base FROM branding LIMIT 1", std::nullopt);
  return v ? *v : std::nullopt;
}

// The explicit value wins over the stored setting, and either one is normalized to one of the
// three names. A failed read stops the caller here, since falling back to "nearest" would fix the
// wrong mode on the invoice.
Result<std::string> read_tax_rounding_setting(const std::optional<std::string>& explicit_value, Connection& db) {
  if (explicit_value) return std::string(tax_rounding_name(parse_tax_rounding(*explicit_value)));
  auto v = query_scalar<std::optional<std::string>>(
      db, "SELECT tax_rounding FROM branding WHERE COALESCE(is_deleted, 0) = 0 LIMIT 1", std::nullopt);
  if (!v) return fail("Failed to read the clinic's tax rounding: " + v.error());
  if (!*v) return std::string("nearest");
  return std::string(tax_rounding_name(parse_tax_rounding(**v)));
}

// The stored text goes through the same check as user input, so a malformed setting counts as no
// currency.
std::optional<std::string> read_default_currency(Connection& db) {
  auto v = query_scalar<std::optional<std::string>>(db, "SELECT default_currency FROM branding LIMIT 1", std::nullopt);
  return v ? normalize_currency_code(*v) : std::nullopt;
}

// Returns the message to show, or none when the line is valid. The test for finite values comes
// first because a NaN would pass comparisons with an upper bound. Zero is allowed for both
// numbers.
std::optional<std::string> validate_line_amounts(double quantity, double unit_price) {
  auto bad = [](double v) { return !std::isfinite(v) || v < 0; };
  if (bad(quantity))
    return fmt::format("Item quantity must be a finite, non-negative number (got {}).", shortest_decimal(quantity));
  if (bad(unit_price))
    return fmt::format("Item unit price must be a finite, non-negative number (got {}).", shortest_decimal(unit_price));
  if (auto big = above_bound(quantity, kMaxCount, "Item quantity")) return big;
  if (auto big = above_bound(unit_price, kMaxMoney, "Item unit price")) return big;
  // Two factors within their own limits can still have a product that is too large, so the total
  // is tested separately.
  if (auto big = above_bound(quantity * unit_price, kMaxMoney, "An item's total (quantity times unit price)")) return big;
  return std::nullopt;
}

// The sum here is a plain double, used only for the bound; insert_invoice adds up the subtotal
// that is stored, in cents. An empty list has a subtotal of 0 and passes.
std::optional<std::string> validate_invoice_amounts(const std::vector<CreateInvoiceItemInput>& items,
                                                    const std::optional<double>& discount) {
  double subtotal = 0;
  for (const auto& item : items) {
    if (auto bad = validate_line_amounts(item.quantity, item.unit_price)) return bad;
    subtotal += item.quantity * item.unit_price;
  }
  if (auto big = above_bound(subtotal, kMaxMoney, "An invoice's subtotal")) return big;
  return validate_discount(discount);
}

std::optional<std::string> validate_discount(const std::optional<double>& discount) {
  if (!discount) return std::nullopt;
  // Refused before it is turned into cents, where a value this far out would read as 0; a smaller
  // negative one is judged in cents by the command itself.
  if (!std::isfinite(*discount) || *discount < -kMaxMoney)
    return fmt::format("Discount must be zero or positive (got {}).", number_text(*discount));
  return above_bound(*discount, kMaxMoney, "Discount");
}

std::optional<std::string> validate_payment_amount(double amount) {
  // Written as a negation so that NaN, for which each comparison is false, is refused as well.
  if (!(amount > 0)) return std::string("Payment amount must be greater than zero");
  if (auto big = above_bound(amount, kMaxMoney, "Payment amount")) return big;
  auto e = parse_f64_decimal(amount);
  // The scale is the number of decimals in the shortest text: 10.5 has one and passes, 10.005 has
  // three and is refused. Rounding instead would record a sum other than the one entered.
  if (!e || e->scale > 2)
    return fmt::format("Payment amount can have at most two decimals (got {}).", shortest_decimal(amount));
  return std::nullopt;
}

// Builds a number from the local year and month, the first four characters of the device id in
// upper case and a counter. With 12 rows under the prefix and an offset of 0 the counter is 0013.
// The offset lets a caller step past a number that turned out to be taken, because the count stays
// the same until a row is inserted.
Result<std::string> next_invoice_number(Connection& db, const AppContext& ctx, std::uint32_t offset) {
  const auto t = to_local(ctx.clock->wall());
  std::string device = ctx.device_id.substr(0, 4);
  for (char& c : device) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string prefix = fmt::format("INV-{:04}{:02}-{}-", t.date.year, t.date.month, device);
  // Every row with the prefix counts, withdrawn ones too. A range over the number's index rather than
  // LIKE, which would read every invoice of the ledger on each creation.
  std::string after = prefix;
  // Raising the final '-' to the next character, '.', gives the first text after all those that
  // start with the prefix. It serves as the exclusive upper end of the range.
  after.back() = static_cast<char>(after.back() + 1);
  ASSIGN_OR_RETURN(auto n, query_scalar<std::int64_t>(
                               db, "SELECT COUNT(*) FROM invoices WHERE invoice_number >= ? AND invoice_number < ?",
                               std::int64_t{0}, prefix, after));
  // Four digits are the minimum width, not a limit: the counter after 9999 is 10000.
  return fmt::format("{}{:04}", prefix, n + static_cast<std::int64_t>(offset) + 1);
}

std::string today_issue_date(const AppContext& ctx) { return local_date(ctx); }

// Assigns inv.invoice_number and inserts the row, moving to the next number while the current one
// is taken. It gives up after 100 retries. The literal 2 in the SQL marks the invoice as one whose
// figures come from its rows, so read_invoice_derivation does not look for a legacy entry.
Status insert_numbered_invoice(Connection& db, const AppContext& ctx, Invoice& inv) {
  for (std::uint32_t retries = 0;; ++retries) {
    ASSIGN_OR_RETURN(inv.invoice_number, next_invoice_number(db, ctx, retries));
    auto st = db.prepare(
        "INSERT INTO invoices (id, invoice_number, patient_id, appointment_id, status, issue_date, due_date, subtotal, "
        "tax_rate, tax_amount, discount_amount, total, amount_paid, notes, tax_base, currency, tax_rounding, "
        "created_at, updated_at, derivation) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 2)");
    if (!st) return fail(st.error());
    // The order must match the column list above; derivation is not bound, as it stands in the SQL
    // itself.
    st->bind_all(inv.id, inv.invoice_number, inv.patient_id, inv.appointment_id, inv.status, inv.issue_date,
                 inv.due_date, inv.subtotal, inv.tax_rate, inv.tax_amount, inv.discount_amount, inv.total,
                 inv.amount_paid, inv.notes, inv.tax_base, inv.currency, inv.tax_rounding, inv.created_at,
                 inv.updated_at);
    auto r = st->run();
    if (r) return ok();
    if (!r.error().is(ErrorKind::Unique) || retries >= 100) return fail(r.error());
    // Another writer took this number: try the next one. Any other key clash is the caller's.
    st = Statement();
    // A uniqueness error does not say here which key clashed. If the number is in fact free, the
    // clash was on another key, and retrying with new numbers would not cure it.
    ASSIGN_OR_RETURN(auto taken, query_scalar<std::int64_t>(db, "SELECT EXISTS(SELECT 1 FROM invoices WHERE "
                                                                "invoice_number = ?)",
                                                            std::int64_t{0}, inv.invoice_number));
    if (!taken) return fail(r.error());
  }
}

// Writes an invoice and its lines in the caller's transaction and leaves the commit to the caller.
// The patient and amounts are checked before the first insert. The subtotal comes from the rounded
// lines, and the settings missing from the input are filled in from the branding row.
Result<NewInvoice> insert_invoice(WriteTransaction& tx, const CreateInvoiceInput& in) {
  const AppContext& ctx = tx.context();
  Connection& db = tx.db();
  // The patient may have been made on another device and not be here yet: say so, rather than let
  // the foreign key speak.
  auto held = query_scalar<std::int64_t>(db, "SELECT EXISTS(SELECT 1 FROM patients WHERE id = ?)", std::int64_t{0},
                                         in.patient_id);
  if (!held) return fail(fmt::format("reading patient {}: {}", in.patient_id, held.error()));
  if (*held == 0) return fail(std::string("Patient not found"), ErrorKind::NotFound);
  Invoice inv;
  inv.id = new_uuid_v4();
  const std::string now = now_stamp(ctx);
  inv.created_at = now;
  inv.updated_at = now;
  inv.issue_date = in.issue_date ? *in.issue_date : local_date(ctx);
  inv.patient_id = in.patient_id;
  inv.appointment_id = in.appointment_id;
  inv.due_date = in.due_date;
  inv.notes = in.notes;
  // A new invoice starts as a draft with nothing paid; finalize_invoice is what moves it on to
  // sent.
  inv.status = "draft";
  inv.amount_paid = 0.0;

  std::vector<double> line_totals;
  if (auto bad = validate_invoice_amounts(in.items, in.discount_amount)) return fail(*bad);
  // The subtotal is added up in whole cents, so 3 × 0.1 is 0.30 and not 0.30000000000000004.
  Int128 sum_cents = 0;
  for (const auto& item : in.items) {
    // Each line is rounded before it is added, so the printed line totals add up to the subtotal
    // exactly.
    const std::int64_t c = line_total_cents(item.quantity, item.unit_price);
    line_totals.push_back(static_cast<double>(c) / 100.0);
    sum_cents += c;
  }
  inv.subtotal = static_cast<double>(sum_cents) / 100.0;

  // The practice's settings are read inside the transaction, so the invoice takes the ones that
  // stand when it is written.
  double rate = 0;
  if (in.tax_rate) {
    rate = *in.tax_rate;
  } else {
    auto v = query_scalar<std::optional<double>>(db, "SELECT default_tax_rate FROM branding LIMIT 1", std::nullopt);
    rate = v && *v ? **v : 0.0;
  }
  // NaN has to be named, since both comparisons are false for it. The check comes after the
  // default is read, so a stored default out of range is refused too.
  if (std::isnan(rate) || rate < 0 || rate > 100)
    return fail(fmt::format("Tax rate must be between 0 and 100 (got {}).", shortest_decimal(rate)));
  // Rounding down works in the practice's favour, so 5.009 becomes 5.00. It also turns -0.001 into
  // -0.01, which the next line refuses instead of accepting it as 0.
  const double discount = static_cast<double>(to_cents(TaxRounding::Down, in.discount_amount.value_or(0.0))) / 100.0;
  if (discount < 0) return fail(fmt::format("Discount must be zero or positive (got {}).", shortest_decimal(discount)));
  if (discount > inv.subtotal)
    return fail(fmt::format("Discount ({}) cannot exceed subtotal ({}).", two_decimals(discount),
                            two_decimals(inv.subtotal)));
  inv.discount_amount = discount;
  inv.tax_base = in.tax_base ? in.tax_base : read_tax_base_setting(db);
  ASSIGN_OR_RETURN(inv.tax_rounding, read_tax_rounding_setting(in.tax_rounding, db));
  // A currency in the input that does not pass the check counts as absent, and the practice's
  // default takes its place.
  inv.currency = normalize_currency_code(in.currency);
  if (!inv.currency) inv.currency = read_default_currency(db);
  const auto figures = compute_tax_amount(inv.tax_base, inv.tax_rounding, inv.subtotal, rate, discount);
  inv.tax_rate = rate;
  inv.tax_amount = figures.tax;
  inv.total = figures.total;

  // The invoice goes in before its lines, which carry its id. This call also sets the number, so
  // the log entry below must be encoded after it.
  RETURN_IF_ERROR(insert_numbered_invoice(db, ctx, inv));
  NewInvoice out;
  for (std::size_t i = 0; i < in.items.size(); ++i) {
    const auto& item = in.items[i];
    InvoiceItem line{new_uuid_v4(),  inv.id,        item.description, item.quantity,
                     item.unit_price, line_totals[i], item.item_type,   item.reference_id,
                     now};
    RETURN_IF_ERROR(insert_record(db, line));
    out.lines.push_back(std::move(line));
  }
  // The log entries follow once all rows are in, the invoice ahead of its lines.
  RETURN_IF_ERROR(tx.created("invoices", inv.id, json::encode(inv)));
  for (const auto& line : out.lines) RETURN_IF_ERROR(tx.created("invoice_items", line.id, json::encode(line)));
  out.invoice = std::move(inv);
  return out;
}

Result<Invoice> create_invoice_record(const AppContext& ctx, const PoolHandle& pool, const CreateInvoiceInput& in) {
  return create_invoice_record(ctx, pool, in, nullptr);
}

Result<Invoice> create_invoice_record(const AppContext& ctx, const PoolHandle& pool, const CreateInvoiceInput& in,
                                      const InvoiceGuard& guard) {
  // Invalid lines are refused before a write transaction is opened. insert_invoice repeats the
  // check, because it can also be called with a transaction from elsewhere.
  for (const auto& item : in.items)
    if (auto bad = validate_line_amounts(item.quantity, item.unit_price)) return fail(*bad);
  ASSIGN_OR_RETURN(auto tx, begin_tx(ctx, pool, ""));
  // The guard runs inside the transaction and before anything is written, so what it finds still
  // holds when the invoice is inserted. Its error ends the call without an invoice.
  if (guard) RETURN_IF_ERROR(guard(tx.db()));
  ASSIGN_OR_RETURN(auto made, insert_invoice(tx, in));
  RETURN_IF_ERROR(commit_tx(tx, "create_invoice"));
  return std::move(made.invoice);
}

// ---- Derivation -------------------------------------------------------------------------------

Result<RowCoverage> judge_invoice_rows(Connection& db, const InvoiceFigures& inv) {
  auto st = db.prepare(
      "SELECT CAST((SELECT COALESCE(SUM(total), 0) FROM invoice_items WHERE invoice_id = ?1 AND "
      "COALESCE(is_deleted, 0) = 0) AS REAL), CAST((SELECT COALESCE(SUM(amount), 0) FROM payments WHERE "
      "invoice_id = ?1 AND COALESCE(is_deleted, 0) = 0) AS REAL)");
  if (!st) return fail(fmt::format("reading the rows of invoice {}: {}", inv.id, st.error()));
  st->bind(1, inv.id);
  auto row = st->step();
  if (!row || !*row) return fail(fmt::format("reading the rows of invoice {}: {}", inv.id, row ? Error("no row") : row.error()));
  // The live lines are taken as the subtotal and the tax and total are worked out from them, as a
  // later derivation would do it.
  const double l = cent_round(st->real(0));
  const auto [tax, total] = invoice_tax_and_total(inv, l);
  RowCoverage c;
  // The lines count as complete only if subtotal, tax and total all match to the cent. Lines of
  // 100 under a stored subtotal of 150 are incomplete, and so are matching lines whose
  // recalculated tax is off by 0.01. Deriving such an invoice without its gap would change figures
  // that have already been issued.
  c.lines_complete = l == cent_round(inv.subtotal.value_or(0.0)) && tax == cent_round(inv.tax_amount.value_or(0.0)) &&
                     total == cent_round(inv.total.value_or(0.0));
  c.payments_complete = cent_round(st->real(1)) == cent_round(inv.amount_paid.value_or(0.0));
  return c;
}

Status keep_invoice_row_coverage(Connection& db, std::string_view id, const RowCoverage& c) {
  // OR IGNORE keeps the first judgement. After a row has been added or removed, the same
  // comparison would come out differently and say nothing about how the invoice arrived.
  if (auto r = db.execute(
          "INSERT OR IGNORE INTO legacy_invoice_rows (invoice_id, lines_complete, payments_complete) VALUES (?, ?, ?)",
          id, c.lines_complete, c.payments_complete);
      !r)
    return fail(fmt::format("keeping the row coverage of invoice {}: {}", id, r.error()));
  return ok();
}

// Says whether lines and payments can be trusted to give the invoice's figures; none means there
// is no such invoice. The first question about an old invoice also writes the answer down, so this
// needs a connection that may write, and it must run before the rows are changed.
Result<std::optional<RowCoverage>> read_invoice_derivation(Connection& db, std::string_view id) {
  auto inv = read_invoice(db, id, false);
  if (!inv) return fail(fmt::format("reading invoice {}: {}", id, inv.error()));
  if (!*inv) return std::optional<RowCoverage>{};
  auto level = query_scalar<std::int64_t>(db, "SELECT COALESCE(derivation, 0) FROM invoices WHERE id = ?",
                                          std::int64_t{0}, id);
  if (!level) return fail(fmt::format("reading how invoice {} is derived: {}", id, level.error()));
  // From level 2 on, the legacy table is not consulted and a default RowCoverage is returned.
  if (*level >= 2) return std::optional<RowCoverage>{RowCoverage{}};
  auto st = db.prepare("SELECT lines_complete, payments_complete FROM legacy_invoice_rows WHERE invoice_id = ?");
  if (!st) return fail(fmt::format("reading the row coverage of invoice {}: {}", id, st.error()));
  st->bind(1, id);
  auto row = st->step();
  if (!row) return fail(fmt::format("reading the row coverage of invoice {}: {}", id, row.error()));
  if (*row) return std::optional<RowCoverage>{RowCoverage{st->int64(0) != 0, st->int64(1) != 0}};
  ASSIGN_OR_RETURN(auto coverage, judge_invoice_rows(db, figures_of(**inv)));
  RETURN_IF_ERROR(keep_invoice_row_coverage(db, id, coverage));
  return std::optional<RowCoverage>{coverage};
}

// Returns what the stored figures hold beyond the live rows. With a stored subtotal of 150 and
// lines of 100 the gap is 50; after a line of 20 is added, 120 + 50 gives 170. Callers must ask
// before they change rows, or the change would disappear into the gap.
Result<InvoiceRowGaps> read_invoice_figures(Connection& db, std::string_view id) {
  ASSIGN_OR_RETURN(auto coverage, read_invoice_derivation(db, id));
  // A missing invoice and one with complete rows both give empty gaps, so callers need no special
  // case for them.
  if (!coverage || (coverage->lines_complete && coverage->payments_complete)) return InvoiceRowGaps{};
  auto st = db.prepare(
      "SELECT CAST(subtotal AS REAL), CAST(COALESCE(amount_paid, 0) AS REAL), CAST((SELECT COALESCE(SUM(total), 0) "
      "FROM invoice_items WHERE invoice_id = ?1 AND COALESCE(is_deleted, 0) = 0) AS REAL), CAST((SELECT "
      "COALESCE(SUM(amount), 0) FROM payments WHERE invoice_id = ?1 AND COALESCE(is_deleted, 0) = 0) AS REAL) FROM "
      "invoices WHERE id = ?1");
  if (!st) return fail(fmt::format("reading the figures of invoice {}: {}", id, st.error()));
  st->bind(1, id);
  auto row = st->step();
  if (!row || !*row)
    return fail(fmt::format("reading the figures of invoice {}: {}", id, row ? std::string(kNoRowsError) : row.error()));
  InvoiceRowGaps gaps;
  if (!coverage->lines_complete) gaps.lines_gap = cent_round(st->real(0) - st->real(2));
  if (!coverage->payments_complete) gaps.payments_gap = cent_round(st->real(1) - st->real(3));
  return gaps;
}

// Sets the subtotal to the live lines plus the gap and derives tax, total and status from it. A
// missing invoice is an error here, while recompute_invoice_payment_status lets it pass.
Status recompute_invoice_totals(Connection& db, const AppContext& ctx, std::string_view id, double gap) {
  const std::string stamp = now_stamp(ctx);
  ASSIGN_OR_RETURN(double sum, live_sum(db, "invoice_items", "total", id));
  const double subtotal = cent_round(sum + gap);
  ASSIGN_OR_RETURN(auto inv, read_invoice(db, id, false));
  if (!inv) return fail(std::string(kNoRowsError), ErrorKind::NotFound);
  // The row was read before the UPDATE, so the rate can still be worked back from the old subtotal
  // and tax. After the update, both would already be the new ones.
  const auto [tax, total] = invoice_tax_and_total(figures_of(*inv), subtotal);
  const double paid = inv->amount_paid.value_or(0.0);
  std::string status = inv->status;
  // Cancelled is final for this step. Otherwise a larger total can move an invoice from paid to
  // partial, and a smaller one back to paid. With nothing paid, the status is left alone.
  if (status != "cancelled") {
    if (total > 0 && paid >= total) status = "paid";
    else if (paid > 0) status = "partial";
  }
  // A row that already holds these figures is left as it is, so deriving it again writes nothing.
  return db.execute(
      "UPDATE invoices SET subtotal = ?1, tax_amount = ?2, total = ?3, status = ?4, updated_at = ?5 WHERE id = ?6 AND "
      "(subtotal IS NOT ?1 OR tax_amount IS NOT ?2 OR total IS NOT ?3 OR status IS NOT ?4)",
      subtotal, tax, total, status, stamp, id);
}

// Sets amount_paid to the live payments plus the gap and moves the status to fit. With a total of
// 100, a payment of 40 gives partial, and voiding it gives sent. It reads the stored total, so the
// totals have to be recomputed first.
Status recompute_invoice_payment_status(Connection& db, std::string_view id, double gap) {
  ASSIGN_OR_RETURN(auto inv, read_invoice(db, id, false));
  if (!inv) return ok();
  ASSIGN_OR_RETURN(double sum, live_sum(db, "payments", "amount", id));
  const double paid = cent_round(sum + gap);
  std::string status = inv->status;
  if (status != "cancelled") {
    // A total of 0 does not count as paid by itself. With nothing paid, draft and overdue are
    // kept, since neither of them came from a payment.
    if (inv->total > 0 && paid >= inv->total) status = "paid";
    else if (paid > 0) status = "partial";
    else if (status != "draft" && status != "overdue") status = "sent";
  }
  // IS NOT also compares NULL as a value, so a row with no amount_paid yet is updated, and one
  // that already matches is not.
  return db.execute(
      "UPDATE invoices SET amount_paid = ?1, status = ?2 WHERE id = ?3 AND (amount_paid IS NOT ?1 OR status IS NOT ?2)",
      paid, status, id);
}

// Brings an invoice into line with its rows in a fixed order: totals, then payments, which are
// compared with the new total, then the withdrawal, which overrides the status. The result is that
// of apply_invoice_withdrawal, and none also for a missing invoice.
Result<std::optional<bool>> rederive_invoice(Connection& db, const AppContext& ctx, std::string_view id,
                                             const std::optional<InvoiceRowGaps>& gaps) {
  ASSIGN_OR_RETURN(auto coverage, read_invoice_derivation(db, id));
  if (!coverage) return std::optional<bool>{};
  // Looks for rows of any kind, deleted ones included. After the last payment is voided, its
  // deleted row still causes a recalculation down to 0, while an invoice that has no rows at all
  // keeps its stored figures.
  auto any_rows = [&](std::string_view table, std::string_view what) -> Result<bool> {
    auto v = query_scalar<std::int64_t>(db, fmt::format("SELECT EXISTS(SELECT 1 FROM {} WHERE invoice_id = ?)", table),
                                        std::int64_t{0}, id);
    if (!v) return fail(fmt::format("reading the {} of invoice {}: {}", what, id, v.error()));
    return *v != 0;
  };
  // Complete rows are summed without a gap. Incomplete ones need the gap read before the change;
  // if the caller gave none, the stored figures stay as they are.
  if (coverage->lines_complete) {
    ASSIGN_OR_RETURN(bool rows, any_rows("invoice_items", "lines"));
    if (rows) RETURN_IF_ERROR(recompute_invoice_totals(db, ctx, id, 0.0));
  } else if (gaps && gaps->lines_gap) {
    RETURN_IF_ERROR(recompute_invoice_totals(db, ctx, id, *gaps->lines_gap));
  }
  if (coverage->payments_complete) {
    ASSIGN_OR_RETURN(bool rows, any_rows("payments", "payments"));
    if (rows) RETURN_IF_ERROR(recompute_invoice_payment_status(db, id, 0.0));
  } else if (gaps && gaps->payments_gap) {
    RETURN_IF_ERROR(recompute_invoice_payment_status(db, id, *gaps->payments_gap));
  }
  return apply_invoice_withdrawal(db, id);
}

// ---- Payments ---------------------------------------------------------------------------------

namespace {

// The lookup is limited to one invoice and to live rows, so a voided payment is not returned as
// the answer to a repeated request.
Result<std::optional<Payment>> payment_with_key(Connection& db, std::string_view invoice_id, std::string_view key) {
  return query_record<Payment>(
      db,
      fmt::format("SELECT {} FROM payments WHERE invoice_id = ? AND idempotency_key = ? AND {} LIMIT 1",
                  record_columns<Payment>(), kLive),
      invoice_id, key);
}

}  // namespace

// Records a payment once per idempotency key and rederives the invoice in the same transaction. A
// repeated request with a known key gets the earlier payment back and writes nothing.
Result<Payment> add_payment(const AppContext& ctx, const PoolHandle& pool, const AddPaymentInput& in) {
  Payment p;
  p.id = new_uuid_v4();
  p.created_at = now_stamp(ctx);
  p.payment_date = in.payment_date ? *in.payment_date : local_date(ctx);
  p.invoice_id = in.invoice_id;
  p.amount = in.amount;
  p.payment_method = in.payment_method;
  p.reference_number = in.reference_number;
  p.notes = in.notes;
  p.idempotency_key = in.idempotency_key;
  if (auto bad = validate_payment_amount(in.amount)) return fail(*bad);

  bool retry_lookup = false;
  std::string insert_error;
  {
    ASSIGN_OR_RETURN(auto tx, begin_tx(ctx, pool, ""));
    Connection& db = tx.db();
    ASSIGN_OR_RETURN(auto inv, read_invoice(db, in.invoice_id, true));
    if (!inv) return fail(std::string(kInvoiceNotFound));
    ASSIGN_OR_RETURN(auto withdrawal, query_scalar<std::int64_t>(
                                          db, "SELECT COALESCE(withdrawal, 0) FROM invoices WHERE id = ?",
                                          std::int64_t{0}, in.invoice_id));
    // The key is looked up before the status and balance are checked. A retry of the payment that
    // settled the invoice would otherwise be refused for exceeding a balance of 0.
    if (in.idempotency_key) {
      ASSIGN_OR_RETURN(auto earlier, payment_with_key(db, in.invoice_id, *in.idempotency_key));
      if (earlier) return std::move(*earlier);  // recorded before: nothing more is written
    }
    if (inv->status == "cancelled" || withdrawal >= 1)
      return fail(std::string("Cannot record payment on a cancelled invoice. Reissue the invoice first."));
    const double balance = cent_round(inv->total - inv->amount_paid.value_or(0.0));
    // Half a cent of tolerance absorbs the noise of double arithmetic. Payments have at most two
    // decimals, so one that is a full cent too high is still refused.
    if (in.amount > balance + 0.005)
      return fail(fmt::format("Payment amount ({}) exceeds balance due ({})", two_decimals(in.amount),
                              two_decimals(balance)));
    // Taken before the insert, so that the new payment does not count as part of the old gap.
    ASSIGN_OR_RETURN(auto gaps, read_invoice_figures(db, in.invoice_id));
    if (auto r = insert_record(db, p); !r) {
      // Only a uniqueness error on a request with a key can mean that the payment is already
      // recorded. Anything else is reported at once.
      if (!in.idempotency_key || !r.error().is(ErrorKind::Unique)) return fail(r.error());
      retry_lookup = true;
      insert_error = r.error();
    } else {
      RETURN_IF_ERROR(raise_intent(db, "invoice", in.invoice_id, "derivation", 1));
      RETURN_IF_ERROR(rederive_invoice(db, ctx, in.invoice_id, gaps));
      // rederive_invoice does not write a stamp for a payment, so it is set here. It has to
      // precede stamp_invoice, which logs the row as it then stands.
      RETURN_IF_ERROR(db.execute("UPDATE invoices SET updated_at = ? WHERE id = ?", p.created_at, in.invoice_id));
      RETURN_IF_ERROR(stamp_invoice(tx, in.invoice_id));
      RETURN_IF_ERROR(tx.created("payments", p.id, json::encode(p)));
      RETURN_IF_ERROR(commit_tx(tx, "add_payment"));
      return p;
    }
  }
  // The key was taken by a row this transaction could not see: answer with that payment when it
  // is a live one of this invoice.
  if (retry_lookup) {
    // By now the block above has ended and its transaction with it, so a fresh connection can see
    // what was committed in the meantime. If no live payment of this invoice has the key, the
    // original insert error is returned.
    auto conn = pool->acquire();
    if (!conn) return fail(conn.error());
    ASSIGN_OR_RETURN(auto earlier, payment_with_key(conn->get(), in.invoice_id, *in.idempotency_key));
    if (earlier) return std::move(*earlier);
  }
  return fail(insert_error);
}

// Deletes a live payment and rederives its invoice. If the invoice was at withdrawal level 2 and
// stayed visible only because of this payment, it becomes deleted now, and the result says so.
Result<VoidPaymentResult> void_payment(const AppContext& ctx, const PoolHandle& pool, std::string_view payment_id) {
  const std::string stamp = now_stamp(ctx);
  ASSIGN_OR_RETURN(auto tx, begin_tx(ctx, pool, "void_payment "));
  Connection& db = tx.db();
  ASSIGN_OR_RETURN(auto invoice_id,
                   query_scalar<std::optional<std::string>>(
                       db, fmt::format("SELECT invoice_id FROM payments WHERE id = ? AND {}", kLive), std::nullopt,
                       payment_id));
  if (!invoice_id) return fail(std::string("Payment not found or already voided"));
  ASSIGN_OR_RETURN(auto gaps, read_invoice_figures(db, *invoice_id));
  // The invoice id and gaps were read while the payment was still live. Afterwards the query above
  // would not find it, and the gap would be too large by its amount.
  ASSIGN_OR_RETURN(bool voided, tx.delete_live("payments", payment_id, stamp));
  if (!voided) return fail(std::string("Payment not found or already voided"));
  RETURN_IF_ERROR(raise_intent(db, "invoice", *invoice_id, "derivation", 1));
  ASSIGN_OR_RETURN(auto liveness, rederive_invoice(db, ctx, *invoice_id, gaps));
  // None means the invoice's visibility did not change, so it counts as not removed.
  const bool removed = liveness.value_or(false);
  RETURN_IF_ERROR(db.execute("UPDATE invoices SET updated_at = ? WHERE id = ?", stamp, *invoice_id));
  RETURN_IF_ERROR(stamp_invoice(tx, *invoice_id));
  // The update entry alone does not say that the invoice is gone, so a "delete" entry follows it.
  if (removed) RETURN_IF_ERROR(tx.log_change("invoices", *invoice_id, "delete"));
  RETURN_IF_ERROR(commit_tx(tx, "void_payment"));
  return VoidPaymentResult{removed};
}

Result<std::vector<Payment>> get_payments_by_invoice(Connection& db, std::string_view invoice_id) {
  return query_records<Payment>(db,
                                fmt::format("SELECT {} FROM payments WHERE invoice_id = ? AND {} ORDER BY payment_date DESC",
                                            record_columns<Payment>(), kLive),
                                invoice_id);
}

// ---- Header edits, lines, finalizing and withdrawal ---------------------------------------------

Result<Invoice> update_invoice(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                               const UpdateInvoiceInput& in) {
  if (auto bad = validate_discount(in.discount_amount)) return fail(*bad);
  const std::string stamp = now_stamp(ctx);
  ASSIGN_OR_RETURN(auto tx, begin_tx(ctx, pool, "update_invoice "));
  Connection& db = tx.db();
  // Read inside the transaction: the figures below are worked out from the row as it is written.
  ASSIGN_OR_RETURN(auto row, read_invoice(db, id, true));
  if (!row) return fail(std::string(kInvoiceNotFound));
  // This copy keeps the values from before the update, against which the changes are judged
  // further down.
  const Invoice stored = std::move(*row);
  const std::string old_status = stored.status;
  // A field absent from the input keeps its stored value, and the same goes for the due date,
  // notes and tax base. None in the input therefore cannot clear one of them.
  const std::string status = in.status ? *in.status : stored.status;
  if (!is_known_status(status))
    return fail(fmt::format("Unknown invoice status '{}'. Expected one of: draft, sent, partial, paid, overdue, cancelled.",
                            status));
  const auto due_date = in.due_date ? in.due_date : stored.due_date;
  const auto notes = in.notes ? in.notes : stored.notes;
  const auto tax_base = in.tax_base ? in.tax_base : stored.tax_base;
  double discount = stored.discount_amount.value_or(0.0);
  if (in.discount_amount) {
    discount = static_cast<double>(to_cents(TaxRounding::Down, *in.discount_amount)) / 100.0;
    if (discount < 0) return fail(fmt::format("Discount must be zero or positive (got {}).", shortest_decimal(discount)));
    // Only a new discount is refused for exceeding the subtotal. A stored one may do so after
    // lines were removed, and is limited for the calculation below instead.
    if (discount > stored.subtotal)
      return fail(fmt::format("Discount ({}) cannot exceed subtotal ({}).", two_decimals(discount),
                              two_decimals(stored.subtotal)));
  }
  const double clamped = std::max(std::min(discount, stored.subtotal), 0.0);
  const double rate = in.tax_rate ? *in.tax_rate
                                  : effective_tax_rate(stored.tax_rate, stored.tax_amount, tax_base, stored.subtotal, clamped);
  if (std::isnan(rate) || rate < 0 || rate > 100)
    return fail(fmt::format("Tax rate must be between 0 and 100 (got {}).", shortest_decimal(rate)));
  const auto figures = compute_tax_amount(tax_base, stored.tax_rounding, stored.subtotal, rate, clamped);
  const double paid = stored.amount_paid.value_or(0.0);
  std::string to_store = status;
  // The money decides over the requested status: asking for "sent" with 40 of 100 paid stores
  // "partial". Only "cancelled" is taken as given, and the checks below judge it.
  if (status != "cancelled") {
    if (figures.total > 0 && paid >= figures.total) to_store = "paid";
    else if (paid > 0) to_store = "partial";
  }

  // Tested against the old status too, so an edit of the notes of an already cancelled invoice
  // that still has money on it goes through.
  if (to_store == "cancelled" && old_status != "cancelled" && paid > 0)
    return fail(std::string("This invoice has recorded payments. Void the payments before cancelling it."));
  ASSIGN_OR_RETURN(const std::int64_t withdrawal,
                   query_scalar<std::int64_t>(db, "SELECT COALESCE(withdrawal, 0) FROM invoices WHERE id = ?",
                                              std::int64_t{0}, id));
  // Either sign of a withdrawal is enough, the level or the stored status, so a cancelled invoice
  // stays cancelled whichever of the two is present.
  if ((withdrawal >= 1 || old_status == "cancelled") && to_store != "cancelled")
    return fail(std::string("A cancelled invoice cannot be reopened. Issue a new invoice."));
  ASSIGN_OR_RETURN(auto gaps, read_invoice_figures(db, id));
  RETURN_IF_ERROR(db.execute(
      fmt::format("UPDATE invoices SET status = ?, due_date = ?, tax_rate = ?, tax_amount = ?, discount_amount = ?, "
                  "total = ?, notes = ?, tax_base = ?, updated_at = ? WHERE id = ? AND {}",
                  kLive),
      to_store, due_date, rate, figures.tax, discount, figures.total, notes, tax_base, stamp, id));
  // The level is raised beside the status because the derivation works from the level and sets the
  // status again from it.
  if (to_store == "cancelled") RETURN_IF_ERROR(raise_intent(db, "invoice", id, "withdrawal", 1));
  // Intent is raised only for a value that really differs. Sending the stored rate, discount or
  // base again, as a form does, is no change of the figures.
  const bool rate_changed = in.tax_rate && (!stored.tax_rate || *stored.tax_rate != *in.tax_rate);
  const bool discount_changed = in.discount_amount && *in.discount_amount != stored.discount_amount.value_or(0.0);
  const bool base_changed = in.tax_base && (!stored.tax_base || *stored.tax_base != *in.tax_base);
  if (rate_changed || discount_changed || base_changed)
    RETURN_IF_ERROR(raise_intent(db, "invoice", id, "derivation", 1));
  RETURN_IF_ERROR(rederive_invoice(db, ctx, id, gaps));
  // The derivation may have changed figures and status again, so the logged and returned row is
  // the one read back afterwards.
  ASSIGN_OR_RETURN(auto after, read_invoice(db, id, false));
  if (!after) return fail(std::string(kNoRowsError), ErrorKind::NotFound);
  RETURN_IF_ERROR(tx.updated("invoices", id, json::encode(*after)));
  RETURN_IF_ERROR(commit_tx(tx, "update_invoice"));
  return std::move(*after);
}

namespace {

// Uses the stored amount_paid rather than the payment rows, so an old invoice whose payments are
// not all present as rows counts as paid as well. A deleted or unknown invoice gives the not-found
// error.
Status ensure_invoice_unpaid(Connection& db, std::string_view id) {
  ASSIGN_OR_RETURN(auto paid, query_scalar<std::optional<double>>(
                                  db,
                                  fmt::format("SELECT CAST(COALESCE(amount_paid, 0) AS REAL) FROM invoices WHERE id = ? AND {}", kLive),
                                  std::nullopt, id));
  if (!paid) return fail(std::string(kInvoiceNotFound));
  if (*paid > 0) return fail(std::string("This invoice has recorded payments. Void the payments before correcting its lines."));
  return ok();
}

}  // namespace

// Adds a line to an unpaid invoice. The line's total is rounded on its own, as in insert_invoice,
// so adding it later gives the same figures as including it from the start.
Result<InvoiceItem> add_invoice_item(const AppContext& ctx, const PoolHandle& pool, std::string_view invoice_id,
                                     const CreateInvoiceItemInput& in) {
  if (auto bad = validate_line_amounts(in.quantity, in.unit_price)) return fail(*bad);
  InvoiceItem line{new_uuid_v4(), std::string(invoice_id), in.description, in.quantity, in.unit_price,
                   static_cast<double>(line_total_cents(in.quantity, in.unit_price)) / 100.0, in.item_type,
                   in.reference_id, now_stamp(ctx)};
  ASSIGN_OR_RETURN(auto tx, begin_tx(ctx, pool, "add_invoice_item "));
  Connection& db = tx.db();
  RETURN_IF_ERROR(ensure_invoice_unpaid(db, invoice_id));
  ASSIGN_OR_RETURN(auto gaps, read_invoice_figures(db, invoice_id));
  RETURN_IF_ERROR(insert_record(db, line));
  RETURN_IF_ERROR(raise_intent(db, "invoice", invoice_id, "derivation", 1));
  RETURN_IF_ERROR(rederive_invoice(db, ctx, invoice_id, gaps));
  // A line changed the invoice even when its figures come out the same.
  RETURN_IF_ERROR(db.execute("UPDATE invoices SET updated_at = ? WHERE id = ?", line.created_at, invoice_id));
  RETURN_IF_ERROR(stamp_invoice(tx, invoice_id));
  RETURN_IF_ERROR(tx.created("invoice_items", line.id, json::encode(line)));
  RETURN_IF_ERROR(commit_tx(tx, "add_invoice_item"));
  return line;
}

// Removes one line from an unpaid invoice, lets the hooks react and rederives the totals, all in
// one transaction.
Status remove_invoice_item(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                           std::string_view invoice_id, const BillingHooks& hooks) {
  const std::string stamp = now_stamp(ctx);
  ASSIGN_OR_RETURN(auto tx, begin_tx(ctx, pool, "remove_invoice_item "));
  Connection& db = tx.db();
  RETURN_IF_ERROR(ensure_invoice_unpaid(db, invoice_id));
  // Only a live line of this invoice is removed; any other id is refused.
  ASSIGN_OR_RETURN(auto owner, query_scalar<std::int64_t>(
                                   db,
                                   "SELECT COUNT(*) FROM invoice_items WHERE id = ? AND invoice_id = ? AND "
                                   "COALESCE(is_deleted, 0) = 0",
                                   std::int64_t{0}, id, invoice_id));
  if (owner == 0) return fail(std::string("Invoice line not found"));
  ASSIGN_OR_RETURN(auto count, query_scalar<std::int64_t>(
                                   db, "SELECT COUNT(*) FROM invoice_items WHERE invoice_id = ? AND COALESCE(is_deleted, 0) = 0",
                                   std::int64_t{0}, invoice_id));
  // With no live line left the subtotal would fall to 0 while the invoice stayed issued, so the
  // last line is kept and cancelling is offered instead.
  if (count <= 1) return fail(std::string("An invoice must keep at least one line. Cancel the invoice instead."));
  ASSIGN_OR_RETURN(auto gaps, read_invoice_figures(db, invoice_id));
  ASSIGN_OR_RETURN(bool removed, tx.delete_live("invoice_items", id, stamp));
  if (!removed) return fail(std::string("Invoice line not found"));
  // Hooks run before the commit and inside the transaction, when the line is already deleted. An
  // error from one of them returns before the commit, so the removal is not committed either.
  for (const auto& let_go : hooks.line_removed) RETURN_IF_ERROR(let_go(tx, id));
  RETURN_IF_ERROR(raise_intent(db, "invoice", invoice_id, "derivation", 1));
  RETURN_IF_ERROR(rederive_invoice(db, ctx, invoice_id, gaps));
  RETURN_IF_ERROR(db.execute("UPDATE invoices SET updated_at = ? WHERE id = ?", stamp, invoice_id));
  RETURN_IF_ERROR(stamp_invoice(tx, invoice_id));
  return commit_tx(tx, "remove_invoice_item");
}

Result<Invoice> finalize_invoice(const AppContext& ctx, const PoolHandle& pool, std::string_view id) {
  const std::string stamp = now_stamp(ctx);
  ASSIGN_OR_RETURN(auto tx, begin_tx(ctx, pool, "finalize_invoice "));
  Connection& db = tx.db();
  // The conditions are part of the UPDATE, so checking for a draft and leaving that status are one
  // step. No derivation is needed, as neither lines nor payments change.
  RETURN_IF_ERROR(db.execute(fmt::format("UPDATE invoices SET status = 'sent', updated_at = ? WHERE id = ? AND status = "
                                         "'draft' AND COALESCE(withdrawal, 0) = 0 AND {}",
                                         kLive),
                             stamp, id));
  // The second query only finds out why nothing matched: the invoice is missing, or it is no
  // longer a draft.
  if (db.changes() == 0) {
    ASSIGN_OR_RETURN(auto status, query_scalar<std::optional<std::string>>(
                                      db, fmt::format("SELECT status FROM invoices WHERE id = ? AND {}", kLive),
                                      std::nullopt, id));
    if (!status) return fail(std::string(kInvoiceNotFound));
    return fail(fmt::format("Only draft invoices can be finalized (current status: {}).", *status));
  }
  ASSIGN_OR_RETURN(auto after, read_invoice(db, id, false));
  if (!after) return fail(std::string(kNoRowsError), ErrorKind::NotFound);
  RETURN_IF_ERROR(tx.updated("invoices", id, json::encode(*after)));
  RETURN_IF_ERROR(commit_tx(tx, "finalize_invoice"));
  return std::move(*after);
}

// Withdraws an invoice for good. Status and is_deleted are not written here: the level 2 raised
// below makes apply_invoice_withdrawal set both.
Status delete_invoice(const AppContext& ctx, const PoolHandle& pool, std::string_view id) {
  const std::string stamp = now_stamp(ctx);
  ASSIGN_OR_RETURN(auto tx, begin_tx(ctx, pool, "delete_invoice "));
  Connection& db = tx.db();
  ASSIGN_OR_RETURN(auto payments, query_scalar<std::int64_t>(
                                      db, fmt::format("SELECT COUNT(*) FROM payments WHERE invoice_id = ? AND {}", kLive),
                                      std::int64_t{0}, id));
  // Live payments would also keep apply_invoice_withdrawal from deleting the row, so the command
  // refuses first and explains what to do.
  if (payments > 0)
    return fail(std::string(
        "This invoice has payments recorded against it. Void the payments first, then delete the invoice. Deleting it "
        "now would remove the invoice from the ledger while the money it collected stays on the books."));
  ASSIGN_OR_RETURN(auto live, query_scalar<std::int64_t>(
                                  db, fmt::format("SELECT COUNT(*) FROM invoices WHERE id = ? AND {}", kLive),
                                  std::int64_t{0}, id));
  if (live == 0) return fail(std::string(kInvoiceNotFound));
  RETURN_IF_ERROR(raise_intent(db, "invoice", id, "withdrawal", 2));
  // No gaps are passed. An old invoice with incomplete rows therefore keeps its figures, and just
  // the withdrawal takes effect on it.
  RETURN_IF_ERROR(rederive_invoice(db, ctx, id));
  RETURN_IF_ERROR(db.execute("UPDATE invoices SET updated_at = ? WHERE id = ?", stamp, id));
  // One change-log row "delete" and one audit row "delete" for the withdrawal.
  RETURN_IF_ERROR(tx.log_delete("invoices", id, /*raise=*/true));
  return commit_tx(tx, "delete_invoice");
}

// ---- Readers ----------------------------------------------------------------------------------

Result<InvoiceDetail> build_invoice_detail(Connection& db, Invoice invoice) {
  InvoiceDetail d;
  // No condition on is_deleted, so an invoice of an archived patient still shows the name. The
  // fallback text covers a patient who is not in the table and one whose name is NULL.
  ASSIGN_OR_RETURN(auto name, query_scalar<std::optional<std::string>>(
                                  db, "SELECT first_name || ' ' || last_name FROM patients WHERE id = ?", std::nullopt,
                                  invoice.patient_id));
  d.patient_name = name ? *name : "Unknown Patient";
  ASSIGN_OR_RETURN(d.items, query_records<InvoiceItem>(
                                db,
                                fmt::format("SELECT {} FROM invoice_items WHERE invoice_id = ? AND {} ORDER BY created_at, rowid",
                                            record_columns<InvoiceItem>(), kLive),
                                invoice.id));
  ASSIGN_OR_RETURN(d.payments, get_payments_by_invoice(db, invoice.id));
  // Not limited to 0: an invoice with 120 paid on a total of 100 has a balance of -20.
  d.balance_due = cent_round(invoice.total - invoice.amount_paid.value_or(0.0));
  // The live payments' sum in whole cents, as the ledger rows keep it.
  std::int64_t live_cents = 0;
  for (const auto& p : d.payments) live_cents += static_cast<std::int64_t>(std::llround(p.amount * 100.0));
  const double live_paid = static_cast<double>(live_cents) / 100.0;
  // Finds a value only for an old invoice whose payment rows do not add up to its stored amount.
  // For other invoices there is no row, and the live sum is used for both figures below.
  auto stored = query_scalar<std::optional<double>>(
      db,
      "SELECT CAST(COALESCE(i.amount_paid, 0) AS REAL) FROM invoices i JOIN legacy_invoice_rows l ON l.invoice_id = "
      "i.id WHERE i.id = ? AND COALESCE(i.derivation, 0) < 2 AND l.payments_complete = 0",
      std::nullopt, invoice.id);
  if (!stored) return fail(stored.error());
  if (invoice.appointment_id) {
    // Only an invoice that still bills its visit is compared with it.
    auto bills = query_scalar<std::int64_t>(
        db, fmt::format("SELECT {} FROM invoices inv WHERE inv.id = ?", billing_invoice_predicate("inv")),
        std::int64_t{0}, invoice.id);
    if (!bills) return fail(fmt::format("reading whether invoice {} bills its work: {}", invoice.id, bills.error()));
    if (*bills != 0) {
      ASSIGN_OR_RETURN(auto sides, compare_invoice_materials(db, invoice.id, *invoice.appointment_id));
      // Stays at its default when the invoice has no visit or no longer bills it.
      d.materials_diverged = money_diverges(sides.first, sides.second);
    }
  }
  // Held cash is what the payment rows prove, collected what the invoice says was paid. An old
  // invoice with 80 stored and rows for 50 shows 50 held and 80 collected; the two are equal on
  // the others.
  d.held_cash = cent_round(live_paid);
  d.collected = cent_round(*stored ? **stored : live_paid);
  // Moved last, because the lines above still read the id, the visit and the amounts from it.
  d.invoice = std::move(invoice);
  return d;
}

Result<InvoiceDetail> get_invoice(Connection& db, std::string_view id) {
  ASSIGN_OR_RETURN(auto inv, read_invoice(db, id, true));
  if (!inv) return fail(std::string(kInvoiceNotFound));
  return build_invoice_detail(db, std::move(*inv));
}

namespace {

// Builds the condition shared by the list, count, summary and search readers; the invoices table
// must have the alias i. Values go in as placeholders, so a new condition needs its value at the
// same place in ledger_binds.
std::string ledger_where(const InvoiceFilter& f) {
  std::string w = "(i.is_deleted = 0 OR i.is_deleted IS NULL)";
  // Takes no parameter, so ledger_binds has nothing for it. Left unset, the filter shows invoices
  // of archived and other patients together.
  if (f.archived)
    w += *f.archived ? " AND i.patient_id IN (SELECT id FROM patients WHERE is_deleted = 1)"
                     : " AND i.patient_id NOT IN (SELECT id FROM patients WHERE is_deleted = 1)";
  if (f.status) w += " AND i.status = ?";
  if (f.patient_id) w += " AND i.patient_id = ?";
  if (f.from) w += " AND i.issue_date >= ?";
  if (f.to) w += " AND i.issue_date <= ?";
  if (f.payment_method)
    w += " AND EXISTS (SELECT 1 FROM payments pm WHERE pm.invoice_id = i.id AND COALESCE(pm.is_deleted, 0) = 0 AND "
         "pm.payment_method = ?)";
  // instr finds the text literally, so % and _ in a search have no special meaning as they would
  // with LIKE. The two placeholders are for the number and the patient's full name.
  if (f.search)
    w += " AND (instr(lower(i.invoice_number), ?) > 0 OR EXISTS (SELECT 1 FROM patients sp WHERE sp.id = i.patient_id "
         "AND instr(lower(sp.first_name || ' ' || sp.last_name), ?) > 0))";
  return w;
}

// The filter's parameters in the order ledger_where() places them.
std::vector<std::string> ledger_binds(const InvoiceFilter& f) {
  std::vector<std::string> out;
  if (f.status) out.push_back(*f.status);
  if (f.patient_id) out.push_back(*f.patient_id);
  if (f.from) out.push_back(*f.from);
  if (f.to) out.push_back(*f.to);
  if (f.payment_method) out.push_back(*f.payment_method);
  if (f.search) {
    std::string needle;
    // SQLite's lower() folds ASCII letters, so the needle is folded byte by byte to match. It is
    // pushed twice, once for each placeholder.
    for (char c : *f.search) needle.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    out.push_back(needle);
    out.push_back(needle);
  }
  return out;
}

// Advances i past the filter's values, so the caller goes on binding the paging values at the next
// free position.
void bind_ledger(Statement& st, const InvoiceFilter& f, int& i) {
  for (const auto& value : ledger_binds(f)) st.bind(i++, value);
}

}  // namespace

Result<std::vector<InvoiceDetail>> list_invoices(Connection& db, const InvoiceFilter& filter,
                                                 const std::optional<PageRequest>& page) {
  // Paging after a known row compares the pair (created_at, id) in the same order as the sort. The
  // id decides between rows with equal stamps, so such rows are neither skipped nor repeated at a
  // page's edge.
  const bool after = page && page->after;
  std::string sql = fmt::format("SELECT {} FROM invoices i WHERE {}{} ORDER BY i.created_at DESC, i.id DESC",
                                record_columns<Invoice>("i"), ledger_where(filter),
                                after ? " AND (i.created_at, i.id) < (?, ?)" : "");
  if (page) sql += " LIMIT ? OFFSET ?";
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(sql));
  int index = 1;
  bind_ledger(st, filter, index);
  if (after) {
    st.bind(index++, page->after->created_at);
    st.bind(index++, page->after->id);
  }
  if (page) {
    st.bind(index++, page->limit);
    // After a key, the comparison has already passed over the earlier rows; an offset on top would
    // skip rows of this page.
    st.bind(index++, after ? std::int64_t{0} : page->offset);
  }
  ASSIGN_OR_RETURN(auto rows, read_records<Invoice>(st));
  // Lets go of the statement before the loop, where build_invoice_detail runs several queries per
  // invoice on the same connection.
  st = Statement();
  std::vector<InvoiceDetail> out;
  out.reserve(rows.size());
  for (auto& inv : rows) {
    ASSIGN_OR_RETURN(auto d, build_invoice_detail(db, std::move(inv)));
    out.push_back(std::move(d));
  }
  return out;
}

// Gives a page of the ledger with one query, without the per-invoice queries of list_invoices. If
// the kept rows are current, name and held cash are read from ledger_rows; if not, the same
// columns are computed from expressions.
Result<std::vector<LedgerRow>> list_ledger_rows(Connection& db, const InvoiceFilter& filter, const PageRequest& page) {
  ASSIGN_OR_RETURN(bool kept, ledger_rows_current(db));
  const bool after = page.after.has_value();
  // The invoices lead (CROSS JOIN): the page walks the ledger's order index and finds each kept
  // row beside it by the same key. The archived patients' invoices are few among many: their rows
  // lead instead, through the kept rows' index of them in the same order.
  const bool archived_rows = kept && filter.archived == std::optional<bool>(true);
  InvoiceFilter rest = filter;
  // The condition r.archived = 1 takes over this part of the filter. The rest is used for both the
  // SQL text and the binds, so the two stay in step.
  if (archived_rows) rest.archived.reset();
  std::string sql = fmt::format(
      "SELECT {}, {}, {}, (SELECT CAST(COALESCE(i.amount_paid, 0) AS REAL) FROM legacy_invoice_rows l WHERE "
      "l.invoice_id = i.id AND COALESCE(i.derivation, 0) < 2 AND l.payments_complete = 0) FROM {} WHERE {}{}{} "
      "ORDER BY {}.created_at DESC, {}.id DESC LIMIT ? OFFSET ?",
      record_columns<Invoice>("i"), kept ? "r.patient_name" : ledger_row_name("i"),
      kept ? "r.held_cents" : ledger_row_held("i"),
      archived_rows ? "ledger_rows r INDEXED BY idx_ledger_rows_archived CROSS JOIN invoices i ON i.id = r.id AND "
                      "i.created_at = r.created_at"
      : kept        ? "invoices i CROSS JOIN ledger_rows r ON r.created_at = i.created_at AND r.id = i.id"
                    : "invoices i",
      ledger_where(rest), archived_rows ? " AND r.archived = 1" : "",
      after ? fmt::format(" AND ({0}.created_at, {0}.id) < (?, ?)", archived_rows ? "r" : "i") : "",
      // The kept rows' key is the invoices': either orders the same rows alike.
      archived_rows ? "r" : "i", archived_rows ? "r" : "i");
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(sql));
  int index = 1;
  bind_ledger(st, rest, index);
  if (after) {
    st.bind(index++, page.after->created_at);
    st.bind(index++, page.after->id);
  }
  st.bind(index++, page.limit);
  st.bind(index++, after ? std::int64_t{0} : page.offset);
  // The invoice's own columns come first. The name, the held cents and the stored amount follow at
  // extra, extra + 1 and extra + 2, in the order of the SELECT.
  const int extra = record_column_count<Invoice>();
  std::vector<LedgerRow> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    LedgerRow r;
    ASSIGN_OR_RETURN(r.invoice, read_record<Invoice>(st));
    r.patient_name = st.opt_text(extra).value_or("Unknown Patient");
    r.held_cash = static_cast<double>(st.int64(extra + 1)) / 100.0;
    // NULL says that the invoice is not an old one with incomplete payments, and the held cash
    // then counts as collected, as in build_invoice_detail.
    const auto stored = st.is_null(extra + 2) ? std::nullopt : std::optional<double>(st.real(extra + 2));
    r.collected = cent_round(stored.value_or(r.held_cash));
    r.balance_due = cent_round(r.invoice.total - r.invoice.amount_paid.value_or(0.0));
    out.push_back(std::move(r));
  }
}

Result<std::int64_t> count_invoices(Connection& db, const InvoiceFilter& filter) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(fmt::format("SELECT COUNT(*) FROM invoices i WHERE {}", ledger_where(filter))));
  int index = 1;
  bind_ledger(st, filter, index);
  ASSIGN_OR_RETURN(bool row, st.step());
  return row ? st.int64(0) : std::int64_t{0};
}

Result<LedgerSummary> summarize_invoices(Connection& db, const InvoiceFilter& filter) {
  LedgerSummary out;
  // A list narrowed only by archived patients and status reads the kept totals.
  if (!filter.patient_id && !filter.search && !filter.from && !filter.to && !filter.payment_method) {
    ASSIGN_OR_RETURN(auto kept, kept_ledger_figures(db, filter.archived, filter.status));
    if (kept) {
      for (const auto& k : *kept) {
        // The kept rows are per currency. Counts are added across currencies, but money stays
        // apart, since sums of different currencies mean nothing.
        out.invoices += k.invoices;
        out.drafts += k.drafts;
        out.pending += k.pending;
        out.paid += k.paid;
        out.currencies.push_back(CurrencySummary{k.currency, static_cast<double>(k.billed) / 100.0,
                                                 static_cast<double>(k.collected) / 100.0,
                                                 static_cast<double>(k.outstanding) / 100.0,
                                                 static_cast<double>(k.credit) / 100.0});
      }
      return out;
    }
  }
  // One pass over the filtered invoices. Figures are whole cents, so their sums are exact integers.
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(fmt::format(
                                "SELECT i.currency, COUNT(*), COALESCE(SUM(i.status = 'draft'), 0), "
                                "COALESCE(SUM(i.status IN ('sent', 'partial')), 0), COALESCE(SUM(i.status = 'paid'), 0), "
                                "SUM(CASE WHEN i.status <> 'cancelled' THEN CAST(ROUND(i.total * 100) AS INTEGER) ELSE 0 "
                                "END), SUM(CAST(ROUND(COALESCE(i.amount_paid, 0) * 100) AS INTEGER)), SUM(CASE WHEN "
                                "i.status <> 'cancelled' THEN MAX(CAST(ROUND((i.total - COALESCE(i.amount_paid, 0)) * 100) "
                                "AS INTEGER), 0) ELSE 0 END), SUM(CASE WHEN i.status <> 'cancelled' THEN "
                                "MAX(CAST(ROUND((COALESCE(i.amount_paid, 0) - i.total) * 100) AS INTEGER), 0) ELSE 0 END) "
                                "FROM invoices i WHERE {} GROUP BY i.currency ORDER BY i.currency",
                                ledger_where(filter))));
  int index = 1;
  bind_ledger(st, filter, index);
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    // Cancelled invoices are in this count and in the collected money, but not in the billed,
    // outstanding or credit sums.
    out.invoices += st.int64(1);
    out.drafts += st.int64(2);
    out.pending += st.int64(3);
    out.paid += st.int64(4);
    // Outstanding and credit are limited to 0 per invoice before they are summed. One overpaid by
    // 20 and one short by 50 show a credit of 20 and 50 outstanding, not 30 net. Invoices without
    // a currency form a group of their own.
    out.currencies.push_back(CurrencySummary{st.opt_text(0), static_cast<double>(st.int64(5)) / 100.0,
                                             static_cast<double>(st.int64(6)) / 100.0,
                                             static_cast<double>(st.int64(7)) / 100.0,
                                             static_cast<double>(st.int64(8)) / 100.0});
  }
  return out;
}

// Lists a patient's completed visits that no invoice covers, latest first, with the fee and the
// materials of each. Fees come with the first query, and materials are added from a second one.
Result<std::vector<PendingBillingRow>> get_pending_billing_for_patient(Connection& db, std::string_view patient_id) {
  // The fee of a visit: its visible service lines (a service added on two devices counts once), else
  // the appointment's own fee, else 0. A visit without a fee is billed by its materials line alone,
  // so a line of either kind pointing at the visit covers it.
  const std::string sql = fmt::format(
      "SELECT a.id, a.date, a.appointment_type, s.name, CAST(COALESCE((SELECT SUM(aps.service_fee) FROM "
      "appointment_services aps WHERE aps.appointment_id = a.id AND {0}), a.service_fee, 0) AS REAL) FROM "
      "appointments a LEFT JOIN services s ON s.id = a.service_id WHERE a.patient_id = ? AND a.status = 'completed' "
      // An invoice of the visit, or one holding a line that points at it: each sought from the visit
      // (through the invoices' visit index and the lines' reference index), never by reading every invoice.
      "AND (a.is_deleted = 0 OR a.is_deleted IS NULL) AND NOT EXISTS (SELECT 1 FROM invoices inv WHERE "
      "inv.appointment_id = a.id AND {1}) AND NOT EXISTS (SELECT 1 FROM invoice_items ii JOIN invoices inv ON inv.id = "
      "ii.invoice_id WHERE ii.reference_id = a.id AND ii.item_type IN ('service', 'material') AND (ii.is_deleted = 0 "
      "OR ii.is_deleted IS NULL) AND {1}) "
      "ORDER BY a.date DESC, a.start_time DESC",
      natural_key_visible_predicate(kAppointmentServicesKey, "aps"), billing_invoice_predicate("inv"));
  ASSIGN_OR_RETURN(auto st, db.prepare(sql));
  st.bind(1, patient_id);
  std::vector<PendingBillingRow> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    // Materials start at 0 and stay there for a visit without any; the loop at the end fills in
    // the others.
    out.push_back(PendingBillingRow{st.text(0), st.text(1), st.text(2), st.opt_text(3), st.real(4), 0.0});
  }
  // Materials priced per row in exact cents, rounded up to the cent, summed per visit.
  ASSIGN_OR_RETURN(auto mt, db.prepare(
                                "SELECT m.appointment_id, CAST(COALESCE(m.quantity_used, 0) AS REAL), "
                                "CAST(COALESCE(m.unit_cost, 0) AS REAL) FROM appointment_materials_used m JOIN "
                                "appointments a ON a.id = m.appointment_id WHERE a.patient_id = ? AND "
                                "(m.is_deleted = 0 OR m.is_deleted IS NULL)"));
  mt.bind(1, patient_id);
  std::map<std::string, Int128> cents;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, mt.step());
    if (!row) break;
    // Rounding per row matches how invoice lines are priced: three rows of 0.333 give 0.34 each,
    // so 1.02, where rounding the sum once would give 1.00. A missing map entry starts at 0.
    cents[mt.text(0)] += line_total_cents(mt.real(1), mt.real(2));
  }
  // The sums cover all visits of the patient. Those already billed or not completed have no row in
  // out and are ignored.
  for (auto& r : out)
    if (auto it = cents.find(r.appointment_id); it != cents.end()) r.materials_total = static_cast<double>(it->second) / 100.0;
  return out;
}

// Built on first use and shared by search_invoices and install_billing_indexes, so the index that
// is searched has the same definition as the one installed. The {0} stands for the table name or
// alias.
const search::IndexDef& invoice_search_index() {
  static const search::IndexDef index{
      "invoice_search", "invoices", "concat_ws(char(10), {0}.invoice_number, {0}.status)", {"invoice_number", "status"},
      {}, "number and status"};
  return index;
}

// Combines the ledger filter with a text search over number and status, and returns full details
// like list_invoices. The filter's text and values are handed on separately, so both must come
// from the same filter.
Result<std::vector<InvoiceDetail>> search_invoices(Connection& db, const InvoiceFilter& filter,
                                                   const InvoiceSearch& s, std::optional<std::int64_t> limit) {
  search::ListShape list;
  list.table = "invoices";
  list.alias = "i";
  list.select = record_columns<Invoice>("i");
  list.where = ledger_where(filter);
  list.where_binds = ledger_binds(filter);
  list.order = "i.created_at DESC, i.id DESC";
  // Names an index whose last columns are created_at and id, so that the walk already follows the
  // sort order. The patient goes before the status when both are set. These names must match those
  // created in install_billing_indexes.
  list.walk_index = filter.patient_id ? "idx_invoices_patient_created"
                    : filter.status   ? "idx_invoices_status_created"
                                      : "idx_invoices_created_order";
  search::TextSearch text{.query = s.query, .fields = {"i.invoice_number", "i.status"}, .codes = {{"i.status", s.statuses}}};
  ASSIGN_OR_RETURN(auto st, search::search_statement(db, invoice_search_index(), list, text, limit));
  ASSIGN_OR_RETURN(auto rows, read_records<Invoice>(st));
  // The statement is dropped before further queries run on the connection, as in list_invoices.
  st = Statement();
  std::vector<InvoiceDetail> out;
  out.reserve(rows.size());
  for (auto& inv : rows) {
    ASSIGN_OR_RETURN(auto d, build_invoice_detail(db, std::move(inv)));
    out.push_back(std::move(d));
  }
  return out;
}

// Can be run again on the same database, since each CREATE has IF NOT EXISTS. The indexes go in
// first, followed by the kept ledger totals and the search index.
Status install_billing_indexes(Connection& db) {
  RETURN_IF_ERROR(db.exec(
      "CREATE INDEX IF NOT EXISTS idx_invoices_created_order ON invoices(created_at, id);"
      "CREATE INDEX IF NOT EXISTS idx_invoices_patient_created ON invoices(patient_id, created_at, id);"
      "CREATE INDEX IF NOT EXISTS idx_invoices_status_created ON invoices(status, created_at, id);"
      // The archived patients' ids, which every ledger list sets apart, read from a small index
      // instead of every patient.
      "CREATE INDEX IF NOT EXISTS idx_patients_archived_ids ON patients(id) WHERE is_deleted = 1;"));
  RETURN_IF_ERROR(install_ledger_totals(db));
  return search::install_index(db, invoice_search_index());
}

}  // namespace billing
}  // namespace kalvoro::db
