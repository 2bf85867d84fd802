// An order received on two devices before they met: the earliest-minted receipt counts everywhere,
// the other's movements are set aside, and totals, lots, what later withdrawals took and the
// stock-before of later orders read as if only the counting receipt had ever arrived.
#include "domains/inventory/receipt_settlement.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domains/inventory/purchase_orders.hpp"
#include "support/replica_fixture.hpp"

namespace kalvoro::db::inventory {
namespace {

using kalvoro::testing::entity_sync;
using kalvoro::testing::kPeer;
using kalvoro::testing::stamp_at;
using kalvoro::testing::stamps_of;
using nlohmann::json;
using Rows = std::vector<std::vector<std::string>>;

// Passed as the current time to every direct apply and settle call, so no result depends on the
// wall clock.
constexpr std::string_view kNow = "2026-12-19T10:00:00+00:00";

struct Receipt {
  std::string movement;
  // Decides which of two receipts for one order counts: the one minted first, wherever it was
  // received.
  std::string receipt_id;
  std::string order;
  double quantity;
  // Offset handed to stamp_at for created_at; it places a movement before or after the others in a
  // scenario.
  std::int64_t ms;
};

// The ids place kFirst half an hour before kSecond and the offsets agree (0 and 50). The
// quantities differ, 5 against 4, so a total shows which receipt was counted.
const Receipt kFirst{"mv-r1", "rc-20261218T090000-a", "po", 5, 0};
const Receipt kSecond{"mv-r2", "rc-20261218T093000-b", "po", 4, 50};

// Plays both devices in one database: receive_here and use_here act as local commands, arrive
// delivers a row from the peer, and state takes a snapshot that two runs can be compared by.
class ReceiptSettlement : public kalvoro::testing::ReplicaFixture {
 protected:
  void SetUp() override {
    ReplicaFixture::SetUp();
    reset();
  }
  // Also called in the middle of a test to start over as the other device. The same movement ids
  // are then used again, so rows and field timestamps of the first run must be gone. Every
  // scenario starts from stock 10 and lot 2.
  void reset() {
    t.sql("DELETE FROM inventory_transactions; DELETE FROM po_receipt_baselines; DELETE FROM inventory_items; DELETE "
          "FROM inventory_lots; DELETE FROM purchase_orders; DELETE FROM field_timestamps");
    t.sql("INSERT INTO inventory_items (id, name, quantity_in_stock) VALUES ('i1', 'Gauze', 10)");
    t.sql("INSERT INTO inventory_lots (id, item_id, lot_number, quantity, is_deleted) VALUES ('l1', 'i1', 'L-1', 2, 0)");
    t.sql("INSERT INTO purchase_orders (id, vendor, status, lines, sync_version) VALUES ('po', 'Supply', 'ordered', "
          "'[]', 3), ('po2', 'Supply', 'ordered', '[]', 3)");
  }
  // The receiving command on this device: the stock before the order is kept, then the line lands.
  void receive_here(const Receipt& r) {
    // Must run before the movement is applied: the tests expect 10 and 2 for the first order, and
    // a later call would find 15 and 7. A failed ASSERT here leaves only this helper, not the
    // calling test.
    ASSERT_TRUE(purchasing::record_receipt_baselines(t.db, r.order, "i1").has_value());
    t.sql("INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, reference_type, reference_id, "
          "receipt_id, lot_id, created_at) VALUES ('" + r.movement + "', 'i1', 'add', " + std::to_string(r.quantity) +
          ", 'purchase_order', '" + r.order + "', '" + r.receipt_id + "', 'l1', '" + stamp_at(r.ms) + "')");
    auto applied = apply_movement_to_stock(t.db, r.movement, kNow);
    ASSERT_TRUE(applied.has_value()) << applied.error();
  }
  // The row keeps the quantity asked for, while applied_quantity holds what the stock could give.
  // Asking for 16 with 14 in stock takes 14, and the unmet 2 can still be drawn on when the
  // receipts change.
  void use_here(std::string id, double quantity, std::int64_t ms) {
    t.sql("INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, created_at) VALUES ('" + id +
          "', 'i1', 'use', " + std::to_string(quantity) + ", '" + stamp_at(ms) + "')");
    ASSERT_TRUE(apply_movement_to_stock(t.db, id, kNow).has_value());
  }
  void arrive(const Receipt& r) {
    json row{{"item_id", "i1"},        {"transaction_type", "add"},    {"quantity", r.quantity},
             {"reference_type", "purchase_order"}, {"reference_id", r.order}, {"receipt_id", r.receipt_id},
             {"lot_id", "l1"},         {"created_at", stamp_at(r.ms)}};
    // The field stamps carry the peer's name and lie 5 ms after the row's creation.
    deliver(entity_sync("inventory_transaction", r.movement, row, stamps_of(row, stamp_at(r.ms + 5), std::string(kPeer)),
                        2));
  }
  // Each row starts with a tag, so one comparison covers set-aside movements, stock, lot,
  // withdrawals and baselines. Parts without rows add nothing, and a withdrawal with no applied
  // quantity reads 'none' rather than NULL.
  Rows state() {
    Rows out = rows("SELECT 'aside', id FROM inventory_transactions WHERE is_deleted = 1 ORDER BY id");
    out.push_back({"stock", one("SELECT quantity_in_stock FROM inventory_items WHERE id = 'i1'")});
    out.push_back({"lot", one("SELECT quantity || '/' || is_deleted FROM inventory_lots WHERE id = 'l1'")});
    for (auto& r : rows("SELECT id, COALESCE(applied_quantity, 'none') FROM inventory_transactions WHERE "
                        "transaction_type = 'use' ORDER BY id"))
      out.push_back({"took", r[0], r[1]});
    // An empty lot_id marks the baseline of the item as a whole and sorts before 'l1'.
    for (auto& r : rows("SELECT purchase_order_id, lot_id, value_before FROM po_receipt_baselines ORDER BY 1, 2"))
      out.push_back({"before", r[0], r[1], r[2]});
    return out;
  }
};

// Each device received the order itself, used 16 and then heard of the other receipt.
TEST_F(ReceiptSettlement, BothDevicesKeepTheEarliestReceiptAlike) {
  receive_here(kFirst);
  // Offset 100 puts the withdrawal after both receipts, so whichever one counts is in stock before
  // it.
  use_here("w", 16, 100);
  ::testing::internal::CaptureStderr();
  arrive(kSecond);
  const auto here_printed = ::testing::internal::GetCapturedStderr();
  const auto first_holder = state();

  reset();
  receive_here(kSecond);
  use_here("w", 16, 100);
  // Guards the scenario: 10 + 4 gives only 14 here, so the 15 expected below can only come from
  // reworking the withdrawal after kFirst arrives.
  ASSERT_EQ(one("SELECT applied_quantity FROM inventory_transactions WHERE id = 'w'"), "14.0");
  ::testing::internal::CaptureStderr();
  arrive(kFirst);
  const auto there_printed = ::testing::internal::GetCapturedStderr();
  const auto second_holder = state();

  // With kFirst counting, 10 + 5 = 15 is all taken by the withdrawal of 16, leaving stock 0; the
  // lot holds 2 + 5 = 7.
  const Rows expected = {{"aside", "mv-r2"},         {"stock", "0.0"},
                         {"lot", "7.0/0"},           {"took", "w", "15.0"},
                         {"before", "po", "", "10.0"}, {"before", "po", "l1", "2.0"}};
  EXPECT_EQ(first_holder, expected);
  EXPECT_EQ(second_holder, expected);
  // "Earlier-held" means held first on this device, not minted first: mv-r2 is the later receipt,
  // yet it was here before mv-r1.
  const std::string line = "[sync] purchase order po: receipt rc-20261218T090000-a counts, 1 row(s) of an "
                           "earlier-held receipt set aside (4 set aside, 5 counted)\n";
  // Nothing is reported on the first device, because the arriving row itself is set aside and no
  // held row changes.
  EXPECT_EQ(here_printed.find("[sync] purchase order"), std::string::npos) << here_printed;
  EXPECT_NE(there_printed.find(line), std::string::npos) << there_printed;
}

TEST_F(ReceiptSettlement, ALaterOrderStartsFromTheLevelItWouldHaveFound) {
  receive_here(kSecond);  // 10 -> 14
  // A different order, so its receipt does not compete with the other two and its 1 stays counted.
  receive_here({"mv-p2", "rc-20261218T100000-c", "po2", 1, 200});
  ASSERT_EQ(one("SELECT value_before FROM po_receipt_baselines WHERE purchase_order_id = 'po2' AND lot_id = ''"), "14.0");
  arrive(kFirst);
  // 10 + 5 + 1: the 4 is taken back out. The baseline of po2 moves from 14 to 15, and its lot
  // baseline from 2 + 4 = 6 to 2 + 5 = 7.
  EXPECT_EQ(one("SELECT quantity_in_stock FROM inventory_items"), "16.0");
  EXPECT_EQ(rows("SELECT lot_id, value_before FROM po_receipt_baselines WHERE purchase_order_id = 'po2' ORDER BY 1"),
            (Rows{{"", "15.0"}, {"l1", "7.0"}}));
}

TEST_F(ReceiptSettlement, TheOnlyReceiptRowIsAnOrdinaryAddition) {
  arrive(kFirst);
  // The baselines 10 and 2 are expected although receive_here never ran, so the arrival has to
  // record them itself.
  EXPECT_EQ(state(), (Rows{{"stock", "15.0"}, {"lot", "7.0/0"}, {"before", "po", "", "10.0"}, {"before", "po", "l1", "2.0"}}));
}

TEST_F(ReceiptSettlement, ASetAsideReceiptStillOutranksALaterLiveOne) {
  receive_here(kFirst);
  // Sets the flag by plain SQL, which leaves the stock at 15; the last check relies on that.
  t.sql("UPDATE inventory_transactions SET is_deleted = 1 WHERE id = 'mv-r1'");
  arrive(kSecond);
  EXPECT_EQ(one("SELECT is_deleted FROM inventory_transactions WHERE id = 'mv-r2'"), "1");
  EXPECT_EQ(one("SELECT quantity_in_stock FROM inventory_items"), "15.0") << "totals do not move";
}

TEST_F(ReceiptSettlement, OtherMovementsAreNotReceiptsAndNegativeOnesAreRefused) {
  // Each row misses one condition of a live receipt: the type, the receipt id, the reference type,
  // or not being deleted.
  t.sql("INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, reference_type, reference_id, "
        "receipt_id, is_deleted) VALUES ('use', 'i1', 'use', 1, 'purchase_order', 'po', 'rc-1', 0), ('noid', 'i1', "
        "'add', 1, 'purchase_order', 'po', NULL, 0), ('other', 'i1', 'add', 1, 'appointment', 'po', 'rc-1', 0), "
        "('gone', 'i1', 'add', 1, 'purchase_order', 'po', 'rc-1', 1)");
  // The schema refuses negative quantities; a row from an older or damaged file may still hold one.
  t.sql("PRAGMA ignore_check_constraints = ON");
  t.sql("INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, reference_type, reference_id, "
        "receipt_id) VALUES ('neg', 'i1', 'add', -2, 'purchase_order', 'po2', 'rc-1')");
  // The setting lasts for the connection, so the checks are switched back on before the calls
  // under test.
  t.sql("PRAGMA ignore_check_constraints = OFF");
  for (const char* id : {"use", "noid", "other", "gone", "missing"}) {
    auto r = settle_purchase_order_receipts(t.db, id, kNow);
    ASSERT_TRUE(r.has_value()) << r.error();
    // False means there was nothing to settle, which also holds for an unknown id; only the
    // negative quantity gives an error.
    EXPECT_FALSE(*r) << id;
  }
  auto neg = settle_purchase_order_receipts(t.db, "neg", kNow);
  ASSERT_FALSE(neg.has_value());
  EXPECT_EQ(neg.error(), "refusing a movement of -2 for item i1: a quantity is a count of things and cannot be negative");
  // The refused call leaves neither a baseline nor a stock change behind.
  EXPECT_EQ(one("SELECT COUNT(*) FROM po_receipt_baselines"), "0");
  EXPECT_EQ(one("SELECT quantity_in_stock FROM inventory_items"), "10.0");
}

TEST_F(ReceiptSettlement, BaselinesMoveOnlyWhenTheLevelAtTheirPlacementChanged) {
  t.sql("INSERT INTO po_receipt_baselines (purchase_order_id, item_id, lot_id, value_before) VALUES ('a', 'i1', '', 1), "
        "('b', 'i1', '', 1), ('c', 'i1', '', 1)");
  // The second value is a placement that is looked up in both level lists; 'none' has no baseline
  // row and must not make the call fail.
  std::vector<OrderPlacement> later = {{"a", 5}, {"b", 7}, {"c", 9}, {"none", 5}};
  // Levels are in millionths: at placement 5 the change is 1'000'000 - 4'000'000, which is -3, so
  // a baseline of 1 would reach -2 and is held at 0.
  std::vector<LevelPoint> with = {{5, 4'000'000}, {7, 2'000'000}};
  std::vector<LevelPoint> without = {{5, 1'000'000}, {7, 2'000'000}, {9, 3'000'000}};
  ASSERT_TRUE(shift_receipt_baseline(t.db, later, "i1", "", with, without).has_value());
  EXPECT_EQ(rows("SELECT purchase_order_id, value_before FROM po_receipt_baselines ORDER BY 1"),
            (Rows{{"a", "0.0"}, {"b", "1.0"}, {"c", "1.0"}}))
      << "a falls by 3 and stops at 0; b's level is unchanged; c has no level with";
}

}  // namespace
}  // namespace kalvoro::db::inventory
