// Every amount, price, cost, rate and quantity a command takes has a bound that keeps it an exact
// count of cents (or of millionths of a unit): numbers too large for that, and negative prices, costs,
// fees and rates, are refused with a text that names the field before anything is written. Huge
// amounts used to be stored as totals of 0, and amounts beyond 9.2e16 saturated.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/number_bounds.hpp"
#include "support/gateway_call.hpp"
#include "support/gateway_fixture.hpp"

namespace kalvoro::main {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Sends commands with numbers outside their bounds through the gateway fixture, compares each
// refusal with its full text, and checks that a snapshot of the database stays the same. SetUp
// signs in an owner and creates the patient, invoice, inventory item and service whose ids the
// cases refer to. A second test goes to the upper edge, where amounts must be accepted and kept
// exactly. The last one calls the bound helpers directly and needs no fixture or database.
class AmountBounds : public kalvoro::testing::GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // statements below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    t.sql("INSERT OR REPLACE INTO org_member_mirror (qv_user_id, email, display_name, role, status, last_synced_at) "
          "VALUES ('u-owner', 'o@clinic.test', 'O', 'owner', 'active', 'x')");
    sign_in("u-owner");
    t.sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz')");
    // One line of 1 x 100 gives the invoice a known, ordinary total, which written() reads back to
    // notice a changed invoice.
    invoice = ok_json("create_invoice", R"({"input":{"patient_id":"p1","items":[{"description":"Visit","quantity":1,)"
                                        R"("unit_price":100}]}})")["id"].get<std::string>();
    item = ok_json("create_inventory_item", R"({"input":{"name":"Gauze","quantity_in_stock":5}})")["id"].get<std::string>();
    service = ok_json("create_service", R"({"input":{"name":"Cleaning","base_price":50}})")["id"].get<std::string>();
  }

  // Rows of every table a refused command could have written.
  Rows written() {
    // The result is one row of six values. The counts reveal added rows, but an update leaves them
    // unchanged, so the stored total of the fixture's invoice is read as well to catch a refused
    // discount or line that still altered it.
    return t.rows("SELECT (SELECT COUNT(*) FROM sync_changelog), (SELECT COUNT(*) FROM audit_log), "
                  "(SELECT COUNT(*) FROM invoices), (SELECT COUNT(*) FROM invoice_items), (SELECT COUNT(*) FROM "
                  "payments), (SELECT total FROM invoices WHERE id = '" + invoice + "')");
  }

  std::string invoice, item, service;
};

TEST_F(AmountBounds, NumbersBeyondTheirBoundOrBelowZeroAreRefusedBeforeAnyWrite) {
  // %Q and %P stand outside quotes, so the text put in their place becomes a bare JSON number, and
  // a form such as 1e308 reaches the command exactly as written here.
  const std::string line = R"({"input":{"patient_id":"p1","items":[{"description":"X","quantity":%Q,"unit_price":%P}]}})";
  auto invoice_with = [&](const std::string& q, const std::string& p) {
    // Works on a copy so that the template keeps its markers for the next call. Both markers must
    // be present, because replace throws when find returns npos.
    std::string s = line;
    s.replace(s.find("%Q"), 2, q);
    s.replace(s.find("%P"), 2, p);
    return s;
  };
  // INV, ITEM and SVC inside args stand for ids that exist only once SetUp has run; the loop below
  // fills them in.
  struct Case {
    std::string command;
    std::string args;
    std::string error;
  };
  // 1e308 is still a finite double, so it is valid JSON, yet multiplying it by 100 to get cents
  // would overflow to infinity. Some cases keep each input within its own bound and exceed only a
  // derived one: 1000000 x 100000 is 100000000000, above the line limit, and two lines of
  // 6000000000 each pass alone but sum to 12000000000. The expected texts also fix the wording per
  // field, so changing a shared message means changing the rows that use it.
  const std::vector<Case> cases = {
      // An invoice's lines, their sum and its discount.
      {"create_invoice", invoice_with("1e308", "100"), "Item quantity must be at most 1000000000 (got 1e+308)."},
      {"create_invoice", invoice_with("1", "1e308"), "Item unit price must be at most 9999999999.99 (got 1e+308)."},
      {"create_invoice", invoice_with("1000000", "100000"),
       "An item's total (quantity times unit price) must be at most 9999999999.99 (got 100000000000)."},
      {"create_invoice",
       R"({"input":{"patient_id":"p1","items":[{"description":"A","quantity":1,"unit_price":6000000000},)"
       R"({"description":"B","quantity":1,"unit_price":6000000000}]}})",
       "An invoice's subtotal must be at most 9999999999.99 (got 12000000000)."},
      {"create_invoice", invoice_with("-1", "5"), "Item quantity must be a finite, non-negative number (got -1)."},
      {"create_invoice", invoice_with("1", "-5"), "Item unit price must be a finite, non-negative number (got -5)."},
      {"create_invoice",
       R"({"input":{"patient_id":"p1","discount_amount":1e308,"items":[{"description":"A","quantity":1,"unit_price":1}]}})",
       "Discount must be at most 9999999999.99 (got 1e+308)."},
      {"create_invoice",
       R"({"input":{"patient_id":"p1","discount_amount":-1e308,"items":[{"description":"A","quantity":1,"unit_price":1}]}})",
       "Discount must be zero or positive (got -1e+308)."},
      {"create_invoice",
       R"({"input":{"patient_id":"p1","tax_rate":1e308,"items":[{"description":"A","quantity":1,"unit_price":1}]}})",
       "Tax rate must be between 0 and 100 (got 1e+308)."},
      {"update_invoice", R"({"id":"INV","input":{"discount_amount":1e308}})", "Discount must be at most 9999999999.99 (got 1e+308)."},
      {"update_invoice", R"({"id":"INV","input":{"discount_amount":-1e308}})", "Discount must be zero or positive (got -1e+308)."},
      {"add_invoice_item", R"({"invoiceId":"INV","input":{"description":"X","quantity":1e308,"unit_price":100}})",
       "Item quantity must be at most 1000000000 (got 1e+308)."},
      {"add_invoice_item", R"({"invoiceId":"INV","input":{"description":"X","quantity":1,"unit_price":1e17}})",
       "Item unit price must be at most 9999999999.99 (got 1e+17)."},
      // Payments.
      {"add_payment", R"({"input":{"invoice_id":"INV","amount":1e308,"payment_method":"cash"}})",
       "Payment amount must be at most 9999999999.99 (got 1e+308)."},
      {"add_payment", R"({"input":{"invoice_id":"INV","amount":-5,"payment_method":"cash"}})",
       "Payment amount must be greater than zero"},
      // Prices, costs, fees and rates elsewhere.
      {"create_service", R"({"input":{"name":"Whitening","base_price":1e308}})",
       "Base price must be at most 9999999999.99 (got 1e+308)."},
      {"create_service", R"({"input":{"name":"Whitening","base_price":-1}})",
       "Base price must be a finite, non-negative number (got -1)."},
      {"add_service_material", R"({"input":{"service_id":"SVC","item_id":"ITEM","quantity_needed":1e308}})",
       "Quantity needed must be at most 1000000000 (got 1e+308)."},
      {"create_inventory_item", R"({"input":{"name":"Floss","cost_per_unit":1e308}})",
       "Cost per unit must be at most 9999999999.99 (got 1e+308)."},
      {"create_inventory_item", R"({"input":{"name":"Floss","cost_per_unit":-2}})",
       "Cost per unit must be zero or positive (got -2)."},
      {"create_inventory_item", R"({"input":{"name":"Floss","quantity_in_stock":1e308}})",
       "Initial quantity must be at most 1000000000 (got 1e+308)."},
      {"create_staff_member", R"({"input":{"first_name":"Eva","last_name":"Luz","hourly_rate":-10}})",
       "Hourly rate must be zero or positive (got -10)."},
      {"create_staff_member", R"({"input":{"first_name":"Eva","last_name":"Luz","hourly_rate":1e308}})",
       "Hourly rate must be at most 9999999999.99 (got 1e+308)."},
      {"upsert_lab_case", R"({"input":{"patient_id":"p1","case_type":"crown","cost":1e308}})",
       "Cost must be at most 9999999999.99 (got 1e+308)."},
      {"upsert_lab_case", R"({"input":{"patient_id":"p1","case_type":"crown","cost":-1}})",
       "Cost must be zero or positive (got -1)."},
      {"create_purchase_order", R"({"input":{"lines":[{"item_id":"ITEM","quantity":1,"unit_cost":1e308}]}})",
       "Purchase order line items could not be saved (Unit cost must be a finite amount of zero or more (got "
       "1e+308).). Check the quantities and unit costs."},
      {"create_purchase_order", R"({"input":{"lines":[{"item_id":"ITEM","quantity":1000000,"unit_cost":100000}]}})",
       "Purchase order line items could not be saved (A line's total (quantity times unit cost) must be at most "
       "9999999999.99 (got 100000000000).). Check the quantities and unit costs."},
  };
  // Taken after SetUp, so the rows it created are part of the baseline and not counted as writes
  // by the refused commands.
  const Rows before = written();
  // Copied by value because the placeholders are replaced in args, while the table itself is
  // const.
  for (auto c : cases) {
    for (auto [from, to] : {std::pair<std::string, std::string>{"INV", invoice}, {"ITEM", item}, {"SVC", service}}) {
      // The search restarts at the beginning after each replacement, so it ends only if the
      // inserted id does not contain the placeholder. Matching is case-sensitive: INV leaves the
      // key "invoice_id" alone.
      for (auto at = c.args.find(from); at != std::string::npos; at = c.args.find(from)) c.args.replace(at, from.size(), to);
    }
    SCOPED_TRACE(c.command + " " + c.args);
    // A non-fatal check lets the remaining cases run after a mismatch, and the trace above tells
    // which command and arguments failed.
    EXPECT_EQ(error(c.command, c.args), c.error);
  }
  // Compared once after the loop, so a difference shows that some case wrote, not which one.
  EXPECT_EQ(written(), before) << "nothing was written";
}

TEST_F(AmountBounds, TheLargestAmountsStillAddUpToExactCents) {
  // At the bounds, a line, its invoice and a payment are kept to the cent.
  auto made = ok_json("create_invoice", R"({"input":{"patient_id":"p1","tax_rate":0,"items":[)"
                                        R"({"description":"A","quantity":1,"unit_price":4999999999.99},)"
                                        R"({"description":"B","quantity":1,"unit_price":5000000000}]}})");
  // 4999999999.99 + 5000000000 lands exactly on the bound, which is inclusive. Equality is exact
  // on purpose, since a tolerance could hide a lost cent, and the tax rate of 0 keeps the total
  // equal to the subtotal.
  EXPECT_EQ(made["subtotal"], 9999999999.99);
  EXPECT_EQ(made["total"], 9999999999.99);
  // The id is spliced into the JSON without escaping, which works as long as it holds no quotes or
  // backslashes.
  auto paid = ok_json("add_payment", R"({"input":{"invoice_id":")" + made["id"].get<std::string>() +
                                         R"(","amount":9999999999.99,"payment_method":"cash"}})");
  EXPECT_EQ(paid["amount"], 9999999999.99);
  // The payment equals the total, so the invoice must now count as settled.
  EXPECT_EQ(ok_json("get_invoice", R"({"id":")" + made["id"].get<std::string>() + R"("})")["invoice"]["status"], "paid");
}

// The helpers return the refusal text, or nullopt when the value is acceptable.
TEST(NumberBounds, TextsNameTheFieldTheBoundAndTheValue) {
  EXPECT_EQ(above_bound(1e308, kMaxMoney, "Fee"), "Fee must be at most 9999999999.99 (got 1e+308).");
  // 1e10 is printed in plain digits while 1e308 keeps its exponent, so the message shows a
  // readable amount where it can.
  EXPECT_EQ(above_bound(1e10, kMaxMoney, "Fee"), "Fee must be at most 9999999999.99 (got 10000000000).");
  EXPECT_EQ(above_bound(kMaxMoney, kMaxMoney, "Fee"), std::nullopt);
  EXPECT_EQ(above_bound(1000000001, kMaxCount, "Quantity"), "Quantity must be at most 1000000000 (got 1000000001).");
  EXPECT_EQ(check_money(-0.01, "Fee"), "Fee must be zero or positive (got -0.01).");
  EXPECT_EQ(check_money(0.0, "Fee"), std::nullopt);
  // An empty optional passes without being checked.
  EXPECT_EQ(check_money(std::optional<double>{}, "Fee"), std::nullopt);
  // Every amount up to the bound is a whole number of cents once scaled, and reads back the same.
  for (double v : {0.01, 0.1, 12.5, 850.5, 123456789.12, 9999999999.98, kMaxMoney}) {
    const double cents = v * 100;
    // Scaling can land just beside a whole number, as 0.29 * 100 gives 28.999999999999996, so the
    // cents are rounded; truncating would lose one. The largest count, 999999999999, is far below
    // 2^53, so it converts back to double exactly and the division yields the same double as the
    // literal.
    EXPECT_EQ(static_cast<double>(static_cast<long long>(std::llround(cents))) / 100, v) << v;
  }
}

}  // namespace
}  // namespace kalvoro::main
