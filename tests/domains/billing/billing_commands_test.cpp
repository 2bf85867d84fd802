// Invoices and payments through the gateway on a real encrypted database: creation in exact cents
// with the practice's defaults, numbering per device and month with the collision retry, a failure
// in the middle of creation leaving nothing, payments recorded once per key (also from two threads
// on two connections) and never above the balance, figures and status re-derived from live rows,
// header edits, line corrections, finalizing, cancelling, withdrawal, the ledger's pages and
// filters, and the bookkeeping each write leaves.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/time.hpp"
#include "domains/billing/billing.hpp"
#include "store/pool.hpp"
#include "support/gateway_call.hpp"
#include "support/gateway_fixture.hpp"

namespace kalvoro::main {
namespace {

using Rows = std::vector<std::vector<std::string>>;
namespace billing = db::billing;

// Shared ground for the billing cases: a signed-in owner, two patients, one branding row with
// known tax and currency defaults, and small helpers that build the JSON for the gateway commands.
// Rows reached through t.sql and t.rows bypass the commands, so a case can plant state or check
// what a command really stored.
class BillingCommands : public kalvoro::testing::GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    // A fatal assertion inside the base SetUp returns from that function alone, so without this
    // check the code below would go on using a fixture that was not built.
    if (HasFatalFailure()) return;
    sign_in_owner();
    t.sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz'), ('p2', 'Luis', 'Paz')");
    // The branding table is emptied first so that the row below is the one source of defaults. Its
    // currency is stored as ' mxn ' on purpose: an invoice that comes out as MXN shows that the
    // default is trimmed and upper-cased.
    t.sql("DELETE FROM branding");
    t.sql("INSERT INTO branding (id, practice_name, primary_color, default_tax_rate, tax_base, tax_rounding, "
          "default_currency) VALUES ('singleton', 'Clinic', '#0066CC', 16, 'post_discount', 'nearest', ' mxn ')");
    auto p = app->try_state<db::DatabasePool>()->take();
    ASSERT_TRUE(p.has_value());
    pool = *p;
  }

  // Short name for the fixture's call that runs a command and hands back its parsed answer; args
  // is the complete JSON argument object as text.
  Json ok(const std::string& name, const std::string& args) { return ok_json(name, args); }

  // The number prefix of this device and month.
  std::string prefix() const {
    // The month is read in local time from the fixture's clock rather than the machine's, so
    // expected numbers follow the clock the commands are given. A local date in November 2023
    // gives INV-202311-0123-, and the tests append the four-digit sequence.
    const auto local = to_local(ctx->clock->wall());
    return fmt::format("INV-{:04}{:02}-0123-", local.date.year, local.date.month);
  }

  // Builds one standard invoice: 1 × 100 plus 3 × 0.10, a subtotal of 100.30. The extra text is
  // spliced in after the items array, still inside the input object, so it must start with a
  // comma, as in ,"tax_rate":0. Without extra, the 16 % default gives a tax of 16.05 and a total
  // of 116.35, which the ledger case relies on.
  Json create(const std::string& extra = "", const std::string& patient = "p1") {
    return ok("create_invoice", R"({"input":{"patient_id":")" + patient + R"(","items":[)"
                                R"({"description":"Consult","quantity":1,"unit_price":100},)"
                                R"({"description":"Gauze","quantity":3,"unit_price":0.1}])" +
                                    extra + "}}");
  }

  // The amount is passed as text and placed unquoted in the JSON, so the digits written in a test
  // are the digits the parser sees. An empty key leaves idempotency_key out of the input
  // altogether instead of sending an empty string.
  Json pay(const std::string& id, const std::string& amount, const std::string& key = "") {
    return ok("add_payment", R"({"input":{"invoice_id":")" + id + R"(","amount":)" + amount +
                                 R"(,"payment_method":"cash")" +
                                 (key.empty() ? "" : R"(,"idempotency_key":")" + key + "\"") + "}}");
  }

  // Answers the first column of the first row, as text, so expectations compare with "1" and not
  // 1. The query must yield a row, since at() throws on an empty result; an aggregate such as
  // COUNT(*) without grouping does so even on an empty table.
  std::string count(const std::string& sql) { return t.rows(sql).at(0).at(0); }

  // Kept for the cases that go below the gateway: the two-thread payment passes it to
  // billing::add_payment, and the derivation case borrows a connection from it to count writes.
  db::PoolHandle pool;
};

// Follows one invoice from the create answer to the detail view and then to the stored rows. The
// amounts are compared as doubles without tolerance, which holds because each is the double
// nearest to a whole number of cents; plain floating-point 3 × 0.1 is 0.30000000000000004 and
// would fail.
TEST_F(BillingCommands, CreatesADraftInExactCentsUnderThePracticeDefaults) {
  auto inv = create(R"(,"discount_amount":10.239)");
  const auto id = inv["id"].get<std::string>();
  EXPECT_EQ(inv["invoice_number"], prefix() + "0001");
  EXPECT_EQ(inv["status"], "draft");
  EXPECT_EQ(inv["subtotal"].get<double>(), 100.3);     // 3 × 0.1 is exactly 0.30
  EXPECT_EQ(inv["discount_amount"].get<double>(), 10.23);  // rounded down to the cent
  EXPECT_EQ(inv["tax_rate"].get<double>(), 16);
  EXPECT_EQ(inv["tax_amount"].get<double>(), 14.41);  // 16 % of 90.07, nearest
  // 100.30 less 10.23 leaves 90.07, and 90.07 plus the rounded tax of 14.41 is 104.48. Tax is
  // rounded before it is added, so the printed parts sum to the printed total.
  EXPECT_EQ(inv["total"].get<double>(), 104.48);
  EXPECT_EQ(inv["currency"], "MXN");
  EXPECT_EQ(inv["tax_base"], "post_discount");
  EXPECT_EQ(inv["tax_rounding"], "nearest");
  EXPECT_TRUE(inv["due_date"].is_null());

  auto detail = ok("get_invoice", R"({"id":")" + id + R"("})");
  // The whole object is compared, so the create answer must already carry the final derived
  // figures and may not differ from a later read in any field.
  EXPECT_EQ(detail["invoice"], inv);
  EXPECT_EQ(detail["patient_name"], "Ana Ruiz");
  ASSERT_EQ(detail["items"].size(), 2u);
  EXPECT_EQ(detail["items"][1]["total"].get<double>(), 0.3);
  EXPECT_EQ(detail["balance_due"].get<double>(), 104.48);
  EXPECT_EQ(t.rows("SELECT derivation, withdrawal, sync_version FROM invoices"), (Rows{{"2", "0", "2"}}));
  // Ordering by rowid checks the sequence of the log as well as its content: the invoice is logged
  // ahead of the two lines that refer to it.
  EXPECT_EQ(t.rows("SELECT entity_type, operation FROM sync_changelog ORDER BY rowid"),
            (Rows{{"invoice", "create"}, {"invoice_item", "create"}, {"invoice_item", "create"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE entity_id = '" + id + "'"), "1");

  // The next one takes the next sequence; explicit settings win over the practice's.
  auto second = create(R"(,"tax_rate":0,"currency":"usd","tax_rounding":"UP","tax_base":"pre_discount")");
  EXPECT_EQ(second["invoice_number"], prefix() + "0002");
  EXPECT_EQ(second["currency"], "USD");
  // The rounding mode "UP" was sent and "nearest" is stored: a mode that is not recognized falls
  // back here, while an unknown status in update_invoice is refused. The tax rate of 0 counts as a
  // given value, so it does not fall back to the practice's 16 and the total stays at 100.30.
  EXPECT_EQ(second["tax_rounding"], "nearest");
  EXPECT_EQ(second["total"].get<double>(), 100.3);
}

// Each input breaks one rule and must be refused with its exact message. The first puts a good
// line ahead of the bad one, so a creation that wrote lines while checking them would leave
// something for the counts below to find.
TEST_F(BillingCommands, RefusalsBeforeAnyWriteLeaveNothing) {
  struct Case {
    const char* input;
    const char* error;
  };
  // The discount case of -0.001 is reported as -0.01 because discounts are rounded down to the
  // cent, toward minus infinity. Rounding toward zero would turn it into 0 and let a negative
  // discount through. The last case compares after rounding too: 5.00 against a single line of
  // 4.50.
  const Case cases[] = {
      {R"({"patient_id":"p1","items":[{"description":"a","quantity":1,"unit_price":1},{"description":"b","quantity":-1,"unit_price":1}]})",
       "Item quantity must be a finite, non-negative number (got -1)."},
      {R"({"patient_id":"p1","items":[{"description":"a","quantity":1,"unit_price":-0.5}]})",
       "Item unit price must be a finite, non-negative number (got -0.5)."},
      {R"({"patient_id":"p1","tax_rate":100.5,"items":[]})", "Tax rate must be between 0 and 100 (got 100.5)."},
      {R"({"patient_id":"p1","discount_amount":-0.001,"items":[{"description":"a","quantity":1,"unit_price":1}]})",
       "Discount must be zero or positive (got -0.01)."},
      {R"({"patient_id":"p1","discount_amount":5,"items":[{"description":"a","quantity":1,"unit_price":4.5}]})",
       "Discount (5.00) cannot exceed subtotal (4.50)."},
  };
  for (const auto& c : cases) EXPECT_EQ(error("create_invoice", std::string(R"({"input":)") + c.input + "}"), c.error);
  // The changelog is counted along with the invoices, since an entry left behind by a refused
  // creation would announce an invoice that does not exist.
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), "0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_changelog"), "0");
  // Tax rate 100 is accepted; an empty list of lines gives an invoice of 0.
  auto inv = ok("create_invoice", R"({"input":{"patient_id":"p1","tax_rate":100,"items":[]}})");
  EXPECT_EQ(inv["total"].get<double>(), 0);
}

// Covers two ways a creation can hit trouble once it has started: a number that is already in use,
// which is retried, and a line that cannot be stored, which must undo the invoice row and the
// earlier line as well.
TEST_F(BillingCommands, ATakenNumberIsSkippedAndAFailureMidwayLeavesNothing) {
  // Another device's invoice took sequence 0002 of this prefix: the count says 0002, which is
  // taken, so the creation retries with 0003.
  t.sql("INSERT INTO invoices (id, invoice_number, patient_id, issue_date) VALUES ('other', '" + prefix() +
        "0002', 'p2', '2023-11-01')");
  EXPECT_EQ(create()["invoice_number"], prefix() + "0003");

  // A line insert failing after the invoice row was written rolls the whole creation back.
  t.sql("CREATE TRIGGER fail_line BEFORE INSERT ON invoice_items WHEN NEW.description = 'boom' "
        "BEGIN SELECT RAISE(ABORT, 'line refused'); END");
  // The good line comes first so that it has been inserted when the second one trips the trigger.
  // RAISE(ABORT) undoes just the failing statement, so the invoice row and the first line
  // disappear only if the surrounding transaction is rolled back. The line break in the raw string
  // falls between JSON tokens and is plain whitespace.
  EXPECT_EQ(error("create_invoice", R"({"input":{"patient_id":"p1","items":[{"description":"fine","quantity":1,
      "unit_price":1},{"description":"boom","quantity":1,"unit_price":1}]}})"),
            "line refused");
  // The two invoices are the planted one and the one numbered 0003.
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), "2");
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_items WHERE description = 'fine'"), "0");
  // Three entries are the invoice and two lines of the successful creation. The planted row went
  // in by plain SQL and logged nothing, and the failed creation's entries were rolled back with
  // its rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_changelog"), "3");
}

// Takes an invoice of 100.00 through refused amounts, a part payment, a repeated key, full payment
// and a void, checking after each step that balance and status follow the live payment rows.
TEST_F(BillingCommands, PaymentsAreCheckedRecordedOnceAndDeriveTheStatus) {
  auto inv = create(R"(,"tax_rate":0,"discount_amount":0.3)");  // total 100.00
  const auto id = inv["id"].get<std::string>();
  struct Refusal {
    const char* amount;
    const char* error;
  };
  // 0.30000000000000004 is what 0.1 + 0.2 gives in doubles; it is refused rather than quietly
  // rounded to 0.30. The last entry is one cent over the balance, the smallest excess that can be
  // expressed.
  const Refusal refusals[] = {
      {"0", "Payment amount must be greater than zero"},
      {"-5", "Payment amount must be greater than zero"},
      {"0.30000000000000004", "Payment amount can have at most two decimals (got 0.30000000000000004)."},
      {"100.01", "Payment amount (100.01) exceeds balance due (100.00)"},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(error("add_payment", R"({"input":{"invoice_id":")" + id + R"(","amount":)" + r.amount +
                                       R"(,"payment_method":"cash"}})"),
              r.error);

  auto first = pay(id, "60", "key-1");
  // No date was sent, so this one was filled in; ten characters is the length of a plain
  // YYYY-MM-DD date without a time.
  EXPECT_EQ(first["payment_date"].get<std::string>().size(), 10u);
  auto detail = ok("get_invoice", R"({"id":")" + id + R"("})");
  EXPECT_EQ(detail["invoice"]["status"], "partial");
  EXPECT_EQ(detail["invoice"]["amount_paid"].get<double>(), 60);
  EXPECT_EQ(detail["balance_due"].get<double>(), 40);

  // The same key again answers the first payment, whatever the amount now sent.
  EXPECT_EQ(pay(id, "5", "key-1"), first);
  EXPECT_EQ(count("SELECT COUNT(*) FROM payments"), "1");
  EXPECT_EQ(error("add_payment", R"({"input":{"invoice_id":")" + id +
                                     R"(","amount":40.01,"payment_method":"cash"}})"),
            "Payment amount (40.01) exceeds balance due (40.00)");
  // Exactly the remaining 40.00 is accepted where 40.01 was refused just above, so the limit
  // itself is allowed.
  pay(id, "40", "key-2");
  detail = ok("get_invoice", R"({"id":")" + id + R"("})");
  EXPECT_EQ(detail["invoice"]["status"], "paid");
  EXPECT_EQ(detail["collected"].get<double>(), 100);
  EXPECT_EQ(detail["held_cash"].get<double>(), 100);
  ASSERT_EQ(detail["payments"].size(), 2u);

  // Voiding restores the balance; an unknown or voided payment is refused.
  EXPECT_EQ(ok("void_payment", R"({"paymentId":")" + first["id"].get<std::string>() + R"("})"),
            Json::parse(R"({"invoice_removed":false})"));
  detail = ok("get_invoice", R"({"id":")" + id + R"("})");
  // Voiding the 60 leaves the 40 in place, so the status steps back from paid to partial and not
  // to what it was before the first payment.
  EXPECT_EQ(detail["invoice"]["status"], "partial");
  EXPECT_EQ(detail["balance_due"].get<double>(), 60);
  EXPECT_EQ(error("void_payment", R"({"paymentId":")" + first["id"].get<std::string>() + R"("})"),
            "Payment not found or already voided");
  // A voided payment's key stays taken.
  EXPECT_NE(error("add_payment", R"({"input":{"invoice_id":")" + id +
                                     R"(","amount":1,"payment_method":"cash","idempotency_key":"key-1"}})")
                .find("UNIQUE constraint failed"),
            std::string::npos);
  EXPECT_EQ(ok("get_payments_by_invoice", R"({"invoiceId":")" + id + R"("})").size(), 1u);
}

// Calls billing::add_payment directly with the shared pool so that two threads can race on one
// key. Whichever comes second must answer the payment the first one stored, not an error and not a
// second row.
TEST_F(BillingCommands, TwoConnectionsSendingTheSameKeyRecordOnePayment) {
  const auto id = create(R"(,"tax_rate":0)")["id"].get<std::string>();
  billing::AddPaymentInput input;
  input.invoice_id = id;
  input.amount = 25;
  input.payment_method = "card";
  input.idempotency_key = "same-key";
  // Both results start as failures so that an outcome a thread did not set would show up as an
  // error. Each thread writes its own variable and both are joined before either is read, so no
  // lock is needed.
  Result<billing::Payment> a = fail(std::string()), b = fail(std::string());
  std::thread one([&] { a = billing::add_payment(*ctx, pool, input); });
  std::thread two([&] { b = billing::add_payment(*ctx, pool, input); });
  one.join();
  two.join();
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(a->id, b->id);
  // The sum is checked beside the count, and the invoice beside both: 25 of 100.30 paid gives
  // partial, and adding the one payment twice to amount_paid would show 50.
  EXPECT_EQ(t.rows("SELECT COUNT(*), SUM(amount) FROM payments"), (Rows{{"1", "25.0"}}));
  EXPECT_EQ(t.rows("SELECT amount_paid, status FROM invoices WHERE id = '" + id + "'"), (Rows{{"25.0", "partial"}}));
}

// Walks one invoice through header edits to cancellation, with the refusals that guard each step.
// A cancelled invoice is final: it takes no payment and no new status, but its notes can still be
// edited.
TEST_F(BillingCommands, HeaderEditsCancellingAndReopening) {
  const auto id = create()["id"].get<std::string>();
  auto edited = ok("update_invoice", R"({"id":")" + id + R"(","input":{"discount_amount":10.009,"tax_rate":0,"notes":"n"}})");
  // 10.009 is cut to 10.00, the same rounding down as at creation; with the tax rate now 0 the
  // total is 100.30 - 10.00 = 90.30.
  EXPECT_EQ(edited["discount_amount"].get<double>(), 10);
  EXPECT_EQ(edited["total"].get<double>(), 90.3);
  EXPECT_EQ(edited["notes"], "n");
  // Status names are matched case-sensitively, so 'Draft' is unknown although 'draft' is listed.
  EXPECT_EQ(error("update_invoice", R"({"id":")" + id + R"(","input":{"status":"Draft"}})"),
            "Unknown invoice status 'Draft'. Expected one of: draft, sent, partial, paid, overdue, cancelled.");
  EXPECT_EQ(error("update_invoice", R"({"id":")" + id + R"(","input":{"tax_rate":100.01}})"),
            "Tax rate must be between 0 and 100 (got 100.01).");
  EXPECT_EQ(error("update_invoice", R"({"id":")" + id + R"(","input":{"discount_amount":100.31}})"),
            "Discount (100.31) cannot exceed subtotal (100.30).");

  ok("finalize_invoice", R"({"id":")" + id + R"("})");
  // A single cent is enough to block both cancelling and line corrections. The payment has to be
  // voided first, which the steps below do before cancelling.
  pay(id, "0.01");
  EXPECT_EQ(error("update_invoice", R"({"id":")" + id + R"(","input":{"status":"cancelled"}})"),
            "This invoice has recorded payments. Void the payments before cancelling it.");
  EXPECT_EQ(error("add_invoice_item", R"({"invoiceId":")" + id +
                                          R"(","input":{"description":"x","quantity":1,"unit_price":1}})"),
            "This invoice has recorded payments. Void the payments before correcting its lines.");
  const auto payment = ok("get_payments_by_invoice", R"({"invoiceId":")" + id + R"("})")[0]["id"].get<std::string>();
  ok("void_payment", R"({"paymentId":")" + payment + R"("})");

  auto cancelled = ok("update_invoice", R"({"id":")" + id + R"(","input":{"status":"cancelled"}})");
  EXPECT_EQ(cancelled["status"], "cancelled");
  // The withdrawal column separates the ways an invoice leaves use: 0 on creation, 1 after
  // cancelling here, and 2 after delete_invoice in the next case.
  EXPECT_EQ(count("SELECT withdrawal FROM invoices WHERE id = '" + id + "'"), "1");
  EXPECT_EQ(error("update_invoice", R"({"id":")" + id + R"(","input":{"status":"sent"}})"),
            "A cancelled invoice cannot be reopened. Issue a new invoice.");
  EXPECT_EQ(ok("update_invoice", R"({"id":")" + id + R"(","input":{"notes":"kept on file"}})")["status"], "cancelled");
  EXPECT_EQ(error("add_payment", R"({"input":{"invoice_id":")" + id + R"(","amount":1,"payment_method":"cash"}})"),
            "Cannot record payment on a cancelled invoice. Reissue the invoice first.");
}

TEST_F(BillingCommands, LinesFinalizingAndDeleting) {
  const auto id = create(R"(,"tax_rate":0)")["id"].get<std::string>();
  auto line = ok("add_invoice_item", R"({"invoiceId":")" + id +
                                         R"(","input":{"description":"Swabs","quantity":3,"unit_price":0.333}})");
  // 3 × 0.333 is 0.999, stored as a line total of 1.00. The subtotal sums these rounded line
  // totals, so 100.30 becomes 101.30 and returns to 100.30 when the line is removed.
  EXPECT_EQ(line["total"].get<double>(), 1);
  EXPECT_EQ(ok("get_invoice", R"({"id":")" + id + R"("})")["invoice"]["subtotal"].get<double>(), 101.3);
  EXPECT_TRUE(ok("remove_invoice_item", R"({"id":")" + line["id"].get<std::string>() + R"(","invoiceId":")" + id +
                                            R"("})")
                  .is_null());
  EXPECT_EQ(ok("get_invoice", R"({"id":")" + id + R"("})")["invoice"]["subtotal"].get<double>(), 100.3);
  const auto items = ok("get_invoice", R"({"id":")" + id + R"("})")["items"];
  // Removing the 100.00 consult leaves the gauze line of 0.30 alone, so the next removal must be
  // refused. It also means the payment of 0.1 further down is a part payment within a balance of
  // 0.30.
  ok("remove_invoice_item", R"({"id":")" + items[0]["id"].get<std::string>() + R"(","invoiceId":")" + id + R"("})");
  EXPECT_EQ(error("remove_invoice_item", R"({"id":")" + items[1]["id"].get<std::string>() + R"(","invoiceId":")" + id +
                                             R"("})"),
            "An invoice must keep at least one line. Cancel the invoice instead.");

  EXPECT_EQ(ok("finalize_invoice", R"({"id":")" + id + R"("})")["status"], "sent");
  EXPECT_EQ(error("finalize_invoice", R"({"id":")" + id + R"("})"),
            "Only draft invoices can be finalized (current status: sent).");

  pay(id, "0.1");
  // rfind with position 0 can match at the start alone, so this checks the opening of the message
  // and leaves its remaining words free.
  EXPECT_EQ(error("delete_invoice", R"({"id":")" + id + R"("})").rfind("This invoice has payments recorded", 0), 0u);
  ok("void_payment", R"({"paymentId":")" +
                         ok("get_payments_by_invoice", R"({"invoiceId":")" + id + R"("})")[0]["id"].get<std::string>() +
                         R"("})");
  EXPECT_TRUE(ok("delete_invoice", R"({"id":")" + id + R"("})").is_null());
  // Deletion is soft: the row stays, marked deleted and cancelled, while the commands below answer
  // as if it did not exist.
  EXPECT_EQ(t.rows("SELECT status, withdrawal, is_deleted FROM invoices WHERE id = '" + id + "'"),
            (Rows{{"cancelled", "2", "1"}}));
  for (const char* cmd : {"get_invoice", "finalize_invoice", "delete_invoice"})
    EXPECT_EQ(error(cmd, R"({"id":")" + id + R"("})"), "Invoice not found") << cmd;
  EXPECT_EQ(ok("get_invoices", "{}").size(), 0u);
}

// Builds five invoices, the last for a deleted patient, and checks which list shows which. The
// clock moves one second after each of the first three so that the newest-first order is settled
// by time, not by a tie.
TEST_F(BillingCommands, TheLedgerPagesAndFilters) {
  for (int i = 0; i < 3; ++i) {
    create("", "p1");
    ctx->manual_clock()->advance(std::chrono::seconds(1));
  }
  create("", "p2");
  t.sql("INSERT INTO patients (id, first_name, last_name, is_deleted) VALUES ('p3', 'Old', 'Gone', 1)");
  create("", "p3");

  auto page = ok("get_invoices", R"({"page":{"offset":0,"limit":2}})");
  // Four and not five: the ledger leaves out the deleted patient's invoice, which
  // get_deleted_patient_invoices returns instead. The total counts the whole filtered list, not
  // the two rows of this page.
  EXPECT_EQ(page["total"], 4);
  ASSERT_EQ(page["invoices"].size(), 2u);
  EXPECT_EQ(page["invoices"][0]["patient_name"], "Luis Paz");  // newest first
  // The summary also covers the whole list: four invoices of 116.35 (100.30 plus 16.05 tax) make
  // 465.40. Comparing the dumped text fixes key order and number format as well as the values.
  EXPECT_EQ(json::dump(page["summary"]),
            R"({"invoices":4,"drafts":4,"pending":0,"paid":0,"currencies":[{"currency":"MXN","billed":465.4,)"
            R"("collected":0.0,"outstanding":465.4,"credit":0.0}]})");
  // The search text is trimmed and matched without regard to case, so " paz " finds Luis Paz.
  // Without a page argument the command answers a bare array, which is why size() counts invoices
  // here.
  EXPECT_EQ(ok("get_invoices", R"({"search":" paz "})").size(), 1u);
  EXPECT_EQ(ok("get_invoices", R"({"search":")" + prefix() + R"(0002"})").size(), 1u);
  EXPECT_EQ(ok("get_invoices", R"({"patientId":"p1","status":"draft"})").size(), 3u);
  EXPECT_EQ(ok("get_invoices", R"({"status":"paid"})").size(), 0u);
  const auto paid_by_card = page["invoices"][1]["invoice"]["id"].get<std::string>();
  ok("finalize_invoice", R"({"id":")" + paid_by_card + R"("})");
  ok("add_payment", R"({"input":{"invoice_id":")" + paid_by_card + R"(","amount":10,"payment_method":"card"}})");
  auto by_card = ok("get_invoices", R"({"paymentMethod":"card"})");
  ASSERT_EQ(by_card.size(), 1u);
  EXPECT_EQ(by_card[0]["invoice"]["id"], paid_by_card);
  EXPECT_EQ(ok("get_invoices", R"({"paymentMethod":"cash"})").size(), 0u);
  EXPECT_EQ(ok("get_deleted_patient_invoices", "{}").size(), 1u);
  // Five drafts were made and one has been finalized, leaving four. That includes the deleted
  // patient's, so this list, like the one by patient, does not hide it as the ledger does.
  EXPECT_EQ(ok("get_invoices_by_status", R"({"status":"draft"})").size(), 4u);
  EXPECT_EQ(ok("get_invoices_by_patient", R"({"patientId":"p3"})").size(), 1u);
  EXPECT_EQ(ok("get_invoices_by_patient", R"({"patientId":"nobody"})").size(), 0u);
  EXPECT_EQ(error("get_invoices", R"({"page":{"offset":0,"limit":0}})"), "Page limit must be between 1 and 500 (got 0)");
}

// A page after the previous page's last row is the page its offset names, on every list that pages:
// same rows, same order, same total and money, whatever offset comes with the key. Invoices made in
// one second share their time, so the id breaks the tie as the list's order does.
TEST_F(BillingCommands, APageAfterTheLastRowIsThePageItsOffsetNames) {
  for (int i = 0; i < 7; ++i) {
    create("", i % 3 == 0 ? "p2" : "p1");
    if (i % 2 == 1) ctx->manual_clock()->advance(std::chrono::seconds(1));
  }
  struct List {
    std::string command, args;
  };
  for (const auto& l : {List{"get_invoices", ""}, List{"get_invoices", R"("status":"draft",)"},
                        List{"get_invoices_by_status", R"("status":"draft",)"},
                        List{"get_invoices_by_patient", R"("patientId":"p1",)"}}) {
    SCOPED_TRACE(l.command + " " + l.args);
    for (int limit : {1, 2, 3}) {
      auto previous = ok(l.command, "{" + l.args + R"("page":{"offset":0,"limit":)" + std::to_string(limit) + "}}");
      // Each round builds the key from the last row of the page before. The comparison runs before
      // the empty check, so the page past the end is compared too, totals included. The break also
      // keeps previous from becoming empty, which back() requires.
      for (int offset = limit;; offset += limit) {
        const auto by_offset = ok(l.command, "{" + l.args + R"("page":{"offset":)" + std::to_string(offset) +
                                                 R"(,"limit":)" + std::to_string(limit) + "}}");
        const auto& last = previous["invoices"].back()["invoice"];
        const std::string cursor = R"("after":{"created_at":)" + json::dump(last["created_at"]) + R"(,"id":)" +
                                   json::dump(last["id"]) + "},";
        // The page's offset is left aside once a key is given: 0 here still answers the far page.
        const auto by_key =
            ok(l.command, "{" + l.args + cursor + R"("page":{"offset":0,"limit":)" + std::to_string(limit) + "}}");
        EXPECT_EQ(json::dump(by_key), json::dump(by_offset)) << "offset " << offset;
        if (by_offset["invoices"].empty()) break;
        previous = by_offset;
      }
    }
  }
}

// Deriving an invoice again writes only a figure that moved: one whose stored figures already hold
// is left untouched (a snapshot imported twice or a peer's echo must not rewrite every invoice), and
// only the totals moving stamps its updated_at. A line added or removed still stamps it.
TEST_F(BillingCommands, DerivingAgainWritesOnlyWhatMoved) {
  const auto id = create(R"(,"tax_rate":0)")["id"].get<std::string>();
  ok("finalize_invoice", R"({"id":")" + id + R"("})");
  pay(id, "20");
  const std::string kOld = "2000-01-01T00:00:00.000000000Z";
  const std::string row_sql = "SELECT subtotal, total, amount_paid, status, updated_at FROM invoices WHERE id = '" + id + "'";
  struct Case {
    const char* what;
    std::string damage;  // run before deriving again
    bool stamped;        // whether updated_at moves
  };
  // Each damage is one UPDATE without a WHERE clause, because the loop appends the one that limits
  // it to this invoice. A wrong amount_paid is repaired like the others, but without moving
  // updated_at.
  const std::vector<Case> cases{
      {"figures that hold", "", false},
      {"a wrong subtotal", "UPDATE invoices SET subtotal = 1, total = 1", true},
      {"a wrong status", "UPDATE invoices SET status = 'sent'", true},
      {"a wrong amount paid", "UPDATE invoices SET amount_paid = 0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    t.sql("UPDATE invoices SET updated_at = '" + kOld + "' WHERE id = '" + id + "'");
    // Read after the timestamp is reset and before the damage, so held contains the correct
    // figures that the derivation has to bring back.
    const Rows held = t.rows(row_sql);
    if (!c.damage.empty()) t.sql(c.damage + " WHERE id = '" + id + "'");
    ctx->manual_clock()->advance(std::chrono::seconds(1));
    sqlite3_int64 written = 0;
    {
      auto conn = pool->acquire();
      ASSERT_TRUE(conn.has_value()) << conn.error();
      // SQLite counts changed rows per connection, so both readings must come from the same
      // handle. The difference includes rows touched in other tables and by triggers, so 0 means
      // that nothing at all was written.
      const auto before = sqlite3_total_changes64((*conn)->handle());
      auto derived = billing::rederive_invoice(**conn, *ctx, id);
      ASSERT_TRUE(derived.has_value()) << derived.error();
      written = sqlite3_total_changes64((*conn)->handle()) - before;
    }
    Rows after = t.rows(row_sql);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0][4] != kOld, c.stamped);
    if (c.damage.empty()) {
      EXPECT_EQ(written, 0) << "an invoice whose figures hold was written";
    }
    // The timestamp was judged on its own above; copying the old one in lets the remaining columns
    // be compared as a whole row.
    after[0][4] = held[0][4];
    EXPECT_EQ(after, held);
  }

  // Lines are corrected only on an unpaid invoice.
  ok("void_payment", R"({"paymentId":")" +
                         ok("get_payments_by_invoice", R"({"invoiceId":")" + id + R"("})")[0]["id"].get<std::string>() +
                         R"("})");
  // Voiding the payment has just gone through the invoice, so the old stamp is put back to make
  // sure that a change seen afterwards comes from the added line. That line costs 0, so no figure
  // moves and the stamp can only be due to the line itself.
  t.sql("UPDATE invoices SET updated_at = '" + kOld + "' WHERE id = '" + id + "'");
  ok("add_invoice_item", R"({"invoiceId":")" + id + R"(","input":{"description":"Free check","quantity":1,"unit_price":0}})");
  EXPECT_NE(t.rows(row_sql)[0][4], kOld) << "a line that leaves the figures as they were still changed the invoice";
}

// Old invoices whose rows do not account for their figures keep the gap across a local edit.
TEST_F(BillingCommands, AnOldInvoiceKeepsItsUnexplainedPaymentAcrossAPayment) {
  t.sql("INSERT INTO invoices (id, invoice_number, patient_id, issue_date, status, subtotal, tax_rate, tax_amount, "
        "total, amount_paid, derivation) VALUES ('old', 'INV-OLD', 'p1', '2020-01-01', 'partial', 100, 0, 0, 100, "
        "50, 0)");
  t.sql("INSERT INTO invoice_items (id, invoice_id, description, quantity, unit_price, total) VALUES ('l', 'old', "
        "'x', 1, 100, 100)");
  pay("old", "20");
  EXPECT_EQ(t.rows("SELECT amount_paid, status FROM invoices WHERE id = 'old'"), (Rows{{"70.0", "partial"}}));
  // The single line of 100 explains the subtotal, so lines are marked complete; no row explains
  // the 50, so payments are not. That mark is taken from the state before the new payment.
  EXPECT_EQ(t.rows("SELECT lines_complete, payments_complete FROM legacy_invoice_rows"), (Rows{{"1", "0"}}));
  auto detail = ok("get_invoice", R"({"id":"old"})");
  // Collected counts the unexplained 50 along with the new 20, while held cash counts just the 20
  // that a cash payment row backs.
  EXPECT_EQ(detail["collected"].get<double>(), 70);
  EXPECT_EQ(detail["held_cash"].get<double>(), 20);
}

// Five visits, each standing for one rule. a1 has service rows of 30 + 45 that replace its own fee
// of 99; a2 has just its own fee; a3 has materials and no fee; a4 is not completed; a5 is already
// billed. The list is expected newest visit first.
TEST_F(BillingCommands, PendingBillingOffersCompletedVisitsNoInvoiceBills) {
  t.sql("INSERT INTO services (id, name, base_price) VALUES ('s1', 'Cleaning', 30), ('s2', 'X-ray', 45)");
  t.sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, appointment_type, service_id, "
        "service_fee) VALUES "
        "('a1', 'p1', '2023-11-10', '09:00', '09:30', 'completed', 'Checkup', 's1', 99),"
        "('a2', 'p1', '2023-11-11', '09:00', '09:30', 'completed', 'Follow-up', NULL, 20),"
        "('a3', 'p1', '2023-11-12', '09:00', '09:30', 'completed', 'Visit', NULL, NULL),"
        "('a4', 'p1', '2023-11-13', '09:00', '09:30', 'scheduled', 'Visit', NULL, 50),"
        "('a5', 'p1', '2023-11-14', '09:00', '09:30', 'completed', 'Billed', NULL, 50)");
  t.sql("INSERT INTO appointment_services (id, appointment_id, service_id, service_fee, order_index) VALUES "
        "('as1', 'a1', 's1', 30, 0), ('as2', 'a1', 's2', 45, 1)");
  // 3 × 0.333 is 0.999, which counts as 1.00, and with the second material's 0.50 the visit shows
  // 1.50.
  t.sql("INSERT INTO appointment_materials_used (id, appointment_id, quantity_used, unit_cost, is_other_expense) "
        "VALUES ('m1', 'a3', 3, 0.333, 1), ('m2', 'a3', 1, 0.5, 1)");
  // a5 is billed through a live service line of an invoice that names no appointment.
  ok("create_invoice", R"({"input":{"patient_id":"p1","items":[{"description":"Billed","quantity":1,
      "unit_price":50,"item_type":"service","reference_id":"a5"}]}})");
  auto rows = ok("get_pending_billing_for_patient", R"({"patientId":"p1"})");
  EXPECT_EQ(json::dump(rows),
            R"([{"appointment_id":"a3","date":"2023-11-12","appointment_type":"Visit","service_name":null,)"
            R"("service_fee":0.0,"materials_total":1.5},)"
            R"({"appointment_id":"a2","date":"2023-11-11","appointment_type":"Follow-up","service_name":null,)"
            R"("service_fee":20.0,"materials_total":0.0},)"
            R"({"appointment_id":"a1","date":"2023-11-10","appointment_type":"Checkup","service_name":"Cleaning",)"
            R"("service_fee":75.0,"materials_total":0.0}])");

  // Billing a1 takes it off; cancelling that invoice (no payment) offers it again.
  const auto id = ok("create_invoice", R"({"input":{"patient_id":"p1","appointment_id":"a1","items":[]}})")["id"]
                      .get<std::string>();
  EXPECT_EQ(ok("get_pending_billing_for_patient", R"({"patientId":"p1"})").size(), 2u);
  ok("update_invoice", R"({"id":")" + id + R"(","input":{"status":"cancelled"}})");
  EXPECT_EQ(ok("get_pending_billing_for_patient", R"({"patientId":"p1"})").size(), 3u);
  EXPECT_EQ(ok("get_pending_billing_for_patient", R"({"patientId":"nobody"})").size(), 0u);

  // a3 has no fee: billing only its materials, on a line that points at it, takes it off too.
  ok("create_invoice", R"({"input":{"patient_id":"p1","items":[{"description":"Materials used: Visit",
      "quantity":1,"unit_price":1.5,"item_type":"material","reference_id":"a3"}]}})");
  rows = ok("get_pending_billing_for_patient", R"({"patientId":"p1"})");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["appointment_id"], "a2");
  EXPECT_EQ(rows[1]["appointment_id"], "a1");
}

}  // namespace
}  // namespace kalvoro::main
