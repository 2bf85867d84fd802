// Purchase orders through the gateway on a real migrated database: the order state table, receiving
// into stock (lots, skipped lines, one receipt id per delivery), the line checks, and the report of
// receipts that disagree across devices.
#include <gtest/gtest.h>

#include <functional>

#include "core/json.hpp"
#include "core/creation_key.hpp"
#include "support/gateway_call.hpp"
#include "support/gateway_fixture.hpp"

namespace kalvoro::main {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Orders are created and changed through gateway commands, while direct SQL sets up stock and
// imitates rows that another device left behind. The helpers return plain strings, so a test can
// compare an answer with one expected text.
class PurchaseOrders : public kalvoro::testing::GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    // A fatal failure inside the base SetUp returns from that function alone, so without this
    // check the sign-in would run on a half-built fixture.
    if (HasFatalFailure()) return;
    sign_in_owner();
    // These starting amounts, 5 and 0, are the base of the stock sums in the tests below.
    t.sql("INSERT INTO inventory_items (id, name, quantity_in_stock) VALUES ('gauze', 'Gauze', 5), "
          "('gloves', 'Gloves', 0)");
  }

 public:
  // `extra` is pasted between the vendor and the lines, so it must be empty or end with a comma,
  // as in "status":"ordered", followed by the lines. `order`, `update` and `run` are public
  // because the lifecycle table calls `update` and `run` through a PurchaseOrders reference from
  // inside a derived test class, where protected members would not be reachable.
  std::string order(const std::string& extra = "",
                    const std::string& lines = R"([{"item_id":"gauze","name":"Gauze","quantity":10,"unit_cost":1.5},)"
                                               R"({"item_id":"gloves","quantity":2.5}])") {
    return ok_json("create_purchase_order", R"({"input":{"vendor":"Acme",)" + extra + R"("lines":)" + lines + "}}")["id"]
        .get<std::string>();
  }
  // Gives "ok" or the refusal text. `input` is pasted in as raw JSON, so it must be a complete
  // object.
  std::string update(const std::string& id, const std::string& input) {
    auto r = kalvoro::testing::call(*gateway, "update_purchase_order", R"({"id":")" + id + R"(","input":)" + input + "}");
    return r ? "ok" : std::string(r.error());
  }
  // Serves commands whose sole argument is the order id, such as receiving and deleting.
  std::string run(const std::string& name, const std::string& id) {
    auto r = kalvoro::testing::call(*gateway, name, R"({"id":")" + id + R"("})");
    return r ? "ok" : std::string(r.error());
  }
 protected:
  // status, withdrawal, is_deleted
  std::vector<std::string> state(const std::string& id) {
    // A missing order gives an empty list, so the comparison fails cleanly instead of calling
    // front() on no rows.
    auto r = t.rows("SELECT status, withdrawal, is_deleted FROM purchase_orders WHERE id = '" + id + "'");
    return r.empty() ? std::vector<std::string>{} : r.front();
  }
  std::string stock(const std::string& item) {
    // The %g format prints 3 rather than 3.0. The item must exist, since the first row is read
    // without a check.
    return t.rows("SELECT printf('%g', quantity_in_stock) FROM inventory_items WHERE id = '" + item + "'")[0][0];
  }
};

constexpr const char* kReopen =
    "This purchase order was cancelled and cannot be reopened. Copy it into a new order instead.";
constexpr const char* kNoCancel = "This purchase order already has a delivery recorded, so it cannot be cancelled. If "
                                  "the stock is wrong, correct it with Adjust Stock.";
constexpr const char* kNoDelete = "This purchase order already has a delivery recorded, so it cannot be deleted. If "
                                  "the stock is wrong, correct it with Adjust Stock.";

// Every row of the order lifecycle: a starting point, one event, and the state or refusal it gives.
TEST_F(PurchaseOrders, LifecycleFollowsTheStateTable) {
  // In the rows below, withdrawal 0 is a standing order, 1 a cancelled one and 2 a deleted one.
  // is_deleted is separate from it: DeletedKeptByDelivery has level 2 while its row stays visible,
  // because a delivery was recorded.
  enum class From { Draft, Ordered, Cancelled, Received, ReceivedThenWithdrawnElsewhere, DeletedKeptByDelivery, Deleted };
  struct Case {
    const char* name;
    From from;
    // Takes the order id as an argument because the table is built before any of its orders exist.
    std::function<std::string(PurchaseOrders&, const std::string&)> event;
    std::string outcome;  // "ok" or the refusal
    std::vector<std::string> after; protected:
  // status, withdrawal, is_deleted
  };
  // `input` is captured by value, since the returned function runs long after this parameter is
  // gone.
  auto upd = [](const std::string& input) {
    return [input](PurchaseOrders& f, const std::string& id) { return f.update(id, input); };
  };
  auto cmd = [](const std::string& name) {
    return [name](PurchaseOrders& f, const std::string& id) { return f.run(name, id); };
  };
  // Sent with each update in the table, so even the rows about status or notes also pass new lines
  // to an order that may be delivered, cancelled or deleted.
  const std::string lines = R"("lines":[{"item_id":"gauze","quantity":3}])";
  // An "ok" outcome says only that the command was accepted; the last column shows what it did.
  // Setting a received order to "ordered" answers "ok" and leaves it received. A draft can be
  // received without being ordered first, and a deleted order that is received gets the cancelled
  // message, while updating or deleting it gives "not found".
  const std::vector<Case> cases = {
      {"draft to ordered", From::Draft, upd(R"({"status":"ordered",)" + lines + "}"), "ok", {"ordered", "0", "0"}},
      {"draft to any text", From::Draft, upd(R"({"status":"on hold",)" + lines + "}"), "ok", {"on hold", "0", "0"}},
      {"draft cancelled", From::Draft, upd(R"({"status":"cancelled",)" + lines + "}"), "ok", {"cancelled", "1", "0"}},
      {"ordered received", From::Ordered, cmd("receive_purchase_order"), "ok", {"received", "0", "0"}},
      {"draft received", From::Draft, cmd("receive_purchase_order"), "ok", {"received", "0", "0"}},
      {"received set ordered", From::Received, upd(R"({"status":"ordered",)" + lines + "}"), "ok",
       {"received", "0", "0"}},
      {"received cancelled", From::Received, upd(R"({"status":"cancelled",)" + lines + "}"), kNoCancel,
       {"received", "0", "0"}},
      {"cancelled edited without status", From::Cancelled, upd(R"({"notes":"n",)" + lines + "}"), "ok",
       {"cancelled", "1", "0"}},
      {"cancelled kept cancelled", From::Cancelled, upd(R"({"status":"cancelled",)" + lines + "}"), "ok",
       {"cancelled", "1", "0"}},
      {"cancelled reopened", From::Cancelled, upd(R"({"status":"ordered",)" + lines + "}"), kReopen,
       {"cancelled", "1", "0"}},
      {"withdrawn elsewhere, cancelled here", From::ReceivedThenWithdrawnElsewhere,
       upd(R"({"status":"cancelled",)" + lines + "}"), "ok", {"cancelled", "1", "0"}},
      {"deleted but delivered, reopened", From::DeletedKeptByDelivery, upd(R"({"status":"draft",)" + lines + "}"),
       kReopen, {"cancelled", "2", "0"}},
      {"deleted but delivered, notes", From::DeletedKeptByDelivery, upd(R"({"notes":"x",)" + lines + "}"), "ok",
       {"cancelled", "2", "0"}},
      {"draft deleted", From::Draft, cmd("delete_purchase_order"), "ok", {"cancelled", "2", "1"}},
      {"cancelled deleted", From::Cancelled, cmd("delete_purchase_order"), "ok", {"cancelled", "2", "1"}},
      {"received deleted", From::Received, cmd("delete_purchase_order"), kNoDelete, {"received", "0", "0"}},
      {"received again", From::Received, cmd("receive_purchase_order"), "This purchase order has already been received.",
       {"received", "0", "0"}},
      {"cancelled received", From::Cancelled, cmd("receive_purchase_order"),
       "This purchase order was cancelled and cannot be received.", {"cancelled", "1", "0"}},
      {"deleted updated", From::Deleted, upd(R"({"notes":"x",)" + lines + "}"), "Purchase order not found",
       {"cancelled", "2", "1"}},
      {"deleted deleted", From::Deleted, cmd("delete_purchase_order"), "Purchase order not found",
       {"cancelled", "2", "1"}},
      {"deleted received", From::Deleted, cmd("receive_purchase_order"),
       "This purchase order was cancelled and cannot be received.", {"cancelled", "2", "1"}},
      {"unknown order", From::Draft, [](PurchaseOrders& f, const std::string&) { return f.run("delete_purchase_order", "nope"); },
       "Purchase order not found", {"draft", "0", "0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id;
    // Each case makes its own order, so no case starts from the state that an earlier one left.
    // The three received variants share one path here and differ by the SQL applied after the
    // switch.
    switch (c.from) {
      case From::Draft: id = order(); break;
      case From::Ordered: id = order(R"("status":"ordered",)"); break;
      case From::Cancelled: id = order(R"("status":"cancelled",)"); break;
      case From::Received:
      case From::ReceivedThenWithdrawnElsewhere:
      case From::DeletedKeptByDelivery:
        id = order(R"("status":"ordered",)");
        // If the starting state cannot be reached, the assertion ends the whole test, because the
        // event would be checked against the wrong state.
        ASSERT_EQ(run("receive_purchase_order", id), "ok");
        break;
      case From::Deleted:
        id = order();
        ASSERT_EQ(run("delete_purchase_order", id), "ok");
        break;
    }
    // A peer's withdrawal arrives by replication, which raises the level and derives the state.
    if (c.from == From::ReceivedThenWithdrawnElsewhere)
      t.sql("UPDATE purchase_orders SET withdrawal = 1, status = 'cancelled' WHERE id = '" + id + "'");
    // is_deleted is left at 0 on purpose: the level says deleted, yet the order can still be found
    // and its notes edited.
    if (c.from == From::DeletedKeptByDelivery)
      t.sql("UPDATE purchase_orders SET withdrawal = 2, status = 'cancelled' WHERE id = '" + id + "'");
    // The state is compared after refusals as well, so a refused event must also leave all three
    // columns as they were.
    EXPECT_EQ(c.event(*this, id), c.outcome);
    EXPECT_EQ(state(id), c.after);
  }
}

TEST_F(PurchaseOrders, CreateAndUpdateStoreFieldsAndLinesAsTheyWereGiven) {
  auto created = ok_json("create_purchase_order",
                         R"({"input":{"vendor":"Acme","order_date":"2026-12-01","notes":"urgent","lines":[)"
                         R"({"item_id":"gauze","name":"Gauze","quantity":10,"unit_cost":1.5},{"item_id":"gloves","quantity":0.25}]}})");
  const std::string id = created["id"].get<std::string>();
  // No status was sent, so "draft" is the default.
  EXPECT_EQ(created["status"], "draft");
  EXPECT_EQ(created["has_delivery"], false);
  // The lines come back as one JSON string, not as an array. Whole quantities are written as 10.0,
  // and a name or unit cost that was not given becomes null.
  EXPECT_EQ(created["lines"], R"([{"item_id":"gauze","name":"Gauze","quantity":10.0,"unit_cost":1.5},)"
                              R"({"item_id":"gloves","name":null,"quantity":0.25,"unit_cost":null}])");
  // Only lines: the rest is kept; null clears; a string replaces.
  ASSERT_EQ(update(id, R"({"lines":[{"item_id":"gauze","quantity":4}]})"), "ok");
  // The list is replaced as a whole, not merged by item: the gauze line loses its earlier name and
  // cost, and the gloves line is gone.
  EXPECT_EQ(t.rows("SELECT vendor, order_date, notes, status, lines FROM purchase_orders WHERE id = '" + id + "'"),
            (Rows{{"Acme", "2026-12-01", "urgent", "draft",
                   R"([{"item_id":"gauze","name":null,"quantity":4.0,"unit_cost":null}])"}}));
  // An update may empty the list of lines. The vendor becomes NULL in the table, not an empty
  // string.
  ASSERT_EQ(update(id, R"({"vendor":null,"notes":"call first","lines":[]})"), "ok");
  EXPECT_EQ(t.rows("SELECT vendor IS NULL, notes, lines FROM purchase_orders WHERE id = '" + id + "'"),
            (Rows{{"1", "call first", "[]"}}));
  // The list is newest first and carries lines as text.
  const std::string second = order();
  // Both orders were created moments apart, so the first is moved far back to make the
  // newest-first order certain.
  t.sql("UPDATE purchase_orders SET created_at = '2000-01-01T00:00:00+00:00' WHERE id = '" + id + "'");
  auto list = ok_json("get_purchase_orders");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], second);
  EXPECT_TRUE(list[0]["lines"].is_string());
  // Offset 1 skips the newer order. The total stays 2 because it counts all orders, not the single
  // row on this page.
  auto page = ok_json("get_purchase_orders", R"({"page":{"offset":1,"limit":1}})");
  EXPECT_EQ(page["total"], 2);
  EXPECT_EQ(page["purchase_orders"][0]["id"], id);
  // Once delivered, lines are frozen but the other fields stay editable.
  ASSERT_EQ(run("receive_purchase_order", second), "ok");
  // The update answers "ok" although its lines are dropped: the stored quantity is still the 10.0
  // from `order`, not 99.
  ASSERT_EQ(update(second, R"({"notes":"late","lines":[{"item_id":"gauze","quantity":99}]})"), "ok");
  EXPECT_EQ(t.rows("SELECT notes, lines LIKE '%\"quantity\":10.0%' FROM purchase_orders WHERE id = '" + second + "'"),
            (Rows{{"late", "1"}}));
}

TEST_F(PurchaseOrders, LinesMustHoldFiniteQuantitiesAboveZero) {
  const char* kTail = ". Check the quantities and unit costs.";
  struct Case {
    std::string line;
    std::string error;
  };
  // Zero passes the general quantity check and is stopped by the stricter rule for order lines, so
  // 0 and -2 give different reasons. The line without an item gets a message of its own, counted
  // from 1 and without the closing advice.
  const std::vector<Case> cases = {
      {R"({"item_id":"gauze","quantity":0})",
       "Purchase order line items could not be saved (Quantity must be above zero (got 0).)" + std::string(kTail)},
      {R"({"item_id":"gauze","quantity":-2})",
       "Purchase order line items could not be saved (Quantity must be zero or positive (got -2).)" +
           std::string(kTail)},
      {R"({"item_id":"gauze","quantity":1e10})",
       "Purchase order line items could not be saved (Quantity must be at most 1000000000 (got 10000000000).)" +
           std::string(kTail)},
      {R"({"item_id":"gauze","quantity":1,"unit_cost":-1})",
       "Purchase order line items could not be saved (Unit cost must be a finite amount of zero or more (got -1).)" +
           std::string(kTail)},
      {R"({"item_id":"","quantity":1})", "Line 1 names no item."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(error("create_purchase_order", R"({"input":{"lines":[)" + c.line + "]}}"), c.error);
  }
  // Leaving out the list altogether is refused too. Only the word "lines" is looked for, so the
  // rest of that message may change.
  EXPECT_NE(error("create_purchase_order", R"({"input":{"vendor":"x"}})").find("lines"), std::string::npos);
  // None of the refused attempts left an order behind.
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM purchase_orders"), (Rows{{"0"}}));
}

TEST_F(PurchaseOrders, ReceivingBooksEveryLineUnderOneReceiptAndReportsSkippedLines) {
  // 'old' is deleted but its row exists, whereas 'gone' in the order below has no row at all. The
  // receipt has to skip both.
  t.sql("INSERT INTO inventory_items (id, name, quantity_in_stock, is_deleted) VALUES ('old', 'Old swabs', 0, 1)");
  t.sql("INSERT INTO inventory_items (id, name, quantity_in_stock, tracks_lots) VALUES ('resin', 'Resin', 1, 1)");
  // The far expiry date keeps this lot open for receiving whatever day the test runs on.
  t.sql("INSERT INTO inventory_lots (id, item_id, lot_number, expiry_date, quantity) VALUES "
        "('lot-a', 'resin', 'A', '2099-01-01', 1)");
  // Five lines: two for gauze, two that cannot be booked, and one for an item that tracks lots.
  const std::string id = order(
      R"("status":"ordered",)",
      R"([{"item_id":"gauze","quantity":10},{"item_id":"gauze","quantity":0.5},{"item_id":"old","name":"Swabs","quantity":3},)"
      R"({"item_id":"gone","quantity":4},{"item_id":"resin","quantity":2}])");
  auto r = ok_json("receive_purchase_order", R"({"id":")" + id + R"("})");
  EXPECT_EQ(r["purchase_order"]["status"], "received");
  EXPECT_EQ(r["purchase_order"]["has_delivery"], true);
  EXPECT_TRUE(r["purchase_order"]["received_date"].is_string());
  // The name is taken from the item row, so "Old swabs" wins over the line's own "Swabs". With no
  // item row, and no name on the line, the id stands in.
  EXPECT_EQ(r["skipped_lines"].dump(), R"([{"item_id":"old","item_name":"Old swabs","quantity":3.0},)"
                                       R"({"item_id":"gone","item_name":"gone","quantity":4.0}])");
  // Both gauze lines count: 5 + 10 + 0.5 = 15.5. Resin goes from 1 to 3, and the skipped lines do
  // not hold up the rest.
  EXPECT_EQ(stock("gauze"), "15.5");
  EXPECT_EQ(stock("resin"), "3");
  // The 2 received go into the existing lot, 1 + 2 = 3, so the lot and its item rise by the same
  // amount.
  EXPECT_EQ(t.rows("SELECT printf('%g', quantity) FROM inventory_lots WHERE id = 'lot-a'"), (Rows{{"3"}}));
  // One receipt id for the whole delivery; its stamp is every movement's time.
  auto moves = t.rows("SELECT item_id, printf('%g', quantity), lot_id IS NOT NULL, notes, receipt_id, created_at FROM "
                      "inventory_transactions WHERE reference_id = '" + id + "' ORDER BY item_id, quantity");
  // Five lines less the two skipped. The two gauze lines stay separate movements and are not
  // summed into one; the sort by quantity puts 0.5 before 10.
  ASSERT_EQ(moves.size(), 3u);
  EXPECT_EQ(moves[0][0], "gauze");
  EXPECT_EQ(moves[0][1], "0.5");
  EXPECT_EQ(moves[1][1], "10");
  EXPECT_EQ(moves[2][0], "resin");
  // The resin movement names a lot, which ties it to the lot row that rose.
  EXPECT_EQ(moves[2][2], "1");
  EXPECT_EQ(moves[0][3], "Received PO (Acme)");
  const std::string receipt = moves[0][4];
  // A result of 0 from rfind with position 0 means that the text starts with "rc-".
  EXPECT_EQ(receipt.rfind("rc-", 0), 0u);
  // The receipt id carries its own creation time, which is read back here and compared with
  // created_at on each movement.
  auto stamp = db::parse_creation_key(receipt);
  ASSERT_TRUE(stamp.has_value());
  for (const auto& m : moves) {
    EXPECT_EQ(m[4], receipt);
    EXPECT_EQ(m[5], std::string(*stamp));
  }
  // The stock change and the movements are recorded for the other devices.
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'inventory_transaction'"), (Rows{{"3"}}));
  // A second attempt is refused and must not add to the stock again.
  EXPECT_EQ(error("receive_purchase_order", R"({"id":")" + id + R"("})"),
            "This purchase order has already been received.");
  EXPECT_EQ(stock("gauze"), "15.5");
}

// The receipt's date goes to the other devices with its status, under the same stamp: a device that
// receives the same order too ends on one status and one date, whichever stamp wins.
TEST_F(PurchaseOrders, TheReceiptDateIsStampedAndSentWithTheStatus) {
  const std::string id = order(R"("status":"ordered",)", R"([{"item_id":"gauze","quantity":2}])");
  ok_json("receive_purchase_order", R"({"id":")" + id + R"("})");
  // Sorting by field name puts received_date first and status second, so the two stamps can be
  // compared by position.
  const auto stamps = t.rows("SELECT field_name, updated_at FROM field_timestamps WHERE entity_type = 'purchase_order' "
                             "AND entity_id = '" + id + "' AND field_name IN ('status', 'received_date') ORDER BY field_name");
  ASSERT_EQ(stamps.size(), 2u);
  EXPECT_EQ(stamps[0][0], "received_date");
  EXPECT_EQ(stamps[0][1], stamps[1][1]);
  const auto sent = t.rows("SELECT json_extract(data, '$.received_date') IS NOT NULL FROM sync_changelog WHERE "
                           "entity_type = 'purchase_order' AND entity_id = '" + id + "' AND json_extract(data, "
                           "'$.status') = 'received'");
  // Exactly one row is expected: the change that carries the received status is written once and
  // holds the date itself.
  EXPECT_EQ(sent, (Rows{{"1"}}));
}

// What stood on the shelf before the order is kept once per order, item and lot, before the stock
// rises: items skipped by the receipt get none, a second line of one item does not overwrite the
// first, deleted lots are kept too, and a baseline already recorded (by an earlier receipt of the
// same order on another device) stays as it was.
TEST_F(PurchaseOrders, ReceivingKeepsTheStockBeforeTheOrderOncePerItemAndLot) {
  // The deleted item holds 7, so a baseline wrongly taken for it would show up as an extra row.
  t.sql("INSERT INTO inventory_items (id, name, quantity_in_stock, is_deleted) VALUES ('old', 'Old swabs', 7, 1)");
  t.sql("INSERT INTO inventory_items (id, name, quantity_in_stock, tracks_lots) VALUES ('resin', 'Resin', 4, 1)");
  // lot-z is both deleted and long expired, so it cannot take the delivery, yet its 1 must still
  // be kept.
  t.sql("INSERT INTO inventory_lots (id, item_id, lot_number, expiry_date, quantity, is_deleted) VALUES "
        "('lot-a', 'resin', 'A', '2099-01-01', 3, 0), ('lot-z', 'resin', 'Z', '2001-01-01', 1, 1)");
  const std::string id = order(
      R"("status":"ordered",)",
      R"([{"item_id":"gauze","quantity":10},{"item_id":"gauze","quantity":2},{"item_id":"old","quantity":3},)"
      R"({"item_id":"gone","quantity":4},{"item_id":"resin","quantity":2},{"item_id":"gloves","quantity":6}])");
  // An empty lot_id marks the baseline of the item as a whole. The value 9 differs from the real
  // gloves stock of 0, so an overwrite would be visible.
  t.sql("INSERT INTO po_receipt_baselines (purchase_order_id, item_id, lot_id, value_before) VALUES ('" + id +
        "', 'gloves', '', 9)");
  ok_json("receive_purchase_order", R"({"id":")" + id + R"("})");
  // Gauze must read 5. Taking the baseline again at its second line would give 15, since the first
  // line has added 10 by then. Resin has one row for the item and one for each lot.
  EXPECT_EQ(t.rows("SELECT purchase_order_id = '" + id + "', item_id, lot_id, printf('%g', value_before) FROM "
                   "po_receipt_baselines ORDER BY item_id, lot_id"),
            (Rows{{"1", "gauze", "", "5"},
                  {"1", "gloves", "", "9"},
                  {"1", "resin", "", "4"},
                  {"1", "resin", "lot-a", "3"},
                  {"1", "resin", "lot-z", "1"}}));
  // 5 + 10 + 2 = 17. Gloves end at 0 + 6 = 6, which shows that the recorded baseline of 9 plays no
  // part in the new stock.
  EXPECT_EQ(stock("gauze"), "17");
  EXPECT_EQ(stock("gloves"), "6");
}

// A receipt that fails after the first line leaves no baseline behind.
TEST_F(PurchaseOrders, AFailedReceiptKeepsNoBaseline) {
  // The default lines matter here: gauze comes first and is booked, then gloves fails.
  const std::string id = order(R"("status":"ordered",)");
  // RAISE(ABORT) undoes just the failing statement, so the earlier gauze booking goes away only if
  // the receipt rolls back its whole transaction.
  t.sql("CREATE TRIGGER no_gloves BEFORE UPDATE OF quantity_in_stock ON inventory_items WHEN NEW.id = 'gloves' "
        "BEGIN SELECT RAISE(ABORT, 'shelf jammed'); END");
  EXPECT_EQ(error("receive_purchase_order", R"({"id":")" + id + R"("})"), "shelf jammed");
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM po_receipt_baselines"), (Rows{{"0"}}));
  // Gauze is back at 5 rather than 15, and the order is still "ordered", so stock, baselines and
  // status stand or fall together.
  EXPECT_EQ(stock("gauze"), "5");
  EXPECT_EQ(state(id), (std::vector<std::string>{"ordered", "0", "0"}));
}

TEST_F(PurchaseOrders, AReceiptAlreadyRecordedHereIsNotBookedTwice) {
  const std::string id = order(R"("status":"ordered",)");
  // A receipt movement that arrived (or was voided) while the status still read "ordered".
  t.sql("INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, reference_type, reference_id, "
        "is_deleted) VALUES ('m1', 'gauze', 'add', 10, 'purchase_order', '" + id + "', 1)");
  // The status alone would allow this receipt. The movement row blocks it, and does so even though
  // it is marked deleted, because a voided delivery was still a delivery.
  EXPECT_EQ(error("receive_purchase_order", R"({"id":")" + id + R"("})"),
            "This purchase order's delivery is already recorded here, so it cannot be received again.");
  EXPECT_EQ(stock("gauze"), "5");
  EXPECT_EQ(state(id), (std::vector<std::string>{"ordered", "0", "0"}));
}

// Receipts of one order written on several devices, with receipt ids crafted to sort in a known order.
TEST_F(PurchaseOrders, ReceiptConflictsReportDisagreeingReceiptsAndCancelledOrdersHoldingStock) {
  // With nothing to report the answer is an empty list, not an error or null.
  EXPECT_EQ(ok_json("get_po_receipt_conflicts").dump(), "[]");
  // Each order stands for one situation: a and b disagree, c is cancelled with stock, d is
  // deleted, and e is cancelled with its delivery voided.
  t.sql("INSERT INTO purchase_orders (id, status) VALUES ('po-a', 'received'), ('po-b', 'received'), "
        "('po-c', 'cancelled'), ('po-d', 'received'), ('po-e', 'cancelled')");
  t.sql("UPDATE purchase_orders SET withdrawal = 1 WHERE id IN ('po-c', 'po-e')");
  t.sql("UPDATE purchase_orders SET is_deleted = 1, withdrawal = 2 WHERE id = 'po-d'");
  // An id that lacks its last character, which `receipt` adds.
  const std::string u = "-00000000-0000-4000-8000-00000000000";
  // With minute "01" and '1' the id starts with rc-2026-12-01T10:01 and ends in 1. The minute
  // comes before the suffix, so it decides how the ids sort as text.
  auto receipt = [&](const std::string& minute, char n) {
    return "rc-2026-12-01T10:" + minute + ":00.000000000Z" + u + n;
  };
  // Writes the movement alone and leaves stock and order untouched, as the report is expected to
  // work from these rows. `deleted` set to 1 makes it a voided movement.
  auto move = [&](const std::string& id, const std::string& po, const std::string& item, double q,
                  const std::string& rc, int deleted = 0) {
    t.sql("INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, reference_type, reference_id, "
          "receipt_id, is_deleted) VALUES ('" + id + "', '" + item + "', 'add', " + std::to_string(q) +
          ", 'purchase_order', '" + po + "', '" + rc + "', " + std::to_string(deleted) + ")");
  };
  // 10 against 12: the receipt that sorts first counts.
  move("a1", "po-a", "gauze", 12, receipt("05", '2'));
  // Inserted after a1 but with the earlier receipt id, so the counted 10 must come from the id and
  // not from the row order.
  move("a2", "po-a", "gauze", 10, receipt("01", '1'));
  // 10, 10 and 7 in id order: only the third differs; a receipt of two rows is compared by its sum.
  move("b1", "po-b", "gloves", 10, receipt("01", '1'));
  // 6 here and 4 in the next row share one receipt and sum to 10, which agrees with the first
  // receipt. Comparing single rows would report a false difference.
  move("b2", "po-b", "gloves", 6, receipt("02", '2'));
  move("b3", "po-b", "gloves", 4, receipt("02", '2'));
  // The one gloves receipt that differs from the counted 10, so it supplies both the 7 and the
  // 10:03 in the report.
  move("b4", "po-b", "gloves", 7, receipt("03", '3'));
  // An item row that is gone (as a peer can leave it) is reported under its id.
  t.sql("PRAGMA foreign_keys = OFF");
  // No such item exists, so this insert needs the foreign key check to be off.
  move("b5", "po-b", "missing", 1, receipt("01", '1'));
  // This id holds no time, so set_aside_at comes back empty. It sorts after the stamped ids
  // because "n" follows "2", which makes the quantity of 1 the counted one.
  move("b6", "po-b", "missing", 2, "rc-no-stamp");
  t.sql("PRAGMA foreign_keys = ON");
  // Cancelled but holding stock; a cancelled order whose delivery was voided holds nothing.
  move("c1", "po-c", "gauze", 3, receipt("01", '1'));
  // The final 1 marks the movement as deleted, so po-e does not appear in the report.
  move("e1", "po-e", "gauze", 3, receipt("01", '1'), 1);
  // A deleted order is not reported at all.
  move("d1", "po-d", "gauze", 1, receipt("01", '1'));
  // 1 against 2 would be a difference on a live order, so the absence of po-d shows that deleted
  // orders are left out.
  move("d2", "po-d", "gauze", 2, receipt("02", '2'));
  auto r = ok_json("get_po_receipt_conflicts");
  // Comparing the dumped text also fixes the order of the entries and keys. po-c has a single
  // receipt and so no differences; it is listed for its flag alone. po-a and po-b carry the flag
  // as false because they are not cancelled.
  EXPECT_EQ(r.dump(),
            R"([{"purchase_order_id":"po-a","differences":[{"item_id":"gauze","item_name":"Gauze",)"
            R"("counted_quantity":10.0,"set_aside_quantity":12.0,"counted_at":"2026-12-01T10:01:00.000000000Z",)"
            R"("set_aside_at":"2026-12-01T10:05:00.000000000Z"}],"cancelled_holding_stock":false},)"
            R"({"purchase_order_id":"po-b","differences":[{"item_id":"gloves","item_name":"Gloves",)"
            R"("counted_quantity":10.0,"set_aside_quantity":7.0,"counted_at":"2026-12-01T10:01:00.000000000Z",)"
            R"("set_aside_at":"2026-12-01T10:03:00.000000000Z"},{"item_id":"missing","item_name":"missing",)"
            R"("counted_quantity":1.0,"set_aside_quantity":2.0,"counted_at":"2026-12-01T10:01:00.000000000Z",)"
            R"("set_aside_at":""}],"cancelled_holding_stock":false},)"
            R"({"purchase_order_id":"po-c","differences":[],"cancelled_holding_stock":true}])");
}

}  // namespace
}  // namespace kalvoro::main
