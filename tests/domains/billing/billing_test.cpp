// Invoice money arithmetic in whole cents: amounts read from their shortest decimal text, ties and
// the one-millionth tolerance, the tax modes, and the rate of a stored invoice.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "domains/billing/billing.hpp"

using namespace kalvoro::db;

namespace {

TEST(BillingArithmetic, ToCentsReadsTheShortestDecimalText) {
  struct Case {
    TaxRounding mode;
    double amount;
    std::int64_t cents;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Scaling the double itself would miss some of these: 0.29 * 100 is 28.999999999999996, which
  // Down would cut to 28, and the double nearest 0.1 lies slightly above it, so Up on its exact
  // value would give 11. Nearest sends ties away from zero, hence 1 and -1 for half a cent. NaN
  // and infinity give 0, while 1e17, finite but 1e19 in cents, is clamped to the int64 maximum.
  const Case cases[] = {
      {TaxRounding::Up, 0.1, 10},       {TaxRounding::Down, 0.29, 29},    {TaxRounding::Nearest, 12.5, 1250},
      {TaxRounding::Up, 0.001, 1},      {TaxRounding::Down, 0.009, 0},    {TaxRounding::Nearest, 0.005, 1},
      {TaxRounding::Nearest, -0.005, -1}, {TaxRounding::Up, std::nan(""), 0}, {TaxRounding::Up, inf, 0},
      {TaxRounding::Nearest, 1e17, std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(to_cents(c.mode, c.amount), c.cents) << c.amount;
}

TEST(BillingArithmetic, LineTotalsRoundUpBeyondAMillionthOfACent) {
  struct Case {
    double quantity, price;
    std::int64_t cents;
  };
  // 1.5 x 0.333 is 49.95 cents and goes up to 50. 3 x 0.1 must stay 30 although the double product
  // is 0.30000000000000004.
  const Case cases[] = {{3, 0.1, 30}, {1.5, 0.333, 50}, {0.3333333333333333, 3, 100}, {2, 19.99, 3998}, {0, 5, 0}};
  for (const auto& c : cases) EXPECT_EQ(line_total_cents(c.quantity, c.price), c.cents) << c.quantity << " x " << c.price;
}

TEST(BillingArithmetic, TaxUnderEachModeTiesAndTolerance) {
  struct Case {
    const char* rounding;
    double subtotal, rate;
    double tax;
  };
  // 7.25% of 1.99 is 14.4275 cents, so only "up" reaches 15. 5% of 0.5 is a tie at 2.5 cents and
  // moves away from zero for both signs. The rate of 0.0000001 on 10 gives exactly one millionth
  // of a cent, which the tolerance still absorbs, so "up" charges nothing.
  const Case cases[] = {
      {"up", 1.99, 7.25, 0.15},         {"down", 1.99, 7.25, 0.14},     {"nearest", 1.99, 7.25, 0.14},
      {"nearest", 0.5, 5, 0.03},        {"nearest", -0.5, 5, -0.03},    {"up", 10, 0.0000001, 0},
      {"Up", 1.99, 7.25, 0.14},  // another spelling is "nearest"
      {"", 1.99, 7.25, 0.14},
  };
  for (const auto& c : cases) {
    auto r = compute_tax_amount(std::nullopt, std::string(c.rounding), c.subtotal, c.rate, 0);
    EXPECT_DOUBLE_EQ(r.tax, c.tax) << c.rounding << " " << c.subtotal << " at " << c.rate;
  }
}

TEST(BillingArithmetic, DiscountsAndTaxBase) {
  // post_discount with a discount above the subtotal: nothing taxed, total floored at 0.
  auto a = compute_tax_amount(std::string("post_discount"), std::string("nearest"), 10, 16, 20);
  EXPECT_DOUBLE_EQ(a.tax, 0);
  EXPECT_DOUBLE_EQ(a.total, 0);
  // With no stored base the tax falls on the whole subtotal: 16% of 10 is 1.6, and 10 - 20 + 1.6
  // would be -8.4, so the total stops at 0.
  auto b = compute_tax_amount(std::nullopt, std::string("nearest"), 10, 16, 20);
  EXPECT_DOUBLE_EQ(b.tax, 1.6);
  EXPECT_DOUBLE_EQ(b.total, 0);
  // Here the discount comes off first: 16% of 80 is 12.8, and 80 + 12.8 is 92.8.
  auto c = compute_tax_amount(std::string("post_discount"), std::string("nearest"), 100, 16, 20);
  EXPECT_DOUBLE_EQ(c.tax, 12.8);
  EXPECT_DOUBLE_EQ(c.total, 92.8);
  // Without a stored rounding everything stays in double precision.
  auto d = compute_tax_amount(std::nullopt, std::nullopt, 100, 16, 20);
  EXPECT_DOUBLE_EQ(d.tax, 16);
  EXPECT_DOUBLE_EQ(d.total, 96);
}

TEST(BillingArithmetic, EffectiveTaxRateOfStoredInvoices) {
  struct Case {
    std::optional<double> rate, amount;
    std::optional<std::string> base;
    double subtotal, discount, expected;
  };
  // A nonzero stored rate wins, even beside an amount that contradicts it (12 against 99). A rate
  // that is zero or absent is worked out from the tax amount over its base: 8 / (100 - 20) is 10%,
  // but 16 / 100 is 16% when the base is before the discount. A zero base gives 0 instead of
  // dividing by it.
  const Case cases[] = {
      {0.0, 16.0, std::nullopt, 100, 0, 16},
      {0.0, 0.0, std::nullopt, 100, 0, 0},
      {std::nullopt, 8.0, std::string("post_discount"), 100, 20, 10},
      {std::nullopt, 16.0, std::string("post_discount"), 100, 20, 20},
      {std::nullopt, 16.0, std::string("pre_discount"), 100, 20, 16},
      {12.0, 99.0, std::nullopt, 100, 0, 12},
      {std::nullopt, 5.0, std::nullopt, 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(effective_tax_rate(c.rate, c.amount, c.base, c.subtotal, c.discount), c.expected);
  }
}

TEST(BillingArithmetic, DivideRoundedFloorsNegativeNumerators) {
  // Down means towards minus infinity, not towards zero as C++ integer division goes: -3.5 becomes
  // -4, where -7 / 2 would give -3.
  EXPECT_EQ(static_cast<long long>(*divide_rounded(-7, 2, TaxRounding::Down)), -4);
  EXPECT_EQ(static_cast<long long>(*divide_rounded(-7, 2, TaxRounding::Up)), -3);
  EXPECT_EQ(static_cast<long long>(*divide_rounded(-5, 2, TaxRounding::Nearest)), -3);
  EXPECT_EQ(static_cast<long long>(*divide_rounded(5, 2, TaxRounding::Nearest)), 3);
  // A zero divisor is answered with an empty optional.
  EXPECT_FALSE(divide_rounded(1, 0, TaxRounding::Up).has_value());
  auto e = parse_f64_decimal(1e21);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->scale, 0u);
  EXPECT_FALSE(parse_f64_decimal(1e40).has_value());  // more than 36 digits
  auto z = parse_f64_decimal(-0.0);
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(static_cast<long long>(z->mantissa), 0);
}

// The table of cases the interface's money module passes too, so page and services agree on every
// cent. Amounts are JSON numbers, read as the double the page would hold.
class SharedMoneyCases : public ::testing::Test {
 protected:
  // The path starts at the source directory, so the working directory of the test run does not
  // matter. If the file cannot be opened the text stays empty and parse throws, which fails the
  // test.
  static nlohmann::json load() {
    std::ifstream in(std::filesystem::path(KALVORO_SOURCE_DIR) / "tests/data/money_cases.json");
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
  }
  nlohmann::json cases = load();
};

TEST_F(SharedMoneyCases, CentsUnderEachMode) {
  // Indexing a missing key yields null, which counts as empty, so a renamed section stops here
  // instead of passing with no iterations.
  ASSERT_FALSE(cases["cents"].empty());
  for (const auto& c : cases["cents"]) {
    const double v = c["value"].get<double>();
    EXPECT_EQ(to_cents(parse_tax_rounding(c["mode"].get<std::string>()), v), c["cents"].get<std::int64_t>())
        << c.dump();
  }
}

TEST_F(SharedMoneyCases, LineTotalsSubtotalsAndDiscounts) {
  for (const auto& c : cases["line_totals"]) {
    EXPECT_EQ(line_total_cents(c["quantity"].get<double>(), c["price"].get<double>()), c["cents"].get<std::int64_t>())
        << c.dump();
  }
  for (const auto& c : cases["subtotals"]) {
    std::int64_t sum = 0;
    // Each line is rounded to cents before it is added: two lines of 1 x 0.001 make 2 cents, while
    // rounding their sum would make 1.
    for (const auto& l : c["lines"]) sum += line_total_cents(l["quantity"].get<double>(), l["unit_price"].get<double>());
    EXPECT_EQ(sum, c["cents"].get<std::int64_t>()) << c.dump();
  }
  for (const auto& c : cases["discounts_shown"]) {
    EXPECT_EQ(to_cents(TaxRounding::Down, c["discount"].get<double>()), c["cents"].get<std::int64_t>()) << c.dump();
  }
}

TEST_F(SharedMoneyCases, TaxAndTotalBeforeAndAfterDiscount) {
  ASSERT_FALSE(cases["totals"].empty());
  for (const auto& c : cases["totals"]) {
    auto r = compute_tax_amount(c["base"].get<std::string>(), c["rounding"].get<std::string>(),
                                c["subtotal"].get<double>(), c["rate"].get<double>(), c["discount"].get<double>());
    // The results come back as doubles, so they are rounded to cents rather than cast: 0.29 * 100
    // would be cut to 28.
    EXPECT_EQ(std::llround(r.tax * 100), c["tax_cents"].get<std::int64_t>()) << c.dump();
    EXPECT_EQ(std::llround(r.total * 100), c["total_cents"].get<std::int64_t>()) << c.dump();
  }
}

TEST_F(SharedMoneyCases, PaymentAmountsHaveAtMostTwoDecimals) {
  for (const auto& c : cases["payment_two_decimals"]) {
    auto e = parse_f64_decimal(c["amount"].get<double>());
    // An amount that cannot be read as a decimal counts as not ok. Trailing zeros do not survive
    // the double, so 10.50 has one decimal.
    EXPECT_EQ(e && e->scale <= 2, c["ok"].get<bool>()) << c.dump();
  }
}

TEST(BillingArithmetic, CurrencyCodesAndShortestText) {
  EXPECT_EQ(normalize_currency_code(std::string(" mxn\t")), "MXN");
  // Trimming covers Unicode spaces too, here a no-break space and an ideographic one.
  EXPECT_EQ(normalize_currency_code(std::string("\u00a0usd\u3000")), "USD");
  for (const char* bad : {"MXNN", "M1N", "", "m\u00e9x", "US$"})
    EXPECT_FALSE(normalize_currency_code(std::string(bad)).has_value()) << bad;
  EXPECT_FALSE(normalize_currency_code(std::nullopt).has_value());
  EXPECT_EQ(shortest_decimal(-1.0), "-1");
  // All 17 digits are needed here, since "0.3" would read back as a different double.
  EXPECT_EQ(shortest_decimal(0.30000000000000004), "0.30000000000000004");
  EXPECT_EQ(shortest_decimal(std::nan("")), "NaN");
  EXPECT_EQ(shortest_decimal(-std::numeric_limits<double>::infinity()), "-inf");
}

}  // namespace
