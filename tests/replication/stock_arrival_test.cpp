// Stock that ran short while devices were apart: whatever order a device receives the movements in,
// it ends with the stock the shared order gives (creation stamp, then id), and each withdrawal
// recorded as taking what it takes in that order. Removing a movement settles the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/replica_fixture.hpp"

namespace kalvoro::local_sync {
namespace {

using kalvoro::testing::entity_delete;
using kalvoro::testing::entity_sync;
using kalvoro::testing::kPeer;
using kalvoro::testing::stamp_at;
using kalvoro::testing::stamps_of;
using nlohmann::json;
using Rows = std::vector<std::vector<std::string>>;

struct Move {
  std::string id, type;
  int quantity = 0;
  std::int64_t at = 0;  // its creation stamp, milliseconds after the test clock's start
};

class StockArrival : public kalvoro::testing::ReplicaFixture {
 protected:
  void SetUp() override {
    ReplicaFixture::SetUp();
    t.sql("INSERT INTO inventory_items (id, name, quantity_in_stock) VALUES ('vials', 'Last vials', 0)");
  }
  void arrive(const Move& m) {
    const json row{{"item_id", "vials"}, {"transaction_type", m.type}, {"quantity", m.quantity},
                   {"created_at", stamp_at(m.at)}};
    deliver(entity_sync("inventory_transaction", m.id, row, stamps_of(row, stamp_at(m.at), std::string(kPeer))));
  }
  void start_over() {
    t.sql("DELETE FROM inventory_transactions; DELETE FROM field_timestamps; UPDATE inventory_items SET "
          "quantity_in_stock = 0");
  }
  // The total, then each withdrawal with what it took (empty when it took its whole quantity).
  Rows stock() {
    Rows out = rows("SELECT quantity_in_stock FROM inventory_items");
    for (const auto& r : rows("SELECT id || ':' || COALESCE(applied_quantity, '') FROM inventory_transactions WHERE "
                              "transaction_type = 'use' AND COALESCE(is_deleted, 0) = 0 ORDER BY id"))
      out.push_back(r);
    return out;
  }
};

// Three on the shelf; two devices each took two while apart, and a third device added two later.
// In the shared order the second use finds one and takes it, then the addition: two are left.
TEST_F(StockArrival, EveryArrivalOrderEndsAtTheSharedOrdersStock) {
  const Move initial{"m0-initial", "initial", 3, 0};
  std::vector<Move> later{{"m1-use-b", "use", 2, 10}, {"m2-use-a", "use", 2, 20}, {"m3-add-c", "add", 2, 30}};
  std::sort(later.begin(), later.end(), [](const Move& a, const Move& b) { return a.id < b.id; });
  const Rows expected{{"2.0"}, {"m1-use-b:"}, {"m2-use-a:1.0"}};
  int orders = 0;
  do {
    start_over();
    arrive(initial);
    std::string order;
    for (const auto& m : later) {
      arrive(m);
      order += " " + m.id;
    }
    EXPECT_EQ(stock(), expected) << "arrived in the order" << order;
    ++orders;
  } while (std::next_permutation(later.begin(), later.end(), [](const Move& a, const Move& b) { return a.id < b.id; }));
  EXPECT_EQ(orders, 6);
}

// A peer removes the addition: the second use now finds one and the total is nothing, on a device
// that took the movements in any order.
TEST_F(StockArrival, RemovingAMovementSettlesTheSameWay) {
  for (const auto& m : std::vector<Move>{{"m0-initial", "initial", 3, 0},
                                         {"m3-add-c", "add", 2, 30},
                                         {"m2-use-a", "use", 2, 20},
                                         {"m1-use-b", "use", 2, 10}})
    arrive(m);
  ASSERT_EQ(stock(), (Rows{{"2.0"}, {"m1-use-b:"}, {"m2-use-a:1.0"}}));
  deliver(entity_delete("inventory_transaction", "m3-add-c", std::string(kPeer)));
  EXPECT_EQ(stock(), (Rows{{"0.0"}, {"m1-use-b:"}, {"m2-use-a:1.0"}}));
  // Removing the first use: the second takes its whole quantity.
  deliver(entity_delete("inventory_transaction", "m1-use-b", std::string(kPeer)));
  EXPECT_EQ(stock(), (Rows{{"1.0"}, {"m2-use-a:"}}));
}

// Movements that arrive in their own order and never run short are applied one by one as they
// always were: nothing is replayed, and stock an item held before its first movement stays.
TEST_F(StockArrival, InOrderArrivalsThatNeverRunShortLeaveTheStockAsApplied) {
  t.sql("UPDATE inventory_items SET quantity_in_stock = 10");
  arrive({"m1", "use", 4, 10});
  arrive({"m2", "add", 1, 20});
  EXPECT_EQ(stock(), (Rows{{"7.0"}, {"m1:"}}));
  // Out of order, still covered: the replay starts from what stood before the first movement.
  arrive({"m0", "use", 5, 5});
  EXPECT_EQ(stock(), (Rows{{"2.0"}, {"m0:"}, {"m1:"}}));
}

}  // namespace
}  // namespace kalvoro::local_sync
