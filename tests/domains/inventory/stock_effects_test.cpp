// The stock ledger's one rule, which the void command and replication both follow: movements move an
// item's total and its lot when applied, come back off when removed, never take the total below 0
// (what a short withdrawal really took is kept), and a count governs what was stamped before it.
#include "domains/inventory/stock_effects.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domains/inventory/inventory.hpp"
#include "support/replica_fixture.hpp"

namespace kalvoro::db::inventory {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Starts each test with item i1 at 50 and lot l1 empty and tombstoned. Recording, applying and
// unwinding are separate helpers because the ledger functions find a movement by its id in the
// database, so a row can be there without having touched the stock yet.
class StockEffects : public kalvoro::testing::ReplicaFixture {
 protected:
  // The base SetUp has to run first, since the inserts go through t, which belongs to the base
  // fixture.
  void SetUp() override {
    ReplicaFixture::SetUp();
    t.sql("INSERT INTO inventory_items (id, name, quantity_in_stock) VALUES ('i1', 'Gauze', 50)");
    t.sql("INSERT INTO inventory_lots (id, item_id, lot_number, quantity, is_deleted) VALUES ('l1', 'i1', 'L-1', 0, "
          "1)");
  }
  // A movement as it lands: recorded, not yet applied.
  void record(std::string_view id, std::string_view type, double quantity, std::string_view created_at,
              std::string_view item = "i1", bool lot = false) {
    // lot_id stays NULL unless the caller asks for the lot, so by default a movement touches the
    // item's total alone.
    auto r = t.db.execute(
        "INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, created_at, lot_id) VALUES (?, "
        "?, ?, ?, ?, ?)",
        id, item, type, quantity, created_at, lot ? std::optional<std::string>("l1") : std::nullopt);
    // A fatal assertion leaves only this helper, not the calling test, which carries on and may
    // report follow-on failures.
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  void apply(std::string_view id) {
    auto r = apply_movement_to_stock(t.db, id, "2023-11-15T00:00:00+00:00");
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  // Tombstones the row before unwinding it, because unwind_movement refuses a movement that is
  // still live. The answer is true when the removal leaves no count to recount from, so somebody
  // has to count again. An error records a test failure and reads as false.
  bool unwind(std::string_view id) {
    t.sql("UPDATE inventory_transactions SET is_deleted = 1 WHERE id = '" + std::string(id) + "'");
    auto r = unwind_movement(t.db, id, "2023-11-15T00:00:00+00:00");
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(false);
  }
  // Returns the total as the text the database gives for a real number, so expectations need the
  // decimal: "50.0", not "50".
  std::string total(std::string_view item = "i1") {
    return one("SELECT quantity_in_stock FROM inventory_items WHERE id = '" + std::string(item) + "'");
  }
};

TEST_F(StockEffects, AShortWithdrawalTakesWhatIsThereAndGivesBackOnlyThat) {
  record("use60", "use", 60, "2023-11-14T22:13:21Z");
  apply("use60");
  // 50 less 60 would be -10, so the total stops at 0 and the row keeps 50 as the amount really
  // taken. Unwinding adds that 50 back; adding the stated 60 would invent 10.
  EXPECT_EQ(total(), "0.0");
  EXPECT_EQ(one("SELECT applied_quantity FROM inventory_transactions WHERE id = 'use60'"), "50.0");
  EXPECT_FALSE(unwind("use60"));
  EXPECT_EQ(total(), "50.0") << "50 went back, not 60";

  record("use30", "use", 30, "2023-11-14T22:13:22Z");
  apply("use30");
  EXPECT_EQ(total(), "20.0");
  // A withdrawal the stock covers in full leaves applied_quantity NULL, so NULL means that the
  // stated quantity was taken.
  EXPECT_EQ(one("SELECT applied_quantity FROM inventory_transactions WHERE id = 'use30'"), "<null>");
}

// Order in the ledger is by stamp, then by id, whatever the order of arrival. The steps build on
// one another: each expected total includes the effect of the rows above it, so a step can't be
// moved or dropped without working out the later totals again.
TEST_F(StockEffects, ACountGovernsWhatWasStampedBeforeIt) {
  struct Step {
    const char* id;
    const char* type;
    double quantity;
    const char* created_at;
    const char* total_after;
  };
  // Movements arrive out of order; the count of 10 at 22:00 holds everything stamped before it.
  const Step steps[] = {
      {"count", "adjustment", 10, "2023-11-14T22:00:00Z", "10.0"},
      {"late-add", "add", 5, "2023-11-14T22:30:00Z", "15.0"},      // after the count: counts
      {"early-use", "use", 4, "2023-11-14T21:00:00Z", "15.0"},     // before it: already in the count
      {"a-tie", "use", 1, "2023-11-14T22:00:00Z", "15.0"},         // same stamp, smaller id: before
      {"z-tie", "use", 1, "2023-11-14T22:00:00Z", "14.0"},         // same stamp, greater id: after
      {"old-count", "adjustment", 99, "2023-11-14T20:00:00Z", "14.0"},  // an older count changes nothing
      {"big-use", "remove", 100, "2023-11-14T23:00:00Z", "0.0"},
  };
  // The start of 50 is replaced by the count of 10, then late-add makes 15. The id a-tie sorts
  // before "count" and is held by it, while z-tie sorts after it and takes 1, leaving 14. Removing
  // 100 then stops at 0.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.id);
    record(s.id, s.type, s.quantity, s.created_at);
    apply(s.id);
    EXPECT_EQ(total(), s.total_after);
  }
  // Removing anything while a count stands recounts from it: 10 + 5 - 1 - 100, never below 0.
  EXPECT_FALSE(unwind("big-use"));
  // With big-use gone the recount is 10 + 5 - 1 = 14; early-use and a-tie stay out because the
  // count already holds them.
  EXPECT_EQ(total(), "14.0");
  EXPECT_FALSE(unwind("late-add"));
  // The recount is now 10 - 1 = 9, with z-tie the only live movement after the count.
  EXPECT_EQ(total(), "9.0");
  // The latest count removed: the older one governs.
  EXPECT_FALSE(unwind("count"));
  // early-use and a-tie changed nothing while the count of 10 stood, but they come after the count
  // at 20:00, so they take effect now: 99 - 4 - 1 - 1 = 93.
  EXPECT_EQ(total(), "93.0") << "99 less the live uses stamped after 20:00 (4, 1 and 1)";
  EXPECT_TRUE(unwind("old-count")) << "no count left, so nothing to recount from";
  EXPECT_EQ(total(), "93.0");
}

// The total does not return to the 50 held before the count. With no other count left, unwinding
// answers true and leaves the 7 in place.
TEST_F(StockEffects, AVoidedLastCountAsksForARecount) {
  record("count", "adjustment", 7, "2023-11-14T22:00:00Z");
  apply("count");
  EXPECT_EQ(total(), "7.0");
  EXPECT_TRUE(unwind("count"));
  EXPECT_EQ(total(), "7.0") << "the total stays; only a new count can say what is there";
}

TEST_F(StockEffects, UnknownTypesAndMissingOrLiveMovements) {
  // Dropped so that the UPDATE further down can change the type of a movement already recorded.
  t.sql("DROP TRIGGER IF EXISTS inventory_movements_never_rewritten");
  record("odd", "unknown", 5, "2023-11-14T22:00:00Z");
  // A type the ledger does not know is no error: the apply succeeds and moves nothing.
  apply("odd");
  EXPECT_EQ(total(), "50.0");
  record("upper", "use", 5, "2023-11-14T22:00:01Z");
  t.sql("PRAGMA ignore_check_constraints = 1; UPDATE inventory_transactions SET transaction_type = 'USE' WHERE id = "
        "'upper'; PRAGMA ignore_check_constraints = 0");
  apply("upper");
  EXPECT_EQ(total(), "50.0") << "types compare exactly";
  EXPECT_FALSE(unwind("upper"));
  EXPECT_EQ(total(), "50.0");

  record("live", "add", 1, "2023-11-14T22:00:02Z");
  // Calls unwind_movement directly because the unwind helper would tombstone the row first and so
  // never reach the refusal.
  auto refused = unwind_movement(t.db, "live", "2023-11-15T00:00:00+00:00");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "refusing to unwind inventory movement live: it is not tombstoned, so the surviving "
                             "ledger still contains it");
  // An id with no row is a success that answers false, not an error; applying such an id, below,
  // likewise succeeds and changes nothing.
  auto missing = unwind_movement(t.db, "nowhere", "2023-11-15T00:00:00+00:00");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);
  apply("nowhere");
  EXPECT_EQ(total(), "50.0");
}

TEST_F(StockEffects, ALotHoldingStockAgainIsLiveAgain) {
  record("in", "add", 3, "2023-11-14T22:00:00Z", "i1", true);
  apply("in");
  // The lot began tombstoned at 0; receiving 3 both sets the quantity and clears the tombstone.
  EXPECT_EQ(rows("SELECT quantity, is_deleted FROM inventory_lots WHERE id = 'l1'"), (Rows{{"3.0", "0"}}));
  record("out", "use", 5, "2023-11-14T22:00:01Z", "i1", true);
  apply("out");
  // Taking 5 from a lot of 3 stops at 0, and the emptied lot stays live. The item's total covers
  // the use, 50 + 3 - 5 = 48, so no short amount is kept for the movement.
  EXPECT_EQ(rows("SELECT quantity, is_deleted FROM inventory_lots WHERE id = 'l1'"), (Rows{{"0.0", "0"}}));
  t.sql("UPDATE inventory_lots SET is_deleted = 1 WHERE id = 'l1'");
  // The lot gets the full 5 back although it held only 3 when the use was applied, and the
  // tombstone set by hand just above is cleared again.
  EXPECT_FALSE(unwind("out"));
  EXPECT_EQ(rows("SELECT quantity, is_deleted FROM inventory_lots WHERE id = 'l1'"), (Rows{{"5.0", "0"}}))
      << "a withdrawal goes back to its lot whole";
  // A count moves no lot; a movement before the count still moves its lot.
  record("count", "adjustment", 1, "2023-11-14T23:00:00Z");
  apply("count");
  // Stamped before the count at 23:00, this use leaves the total at 1 but still takes 2 from the
  // lot: 5 - 2 = 3.
  record("early", "use", 2, "2023-11-14T21:00:00Z", "i1", true);
  apply("early");
  EXPECT_EQ(total(), "1.0");
  EXPECT_EQ(one("SELECT quantity FROM inventory_lots WHERE id = 'l1'"), "3.0");
  // The result is the given amount less the net of the lot's live movements: 3 - (3 - 2) = 2. The
  // use of 5 is tombstoned, so it does not enter the sum.
  auto before = lot_quantity_from_movements(t.db, "l1", 3);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(*before, 3.0 - (3 - 2)) << "the amount less the lot's live movements (in 3, early 2)";
}

TEST_F(StockEffects, ANegativeOrOversizedQuantityIsRefused) {
  t.sql("DROP TRIGGER IF EXISTS inventory_movements_never_rewritten");
  record("neg", "add", 1, "2023-11-14T22:00:00Z");
  // The movement is recorded as a valid 1 and then rewritten to -4 with the checks off, since the
  // point is that applying refuses it too and does not rely on the table.
  t.sql("PRAGMA ignore_check_constraints = 1; UPDATE inventory_transactions SET quantity = -4 WHERE id = 'neg'; "
        "PRAGMA ignore_check_constraints = 0");
  auto r = apply_movement_to_stock(t.db, "neg", "2023-11-15T00:00:00+00:00");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "refusing a movement of -4 for item i1: a quantity is a count of things and cannot be negative");
  record("huge", "add", 1e12, "2023-11-14T22:00:01Z");
  // The table accepts this quantity; it is the apply that turns it down. Neither refusal may leave
  // a partial effect, hence the total of 50 below.
  EXPECT_FALSE(apply_movement_to_stock(t.db, "huge", "2023-11-15T00:00:00+00:00").has_value());
  EXPECT_EQ(total(), "50.0");
}

// The void command and a peer's delete of the same history leave the same totals.
TEST_F(StockEffects, ALocalVoidAndARemoteDeleteLeaveEqualTotals) {
  // One history, replayed on two items. The suffix becomes part of the movement id behind "local-"
  // or "remote-", so ids sort alike within both items and ties on a stamp would fall the same way.
  struct History {
    const char* what;
    std::vector<std::tuple<std::string, std::string, double, std::string>> movements;  // id suffix, type, qty, at
    std::string removed;  // the suffix of the movement taken back
  };
  const History histories[] = {
      {"a short withdrawal", {{"u", "use", 60, "2023-11-14T22:00:00Z"}}, "u"},
      {"an addition", {{"a", "add", 7, "2023-11-14T22:00:00Z"}, {"u", "use", 3, "2023-11-14T22:00:01Z"}}, "a"},
      {"a use after a count",
       {{"c", "adjustment", 20, "2023-11-14T22:00:00Z"}, {"u", "use", 5, "2023-11-14T22:00:01Z"},
        {"a", "add", 2, "2023-11-14T21:00:00Z"}},
       "u"},
      {"the count itself", {{"c", "adjustment", 20, "2023-11-14T22:00:00Z"}, {"u", "use", 5, "2023-11-14T22:00:01Z"}}, "c"},
  };
  for (const auto& h : histories) {
    SCOPED_TRACE(h.what);
    // Both items are inserted again under the same ids for each history, so the previous pair must
    // go, and the movements go before the items they name.
    t.sql("DELETE FROM inventory_transactions; DELETE FROM field_timestamps; DELETE FROM inventory_items WHERE id <> "
          "'i1'");
    for (const char* item : {"local", "remote"}) {
      t.sql(std::string("INSERT INTO inventory_items (id, name, quantity_in_stock) VALUES ('") + item + "', '" + item +
            "', 50)");
      for (const auto& [suffix, type, q, at] : h.movements) {
        record(std::string(item) + "-" + suffix, type, q, at, item);
        apply(std::string(item) + "-" + suffix);
      }
    }
    // The local item loses its movement through the void command and the remote one through a
    // delivered delete. Only their equality is checked here; the amounts themselves are worked out
    // in the tests above.
    auto voided = void_movement(*ctx, pool, "local-" + h.removed, "2023-11-15T00:00:00+00:00");
    ASSERT_TRUE(voided.has_value()) << voided.error();
    deliver(kalvoro::testing::entity_delete("inventory_transaction", "remote-" + h.removed,
                                            std::string(kalvoro::testing::kPeer)));
    EXPECT_EQ(total("local"), total("remote"));
    // Shows that the delete really landed. Equal totals alone would not: removing the only count
    // leaves the total where it was, so in the last history an ignored delete would look the same.
    EXPECT_EQ(one("SELECT is_deleted FROM inventory_transactions WHERE id = 'remote-" + h.removed + "'"), "1");
  }
}

}  // namespace
}  // namespace kalvoro::db::inventory
