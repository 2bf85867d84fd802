// A visit completed on two devices before they met: whichever order the rows arrive in, the first
// completion counts, the later one's lines and movements are set aside, and the stock ends where the
// counting completion alone would have left it, on every device.
#include "domains/scheduling/visit_settlement.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domains/inventory/stock_effects.hpp"
#include "support/replica_fixture.hpp"

namespace kalvoro::db::visits {
namespace {

using kalvoro::testing::entity_sync;
using kalvoro::testing::kPeer;
using kalvoro::testing::stamp_at;
using kalvoro::testing::stamps_of;
using nlohmann::json;
using Rows = std::vector<std::vector<std::string>>;

// Records one completion of visit 'a' with plain SQL, delivers another as a peer's sync messages,
// and reads back what the device derives from both. The fixture's database is the shared state:
// stock() has to create item 'i1' before a completion can use it, and arrive() comes last because
// settlement runs on delivery. Tests that insert the rows themselves call the reconcile functions
// directly. The results compared are the stock level, the soft-deleted rows, the quantity each
// movement took and the visit's status.
constexpr std::string_view kNow = "2026-12-19T10:00:00+00:00";

// One completion of visit 'a': its id, the time it was made and what it used of item 'i1'.
struct Completion {
  // The rows of a completion take their ids from this one: vc-2000 owns line u-vc-2000 and
  // movement m-vc-2000, which is how the expectations name them.
  std::string id;
  // A millisecond offset handed to stamp_at, so a smaller number is an earlier completion.
  std::int64_t ms;
  double used;
  double applied_here = -1;  // what the withdrawal took where it was recorded; -1: all of it
};

class VisitSettlement : public kalvoro::testing::ReplicaFixture {
 protected:
  void SetUp() override {
    ReplicaFixture::SetUp();
    t.sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz')");
    t.sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status) VALUES ('a', 'p1', "
          "'2026-12-20', '09:00', '09:30', 'scheduled')");
  }
  // To be called once per database state, since the id 'i1' is fixed and every use line and
  // movement here refers to it.
  void stock(double quantity) {
    t.sql("INSERT INTO inventory_items (id, name, unit, quantity_in_stock) VALUES ('i1', 'Gauze', 'box', " +
          std::to_string(quantity) + ")");
  }
  // The completion as this device records it: its rows, and its use applied to the stock.
  void complete_here(const Completion& c) {
    // The completion row goes in first because the line and the movement both name it in
    // completion_id.
    t.sql("INSERT INTO visit_completions (id, appointment_id, created_at) VALUES ('" + c.id + "', 'a', '" +
          stamp_at(c.ms) + "')");
    t.sql("INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used, unit_cost, "
          "completion_id) VALUES ('u-" + c.id + "', 'a', 'i1', " + std::to_string(c.used) + ", 1, '" + c.id + "')");
    t.sql("INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, reference_type, reference_id, "
          "completion_id, created_at) VALUES ('m-" + c.id + "', 'i1', 'use', " + std::to_string(c.used) +
          ", 'appointment', 'a', '" + c.id + "', '" + stamp_at(c.ms) + "')");
    // Inserting the movement leaves the stock as it was; this call performs the withdrawal and
    // notes a short take in applied_quantity. A failed ASSERT here leaves this helper but not the
    // calling test.
    auto r = inventory::apply_movement_to_stock(t.db, "m-" + c.id, kNow);
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  // The completion's rows as a peer sends them; `order` names which rows, in which order.
  void arrive(const Completion& c, std::string_view order) {
    // Each letter sends one row: c the completion, u its use line, m its movement. Other letters
    // are skipped silently, and "c" alone delivers a completion that brings no use with it.
    for (char part : order) {
      // The field stamps are 10 ms later than the completion itself, while created_at keeps the
      // true time. For kA that is stamps at 10 and created_at at 0.
      const std::int64_t ms = c.ms + 10;
      if (part == 'c') {
        send("visit_completion", c.id, json{{"appointment_id", "a"}, {"created_at", stamp_at(c.ms)}}, ms);
      } else if (part == 'u') {
        send("appointment_material_used", "u-" + c.id,
             json{{"appointment_id", "a"}, {"item_id", "i1"}, {"quantity_used", c.used}, {"unit_cost", 1},
                  {"completion_id", c.id}},
             ms);
      } else if (part == 'm') {
        // The row carries no applied_quantity, so what the movement takes from the stock is worked
        // out on the receiving device.
        json row{{"item_id", "i1"},           {"transaction_type", "use"}, {"quantity", c.used},
                 {"reference_type", "appointment"}, {"reference_id", "a"},   {"completion_id", c.id},
                 {"created_at", stamp_at(c.ms)}};
        send("inventory_transaction", "m-" + c.id, row, ms);
      }
    }
  }
  void send(const std::string& type, const std::string& id, const json& row, std::int64_t ms) {
    deliver(entity_sync(type, id, row, stamps_of(row, stamp_at(ms), std::string(kPeer)), 2));
  }
  // The level comes back as text, so expectations are written like "8.0" and not as numbers.
  std::string level() { return one("SELECT quantity_in_stock FROM inventory_items WHERE id = 'i1'"); }
  Rows set_aside() {
    // Sorted by kind and then id, so a result can be compared with a literal list whatever order
    // the rows were written in.
    return rows("SELECT 'line', id FROM appointment_materials_used WHERE is_deleted = 1 UNION ALL SELECT 'movement', id "
                "FROM inventory_transactions WHERE is_deleted = 1 ORDER BY 1, 2");
  }
  // What one device derives: stock, set-aside rows, recorded takes and the visit's status.
  Rows state() {
    auto out = set_aside();
    out.push_back({"stock", level()});
    out.push_back({"status", one("SELECT status FROM appointments WHERE id = 'a'")});
    // A null applied_quantity becomes 'none', which keeps a movement that took its whole quantity
    // apart from one with a recorded short take. Set-aside movements are left out here because
    // set_aside() already lists them.
    for (auto& r : rows("SELECT id, COALESCE(applied_quantity, 'none') FROM inventory_transactions WHERE is_deleted = 0 "
                        "ORDER BY id"))
      out.push_back({"took", r[0], r[1]});
    return out;
  }
};

// A is 100 ms earlier than B. From a stock of 10, A alone leaves 8, B alone leaves 7, and counting
// both would leave 5, so each outcome shows a different level.
const Completion kA{"vc-1000", 0, 2};
const Completion kB{"vc-2000", 100, 3};

TEST_F(VisitSettlement, TheFirstCompletionCountsOnTheDeviceThatMadeIt) {
  stock(10);
  complete_here(kA);
  ASSERT_EQ(level(), "8.0");
  ::testing::internal::CaptureStderr();
  arrive(kB, "cum");
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(level(), "8.0") << "the later use never touches the stock";
  EXPECT_EQ(set_aside(), (Rows{{"line", "u-vc-2000"}, {"movement", "m-vc-2000"}}));
  EXPECT_EQ(one("SELECT status FROM appointments WHERE id = 'a'"), "completed");
  // The counts belong to a single settling pass. In the order "cum" the use line is set aside
  // before its movement has arrived, hence 1 line and 0 movements. The text is searched for
  // because stderr may hold other output too.
  EXPECT_NE(err.find("[sync] visit a: completion vc-1000 counts; 1 line(s) and 0 movement(s) of a later completion "
                     "set aside\n"),
            std::string::npos)
      << err;
}

// The same two completions reach the device that made the later one, in each order of A's rows: the
// first row of A settles the visit and the stock goes back to 10 before A's use of 2 takes it to 8.
TEST_F(VisitSettlement, EveryArrivalOrderOnTheOtherDeviceEndsAtTheSameState) {
  // Filled by the first order and compared with the rest. state() holds at least the stock and
  // status rows, so an empty value can only mean the first round.
  Rows expected;
  for (std::string order : {"cum", "mcu", "umc", "ucm", "muc", "cmu"}) {
    SCOPED_TRACE(order);
    // Rows that refer to others go before the rows they name. The field stamps go too, because
    // each round reuses the same ids and would otherwise meet the stamps of the round before.
    t.sql("DELETE FROM inventory_transactions; DELETE FROM appointment_materials_used; DELETE FROM visit_completions; "
          "DELETE FROM inventory_items; DELETE FROM field_timestamps; UPDATE appointments SET status = 'scheduled'");
    stock(10);
    complete_here(kB);
    ASSERT_EQ(level(), "7.0");
    arrive(kA, order);
    auto now = state();
    EXPECT_EQ(level(), "8.0");
    EXPECT_EQ(set_aside(), (Rows{{"line", "u-vc-2000"}, {"movement", "m-vc-2000"}}));
    if (expected.empty()) expected = now;
    EXPECT_EQ(now, expected);
  }
}

TEST_F(VisitSettlement, ASetAsideShortUseGivesBackOnlyWhatItTook) {
  stock(3);
  // Asks for 5 with 3 in stock, so the withdrawal stops at 0 and records that it took 3.
  complete_here({"vc-2000", 100, 5});
  ASSERT_EQ(level(), "0.0");
  ASSERT_EQ(one("SELECT applied_quantity FROM inventory_transactions WHERE id = 'm-vc-2000'"), "3.0");
  // The earlier completion comes without a use of its own, so any change in the level is purely
  // what the set-aside use gives back.
  arrive({"vc-1000", 0, 0}, "c");
  EXPECT_EQ(level(), "3.0") << "3 came back, not 5";
}

TEST_F(VisitSettlement, AWithdrawalAfterTheSetAsideIsNowCoveredInFull) {
  stock(4);
  complete_here(kB);  // takes 3, leaves 1
  // This withdrawal names no completion, so settling the visit must keep it. It wants 2 but finds
  // 1 left.
  t.sql("INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, created_at) VALUES ('w2', 'i1', "
        "'use', 2, '" + stamp_at(200) + "')");
  ASSERT_TRUE(inventory::apply_movement_to_stock(t.db, "w2", kNow).has_value());
  ASSERT_EQ(one("SELECT applied_quantity FROM inventory_transactions WHERE id = 'w2'"), "1.0");
  arrive({"vc-1000", 0, 0}, "c");
  // With B's 3 back, the item starts from 4 again and w2 gets its full 2, leaving 2. The
  // short-take mark must be cleared as well, since null stands for a movement that took
  // everything.
  EXPECT_EQ(one("SELECT COALESCE(applied_quantity, 'none') FROM inventory_transactions WHERE id = 'w2'"), "none");
  EXPECT_EQ(level(), "2.0");
}

TEST_F(VisitSettlement, ACountAfterTheSetAsideKeepsTheLevel) {
  stock(10);
  complete_here(kB);
  // An adjustment sets the level instead of adding to it: 7 becomes 20, not 27. Its time, 300,
  // lies after the use at 100, so giving the 3 back would wrongly make 23.
  t.sql("INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, created_at) VALUES ('count', "
        "'i1', 'adjustment', 20, '" + stamp_at(300) + "')");
  ASSERT_TRUE(inventory::apply_movement_to_stock(t.db, "count", kNow).has_value());
  ASSERT_EQ(level(), "20.0");
  arrive({"vc-1000", 0, 0}, "c");
  EXPECT_EQ(level(), "20.0") << "the count already reflects the set-aside use";
  EXPECT_EQ(set_aside(), (Rows{{"line", "u-vc-2000"}, {"movement", "m-vc-2000"}}));
}

TEST_F(VisitSettlement, ABatchEmptiedByTheLaterCompletionComesBack) {
  stock(3);
  t.sql("INSERT INTO inventory_lots (id, item_id, lot_number, quantity, is_deleted) VALUES ('l1', 'i1', 'L-1', 3, 0)");
  complete_here({"vc-2000", 100, 3});
  // complete_here writes no lot, so the movement is tied to the batch afterwards and the batch is
  // put by hand into its used-up state: quantity 0 and soft-deleted. Settling has to undo both.
  t.sql("UPDATE inventory_transactions SET lot_id = 'l1' WHERE id = 'm-vc-2000'");
  t.sql("UPDATE inventory_lots SET quantity = 0, is_deleted = 1");
  arrive({"vc-1000", 0, 0}, "c");
  EXPECT_EQ(rows("SELECT quantity, is_deleted FROM inventory_lots"), (Rows{{"3.0", "0"}}));
  EXPECT_EQ(level(), "3.0");
}

TEST_F(VisitSettlement, AMissingItemStillHasItsMovementsAndLinesSetAside) {
  stock(10);
  complete_here(kB);
  // An item row this device no longer holds (the rows that name it arrived without it).
  t.sql("PRAGMA foreign_keys = OFF");
  t.sql("DELETE FROM inventory_items");
  t.sql("PRAGMA foreign_keys = ON");
  arrive({"vc-1000", 0, 0}, "c");
  EXPECT_EQ(set_aside(), (Rows{{"line", "u-vc-2000"}, {"movement", "m-vc-2000"}}));
}

TEST_F(VisitSettlement, SettlingASettledVisitWritesAndPrintsNothing) {
  stock(10);
  complete_here(kB);
  arrive(kA, "cum");
  auto before = state();
  // SQLite's total_changes() counts rows written on the connection, so an equal count rules out
  // even an update that stores the same values, which comparing state() would miss.
  auto changes = one("SELECT total_changes()");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(reconcile_visit_completions(t.db, "a", kNow).has_value());
  ASSERT_TRUE(reconcile_visit_of_synced_row(t.db, "visit_completions", kA.id, kNow).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(state(), before);
  EXPECT_EQ(one("SELECT total_changes()"), changes);
}

TEST_F(VisitSettlement, OtherKindsAndLinesWithoutACompletionAreLeftAlone) {
  stock(10);
  complete_here(kB);
  // Plain SQL bypasses delivery, so two completions now sit side by side without the visit having
  // been settled.
  t.sql("INSERT INTO visit_completions (id, appointment_id, created_at) VALUES ('vc-1000', 'a', 't')");
  t.sql("INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used, unit_cost) VALUES "
        "('loose', 'a', 'i1', 1, 1)");
  // Neither call may lead to a visit: an item row belongs to none, and the line 'loose' has no
  // completion_id.
  ASSERT_TRUE(reconcile_visit_of_synced_row(t.db, "inventory_items", "i1", kNow).has_value());
  ASSERT_TRUE(reconcile_visit_of_synced_row(t.db, "appointment_materials_used", "loose", kNow).has_value());
  EXPECT_EQ(set_aside(), Rows{});
  EXPECT_EQ(level(), "7.0");
}

TEST_F(VisitSettlement, LinesOfALaterCompletionWithoutMovementsRecomputeTheirItem) {
  stock(10);
  t.sql("INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned) VALUES ('pl', 'a', "
        "'i1', 4)");
  t.sql("UPDATE appointments SET status = 'completed'");
  // A deliberately wrong reservation. Reading 0.0 at the end proves that the item was recomputed,
  // although no movement pointed to it.
  t.sql("UPDATE inventory_items SET reserved_quantity = 99");
  // Both times are equal, and vc-1000 is still the one expected to count, so the outcome does not
  // hang on a difference in time.
  t.sql("INSERT INTO visit_completions (id, appointment_id, created_at) VALUES ('vc-1000', 'a', 't'), ('vc-2000', 'a', "
        "'t')");
  t.sql("INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used, unit_cost, completion_id) "
        "VALUES ('u2', 'a', 'i1', 1, 1, 'vc-2000')");
  ASSERT_TRUE(reconcile_visit_completions(t.db, "a", kNow).has_value());
  EXPECT_EQ(set_aside(), (Rows{{"line", "u2"}}));
  EXPECT_EQ(one("SELECT reserved_quantity FROM inventory_items WHERE id = 'i1'"), "0.0")
      << "a completed visit holds no reservation";
}

}  // namespace
}  // namespace kalvoro::db::visits
