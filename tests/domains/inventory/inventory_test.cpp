// The stock primitives on a real encrypted database: exact quantities, first expiry first out over
// a table of lots, putting stock back into the latest lot, and the expiry high-water mark.
#include <gtest/gtest.h>

#include <chrono>

#include "core/app_context.hpp"
#include "domains/inventory/inventory.hpp"
#include "support/temp_database.hpp"

namespace kalvoro::db::inventory {
namespace {

using kalvoro::testing::Rows;
using namespace std::chrono;

// GoogleTest builds a new fixture object, and with it a new `t`, for each test, so lots from one
// test do not reach another. The item 'i1' is the parent row that the lots here point to.
class InventoryPrimitives : public ::testing::Test {
 protected:
  void SetUp() override {
    t.sql("INSERT INTO inventory_items (id, name, quantity_in_stock) VALUES ('i1', 'Gauze', 100)");
  }
  // Lots in the order given; `created` orders lots of equal expiry.
  void lots(const std::vector<std::tuple<std::string, std::string, double, std::string>>& rows) {
    // The id doubles as the lot number, and an empty expiry is stored as NULL. Values are spliced
    // into the SQL unescaped, so test strings must hold no single quote.
    for (const auto& [id, expiry, quantity, created] : rows) {
      t.sql("INSERT INTO inventory_lots (id, item_id, lot_number, expiry_date, quantity, created_at, updated_at) "
            "VALUES ('" + id + "', 'i1', '" + id + "', " + (expiry.empty() ? "NULL" : "'" + expiry + "'") + ", " +
            std::to_string(quantity) + ", '" + created + "', 'x')");
    }
  }
  // Keeps the order of the draws, so comparing the result with a list checks which lot came first
  // as well as the amounts.
  std::vector<std::pair<std::string, double>> drawn(const LotDraws& d) {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& x : d.draws) out.emplace_back(x.lot_id, to_number(x.quantity));
    return out;
  }

  kalvoro::testing::TempDatabase t;
};

TEST(InventoryQuantities, AreCheckedAndKeptExact) {
  struct Case {
    double value;
    const char* error;  // "" when accepted
  };
  // 1e9 passes and 1e9 + 1 fails, which makes the upper limit inclusive.
  const Case cases[] = {
      {0, ""},
      {0.1, ""},
      {123456.654321, ""},
      {1e9, ""},
      {-0.5, "Quantity must be zero or positive (got -0.5)."},
      {1e9 + 1, "Quantity must be at most 1000000000 (got 1000000001)."},
      {0.0000005, "Quantity can have at most six decimal places (got 5e-07)."},
      {std::numeric_limits<double>::infinity(), "Quantity must be a finite number (got inf)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto u = to_units(c.value, "Quantity");
    // The first character of "" is the terminating zero, which reads as false and so selects the
    // accepted branch.
    if (*c.error) {
      ASSERT_FALSE(u.has_value());
      EXPECT_EQ(u.error(), c.error);
    } else {
      ASSERT_TRUE(u.has_value()) << u.error();
      EXPECT_EQ(to_number(*u), c.value);
    }
  }
  // As doubles, 0.1 + 0.2 gives 0.30000000000000004. Adding in units and converting afterwards
  // gives exactly 0.3.
  EXPECT_EQ(to_number(*to_units(0.1, "q") + *to_units(0.2, "q")), 0.3);
  EXPECT_EQ(quantity_text(2.0), "2");
  EXPECT_EQ(quantity_text(2.5), "2.5");
}

TEST_F(InventoryPrimitives, WithdrawalsDrawTheEarliestExpiryFirstAndSkipExpiredLots) {
  // Inserted out of expiry order, so the draw order cannot come from the row order. "edge" expires
  // on the withdrawal day itself and still counts; "expired" ended the day before.
  lots({{"march", "2026-03-01", 4, "2025-01-01"},
        {"feb", "2026-02-01", 3, "2025-01-02"},
        {"undated", "", 5, "2024-01-01"},
        {"feb-later", "2026-02-01", 2, "2025-01-03"},
        {"expired", "2026-01-09", 9, "2020-01-01"},
        {"edge", "2026-01-10", 1, "2025-06-01"}});
  // 12 is met as 1 + 3 + 2 + 4 + 2. The two February lots tie on expiry and the earlier created
  // goes first; "undated" comes last although it was created before the other usable lots.
  auto d = withdraw_from_lots(t.db, "i1", *to_units(12, "q"), "2026-01-10", "now");
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(drawn(*d), (std::vector<std::pair<std::string, double>>{
                           {"edge", 1}, {"feb", 3}, {"feb-later", 2}, {"march", 4}, {"undated", 2}}));
  EXPECT_EQ(d->remainder, 0);
  EXPECT_EQ(t.rows("SELECT id, quantity FROM inventory_lots ORDER BY id"),
            (Rows{{"edge", "0.0"}, {"expired", "9.0"}, {"feb", "0.0"}, {"feb-later", "0.0"}, {"march", "0.0"},
                  {"undated", "3.0"}}));

  // Only 3 usable units are left, so asking for 10 succeeds with 3 drawn and 7 as remainder.
  // Emptied lots give no zero draws.
  auto more = withdraw_from_lots(t.db, "i1", *to_units(10, "q"), "2026-01-10", "now");
  ASSERT_TRUE(more.has_value());
  EXPECT_EQ(drawn(*more), (std::vector<std::pair<std::string, double>>{{"undated", 3}}));
  EXPECT_EQ(to_number(more->remainder), 7);

  auto none = withdraw_from_lots(t.db, "i1", 0, "2026-01-10", "now");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->draws.empty());
  EXPECT_EQ(none->remainder, 0);
}

TEST_F(InventoryPrimitives, ReturnsGoToTheLatestUnexpiredDatedLot) {
  // The two June lots tie and the later created one wins. "undated-new" and "expired" were created
  // later still, yet neither is chosen. A lot holding zero can take stock back.
  lots({{"early", "2026-02-01", 0, "2025-01-01"},
        {"late-old", "2026-06-01", 0, "2025-01-01"},
        {"late-new", "2026-06-01", 0, "2025-02-01"},
        {"undated-new", "", 0, "2025-12-01"},
        {"expired", "2026-01-01", 0, "2025-12-31"}});
  auto r = return_to_lot(t.db, "i1", *to_units(2.5, "q"), "2026-01-10", "now");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(drawn(*r), (std::vector<std::pair<std::string, double>>{{"late-new", 2.5}}));

  // Leaves just the expired lot, so the whole 4 comes back as remainder and the call still
  // succeeds.
  t.sql("UPDATE inventory_lots SET is_deleted = 1 WHERE id <> 'expired'");
  auto nowhere = return_to_lot(t.db, "i1", *to_units(4, "q"), "2026-01-10", "now");
  ASSERT_TRUE(nowhere.has_value());
  EXPECT_TRUE(nowhere->draws.empty());
  EXPECT_EQ(to_number(nowhere->remainder), 4);
}

TEST_F(InventoryPrimitives, TheHighWaterMarkOnlyMovesForward) {
  auto ctx = AppContext::for_tests(t.dir() / "app");
  auto* clock = ctx->manual_clock();
  clock->set_wall(sys_days{year{2026} / 5 / 10} + hours{12});
  EXPECT_EQ(advance_expiry_high_water(*ctx, t.db), "2026-05-10");
  // The clock goes back two days, but the mark stays at the 10th.
  clock->set_wall(sys_days{year{2026} / 5 / 8} + hours{12});
  EXPECT_EQ(advance_expiry_high_water(*ctx, t.db), "2026-05-10");
  EXPECT_EQ(t.rows("SELECT value FROM settings WHERE key = 'inventory_expiry_high_water'"), (Rows{{"2026-05-10"}}));
  clock->set_wall(sys_days{year{2026} / 5 / 11} + hours{12});
  EXPECT_EQ(advance_expiry_high_water(*ctx, t.db), "2026-05-11");
  // As text this value sorts after any 2026 date, so a plain comparison would keep it for good.
  // The result must be the clock's day instead.
  t.sql("UPDATE settings SET value = '9999-not-a-date' WHERE key = 'inventory_expiry_high_water'");
  EXPECT_EQ(advance_expiry_high_water(*ctx, t.db), "2026-05-11");
}

TEST_F(InventoryPrimitives, ExpiryTextThatIsNoDateMovesIntoTheNoteWhenTheDatabaseOpens) {
  // Lot b has the shape of a date, but February has no 30th, so it is treated like free text.
  t.sql("INSERT INTO inventory_lots (id, item_id, lot_number, expiry_date, note) VALUES "
        "('a', 'i1', 'A', 'next spring', 'shelf 2'), ('b', 'i1', 'B', '2026-02-30', NULL), "
        "('c', 'i1', 'C', '2026-02-28', NULL)");
  // SetUp has already used these tables, so this runs the installation over existing rows.
  ASSERT_TRUE(install_inventory_schema(t.db).has_value());
  EXPECT_EQ(t.rows("SELECT id, expiry_date, note FROM inventory_lots ORDER BY id"),
            (Rows{{"a", "<null>", "shelf 2 [expiry as entered: next spring]"},
                  {"b", "<null>", "[expiry as entered: 2026-02-30]"},
                  {"c", "2026-02-28", "<null>"}}));
}

}  // namespace
}  // namespace kalvoro::db::inventory
