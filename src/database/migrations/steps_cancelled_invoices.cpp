// Invoices move to the withdrawal model: levels set from the old flags, deleted invoices that still
// hold live payments brought back, statuses derived, missing tax rates filled and old invoices
// judged against their rows.
//
// The invoice arithmetic below is a copy of the billing rules as they stood when this step was
// written: a file of that version must become the same rows whatever billing does later.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "database/migrations/schema.hpp"
#include "database/migrations/steps.hpp"

namespace kalvoro::db::migrations {

namespace {

using Int128 = __int128;

constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();

// How a fraction of a cent is settled. Up and Down move toward plus and minus infinity, not away
// from and toward zero, because divide_rounded starts from a floor: -2.3 becomes -2 with Up and -3
// with Down.
enum class Rounding { Up, Down, Nearest };

// The value is mantissa / 10^scale, so 19.99 is held as 1999 with scale 2 and no binary error
// enters the cent arithmetic.
struct Decimal {
  Int128 mantissa = 0;
  std::uint32_t scale = 0;
};

// Empty on overflow. The callers pass that emptiness up until to_cents or tax_and_total falls back
// to double arithmetic.
std::optional<Int128> checked_mul(Int128 a, Int128 b) {
  Int128 r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Square-and-multiply over the bits of k. 10^38 is the largest power a signed 128-bit integer
// holds, so any k above 38 gives nothing.
std::optional<Int128> pow10(std::uint32_t k) {
  Int128 result = 1, base = 10;
  while (k) {
    if (k & 1) {
      auto r = checked_mul(result, base);
      if (!r) return std::nullopt;
      result = *r;
    }
    k >>= 1;
    // The base is squared only while bits remain. For k = 38 the last base used is 10^32, and
    // squaring it once more would overflow and reject a result that fits.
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
  // As a double this literal is 2^63, one past the largest 64-bit integer, so the comparison has
  // to include equality. Casting a double outside the range would be undefined behaviour.
  if (y >= 9223372036854775807.0) return kMax64;
  if (y <= -9223372036854775808.0) return kMin64;
  // Both callers pass a value already brought to a whole number, so the cast drops no fraction.
  return static_cast<std::int64_t>(y);
}

// A NaN counts as absent and the other argument wins. clamp_to therefore turns a NaN into the
// limit, while -5 with limit 100 gives 0 and 120 gives 100.
double fmin_nan(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }
double fmax_nan(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }
double clamp_to(double x, double limit) { return fmax_nan(fmin_nan(x, limit), 0.0); }

Rounding parse_rounding(std::string_view text) {
  if (text == "up") return Rounding::Up;
  if (text == "down") return Rounding::Down;
  // Any text other than "up" or "down" ends here, so an unknown setting rounds to the nearest cent
  // instead of failing.
  return Rounding::Nearest;
}

// The exact value of a double from its shortest fixed text; none past 36 digits.
std::optional<Decimal> exact_decimal(double amount) {
  if (!std::isfinite(amount)) return std::nullopt;
  // The longest fixed text of a double, a tiny fraction with its leading zeros, stays under 350
  // characters, so 400 is enough.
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
  // The leading zero of a fraction counts as a digit too. A mantissa under 10^36 can still be
  // multiplied by 100 within 128 bits, which round_to_cents_exact needs.
  if (integer.size() + fraction.size() > 36) return std::nullopt;
  Int128 m = 0;
  for (std::string_view part : {integer, fraction}) {
    for (char c : part) {
      auto r = checked_mul(m, 10);
      if (!r || __builtin_add_overflow(*r, static_cast<Int128>(c - '0'), &m)) return std::nullopt;
    }
  }
  // The digits of both parts are read as one integer and the scale counts those after the point:
  // -12.5 gives mantissa -125 with scale 1.
  return Decimal{negative ? -m : m, static_cast<std::uint32_t>(fraction.size())};
}

// Divides to a whole number under the given mode; d must be positive. The remainder is first made
// non-negative, so -7 / 2 starts as -4 with remainder 1 and the later comparisons need no case for
// the sign.
std::optional<Int128> divide_rounded(Int128 n, Int128 d, Rounding mode) {
  if (d <= 0) return std::nullopt;
  Int128 q = n / d;
  Int128 r = n % d;
  if (r < 0) {  // floor division
    q -= 1;
    r += d;
  }
  if (r == 0) return q;
  // A quotient within a millionth of a whole number is taken as that number before the mode is
  // looked at. 10.00000001 stays 10 even with Up, and 9.99999999 becomes 10 even with Down.
  auto small = checked_mul(r, 1000000);
  auto near_next = checked_mul(d - r, 1000000);
  if (!small || !near_next) return std::nullopt;
  if (*small <= d) return q;
  if (*near_next <= d) return q + 1;
  switch (mode) {
    case Rounding::Up: return q + 1;
    case Rounding::Down: return q;
    case Rounding::Nearest: break;
  }
  auto twice = checked_mul(r, 2);
  if (!twice) return std::nullopt;
  // Exact halves go away from zero. 2.5 has floor 2 and moves up to 3, while -2.5 has floor -3 and
  // stays there, hence the test on the sign of n.
  if (*twice > d || (*twice == d && n >= 0)) return q + 1;
  return q;
}

std::optional<std::int64_t> round_to_cents_exact(double amount, Int128 multiplier, std::uint32_t scale, Rounding mode) {
  auto e = exact_decimal(amount);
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

std::int64_t to_cents(Rounding mode, double amount) {
  // The exact path matters at half cents: 1.005 gives 101 here, while 1.005 * 100.0 in doubles
  // falls just below 100.5 and would round to 100. The double path serves amounts the exact one
  // refuses, and non-finite ones give 0.
  if (auto exact = round_to_cents_exact(amount, 1, 0, mode)) return *exact;
  const double y = amount * 100.0;
  if (!std::isfinite(y)) return 0;
  return saturate(std::round(y));
}

struct TaxAndTotal {
  double tax = 0;
  double total = 0;
};

// Works out tax and total in currency units by one of two methods, chosen by whether the invoice
// stores a rounding setting. With subtotal 100, rate 7.25 and discount 20, post_discount taxes 80
// and gives 5.80 and 85.80; any other base setting, or none, taxes 100 and gives 7.25 and 87.25.
TaxAndTotal tax_and_total(const std::optional<std::string>& tax_base, const std::optional<std::string>& tax_rounding,
                          double subtotal, double rate, double discount) {
  const bool post_discount = tax_base && *tax_base == "post_discount";
  // An invoice without a rounding setting keeps the plain double formula. Sending it through the
  // cent path could change its figures, and judge_invoice_rows compares them with the stored ones.
  if (!tax_rounding) {
    const double base = post_discount ? std::max(subtotal - discount, 0.0) : subtotal;
    const double tax = std::round(rate / 100.0 * base * 100.0) / 100.0;
    const double total = std::round(std::max(subtotal + tax - discount, 0.0) * 100.0) / 100.0;
    return {tax, total};
  }
  const Rounding mode = parse_rounding(*tax_rounding);
  // The subtotal rounds up to a cent and the discount down, whatever the invoice's mode, which
  // applies to the tax alone: 12.341 counts as 1235 cents and a discount of 5.559 as 555.
  const std::int64_t sub = to_cents(Rounding::Up, subtotal);
  const std::int64_t disc = std::max<std::int64_t>(0, to_cents(Rounding::Down, discount));
  const Int128 base = post_discount ? std::max<Int128>(0, static_cast<Int128>(sub) - disc) : static_cast<Int128>(sub);
  std::optional<std::int64_t> tax;
  if (auto r = exact_decimal(rate)) {
    auto n = checked_mul(base, r->mantissa);
    // The rate is a percentage, so two more decimal places go into the divisor. A base of 10000
    // cents at 7.25 is 10000 * 725 / 10^4 = 725 cents. The range test keeps scale + 2 from
    // wrapping.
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
      // The double fallback keeps the same tolerance of a millionth, so Up and Down do not move a
      // result that is whole apart from floating-point noise.
      if (std::fabs(x - rx) > 0.000001) v = mode == Rounding::Up ? std::ceil(x) : mode == Rounding::Down ? std::floor(x) : rx;
      tax = saturate(v);
    }
  }
  // Summed in 128 bits so that large cent values cannot overflow, and held at 0 when the discount
  // exceeds subtotal plus tax.
  const Int128 total = std::max<Int128>(0, static_cast<Int128>(sub) - disc + *tax);
  return {static_cast<double>(*tax) / 100.0, static_cast<double>(total) / 100.0};
}

// A set, non-zero rate as stored, else the tax amount over its base.
double effective_tax_rate(std::optional<double> tax_rate, std::optional<double> tax_amount,
                          const std::optional<std::string>& tax_base, double subtotal, double discount) {
  const double base = tax_base && *tax_base == "post_discount" ? std::max(subtotal - discount, 0.0) : subtotal;
  // A stored 0 is treated like a missing rate, so an invoice with a tax amount still gets a rate:
  // 8 on a base of 80 gives 10. Without a positive amount and base the result is 0, which also
  // avoids dividing by zero.
  if (tax_rate && *tax_rate != 0.0) return *tax_rate;
  const double amount = tax_amount.value_or(0.0);
  if (amount > 0 && base > 0) return amount / base * 100.0;
  return 0.0;
}

struct InvoiceFigures {
  std::string id;
  std::optional<double> subtotal, tax_rate, tax_amount, discount_amount, total, amount_paid;
  std::optional<std::string> tax_base, tax_rounding;
};

// The tax and total of an invoice after its subtotal changed, under its own stored settings.
TaxAndTotal invoice_tax_and_total(const InvoiceFigures& invoice, double new_subtotal) {
  const double discount = invoice.discount_amount.value_or(0.0);
  const double stored_subtotal = invoice.subtotal.value_or(0.0);
  // The rate comes from the stored subtotal, since the stored tax amount belongs to it, and is
  // then applied to the new one. With 20 tax on a stored 200 and no rate, a new subtotal of 150 is
  // taxed 15. The discount is clamped separately against each subtotal.
  const double rate = effective_tax_rate(invoice.tax_rate, invoice.tax_amount, invoice.tax_base, stored_subtotal,
                                         clamp_to(discount, stored_subtotal));
  return tax_and_total(invoice.tax_base, invoice.tax_rounding, new_subtotal, rate, clamp_to(discount, new_subtotal));
}

double cent_round(double x) { return std::round(x * 100.0) / 100.0; }

// A withdrawn invoice's status follows its level; a deleted one stays live exactly while it holds a
// live payment.
Status apply_invoice_withdrawal(Connection& db, std::string_view invoice_id) {
  if (auto r = db.execute(
          "UPDATE invoices SET status = 'cancelled' WHERE id = ? AND COALESCE(withdrawal, 0) >= 1 AND status <> "
          "'cancelled'",
          invoice_id);
      !r) {
    return fail(fmt::format("deriving the status of withdrawn invoice {}: {}", invoice_id, r.error()));
  }
  constexpr std::string_view kLivePayment =
      "EXISTS (SELECT 1 FROM payments p WHERE p.invoice_id = invoices.id AND COALESCE(p.is_deleted, 0) = 0)";
  // The last condition leaves out rows that already have the right flag, so the change count
  // checked below tells whether this update altered the invoice.
  if (auto r = db.execute(fmt::format("UPDATE invoices SET is_deleted = CASE WHEN {0} THEN 0 ELSE 1 END WHERE id = ? "
                                      "AND COALESCE(withdrawal, 0) = 2 AND COALESCE(is_deleted, 0) <> CASE WHEN {0} "
                                      "THEN 0 ELSE 1 END",
                                      kLivePayment),
                          invoice_id);
      !r) {
    return fail(fmt::format("deriving whether deleted invoice {} stays live: {}", invoice_id, r.error()));
  }
  if (db.changes() == 0) return ok();
  auto v = db.query_value("SELECT COALESCE(is_deleted, 0) FROM invoices WHERE id = ?", invoice_id);
  if (!v) return fail(fmt::format("reading invoice {} after deriving it: {}", invoice_id, v.error()));
  return ok();
}

// Whether an old invoice's live lines and payments account for its stored figures, kept once in
// legacy_invoice_rows.
Status judge_invoice_rows(Connection& db, const InvoiceFigures& inv) {
  auto st = db.prepare(
      "SELECT CAST((SELECT COALESCE(SUM(total), 0) FROM invoice_items WHERE invoice_id = ?1 AND "
      "COALESCE(is_deleted, 0) = 0) AS REAL), CAST((SELECT COALESCE(SUM(amount), 0) FROM payments WHERE "
      "invoice_id = ?1 AND COALESCE(is_deleted, 0) = 0) AS REAL)");
  if (!st) return fail(fmt::format("reading the rows of invoice {}: {}", inv.id, st.error()));
  st->bind(1, inv.id);
  auto row = st->step();
  if (!row || !*row)
    return fail(fmt::format("reading the rows of invoice {}: {}", inv.id,
                            row ? std::string("no row") : std::string(row.error())));
  const double l = cent_round(st->real(0));
  const auto [tax, total] = invoice_tax_and_total(inv, l);
  // The lines count as complete when their sum matches the stored subtotal and the tax and total
  // recomputed from that sum match too. Both sides are rounded to cents, which makes comparing
  // doubles with == meaningful.
  const bool lines_complete = l == cent_round(inv.subtotal.value_or(0.0)) &&
                              tax == cent_round(inv.tax_amount.value_or(0.0)) &&
                              total == cent_round(inv.total.value_or(0.0));
  const bool payments_complete = cent_round(st->real(1)) == cent_round(inv.amount_paid.value_or(0.0));
  st = Statement();
  // OR IGNORE keeps the first verdict, so a repeated run does not replace what was recorded
  // earlier.
  if (auto r = db.execute(
          "INSERT OR IGNORE INTO legacy_invoice_rows (invoice_id, lines_complete, payments_complete) VALUES (?, ?, ?)",
          inv.id, lines_complete, payments_complete);
      !r)
    return fail(fmt::format("keeping the row coverage of invoice {}: {}", inv.id, r.error()));
  return ok();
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
  // Judging starts after the list is read to its end, because it inserts into legacy_invoice_rows,
  // the table the SELECT filters on.
  for (const auto& inv : invoices) {
    if (auto r = judge_invoice_rows(db, inv); !r) return r;
  }
  return ok();
}

}  // namespace

Status step_94(Connection& db, const StepContext& ctx) {
  static constexpr std::string_view kColumns[][2] = {
      {"withdrawal", "ALTER TABLE invoices ADD COLUMN withdrawal INTEGER NOT NULL DEFAULT 0"},
      {"derivation", "ALTER TABLE invoices ADD COLUMN derivation INTEGER NOT NULL DEFAULT 0"},
  };
  // SQLite has no IF NOT EXISTS for ADD COLUMN, so the table is asked first. That lets the step
  // run again on a file that already has one or both columns.
  for (const auto& [column, alter] : kColumns) {
    auto v = db.query_value("SELECT COUNT(*) FROM pragma_table_info('invoices') WHERE name = ?", column);
    if (!v) return fail(v.error());
    if (*v && std::holds_alternative<std::int64_t>(**v) && std::get<std::int64_t>(**v) > 0) continue;
    if (auto r = db.exec(alter); !r) return r;
  }
  // The SELECT that lists the invoices to judge names tax_rounding, so the column has to exist
  // before the transaction below.
  if (auto r = ensure_tax_rounding_column(db, "invoices"); !r) return r;
  if (auto r = db.exec(
          "CREATE INDEX IF NOT EXISTS idx_invoice_items_reference ON invoice_items(reference_id);"
          "CREATE TABLE IF NOT EXISTS legacy_invoice_rows (invoice_id TEXT PRIMARY KEY REFERENCES invoices(id) ON "
          "DELETE CASCADE, lines_complete INTEGER NOT NULL, payments_complete INTEGER NOT NULL)");
      !r) {
    return r;
  }

  return in_transaction(db, [&](Connection& c) -> Status {
    // Deleted invoices get level 2 even when their status is cancelled, since the next update
    // touches level 0 alone.
    if (auto r = c.exec("UPDATE invoices SET withdrawal = 2 WHERE COALESCE(is_deleted, 0) = 1 AND withdrawal < 2"); !r)
      return r;
    if (auto r = c.exec("UPDATE invoices SET withdrawal = 1 WHERE status = 'cancelled' AND withdrawal = 0"); !r) return r;
    std::vector<std::string> revive;
    {
      // The ids are collected before anything is revived, because the loop below clears the
      // is_deleted flag this query selects on.
      auto st = c.prepare(
          "SELECT id FROM invoices WHERE withdrawal = 2 AND COALESCE(is_deleted, 0) = 1 AND EXISTS (SELECT 1 FROM "
          "payments p WHERE p.invoice_id = invoices.id AND COALESCE(p.is_deleted, 0) = 0) ORDER BY rowid");
      if (!st) return fail(st.error());
      for (;;) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        revive.push_back(st->text(0));
      }
    }
    if (auto r = c.exec("UPDATE invoices SET status = 'cancelled' WHERE withdrawal >= 1 AND status <> 'cancelled'"); !r)
      return r;
    for (const auto& id : revive) {
      if (auto r = apply_invoice_withdrawal(c, id); !r) return fail("v94 revival: " + r.error());
      auto version = c.query_value("SELECT COALESCE(sync_version, 0) FROM invoices WHERE id = ?", id);
      if (!version) return fail(version.error());
      const std::int64_t v =
          *version && std::holds_alternative<std::int64_t>(**version) ? std::get<std::int64_t>(**version) : 0;
      // A revived invoice is recorded as an update at its current sync version, or 0 if that is
      // not an integer. The levels and statuses set in bulk above get no such record here.
      if (auto r = ctx.write_sync_change(c, SyncChange{"invoice", id, "update", "{}", v, ctx.device_id}); !r) return r;
    }

    struct Missing {
      std::string id;
      std::optional<double> rate, amount, subtotal, discount;
      std::optional<std::string> base;
    };
    std::vector<Missing> missing;
    {
      auto st = c.prepare(
          "SELECT id, tax_rate, tax_amount, subtotal, discount_amount, tax_base FROM invoices WHERE "
          "COALESCE(tax_amount, 0) > 0 AND (tax_rate IS NULL OR tax_rate = 0)");
      if (!st) return fail(st.error());
      for (;;) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        missing.push_back({st->text(0), st->opt_real(1), st->opt_real(2), st->opt_real(3), st->opt_real(4), st->opt_text(5)});
      }
    }
    for (const auto& m : missing) {
      const double subtotal = m.subtotal.value_or(0.0);
      const double discount = std::max(std::min(m.discount.value_or(0.0), subtotal), 0.0);
      const double rate = effective_tax_rate(m.rate, m.amount, m.base, subtotal, discount);
      // A rate of 0 means no positive base was left to divide by, and the row keeps its missing
      // rate.
      if (rate > 0) {
        if (auto r = c.execute("UPDATE invoices SET tax_rate = ? WHERE id = ?", rate, m.id); !r) return r;
      }
    }
    // Judged last, so the invoices are read with the tax rates just filled in, and within the same
    // transaction, so a failure here undoes the earlier updates as well.
    if (auto r = judge_underived_invoices(c); !r) return fail("v94 row coverage: " + r.error());
    return ok();
  });
}

}  // namespace kalvoro::db::migrations
