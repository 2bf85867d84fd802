// Used materials and visit completion on a real encrypted database: the reservation a use gives
// back on an open visit, lots drawn first expiry first out, usage no unexpired lot covers, the
// insufficient-stock refusal, the all-or-nothing completion, the counting completion and the
// view of what later completions recorded. After every case the stored reservations equal a
// recount from the plans and uses, and every item's stock equals its opening stock moved by the
// visit movements.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/app_context.hpp"
#include "domains/billing/billing_visits.hpp"
#include "domains/scheduling/complete_visit.hpp"
#include "domains/inventory/inventory_ledger.hpp"
#include "database/open.hpp"
#include "support/open_support.hpp"
#include "domains/inventory/reservations.hpp"
#include "sync/write_path.hpp"
#include "domains/scheduling/used_materials.hpp"
#include "domains/scheduling/visit_completion.hpp"
#include "support/query_rows.hpp"
#include "support/visit_fixture.hpp"

namespace kalvoro::db::visits {
namespace {

using kalvoro::testing::Rows;
using used::AddUsedMaterialInput;
using used::ReplaceUsedMaterialLine;
// Runs the used-material and completion functions straight on a practice database, below the
// gateway. Cases are arranged with raw SQL and the fixture helpers, acted on through use, complete
// or the functions themselves, and read back as text. Because raw SQL bypasses the code that keeps
// reservations and stock in step, a test that writes plans or removes a visit calls recount, and
// one that sets stock also sets opening, before expect_invariants compares the totals. Refusals
// are shown by taking trail before and after the call.
constexpr const char* kNow = "2026-12-18T10:00:00+00:00";
// Lots in these tests that expire on 2026-12-17, one day earlier, count as expired. complete hands
// this date over directly, while calls without a cutoff parameter depend on the setting stored in
// fresh.
constexpr const char* kCutoff = "2026-12-18";

class Completion : public kalvoro::testing::VisitFixture {
 public:
  // Tests that loop over a table call fresh again for each row, so each row starts from the same
  // state as a single test.
  void SetUp() override { fresh(); }
  // A new practice file, for each case of a table.
  void fresh() {
    // A fatal failure in here ends only open_practice, so it has to be checked before any row is
    // written.
    open_practice();
    if (HasFatalFailure()) return;
    // The test clock reads 2023; the stored high-water date makes every command judge expiry on kCutoff.
    sql(std::string("INSERT INTO settings (key, value, scope) VALUES ('inventory_expiry_high_water', '") + kCutoff +
        "', 'device')");
    patient("p1");
    // These quantities are the starting point of the stock figures below, such as 93 = 100 - 7 for
    // gauze.
    item("gauze", "Gauze", 100, "box", 2.5);
    item("gloves", "Gloves", 50, "pair", 0.4);
    appointment("a");
    appointment("b");
  }
  void appointment(const std::string& id, const std::string& status = "scheduled") {
    // This method hides the fixture's method of the same name, so the call must be qualified. The
    // date equals kCutoff and the fee is fixed at 80.
    VisitFixture::appointment(id, status, "2026-12-18", 80);
  }
  void plan(const std::string& appointment_id, const std::string& item_id, double quantity) {
    // The id is made of the visit and the item, for example pl-a-gauze, so planning the same pair
    // twice in one case would repeat it.
    sql("INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned) VALUES ('pl-" +
        appointment_id + "-" + item_id + "', '" + appointment_id + "', '" + item_id + "', " +
        std::to_string(quantity) + ")");
    // The plan row is written past the inventory code, so the stored reservation is rebuilt here.
    // Without it the next check of reserved would still see the old figure.
    recount();
  }
  std::string reserved(const std::string& id) {
    // The %g format drops trailing zeros, so 7.0 reads as 7 and the tests can compare plain
    // strings. A NULL reservation reads as 0.
    return one("SELECT printf('%g', COALESCE(reserved_quantity, 0)) FROM inventory_items WHERE id = '" + id + "'");
  }
  std::string stock(const std::string& id) {
    return one("SELECT printf('%g', quantity_in_stock) FROM inventory_items WHERE id = '" + id + "'");
  }

  // Every row a completion could write, to show that a failure left nothing.
  Rows trail() {
    // Each part is tagged with a letter and padded to five columns so that one query returns them
    // all. Visits, items and lots are shown by value, the other tables by row count. The
    // sync_version columns also reveal a rewrite that left the values as they were. The final sort
    // makes two snapshots comparable.
    return rows(
        "SELECT 'a', id, status, sync_version, COALESCE(updated_at, '') FROM appointments UNION ALL "
        "SELECT 'i', id, printf('%g/%g', quantity_in_stock, COALESCE(reserved_quantity, 0)), sync_version, '' FROM "
        "inventory_items UNION ALL SELECT 'l', id, printf('%g', quantity), '', '' FROM inventory_lots UNION ALL "
        "SELECT 'm', COUNT(*), '', '', '' FROM inventory_transactions UNION ALL SELECT 'u', COUNT(*), '', '', '' FROM "
        "appointment_materials_used UNION ALL SELECT 'v', COUNT(*), '', '', '' FROM visit_completions UNION ALL "
        "SELECT 'w', COUNT(*), '', '', '' FROM visit_completion_lines UNION ALL SELECT 'c', COUNT(*), '', '', '' FROM "
        "sync_changelog ORDER BY 1, 2");
  }

  // Joins the two steps, input check and transaction, without the invoice step of complete_visit.
  // Bad input returns before the transaction function is called.
  Result<CompleteVisitOutcome> complete(const CompleteVisitInput& input) {
    RETURN_IF_ERROR(validate_complete_visit_input(input));
    return complete_visit_tx(*ctx, pool, input, kNow, kCutoff);
  }
  // The braces in the tests fill a material as item, quantity, cost, notes and an expense as
  // description, amount, notes. An empty cost means the item's own cost, which differs from a
  // given cost of 0.
  static CompleteVisitInput visit(std::vector<CompleteVisitMaterial> materials = {},
                                  std::vector<CompleteVisitExpense> expenses = {}, const char* id = "a") {
    CompleteVisitInput in;
    in.appointment_id = id;
    in.materials = std::move(materials);
    in.other_expenses = std::move(expenses);
    return in;
  }
  // Sets no unit cost, so the line takes the item's. The visit comes last because nearly all calls
  // use visit a.
  Result<used::AppointmentMaterialUsed> use(const std::string& item_id, double quantity,
                                            std::optional<std::string> notes = std::nullopt, const char* at = "a") {
    AddUsedMaterialInput in;
    in.appointment_id = at;
    in.item_id = item_id;
    in.quantity_used = quantity;
    in.notes = std::move(notes);
    return used::add_used_material(*ctx, pool, in, kNow);
  }
};

// Planned 6: a use of 4 releases 4, a further 3 releases 2, returning the 3 reserves 2 again and
// returning the 4 reserves 4. The other visit's plan is never touched.
TEST_F(Completion, UsesAndReturnsOnAnOpenVisitMoveTheReservationByThePlanStillHeld) {
  plan("a", "gauze", 6);
  plan("b", "gauze", 1);
  // 6 for visit a plus 1 for visit b.
  EXPECT_EQ(reserved("gauze"), "7");
  auto four = use("gauze", 4);
  ASSERT_TRUE(four.has_value()) << four.error();
  EXPECT_EQ(reserved("gauze"), "3");
  auto three = use("gauze", 3);
  ASSERT_TRUE(three.has_value()) << three.error();
  // Only 6 - 4 = 2 of the plan were left to release, so 3 - 2 = 1, which is the box of visit b.
  // Releasing the full 3 would eat into that other plan.
  EXPECT_EQ(reserved("gauze"), "1");
  // Stock falls by the whole 7 used, although only 6 were planned.
  EXPECT_EQ(stock("gauze"), "93");
  expect_invariants();

  ASSERT_TRUE(used::remove_used_material(*ctx, pool, three->id, kNow).has_value());
  // With the 3 returned, 4 of the planned 6 are still used, so 2 are held again: 1 + 2 = 3.
  EXPECT_EQ(reserved("gauze"), "3");
  ASSERT_TRUE(used::remove_used_material(*ctx, pool, four->id, kNow).has_value());
  EXPECT_EQ(reserved("gauze"), "7");
  EXPECT_EQ(stock("gauze"), "100");
  expect_invariants();

  // The line is already marked as removed, so a retry must be refused rather than add another 4 to
  // stock.
  auto again = used::remove_used_material(*ctx, pool, four->id, kNow);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), used::kMaterialAlreadyRemoved);
  EXPECT_EQ(stock("gauze"), "100") << "a second removal gives nothing back";
  // Two removals were asked for, but only the one that took effect left an audit row.
  EXPECT_EQ(rows("SELECT action FROM audit_log WHERE entity_id = '" + four->id + "' AND action = 'delete'").size(), 1u);
}

// Material used on a visit that was removed since is given back without reserving anything again:
// a removed visit holds no stock, whatever it planned.
TEST_F(Completion, GivingBackAUseOfARemovedVisitLeavesTheReservationAlone) {
  plan("a", "gauze", 5);
  plan("b", "gauze", 1);
  auto two = use("gauze", 2);
  ASSERT_TRUE(two.has_value()) << two.error();
  // 5 + 1 planned, less the 2 used, leaves 4.
  EXPECT_EQ(reserved("gauze"), "4");
  // The flag is set by raw SQL, which leaves the reservation at 4. The recount then drops what
  // visit a held and keeps the 1 of visit b.
  sql("UPDATE appointments SET is_deleted = 1 WHERE id = 'a'");
  recount();
  EXPECT_EQ(reserved("gauze"), "1");
  ASSERT_TRUE(used::remove_used_material(*ctx, pool, two->id, kNow).has_value());
  EXPECT_EQ(reserved("gauze"), "1");
  // The 2 boxes return to stock even though the visit is gone, so 98 becomes 100.
  EXPECT_EQ(stock("gauze"), "100");
  expect_invariants();
}

// Adds six lines to one visit, four stored and two...
TEST_F(Completion, AddingALineStoresWhatItIsAndListingShowsItsItemOrDescription) {
  struct Case {
    const char* what;
    std::optional<std::string> item;
    double quantity;
    std::optional<double> cost;
    bool other;
    const char* stored;  // item/quantity/cost/kind/completion, or the refusal
  };
  // The rows share one visit and one stock, so their effects add up. An expense that names an item
  // is stored without it, which is why gloves stay at 50.
  const std::vector<Case> cases = {
      {"material at the item's cost", "gauze", 2, std::nullopt, false, "gauze/2/2.5/0/-"},
      {"material at a cost of 0", "gauze", 1, 0.0, false, "gauze/1/0/0/-"},
      {"expense naming an item", "gloves", 1, std::nullopt, true, "-/1/0/1/-"},
      {"material without item", std::nullopt, 1, std::nullopt, false, "Item ID required for non-other expenses"},
      {"zero quantity", "gauze", 0, std::nullopt, false, "Quantity used must be a finite, positive number (got 0)."},
      {"negative cost", "gauze", 1, -1.0, false, "Unit cost must be a finite, non-negative number (got -1)."},
  };
  for (const auto& c : cases) {
    AddUsedMaterialInput in;
    in.appointment_id = "a";
    in.item_id = c.item;
    in.quantity_used = c.quantity;
    in.unit_cost = c.cost;
    in.is_other_expense = c.other;
    in.other_expense_description = c.other ? std::optional<std::string>("Lab") : std::nullopt;
    auto r = used::add_used_material(*ctx, pool, in, kNow);
    // For a refused row the stored column holds the error text, and there is no line to look up.
    if (!r) {
      EXPECT_EQ(r.error(), c.stored) << c.what;
      continue;
    }
    // Joins the columns into one string, with - for NULL, so that a row of the table can state its
    // whole result.
    EXPECT_EQ(one("SELECT COALESCE(item_id, '-') || '/' || printf('%g', quantity_used) || '/' || printf('%g', "
                  "unit_cost) || '/' || is_other_expense || '/' || COALESCE(completion_id, '-') FROM "
                  "appointment_materials_used WHERE id = '" + r->id + "'"),
              c.stored)
        << c.what;
    // A stored line already stands at version 2 when the call returns, not at the version of a
    // bare insert.
    EXPECT_EQ(one("SELECT sync_version FROM appointment_materials_used WHERE id = '" + r->id + "'"), "2") << c.what;
  }
  EXPECT_EQ(stock("gloves"), "50") << "an expense touches no stock";
  // 100 - 2 - 1. The refused gauze rows took nothing.
  EXPECT_EQ(stock("gauze"), "97");
  sql("UPDATE appointments SET is_deleted = 1 WHERE id = 'b'");
  // This line has neither an item nor the expense flag, so it would also be refused for its
  // missing item. Getting the appointment error shows which check comes first.
  AddUsedMaterialInput gone;
  gone.appointment_id = "b";
  gone.quantity_used = 1;
  auto refused = used::add_used_material(*ctx, pool, gone, kNow);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), used::kAppointmentRemoved) << "the appointment is checked before the line";

  // A line without item (its item row was deleted) lists without name and unit; a kind of NULL is a material.
  sql("INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used, unit_cost, "
      "is_other_expense, created_at) VALUES ('orphan', 'a', NULL, 1, 3, NULL, 'z')");
  auto c = pool->acquire();
  auto listed = used::list_used_material_views(c->get(), "a");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  std::vector<std::string> shown;
  for (const auto& v : *listed)
    shown.push_back(v.item_name.value_or("-") + "/" + v.item_unit.value_or("-") + "/" + used::number_text(v.total_cost) +
                    "/" + (v.is_other_expense ? "expense" : "material"));
  // Sorting keeps the check independent of the list's own order. The totals are quantity times
  // cost: 2 x 2.5 = 5, 1 x 0 = 0 and 1 x 3 = 3 for the line without item.
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{"-/-/3/material", "Gauze/box/0/material", "Gauze/box/5/material",
                                             "Lab/expense/0/expense"}));
  expect_invariants();
}

// The figures of a completion: what step 8 releases for each plan, and what the withdrawals then
// take, whatever was used before.
TEST_F(Completion, CompletingReleasesWhatThePlanStillHoldsAndWithdrawsWhatWasGiven) {
  // reserved_before is what visit a alone still holds just before completion. The extra box of
  // visit b is added where it is compared.
  struct Case {
    const char* what;
    double planned;          // 0: not planned
    double used_before;      // 0: nothing used before
    double given;            // 0: no material line
    const char* reserved_before;
    const char* stock_after;
  };
  // First row: 5 planned less 2 used leaves 3 to release, and stock ends at 100 - 2 - 4 = 94.
  // Second row: 3 used exceed the plan of 2, so nothing is held, not -1, and stock stays at 97.
  const std::vector<Case> cases = {
      {"planned 5, 2 used before, 4 given", 5, 2, 4, "3", "94"},
      {"planned 2, 3 used before", 2, 3, 0, "0", "97"},
      {"used before, never planned", 0, 2, 1, "0", "97"},
      {"planned, nothing used", 4, 0, 0, "4", "100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    if (c.planned > 0) plan("a", "gauze", c.planned);
    if (c.used_before > 0) {
      ASSERT_TRUE(use("gauze", c.used_before).has_value());
    }
    plan("b", "gauze", 1);
    // The 1 added is the plan of visit b. In the first row 3 + 1 = 4 is expected.
    EXPECT_EQ(reserved("gauze"), std::to_string(std::stoi(c.reserved_before) + 1));
    std::vector<CompleteVisitMaterial> lines;
    // A given quantity of 0 means no line at all, since a line of 0 would fail the input check.
    if (c.given > 0) lines.push_back({"gauze", c.given, std::nullopt, std::nullopt});
    auto done = complete(visit(lines));
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(done->appointment.status, "completed");
    // Whatever visit a still held is released on completion, even when nothing was given, as in
    // the last row, where 4 are released and stock stays at 100.
    EXPECT_EQ(reserved("gauze"), "1") << "only the other visit still holds stock";
    EXPECT_EQ(stock("gauze"), c.stock_after);
    expect_invariants();
  }
}

// Three lots of 5, 2 and 3 make up the stock of 10. Using 4 empties the lot that expires first and
// takes the other 2 from the next.
TEST_F(Completion, AUseDrawsTheEarliestExpiringLotsFirstAndNeverAnExpiredOne) {
  sql("UPDATE inventory_items SET tracks_lots = 1, quantity_in_stock = 10 WHERE id = 'gauze'");
  // Stock was set by raw SQL without a movement, so the opening figure must follow. Otherwise
  // expect_invariants would still reckon from 100.
  opening["gauze"] = 10;
  // The lot that expires later was created first, and the expired one is the oldest, so drawing by
  // creation date would give a different result.
  sql("INSERT INTO inventory_lots (id, item_id, lot_number, expiry_date, quantity, created_at) VALUES "
      "('late', 'gauze', 'L2', '2027-06-01', 5, '2026-01-01'), ('early', 'gauze', 'L1', '2027-01-01', 2, "
      "'2026-02-01'), ('gone', 'gauze', 'L0', '2026-12-17', 3, '2025-01-01')");
  auto done = complete(visit({{"gauze", 4, std::nullopt, std::nullopt}}));
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_TRUE(done->unattributed.empty());
  // The emptied lot keeps its row at 0, and the 3 expired boxes are untouched.
  EXPECT_EQ(rows("SELECT id, printf('%g', quantity) FROM inventory_lots ORDER BY id"),
            (Rows{{"early", "0"}, {"gone", "3"}, {"late", "3"}}));
  // One use line of 4 becomes two movements, one for each lot drawn from, both pointing at the
  // visit and carrying a completion id.
  EXPECT_EQ(rows("SELECT lot_id, printf('%g', quantity), transaction_type, reference_type, reference_id, "
                 "completion_id IS NOT NULL FROM inventory_transactions ORDER BY lot_id"),
            (Rows{{"early", "2", "use", "appointment", "a", "1"}, {"late", "2", "use", "appointment", "a", "1"}}));
  EXPECT_EQ(one("SELECT COUNT(DISTINCT created_at) FROM inventory_transactions"), "1") << "one shared write stamp";
  EXPECT_EQ(stock("gauze"), "6");
  expect_invariants();
}

// The one lot on file is expired, so the use cannot be tied to a lot. It is still recorded and
// taken from the item's stock.
TEST_F(Completion, UsageNoUnexpiredLotCoversLeavesStockAndIsReportedWithItsNote) {
  struct Case {
    const char* what;
    std::optional<std::string> notes;
    const char* movement_note;
  };
  // The fixed text stands alone or follows the line's own notes after a dash. Notes of spaces
  // count as none, otherwise the movement would begin with blanks and a dash.
  const std::vector<Case> cases = {
      {"no notes", std::nullopt, "No unexpired batch on file for this quantity"},
      {"line notes", "Left side", "Left side - No unexpired batch on file for this quantity"},
      {"blank notes", "   ", "No unexpired batch on file for this quantity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    sql("INSERT INTO inventory_lots (id, item_id, lot_number, expiry_date, quantity) VALUES ('old', 'gauze', 'L0', "
        "'2026-12-17', 10)");
    auto done = complete(visit({{"gauze", 3, std::nullopt, c.notes}}));
    ASSERT_TRUE(done.has_value()) << done.error();
    ASSERT_EQ(done->unattributed.size(), 1u);
    // The answer names the item and the quantity left without a lot, here the whole 3.
    EXPECT_EQ(json::encode(done->unattributed[0]).dump(), R"({"item_id":"gauze","item_name":"Gauze","quantity":3.0})");
    // Missing lot cover does not make the line fail, so it counts as recorded like any other.
    EXPECT_EQ(done->materials_recorded, 1);
    // A single movement carries the full quantity with no lot id.
    EXPECT_EQ(rows("SELECT lot_id IS NULL, printf('%g', quantity), notes FROM inventory_transactions"),
              (Rows{{"1", "3", c.movement_note}}));
    EXPECT_EQ(one("SELECT printf('%g', quantity) FROM inventory_lots"), "10") << "the expired lot keeps its stock";
    // The item's stock goes from 100 to 97 while the lot stays at 10, so the two figures move
    // apart here on purpose of the rule under test.
    EXPECT_EQ(stock("gauze"), "97");
    expect_invariants();
  }
}

TEST_F(Completion, TooLittleStockIsRefusedWithItsFiguresAndTheSecondLineUndoesTheFirst) {
  sql("UPDATE inventory_items SET quantity_in_stock = 5 WHERE id = 'gloves'");
  // Keeps the opening figure in line with the stock just set by hand.
  opening["gloves"] = 5;
  // Gives visit a a reservation too, so that a release left behind by the failed completion would
  // show in the snapshot.
  plan("a", "gauze", 3);
  plan("b", "gloves", 2);
  const Rows before = trail();
  // The gauze line could be met, and the gloves line after it fails with 6 asked of 5. The
  // snapshot therefore shows that work done before the failure is undone.
  auto r = complete(visit({{"gauze", 2, std::nullopt, std::nullopt}, {"gloves", 6, std::nullopt, std::nullopt}},
                          {{"Lab fee", 20, std::nullopt}}));
  ASSERT_FALSE(r.has_value());
  // Available is 5 - 2 = 3, but that figure only informs. The refusal comes from 6 exceeding the
  // total of 5, as the next completion shows.
  EXPECT_EQ(r.error(), "Insufficient stock for Gloves. Total: 5 pair, Reserved: 2, Available: 3, Requested: 6");
  EXPECT_EQ(trail(), before) << "status, reservations, stock and movements are as before";
  expect_invariants();

  // Reserved stock may be used: all 5, though 2 are held by the other visit.
  auto all = complete(visit({{"gloves", 5, std::nullopt, std::nullopt}}));
  ASSERT_TRUE(all.has_value()) << all.error();
  // Stock may reach 0 while visit b still plans 2. Its plan and reservation remain.
  EXPECT_EQ(stock("gloves"), "0");
  expect_invariants();
}

// The check takes just the input, with no context or connection, so it can be called on its own.
// One fault is reported at a time, in the order the lines are checked.
TEST_F(Completion, InputIsCheckedLineByLineBeforeAnythingIsRead) {
  struct Case {
    const char* what;
    CompleteVisitInput input;
    const char* error;
  };
  // The row with both a bad material and a blank expense gets the material's error, because
  // materials are checked first. An expense amount is checked as a unit cost and uses the same
  // wording. The tiny quantity is printed in full decimals, not as an exponent.
  const std::vector<Case> cases = {
      {"zero quantity", visit({{"gauze", 0, std::nullopt, std::nullopt}}),
       "Quantity used must be a finite, positive number (got 0)."},
      {"negative cost", visit({{"gauze", 1, -2.5, std::nullopt}}),
       "Unit cost must be a finite, non-negative number (got -2.5)."},
      {"blank item", visit({{" \t", 1, std::nullopt, std::nullopt}}), "Item ID required for non-other expenses"},
      {"materials before expenses", visit({{"gauze", -1, std::nullopt, std::nullopt}}, {{"", 1, std::nullopt}}),
       "Quantity used must be a finite, positive number (got -1)."},
      {"blank description", visit({}, {{"  ", 1, std::nullopt}}), "Every other expense needs a description"},
      {"negative amount", visit({}, {{"Lab", -1, std::nullopt}}),
       "Unit cost must be a finite, non-negative number (got -1)."},
      {"tiny quantity", visit({{"gauze", 1e-7, std::nullopt, std::nullopt}}),
       "Quantity used can have at most six decimal places (got 0.0000001)."},
  };
  const Rows before = trail();
  for (const auto& c : cases) {
    auto r = validate_complete_visit_input(c.input);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  EXPECT_EQ(trail(), before);
}

// A visit counts as completed if a completion row, a used line or a movement carries a completion
// id for it, deleted rows included. The status alone does not decide.
TEST_F(Completion, OnlyScheduledOrConfirmedLiveVisitsWithoutACompletionCanBeCompleted) {
  struct Case {
    const char* what;
    // The table is built before fresh runs for a row, so the arrangement is kept as a function and
    // applied to the new practice afterwards.
    std::function<void(Completion&)> arrange;
    // A plain character pointer, which is why the shared constants are passed with data(). The
    // comparison reads up to the terminating null, so those constants must end in one.
    const char* error;
  };
  const std::vector<Case> cases = {
      {"cancelled", [](Completion& t) { t.sql("UPDATE appointments SET status = 'cancelled' WHERE id = 'a'"); },
       "Cannot complete appointment with status 'cancelled'. Only scheduled or confirmed appointments can be "
       "completed."},
      {"soft-deleted", [](Completion& t) { t.sql("UPDATE appointments SET is_deleted = 1 WHERE id = 'a'"); },
       "Appointment not found"},
      {"a completion row from another device",
       [](Completion& t) {
         // The visit itself keeps its scheduled status here, and the completion row alone is
         // enough to refuse.
         t.sql("INSERT INTO visit_completions (id, appointment_id, created_at) VALUES ('vc-x', 'a', 't')");
       },
       kVisitAlreadyCompleted.data()},
      // Only a removed used line still carries the other completion's id: the visit counts as completed.
      {"a soft-deleted used line of a completion",
       [](Completion& t) {
         // No visit_completions row exists for vc-x, so the removed line is the only trace of that
         // completion.
         t.sql("INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used, is_deleted, "
               "completion_id) VALUES ('u-x', 'a', 'gauze', 1, 1, 'vc-x')");
       },
       kVisitAlreadyCompleted.data()},
      {"a set-aside movement of a completion",
       [](Completion& t) {
         // Here too the movement is the only trace. It is found through its reference to visit a,
         // although it is marked as deleted.
         t.sql("INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, reference_type, "
               "reference_id, is_deleted, completion_id) VALUES ('m-x', 'gauze', 'use', 1, 'appointment', 'a', 1, "
               "'vc-x')");
       },
       kVisitAlreadyCompleted.data()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    // With a plan in place, a release made before the refusal would change the reservation and so
    // the snapshot.
    plan("a", "gauze", 2);
    c.arrange(*this);
    // Taken after the arrangement, so the comparison covers just what the refused call did.
    const Rows before = trail();
    auto r = complete(visit({{"gauze", 1, std::nullopt, std::nullopt}}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(trail(), before);
  }
}

TEST_F(Completion, ACompletionRecordsItsLinesJournalAndReplicationRowsInOneTransaction) {
  plan("a", "gauze", 2);
  // The same item appears on two lines, one without a cost and one with a cost of 0. Both must be
  // kept as separate lines, and the 0 must not be replaced by 2.5.
  auto done = complete(visit({{"gauze", 1, std::nullopt, "left"}, {"gauze", 2, 0.0, std::nullopt}},
                             {{"Lab fee", 0, std::nullopt}, {" Courier ", 12.5, "same day"}}));
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(done->materials_recorded, 2);
  EXPECT_EQ(done->expenses_recorded, 2);
  // The outcome is not asked for the id, so it is read from the table and used to tie the lines
  // and the journal to this completion.
  const std::string completion = one("SELECT id FROM visit_completions WHERE appointment_id = 'a'");
  EXPECT_EQ(completion.substr(0, 3), "vc-");
  // An expense is stored as quantity 1 with its amount as unit cost. Its description keeps its
  // spaces, although the input check treats a blank one as missing.
  EXPECT_EQ(rows("SELECT COALESCE(item_id, '-'), printf('%g', quantity_used), printf('%g', unit_cost), "
                 "is_other_expense, COALESCE(other_expense_description, '-'), COALESCE(notes, '-'), sync_version, "
                 "completion_id = '" + completion + "', created_at FROM appointment_materials_used ORDER BY "
                 "is_other_expense, quantity_used, unit_cost"),
            (Rows{{"gauze", "1", "2.5", "0", "-", "left", "2", "1", kNow},
                  {"gauze", "2", "0", "0", "-", "-", "2", "1", kNow},
                  {"-", "1", "0", "1", "Lab fee", "-", "2", "1", kNow},
                  {"-", "1", "12.5", "1", " Courier ", "same day", "2", "1", kNow}}));
  // One journal row for each of the 2 materials and 2 expenses, none of them marked as removed.
  EXPECT_EQ(one("SELECT COUNT(*) FROM visit_completion_lines WHERE completion_id = '" + completion +
                "' AND removed = 0 AND substr(id, 1, 4) = 'vcl-'"),
            "4");
  // Two withdrawals give two movements. The three item updates match one release of the plan plus
  // those two withdrawals, and the visit's own change is sent once.
  EXPECT_EQ(rows("SELECT entity_type, operation, COUNT(*) FROM sync_changelog GROUP BY 1, 2 ORDER BY 1, 2"),
            (Rows{{"appointment", "update", "1"},
                  {"appointment_material_used", "update", "4"},
                  {"inventory_item", "update", "3"},
                  {"inventory_transaction", "create", "2"},
                  {"visit_completion", "create", "1"},
                  {"visit_completion_line", "create", "4"}}));
  expect_invariants();

  // A line added afterwards joins the counting completion and its journal; removing it is journalled.
  auto later = use("gloves", 1);
  ASSERT_TRUE(later.has_value()) << later.error();
  // The visit is already completed, so the new line takes the id of that completion instead of
  // staying without one.
  EXPECT_EQ(later->completion_id, completion);
  ASSERT_TRUE(used::remove_used_material(*ctx, pool, later->id, kNow).has_value());
  // Removal adds a second journal row with removed set and leaves the first one unchanged, so the
  // journal is append-only here. Sorting by id gives the order of writing.
  EXPECT_EQ(rows("SELECT removed FROM visit_completion_lines WHERE used_id = '" + later->id + "' ORDER BY id"),
            (Rows{{"0"}, {"1"}}));
  expect_invariants();
}

// Two devices may each record a completion, and the smallest id as text is the one that counts.
// Here the earlier id ends in the higher UUID, so the time part must decide.
TEST_F(Completion, TheSmallestCompletionIdCountsWhateverItsUuid) {
  // Both ids have the same fixed-width time at the front. Text order therefore follows time:
  // 09:59:59 sorts before 10:00:00 whatever comes after it.
  const std::string first = "vc-2026-12-18T09:59:59.999999999Z-ffffffff-ffff-4fff-bfff-ffffffffffff";
  const std::string second = "vc-2026-12-18T10:00:00.000000001Z-00000000-0000-4000-8000-000000000000";
  // The later id is inserted first, so picking the first row written would give the wrong answer.
  sql("INSERT INTO visit_completions (id, appointment_id, created_at) VALUES ('" + second + "', 'a', 't'), ('" +
      first + "', 'a', 't')");
  // The same id on two used lines and three movements is still one completion.
  sql("INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used, completion_id) VALUES "
      "('u1', 'a', 'gauze', 1, '" + second + "'), ('u2', 'a', 'gauze', 1, '" + second + "')");
  for (int i = 0; i < 3; ++i)
    sql("INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, reference_type, reference_id, "
        "completion_id) VALUES ('m" + std::to_string(i) + "', 'gauze', 'use', 1, 'appointment', 'a', '" + second +
        "')");
  auto c = pool->acquire();
  auto ids = list_visit_completion_ids(c->get(), "a");
  ASSERT_TRUE(ids.has_value()) << ids.error();
  // The second id occurs in six places, one completion row, two used lines and three movements,
  // yet is listed once.
  EXPECT_EQ(ids->size(), 2u);
  auto counting = find_counting_completion(c->get(), "a");
  ASSERT_TRUE(counting.has_value());
  EXPECT_EQ(*counting, first);
  auto none = find_counting_completion(c->get(), "b");
  ASSERT_TRUE(none.has_value());
  // A visit without a completion is a success with an empty value, not an error.
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_TRUE(ensure_visit_not_completed(c->get(), "b").has_value());

  // The transaction runs on the connection already held, and the last query below uses the same
  // one, so it would see even uncommitted changelog rows.
  auto tx = WriteTransaction::begin(*ctx, c->get());
  ASSERT_TRUE(tx.has_value()) << tx.error();
  // Repeats an id that is already stored, so the insert fails.
  auto dup = insert_visit_completion(*tx, first, "a", kNow);
  ASSERT_FALSE(dup.has_value());
  // Finding the text at position 0 makes this a check of the beginning only. The rest of the
  // message comes from the database.
  EXPECT_EQ(dup.error().rfind("recording the completion of visit a: ", 0), 0u) << dup.error();
  // The rows above were written by raw SQL, so the count of 0 shows that the failed insert queued
  // nothing for replication.
  EXPECT_EQ(kalvoro::testing::query_rows(c->get(), "SELECT COUNT(*) FROM sync_changelog"), (Rows{{"0"}}));
}

// The view keeps the completion with the smallest id and lists the lines of the later ones, each
// in its last journalled state.
TEST_F(Completion, TheConflictViewListsWhatLaterCompletionsStillHoldInPlace) {
  // Takes a fresh connection for each call. The result holds an optional, hence the double
  // dereference, and an empty one is shown as null.
  auto view = [&]() {
    auto c = pool->acquire();
    auto r = get_visit_completion_conflict(c->get(), "a");
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.has_value() && *r ? json::encode(**r).dump() : std::string("null");
  };
  // Writes one journal row directly. An empty item becomes NULL, and the description is filled in
  // just for an expense.
  auto snapshot = [&](const std::string& id, const std::string& completion, const std::string& used_id,
                      const std::string& item, double q, double cost, int other, int removed) {
    sql("INSERT INTO visit_completion_lines (id, completion_id, appointment_id, used_id, item_id, quantity_used, "
        "unit_cost, is_other_expense, other_expense_description, removed) VALUES ('" + id + "', '" + completion +
        "', 'a', '" + used_id + "', " + (item.empty() ? "NULL" : "'" + item + "'") + ", " + std::to_string(q) +
        ", " + std::to_string(cost) + ", " + std::to_string(other) + ", " + (other ? "'Lab'" : "NULL") + ", " +
        std::to_string(removed) + ")");
  };
  EXPECT_EQ(view(), "null");
  sql("INSERT INTO visit_completions (id, appointment_id, created_at) VALUES ('vc-1', 'a', 't')");
  snapshot("vcl-01", "vc-1", "kept", "gauze", 1, 2.5, 0, 0);
  EXPECT_EQ(view(), "null") << "one completion is no conflict";

  sql("INSERT INTO visit_completions (id, appointment_id, created_at) VALUES ('vc-2', 'a', 't'), ('vc-3', 'a', 't')");
  // Two later completions exist but have no journal lines, so the answer is a conflict with an
  // empty list, which differs from null.
  EXPECT_EQ(view(), R"({"kept_completion_id":"vc-1","set_aside":[]})");

  snapshot("vcl-10", "vc-3", "third", "gloves", 1, 0.4, 0, 0);
  snapshot("vcl-11", "vc-2", "changed", "gauze", 1, 2.5, 0, 0);
  // Three states of one line. The last one counts, so the view shows quantity 3 at a cost of 2.0,
  // not three entries.
  snapshot("vcl-12", "vc-2", "changed", "gauze", 2, 2.5, 0, 0);
  snapshot("vcl-13", "vc-2", "changed", "gauze", 3, 2.0, 0, 0);
  snapshot("vcl-14", "vc-2", "gone", "gauze", 1, 2.5, 0, 0);
  // The last state of this line is removed, so it is left out of the view.
  snapshot("vcl-15", "vc-2", "gone", "gauze", 1, 2.5, 0, 1);
  snapshot("vcl-16", "vc-2", "expense", "", 1, 30, 1, 0);
  // No completion row for vc-9 exists on this visit, so its line is ignored.
  snapshot("vcl-17", "vc-9", "stranger", "gauze", 1, 1, 0, 0);
  // The kept completion's own line is not listed either. What remains is one changed line, one
  // expense and the gloves line.
  EXPECT_EQ(view(),
            R"({"kept_completion_id":"vc-1","set_aside":[)"
            R"({"used_id":"changed","item_id":"gauze","item_name":"Gauze","item_unit":"box","quantity_used":3.0,"unit_cost":2.0,"is_other_expense":false,"other_expense_description":null},)"
            R"({"used_id":"expense","item_id":null,"item_name":null,"item_unit":null,"quantity_used":1.0,"unit_cost":30.0,"is_other_expense":true,"other_expense_description":"Lab"},)"
            R"({"used_id":"third","item_id":"gloves","item_name":"Gloves","item_unit":"pair","quantity_used":1.0,"unit_cost":0.4,"is_other_expense":false,"other_expense_description":null}]})");
}

// The request states the whole list by line id. Unchanged lines are left alone, changed ones are
// given back and taken again, and lines not named are removed.
TEST_F(Completion, ReplacingTheListIsIdempotentAndRestoresOnlyWhatStillCounts) {
  plan("a", "gauze", 5);
  // The id is chosen by the caller, and that is what lets a repeated request be recognised.
  auto line = [](const char* id, const char* item, double q, std::optional<std::string> notes = std::nullopt) {
    ReplaceUsedMaterialLine l;
    l.id = id;
    l.item_id = item;
    l.quantity_used = q;
    l.notes = std::move(notes);
    return l;
  };
  ReplaceUsedMaterialLine expense;
  expense.id = "e1";
  expense.quantity_used = 1;
  expense.is_other_expense = true;
  expense.other_expense_description = "Lab";
  expense.unit_cost = 15;
  const std::vector<ReplaceUsedMaterialLine> request = {line("r1", "gauze", 3), line("r2", "gloves", 2), expense};
  auto first = used::replace_used_materials_tx(*ctx, pool, "a", request, kNow);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(stock("gauze"), "97");
  // Of the 5 planned, 3 are used, so 2 stay reserved.
  EXPECT_EQ(reserved("gauze"), "2");
  const Rows after_first = trail();
  // The same request again must leave versions, movements and changelog counts as they are, all of
  // which the snapshot holds.
  auto repeat = used::replace_used_materials_tx(*ctx, pool, "a", request, kNow);
  ASSERT_TRUE(repeat.has_value()) << repeat.error();
  EXPECT_EQ(trail(), after_first) << "a repeated save records nothing twice";
  EXPECT_EQ(repeat->used_materials.size(), 3u);
  expect_invariants();

  // Changing only the notes gives the quantity back and takes it again.
  auto noted = used::replace_used_materials_tx(*ctx, pool, "a", {line("r1", "gauze", 3, "note"), expense}, kNow);
  ASSERT_TRUE(noted.has_value()) << noted.error();
  EXPECT_EQ(stock("gauze"), "97");
  EXPECT_EQ(stock("gloves"), "50") << "the line left out was removed";
  // Giving back and taking 3 again brings the reservation from 2 to 5 and back to 2.
  EXPECT_EQ(reserved("gauze"), "2");
  expect_invariants();

  // Naming the removed line again restores it under its id.
  auto back = used::replace_used_materials_tx(*ctx, pool, "a", {line("r1", "gauze", 3, "note"), line("r2", "gloves", 2), expense}, kNow);
  ASSERT_TRUE(back.has_value()) << back.error();
  // The old row is revived, not copied, so its id stays in use. The gloves are taken again: 50 - 2
  // = 48.
  EXPECT_EQ(one("SELECT is_deleted FROM appointment_materials_used WHERE id = 'r2'"), "0");
  EXPECT_EQ(stock("gloves"), "48");
  expect_invariants();

  struct Refusal {
    const char* what;
    std::vector<ReplaceUsedMaterialLine> lines;
    const char* at;
    const char* error;
  };
  // Sets up a removed line on visit b that belongs to vc-late. The next insert adds vc-early,
  // which sorts first and so is the completion that counts. The line was thus set aside and may
  // not come back.
  sql("INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used, is_deleted, completion_id) "
      "VALUES ('aside', 'b', 'gauze', 1, 1, 'vc-late')");
  sql("INSERT INTO visit_completions (id, appointment_id, created_at) VALUES ('vc-early', 'b', 't')");
  // r1 belongs to visit a, so naming it for visit b is refused. The rows can share one practice
  // because a refusal changes nothing.
  const std::vector<Refusal> refusals = {
      {"blank id", {line("  ", "gauze", 1)}, "a",
       "Every used-material line needs a stable id so a retry cannot record it twice."},
      {"repeated id", {line("x", "gauze", 1), line("x", "gauze", 2)}, "a",
       "Used-material line x appears twice in the same request."},
      {"another appointment's line", {line("r1", "gauze", 1)}, "b", "Used-material line r1 belongs to another appointment."},
      {"a set-aside line", {line("aside", "gauze", 1)}, "b",
       "This material was set aside because this visit was completed more than once, so it cannot be restored. Add "
       "it again as a new line."},
  };
  for (const auto& r : refusals) {
    const Rows before = trail();
    auto refused = used::replace_used_materials_tx(*ctx, pool, r.at, r.lines, kNow);
    ASSERT_FALSE(refused.has_value()) << r.what;
    EXPECT_EQ(refused.error(), r.error) << r.what;
    EXPECT_EQ(trail(), before) << r.what;
  }
}

// complete_visit finishes the completion before it tries the invoice, so a billing failure is
// returned as data in a successful result.
TEST_F(Completion, TheCommandBillsTheVisitAfterCommittingAndReportsAnInvoiceFailureBesideIt) {
  CompleteVisitInput in = visit({{"gauze", 2, std::nullopt, std::nullopt}}, {{"Lab fee", 20, std::nullopt}});
  // An empty request is enough to ask for an invoice. Leaving the field unset means none is
  // wanted.
  in.invoice = CompleteVisitInvoiceRequest{};
  auto done = complete_visit(*ctx, pool, in, kNow);
  ASSERT_TRUE(done.has_value()) << done.error();
  ASSERT_TRUE(done->invoice.has_value());
  EXPECT_EQ(done->invoice_error, std::nullopt);
  // The expense is billed as a material line with quantity 1 and its amount as price, the same way
  // it is stored on the visit.
  EXPECT_EQ(rows("SELECT description, printf('%g', quantity), printf('%g', unit_price) FROM invoice_items WHERE "
                 "invoice_id = '" + done->invoice->id + "' AND item_type = 'material' ORDER BY description"),
            (Rows{{"Gauze", "2", "2.5"}, {"Lab fee", "1", "20"}}));

  // 'b' is billed by hand first: its completion stands and the invoice step reports why it made none.
  auto pre = billing::create_invoice_for_appointment(*ctx, pool, "b");
  // The hand-made invoice must exist, or the second completion would not meet the failure it is
  // meant to show.
  ASSERT_TRUE(pre.has_value()) << pre.error();
  CompleteVisitInput again = visit({}, {}, "b");
  again.invoice = CompleteVisitInvoiceRequest{};
  auto second = complete_visit(*ctx, pool, again, kNow);
  ASSERT_TRUE(second.has_value()) << second.error();
  // The status is checked beside the invoice error to show that the failed billing did not undo
  // the completion.
  EXPECT_EQ(second->appointment.status, "completed");
  EXPECT_EQ(second->invoice, std::nullopt);
  EXPECT_EQ(second->invoice_error, billing::kAppointmentAlreadyBilled);

  // Without a request, no invoice and no error.
  appointment("c");
  auto plain = complete_visit(*ctx, pool, visit({}, {}, "c"), kNow);
  ASSERT_TRUE(plain.has_value()) << plain.error();
  // Both fields encode as null when no invoice was asked for, so a caller can tell this from a
  // failure, which carries a text.
  EXPECT_EQ(json::encode(*plain)["invoice"], nullptr);
  EXPECT_EQ(json::encode(*plain)["invoice_error"], nullptr);
  expect_invariants();
}

}  // namespace
}  // namespace kalvoro::db::visits
