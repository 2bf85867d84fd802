// Service lines of appointments on a real encrypted database: adding plans and reserves the service's
// materials; removing gives back only the line's own share, under the natural-key rules for lines
// that two devices added while apart (legacy and "sk-" lines); the fee-conflict report with the
// invoices it puts in doubt; removing and clearing planned materials. After every command the stored
// reservations equal a fresh recount.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "core/app_context.hpp"
#include "domains/scheduling/appointment_materials.hpp"
#include "domains/scheduling/appointment_services.hpp"
#include "domains/inventory/inventory_ledger.hpp"
#include "database/open.hpp"
#include "support/open_support.hpp"
#include "domains/inventory/reservations.hpp"
#include "support/query_rows.hpp"
#include "support/visit_fixture.hpp"

namespace kalvoro::db::appointment_services {
namespace {

using kalvoro::testing::Rows;
namespace materials = appointment_materials;
// Adding a line and planning by hand take the time as an argument, so passing this fixed instant
// keeps their results independent of the clock.
constexpr const char* kNow = "2026-12-18T10:00:00+00:00";
// A line written before natural keys: a 32-digit hexadecimal id.
constexpr const char* kLegacy1 = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
// It differs from kLegacy1 in the first digit alone, so it sorts right after it; as text, both
// sort before an id that starts with "sk-".
constexpr const char* kLegacy2 = "1a1b2c3d4e5f60718293a4b5c6d7e8f9";

// Tests drive the real commands through add() and remove(), then read the outcome back with plain
// SQL. States that a single device's commands refuse to produce, such as two lines of one service,
// are written directly by line() and gauze_plan(). Rows written by hand do not touch the stored
// reservation, so a test that changes plans, use or status this way calls recount() before it
// compares reserved figures. Both devices' lines live in the one database; nothing is synchronised
// here.
class ServiceLines : public kalvoro::testing::VisitFixture {
 public:
  // A fatal assertion in the base SetUp returns from that function alone, so the failure is asked
  // for here; without the check, the inserts below would run against a database that may not have
  // opened. PlanningAfterUseReservesOnlyWhatIsStillToUse also calls this in mid-test to start
  // over.
  void SetUp() override {
    VisitFixture::SetUp();
    if (HasFatalFailure()) return;
    patient("p1");
    // Stock of 100 at a cost of 1.5 each: the stock sets the limit in the free-stock test, and the
    // cost gives the line cost of 2 * 1.5 = 3.0 in the planned-materials test.
    item("i1", "Gauze", 100, "pack", 1.5);
    item("i2", "Gloves", 50, "pair", 0.25);
    // Cleaning uses 2 gauze and 1 pair of gloves, filling 3 gauze.
    service("s1", "Cleaning", 50, {{"m1", "i1", 2}, {"m2", "i2", 1}});
    service("s2", "Filling", 80, {{"m3", "i1", 3}});
    // s3 is inactive and s4 is deleted, so each can be refused on one ground alone; s5 leaves both
    // flags NULL and has to be accepted.
    sql("INSERT INTO services (id, name, base_price, is_active, is_deleted) VALUES ('s3', 'Retired', 10, 0, 0), "
        "('s4', 'Deleted', 10, 1, 1), ('s5', 'Checkup', 30, NULL, NULL)");
    // Both visits belong to the same fixture data: 'a' carries the lines under test, while 'b'
    // stands in as an empty visit, a removed one or a second holder of gauze.
    for (const char* id : {"a", "b"}) appointment(id);
  }
  // Reserved gauze/gloves.
  std::string reserved() {
    // %g drops trailing zeros, so whole amounts read "2/1" and a half reads "0.5/1", whatever
    // numeric type the column holds.
    return one("SELECT printf('%g/%g', (SELECT reserved_quantity FROM inventory_items WHERE id = 'i1'), "
               "(SELECT reserved_quantity FROM inventory_items WHERE id = 'i2'))");
  }
  // Planned gauze/gloves on an appointment, over its live rows.
  std::string planned(const char* appointment = "a") {
    // SUM over no rows is NULL, which COALESCE turns into 0, so a visit without a plan reads
    // "0/0". The sum hides how many rows make up the figure; tests that care about one row or two
    // count them separately.
    return one(std::string("SELECT printf('%g/%g', (SELECT COALESCE(SUM(quantity_planned), 0) FROM "
                           "appointment_materials_planned WHERE appointment_id = '") +
               appointment + "' AND item_id = 'i1' AND is_deleted = 0), (SELECT COALESCE(SUM(quantity_planned), 0) "
                             "FROM appointment_materials_planned WHERE appointment_id = '" +
               appointment + "' AND item_id = 'i2' AND is_deleted = 0))");
  }
  // Every row a write leaves, to show that a refusal left nothing.
  Rows trail() {
    // Including sync_version catches a write that leaves the visible data alone but still bumps
    // the version, and the changelog count catches a stray entry for other devices. Sorting by
    // kind and id makes two snapshots comparable with ==.
    return rows("SELECT 'l', id, is_deleted, sync_version FROM appointment_services UNION ALL SELECT 'p', id, "
                "quantity_planned, is_deleted FROM appointment_materials_planned UNION ALL SELECT 's', id, quantity, "
                "is_deleted FROM appointment_material_sources UNION ALL SELECT 'i', id, reserved_quantity, "
                "sync_version FROM inventory_items UNION ALL SELECT 'c', COUNT(*), '', '' FROM sync_changelog ORDER BY "
                "1, 2");
  }
  // The input struct is filled by position as appointment, service, fee, while this helper takes
  // the service first, since most callers vary that and leave the visit at 'a'.
  Result<AppointmentService> add(const char* service, double fee = 50, const char* appointment = "a") {
    return add_service_to_appointment(*ctx, pool, {appointment, service, fee, std::nullopt}, kNow);
  }
  Result<ServiceLineRemoval> remove(const std::string& line) { return remove_service_line(*ctx, pool, line); }

  // A line written as another device or an older version would have left it, with the gauze it
  // planned on the appointment's one gauze row; `counts` tells whether that share is in the plan.
  void line(const std::string& id, double fee, double gauze) {
    // Every line gets order_index 0 and the same added_at, so lines written here differ in id, fee
    // and share; no slot or time can decide which of them is shown.
    sql("INSERT INTO appointment_services (id, appointment_id, service_id, service_fee, order_index, added_at) "
        "VALUES ('" + id + "', 'a', 's1', " + std::to_string(fee) + ", 0, '2026-12-01T00:00:00+00:00')");
    // The row points at plan 'pg', which gauze_plan() inserts, so a case that writes a share must
    // call gauze_plan() as well. With a gauze of 0 no provenance row is written.
    if (gauze > 0)
      sql("INSERT INTO appointment_material_sources (id, appointment_id, planned_id, item_id, source_kind, source_id, "
          "quantity, created_at) VALUES ('src-" + id + "', 'a', 'pg', 'i1', 'service', '" + id + "', " +
          std::to_string(gauze) + ", '2026-12-01T00:00:00+00:00')");
  }
  // The gauze row of appointment 'a' with a manual share of 1 beside the lines' shares.
  void gauze_plan(double quantity) {
    // The quantity is the whole plan, not an addition: the caller passes the shares that count
    // plus 1 for the manual unit. One legacy line with a share of 2 therefore needs 3. Nothing
    // here checks the sum against the source rows.
    sql("INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned) VALUES ('pg', 'a', "
        "'i1', " + std::to_string(quantity) + ")");
    // A manual share names the planned row itself as its cause, so planned_id and source_id are
    // both 'pg'; a service's share names the service line instead.
    sql("INSERT INTO appointment_material_sources (id, appointment_id, planned_id, item_id, source_kind, source_id, "
        "quantity) VALUES ('ams-manual-pg-pg', 'a', 'pg', 'i1', 'manual', 'pg', 1)");
    // This has to come last, because reserved_quantity still holds the figure from before the plan
    // row was inserted.
    recount();
  }
  Rows live_lines() {
    return rows("SELECT id FROM appointment_services WHERE is_deleted = 0 ORDER BY id");
  }
  // The changelog's rowid follows insertion, so this reads the order in which lines were removed,
  // which the line table itself does not show. It reads the whole log, so a test that runs several
  // cases clears the log between them.
  Rows deletion_order() {
    return rows("SELECT entity_id FROM sync_changelog WHERE entity_type = 'appointment_service' AND operation = "
                "'delete' ORDER BY rowid");
  }
};

// Two services that share gauze are added to one visit: cleaning brings 2 gauze and 1 pair of
// gloves, filling brings 3 gauze, so the figures go from 2/1 to 5/1.
TEST_F(ServiceLines, AddingPlansAndReservesTheServiceMaterials) {
  auto cleaning = add("s1", 55);
  ASSERT_TRUE(cleaning.has_value()) << cleaning.error();
  EXPECT_TRUE(cleaning->id.starts_with("sk-")) << cleaning->id;
  EXPECT_EQ(cleaning->service_name, "Cleaning");
  EXPECT_EQ(cleaning->order_index, 0);
  // The line keeps the fee it was given, 55, and not the service's base price of 50.
  EXPECT_EQ(cleaning->service_fee, 55);
  EXPECT_EQ(planned(), "2/1");
  EXPECT_EQ(reserved(), "2/1");

  auto filling = add("s2", 80);
  ASSERT_TRUE(filling.has_value()) << filling.error();
  EXPECT_EQ(filling->order_index, 1);
  // One gauze row for the visit, two causes on it.
  EXPECT_EQ(one("SELECT COUNT(*) FROM appointment_materials_planned WHERE item_id = 'i1'"), "1");
  // Sorting by quantity puts cleaning's 2 before filling's 3 without relying on the ids. The
  // column is a real number, so its text is "2.0" and not "2".
  EXPECT_EQ(rows("SELECT source_id, quantity FROM appointment_material_sources WHERE item_id = 'i1' ORDER BY quantity"),
            (Rows{{cleaning->id, "2.0"}, {filling->id, "3.0"}}));
  EXPECT_EQ(planned(), "5/1");
  EXPECT_EQ(reserved(), "5/1");
  // The line, the plans and the items travel to the other devices.
  EXPECT_EQ(one("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'appointment_service' AND operation = "
                "'create'"),
            "2");
  // The comparison yields 1 or 0, so the test demands at least one plan entry and leaves their
  // number open.
  EXPECT_EQ(one("SELECT COUNT(*) > 0 FROM sync_changelog WHERE entity_type = 'appointment_material_planned'"), "1");
  expect_consistent();

  // Listing reads through a connection handed to it, whereas add() and remove() pass the pool. The
  // connection is borrowed after the last command and held to the end of the test.
  auto conn = pool->acquire();
  auto listed = list_service_lines(conn->get(), "a");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].service_name, "Cleaning");
  EXPECT_EQ((*listed)[1].service_name, "Filling");
  // A visit without lines gives an empty list, not an error.
  auto empty = list_service_lines(conn->get(), "b");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// Two of the cases need something in place first: s1 is added normally so that adding it again is
// refused, and visit 'b' is marked as removed.
TEST_F(ServiceLines, RefusalsWriteNothing) {
  ASSERT_TRUE(add("s1").has_value());
  sql("UPDATE appointments SET is_deleted = 1 WHERE id = 'b'");
  // A line set aside from another device blocks the same service too.
  sql("INSERT INTO appointment_services (id, appointment_id, service_id, service_fee, added_at) VALUES "
      "('sk-9999-z', 'a', 's2', 80, 't')");
  struct Case {
    const char* what;
    const char* service;
    const char* appointment;
    std::string_view error;
  };
  // No case may change anything, so all of them run on the same data without a reset, and their
  // order does not matter.
  const std::vector<Case> cases = {
      {"same service again", "s1", "a", kAlreadyOnAppointment},
      {"same service added on another device", "s2", "a", kAlreadyOnAppointment},
      {"removed appointment", "s1", "b", kAppointmentRemoved},
      {"unknown appointment", "s1", "zz", kAppointmentRemoved},
      {"inactive service", "s3", "a", kServiceUnavailable},
      {"deleted service", "s4", "a", kServiceUnavailable},
      {"unknown service", "s9", "a", kServiceUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Rows before = trail();
    auto r = add(c.service, 50, c.appointment);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    // Comparing the full snapshot catches a partial write too, such as a line taken back while its
    // plan, reservation or changelog entry stayed.
    EXPECT_EQ(trail(), before);
  }
  // NULL flags count as live and active.
  EXPECT_TRUE(add("s5").has_value());
}

// The next slot is one above the highest live order_index, not the number of lines. Here it is 5,
// with 4 the highest, although the visit has just 3 lines.
TEST_F(ServiceLines, OrderSlotsCountSetAsideLinesAndAreReusedAfterTheLastIsRemoved) {
  auto first = add("s1");
  ASSERT_TRUE(first.has_value());
  // Both rows name s5, so the later key is set aside behind the earlier one. If its slot 4 did not
  // count, the next line would get 1 + 1 = 2.
  sql("INSERT INTO appointment_services (id, appointment_id, service_id, service_fee, order_index, added_at) VALUES "
      "('sk-0000-early', 'a', 's5', 30, 1, 't'), ('sk-9999-late', 'a', 's5', 35, 4, 't')");
  auto next = add("s2");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->order_index, 5);
  ASSERT_TRUE(remove(next->id).has_value());
  // With the line at 5 removed, 4 is the highest live slot again, so the new line gets 5. Were
  // removed lines counted, it would get 6.
  auto again = add("s2");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->order_index, 5);
}

// On a completed visit the plan is still written but holds no stock, so the plan and the
// reservation must be checked apart.
TEST_F(ServiceLines, AddingToAClosedVisitPlansWithoutHoldingStock) {
  sql("UPDATE appointments SET status = 'completed' WHERE id = 'a'");
  auto r = add("s1");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(planned(), "2/1");
  EXPECT_EQ(reserved(), "0/0");
  expect_consistent();
  auto removed = remove(r->id);
  ASSERT_TRUE(removed.has_value()) << removed.error();
  // The plan falls by 2 gauze and 1 pair of gloves, yet the released quantity is 0: it reports
  // stock freed from reservation, and a closed visit had reserved none.
  EXPECT_EQ(removed->quantity_released, 0);
  EXPECT_EQ(planned(), "0/0");
  expect_consistent();
}

// Three holders of gauze are set up, cleaning with 2, filling with 3 and visit 'b' with 4, so a
// release that took too much would show in the remaining figures.
TEST_F(ServiceLines, RemovingALineGivesBackItsShareAndNothingElse) {
  auto cleaning = add("s1");
  auto filling = add("s2");
  ASSERT_TRUE(cleaning && filling);
  // Another open visit holds gauze too.
  sql("INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned) VALUES "
      "('pb', 'b', 'i1', 4)");
  // The plan of 'b' was inserted by hand, so the stored figure is still 5 until the recount brings
  // it to 2 + 3 + 4 = 9.
  recount();
  EXPECT_EQ(reserved(), "9/1");
  auto r = remove(filling->id);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->sources_consumed, 1);
  EXPECT_EQ(r->provenance_rows, 1);
  EXPECT_EQ(r->quantity_released, 3);
  EXPECT_EQ(planned(), "2/1");
  EXPECT_EQ(planned("b"), "4/0");
  EXPECT_EQ(reserved(), "6/1");
  expect_consistent();

  // A second removal is refused instead of being accepted quietly; if it released again, gauze
  // would drop from 6 to 3.
  auto twice = remove(filling->id);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error(), kAlreadyRemoved);
  EXPECT_EQ(reserved(), "6/1");

  auto last = remove(cleaning->id);
  ASSERT_TRUE(last.has_value()) << last.error();
  // The released quantity is summed across items whatever their units: 2 packs of gauze and 1 pair
  // of gloves make 3.
  EXPECT_EQ(last->quantity_released, 3);
  EXPECT_EQ(planned(), "0/0");
  EXPECT_EQ(reserved(), "4/0");
  expect_consistent();
}

// The removal set of a natural key, one case per row of the rule. The gauze row of 'a' holds a
// manual unit beside the lines' shares that count; only the shares of the removed lines come back.
TEST_F(ServiceLines, TheFourRemovalSetsReleaseOnlyTheLinesOwnShare) {
  // The consumed and provenance counts can differ. Removing sk-2-b behind a legacy line finds 1
  // provenance row but consumes 0, because that share was not part of the plan.
  struct Case {
    const char* what;
    std::function<void(ServiceLines&)> lines;
    double plan;  // gauze planned before: the counting shares plus the manual unit
    std::string remove;
    Rows left;     // live lines afterwards
    Rows deleted;  // in the order they were removed
    std::int64_t consumed, provenance;
    double released;
    const char* reserved_after;
  };
  // While a legacy line is present, the natural-key lines of the same service are set aside and
  // their shares stay out of the plan; without one, the first natural key counts. The plan figures
  // follow from that: 2 + 1 = 3 for one counting line, 2 + 3 + 1 = 6 for two legacy lines.
  const std::vector<Case> cases = {
      {"legacy line, its natural-key duplicates go with it",
       [](ServiceLines& t) {
         t.line(kLegacy1, 40, 2);
         t.line("sk-2-b", 45, 2);  // set aside behind the legacy line: its share does not count
       },
       3, kLegacy1, {}, {{"sk-2-b"}, {kLegacy1}}, 1, 1, 2, "1/0"},
      {"legacy line beside another legacy line",
       [](ServiceLines& t) {
         // Two legacy lines both count, since neither has a natural key that would make it a
         // duplicate of the other. Removing the first frees its 2, and 6 - 2 = 4 stay reserved.
         t.line(kLegacy1, 40, 2);
         t.line(kLegacy2, 42, 3);
       },
       6, kLegacy1, {{kLegacy2}}, {{kLegacy1}}, 1, 1, 2, "4/0"},
      {"natural-key line behind a legacy line",
       [](ServiceLines& t) {
         // The legacy line keeps the 2 that count, so taking sk-2-b away alters no figure: the
         // reservation is 3 before and after.
         t.line(kLegacy1, 40, 2);
         t.line("sk-2-b", 45, 2);
       },
       3, "sk-2-b", {{kLegacy1}}, {{"sk-2-b"}}, 0, 1, 0, "3/0"},
      {"natural-key lines only: all go, the shown one last",
       [](ServiceLines& t) {
         t.line("sk-1-a", 50, 2);  // shown and counting
         t.line("sk-2-b", 60, 2);  // set aside
       },
       3, "sk-2-b", {}, {{"sk-2-b"}, {"sk-1-a"}}, 1, 1, 2, "1/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The tables are emptied from the dependent rows upwards, sources before plans. The changelog
    // goes too, or deletion_order() would also return the lines of earlier cases.
    sql("DELETE FROM appointment_material_sources");
    sql("DELETE FROM appointment_materials_planned");
    sql("DELETE FROM appointment_services");
    sql("DELETE FROM sync_changelog");
    c.lines(*this);
    gauze_plan(c.plan);
    {
      // The reservation must match a recount before the command runs, so that a mismatch
      // afterwards can be put down to the removal. The block ends the borrow before remove() turns
      // to the pool.
      auto conn = pool->acquire();
      auto drift = reservation_drift(conn->get());
      ASSERT_TRUE(drift && drift->empty());
    }
    EXPECT_EQ(reserved(), fmt::format("{}/0", c.plan));
    auto r = remove(c.remove);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(live_lines(), c.left);
    // When several lines go, their order is part of the rule: the set-aside sk-2-b is logged
    // before the line that was shown or kept ahead of it.
    EXPECT_EQ(deletion_order(), c.deleted);
    EXPECT_EQ(r->sources_consumed, c.consumed);
    EXPECT_EQ(r->provenance_rows, c.provenance);
    EXPECT_DOUBLE_EQ(r->quantity_released, c.released);
    EXPECT_EQ(reserved(), c.reserved_after);
    // The plan keeps the manual unit and whatever shares still count.
    EXPECT_EQ(one("SELECT quantity_planned FROM appointment_materials_planned WHERE id = 'pg'"),
              fmt::format("{:.1f}", c.plan - c.released));
    expect_consistent();
  }
}

// Lines written before natural keys spend their provenance rows instead.
TEST_F(ServiceLines, LegacyRelease) {
  // Each case starts from the same state, one legacy line with a share of 2 and a manual unit in a
  // plan of 3; its setup then bends that state before the line is removed.
  struct Case {
    const char* what;
    std::function<void(ServiceLines&)> setup;
    std::int64_t consumed, provenance;
    double released;
    const char* plan_after;  // "" when the plan is gone
    const char* reserved_after;
  };
  // What comes back is capped by what the plan still has and by what is still reserved. A share of
  // 2 against a plan of 1.5 releases 1.5; against a removed plan or a completed visit it releases
  // 0, though the provenance row is spent all the same. Without a provenance row the share is
  // unknown, so the plan stays at 3.
  const std::vector<Case> cases = {
      {"open visit", [](ServiceLines&) {}, 1, 1, 2, "1.0", "1/0"},
      {"completed visit: plan lowered, nothing released",
       [](ServiceLines& t) {
         t.sql("UPDATE appointments SET status = 'completed' WHERE id = 'a'");
         t.recount();
       },
       1, 1, 0, "1.0", "0/0"},
      {"plan lowered by hand below the share",
       [](ServiceLines& t) {
         t.sql("UPDATE appointment_materials_planned SET quantity_planned = 1.5 WHERE id = 'pg'");
         // The manual share is lowered as well, so that the hand-made part fits the smaller plan
         // while the service's recorded share of 2 stays above the 1.5 planned.
         t.sql("UPDATE appointment_material_sources SET quantity = 0.5 WHERE source_kind = 'manual'");
         t.recount();
       },
       1, 1, 1.5, "", "0/0"},
      {"plan removed", [](ServiceLines& t) {
         t.sql("UPDATE appointment_materials_planned SET is_deleted = 1 WHERE id = 'pg'");
         t.recount();
       },
       1, 1, 0, "", "0/0"},
      {"line older than provenance", [](ServiceLines& t) { t.sql("DELETE FROM appointment_material_sources WHERE "
                                                                 "source_kind = 'service'"); },
       0, 0, 0, "3.0", "3/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sql("DELETE FROM appointment_material_sources");
    sql("DELETE FROM appointment_materials_planned");
    sql("DELETE FROM appointment_services");
    // The completed case changes the visit's status, so it is put back here; otherwise the cases
    // after it would run on a closed visit and reserve nothing.
    sql("UPDATE appointments SET status = 'scheduled'");
    line(kLegacy1, 40, 2);
    gauze_plan(3);
    // The setup runs after line() and gauze_plan() because it updates or deletes the rows they
    // wrote.
    c.setup(*this);
    auto r = remove(kLegacy1);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->sources_consumed, c.consumed);
    EXPECT_EQ(r->provenance_rows, c.provenance);
    EXPECT_DOUBLE_EQ(r->quantity_released, c.released);
    // Asking for live rows above 0 treats a deleted row and a row at 0 alike, so the test does not
    // settle which of the two a fully spent plan becomes.
    const Rows plan = rows("SELECT quantity_planned FROM appointment_materials_planned WHERE id = 'pg' AND "
                           "is_deleted = 0 AND quantity_planned > 0");
    // Dereferencing the text looks at its first character, which is the terminating zero for "",
    // so an empty text stands for no row at all.
    EXPECT_EQ(plan, *c.plan_after ? Rows{{c.plan_after}} : Rows{});
    EXPECT_EQ(reserved(), c.reserved_after);
    // A spent row stays on file at 0.
    EXPECT_EQ(one("SELECT COUNT(*) FROM appointment_material_sources WHERE source_kind = 'service' AND quantity > 0"),
              "0");
    expect_consistent();
  }
}

TEST_F(ServiceLines, FeeConflictsAndTheInvoicesToReview) {
  struct Line {
    std::string id;
    const char* service;
    double fee;
  };
  // The report is compared as exact JSON text, so key order, item order and number format such as
  // 50.0 are all part of what is expected.
  struct Case {
    const char* what;
    std::vector<Line> lines;
    std::function<void(ServiceLines&)> invoices;
    std::string report;
  };
  auto none = [](ServiceLines&) {};
  // INV-1 bills 50 for the visit's services, INV-2 is linked by its appointment only.
  auto invoiced = [](const char* status, bool paid) {
    return [=](ServiceLines& t) {
      t.sql(std::string("INSERT INTO invoices (id, invoice_number, patient_id, status, issue_date) VALUES ('v1', "
                        "'INV-1', 'p1', '") +
            status + "', '2026-12-18')");
      // The invoice row itself names no appointment. The link to the visit is the item's
      // reference_id 'a' with the type 'service', in contrast to INV-2, which carries the
      // appointment but no items.
      t.sql("INSERT INTO invoice_items (id, invoice_id, description, quantity, unit_price, item_type, reference_id) "
            "VALUES ('it1', 'v1', 'Cleaning', 1, 50, 'service', 'a')");
      // A payment of 10 is enough to keep a cancelled invoice in the report; without it the
      // cancelled invoice is left out.
      if (paid)
        t.sql("INSERT INTO payments (id, invoice_id, amount, payment_date) VALUES ('pay1', 'v1', 10, '2026-12-18')");
    };
  };
  const std::string kNone = R"({"invoices_to_review":[],"items":[]})";
  // A set-aside fee is a conflict when it matches none of the kept fees: 42 agrees with the second
  // of 40 and 42, and 50.004 is within 0.005 of 50. An invoice is in doubt when it does not bill
  // the kept fees, so 50 billed against a kept 50 passes and against a kept 60 is listed. "Unknown
  // Service" comes before "Cleaning", so the items are not ordered by the name shown.
  const std::vector<Case> cases = {
      {"later line with another fee", {{"sk-1-a", "s1", 50}, {"sk-2-b", "s1", 60}}, none,
       R"({"invoices_to_review":[],"items":[{"service_id":"s1","service_name":"Cleaning","kept_fees":[50.0],)"
       R"("kept_is_legacy":false,"set_aside_line_id":"sk-2-b","set_aside_fee":60.0}]})"},
      {"within half a cent", {{"sk-1-a", "s1", 50}, {"sk-2-b", "s1", 50.004}}, invoiced("sent", false), kNone},
      {"behind a legacy line", {{kLegacy1, "s1", 40}, {"sk-2-b", "s1", 45}}, none,
       std::string(R"({"invoices_to_review":[],"items":[{"service_id":"s1","service_name":"Cleaning","kept_fees":)") +
           R"([40.0],"kept_is_legacy":true,"set_aside_line_id":"sk-2-b","set_aside_fee":45.0}]})"},
      {"one of two legacy fees matches", {{kLegacy1, "s1", 40}, {kLegacy2, "s1", 42}, {"sk-2-b", "s1", 42}}, none,
       kNone},
      {"three natural-key lines",
       {{"sk-1-a", "s1", 50}, {"sk-2-b", "s1", 55}, {"sk-3-c", "s1", 50}, {"sk-4-d", "s1", 70}}, none,
       R"({"invoices_to_review":[],"items":[{"service_id":"s1","service_name":"Cleaning","kept_fees":[50.0],)"
       R"("kept_is_legacy":false,"set_aside_line_id":"sk-2-b","set_aside_fee":55.0},{"service_id":"s1",)"
       R"("service_name":"Cleaning","kept_fees":[50.0],"kept_is_legacy":false,"set_aside_line_id":"sk-4-d",)"
       R"("set_aside_fee":70.0}]})"},
      {"unknown service sorts first and is named so",
       {{"sk-1-a", "s1", 50}, {"sk-2-b", "s1", 60}, {"sk-1-x", "gone", 5}, {"sk-2-x", "gone", 6}}, none,
       R"({"invoices_to_review":[],"items":[{"service_id":"gone","service_name":"Unknown Service","kept_fees":)"
       R"([5.0],"kept_is_legacy":false,"set_aside_line_id":"sk-2-x","set_aside_fee":6.0},{"service_id":"s1",)"
       R"("service_name":"Cleaning","kept_fees":[50.0],"kept_is_legacy":false,"set_aside_line_id":"sk-2-b",)"
       R"("set_aside_fee":60.0}]})"},
      {"invoice matching the counting fees", {{"sk-1-a", "s1", 50}, {"sk-2-b", "s1", 60}}, invoiced("sent", false),
       R"({"invoices_to_review":[],"items":[{"service_id":"s1","service_name":"Cleaning","kept_fees":[50.0],)"
       R"("kept_is_legacy":false,"set_aside_line_id":"sk-2-b","set_aside_fee":60.0}]})"},
      {"invoice billing the set-aside fee", {{"sk-1-a", "s1", 60}, {"sk-2-b", "s1", 50}}, invoiced("sent", false),
       R"({"invoices_to_review":["INV-1"],"items":[{"service_id":"s1","service_name":"Cleaning","kept_fees":)"
       R"([60.0],"kept_is_legacy":false,"set_aside_line_id":"sk-2-b","set_aside_fee":50.0}]})"},
      {"cancelled invoice without payments", {{"sk-1-a", "s1", 60}, {"sk-2-b", "s1", 50}},
       invoiced("cancelled", false),
       R"({"invoices_to_review":[],"items":[{"service_id":"s1","service_name":"Cleaning","kept_fees":)"
       R"([60.0],"kept_is_legacy":false,"set_aside_line_id":"sk-2-b","set_aside_fee":50.0}]})"},
      {"cancelled invoice holding a payment", {{"sk-1-a", "s1", 60}, {"sk-2-b", "s1", 50}},
       invoiced("cancelled", true),
       R"({"invoices_to_review":["INV-1"],"items":[{"service_id":"s1","service_name":"Cleaning","kept_fees":)"
       R"([60.0],"kept_is_legacy":false,"set_aside_line_id":"sk-2-b","set_aside_fee":50.0}]})"},
      {"invoice linked by its appointment only", {{"sk-1-a", "s1", 60}, {"sk-2-b", "s1", 50}},
       [](ServiceLines& t) {
         t.sql("INSERT INTO invoices (id, invoice_number, patient_id, appointment_id, status, issue_date) VALUES "
               "('v2', 'INV-2', 'p1', 'a', 'sent', '2026-12-18')");
       },
       R"({"invoices_to_review":["INV-2"],"items":[{"service_id":"s1","service_name":"Cleaning","kept_fees":)"
       R"([60.0],"kept_is_legacy":false,"set_aside_line_id":"sk-2-b","set_aside_fee":50.0}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Payments and items refer to invoices, so they go first; deleting the invoices before them
    // could break the foreign keys.
    sql("DELETE FROM payments");
    sql("DELETE FROM invoice_items");
    sql("DELETE FROM invoices");
    sql("DELETE FROM appointment_services");
    // A line may name a service this device never received: the key check is off for the fixture.
    std::string insert = "PRAGMA foreign_keys = OFF;";
    for (const auto& l : c.lines)
      insert += "INSERT INTO appointment_services (id, appointment_id, service_id, service_fee, added_at) VALUES ('" +
                l.id + "', 'a', '" + l.service + "', " + fmt::format("{}", l.fee) + ", 't');";
    // In SQLite, foreign_keys is a setting of the connection and has no effect inside an open
    // transaction. Switching it off, inserting and switching it back on therefore travel in one
    // string, so the check is back before other statements follow.
    sql(insert + "PRAGMA foreign_keys = ON;");
    c.invoices(*this);
    // The connection is borrowed anew in each round and goes back at the end of it, before the
    // next round starts deleting.
    auto conn = pool->acquire();
    auto report = service_line_conflicts(conn->get(), "a");
    ASSERT_TRUE(report.has_value()) << report.error();
    EXPECT_EQ(json::dump(json::encode(*report)), c.report);
  }
}

// Removing a single planned row is set against clearing the whole visit: a second removal of the
// same row is an error, while clearing a visit with nothing left succeeds.
TEST_F(ServiceLines, PlannedMaterialsRemovedAndCleared) {
  auto cleaning = add("s1");
  ASSERT_TRUE(cleaning.has_value());
  // 4 more gauze by hand, 5 of the 6 planned already used.
  sql("INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned, created_at) VALUES "
      "('hand', 'a', 'i1', 4, 'z'), ('zero', 'a', 'i2', 0, 'z')");
  sql("INSERT INTO appointment_material_sources (id, appointment_id, planned_id, item_id, source_kind, source_id, "
      "quantity) VALUES ('ams-manual-hand-hand', 'a', 'hand', 'i1', 'manual', 'hand', 4)");
  sql("INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used) VALUES ('u', 'a', 'i1', 5)");
  recount();
  // Gauze is planned at 2 + 4 = 6 and 5 are used, which leaves 1 to hold; the gloves are unused,
  // so their 1 stays.
  EXPECT_EQ(reserved(), "1/1");
  {
    auto conn = pool->acquire();
    auto views = materials::list_planned_material_views(conn->get(), "a");
    ASSERT_TRUE(views.has_value()) << views.error();
    ASSERT_EQ(views->size(), 3u);  // the row at 0 is not listed
    // Cleaning's row and the hand-made row are both gauze, so the item id alone could find either;
    // excluding "hand" singles out the row of 2, whose cost is 2 * 1.5 = 3.0.
    auto gauze = std::find_if(views->begin(), views->end(), [](const auto& v) { return v.id != "hand" && v.item_id == "i1"; });
    ASSERT_NE(gauze, views->end());
    EXPECT_EQ(gauze->item_name, "Gauze");
    EXPECT_EQ(gauze->item_unit, "pack");
    EXPECT_DOUBLE_EQ(gauze->line_cost, 3.0);
  }
  // 6 planned, 5 used: taking the 4 by hand away leaves 2 planned, all covered, so 1 comes back.
  ASSERT_TRUE(materials::remove_planned_material(*ctx, pool, "hand").has_value());
  EXPECT_EQ(reserved(), "0/1");
  EXPECT_EQ(one("SELECT quantity FROM appointment_material_sources WHERE id = 'ams-manual-hand-hand'"), "0.0");
  expect_consistent();
  auto again = materials::remove_planned_material(*ctx, pool, "hand");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), materials::kPlannedNotFound);

  ASSERT_TRUE(materials::clear_planned_materials(*ctx, pool, "a").has_value());
  EXPECT_EQ(one("SELECT COUNT(*) FROM appointment_materials_planned WHERE appointment_id = 'a' AND is_deleted = 0"),
            "0");
  EXPECT_EQ(reserved(), "0/0");
  // The service line's provenance stays: removing the line later still knows its share.
  EXPECT_EQ(one("SELECT COUNT(*) FROM appointment_material_sources WHERE source_kind = 'service' AND quantity > 0"),
            "2");
  expect_consistent();
  ASSERT_TRUE(materials::clear_planned_materials(*ctx, pool, "a").has_value());
}

// The plan is made while the visit is open, and then the visit is cancelled. The recount takes the
// reservation to 0, so removing a planned row afterwards must not push it below that.
TEST_F(ServiceLines, AClosedVisitKeepsItsStockFiguresWhenAPlannedRowGoes) {
  ASSERT_TRUE(add("s1").has_value());
  sql("UPDATE appointments SET status = 'cancelled' WHERE id = 'a'");
  recount();
  // The result is declared outside the block because it is needed after the connection has gone
  // back; it starts as an empty list merely to have a value before the assignment.
  Result<std::vector<materials::PlannedMaterialView>> views = std::vector<materials::PlannedMaterialView>{};
  {
    auto conn = pool->acquire();
    views = materials::list_planned_material_views(conn->get(), "a");
  }
  ASSERT_TRUE(views.has_value() && !views->empty());
  ASSERT_TRUE(materials::remove_planned_material(*ctx, pool, views->front().id).has_value());
  EXPECT_EQ(reserved(), "0/0");
  expect_consistent();
}

// Filling now lists gauze twice, 3 and 1, which adds up to 4 planned.
TEST_F(ServiceLines, AServiceListingTwoMaterialsOfOneItemFillsOneRow) {
  sql("INSERT INTO service_materials (id, service_id, item_id, quantity_needed) VALUES ('m4', 's2', 'i1', 1)");
  // A material row set aside as a duplicate from another device is not planned.
  sql("INSERT INTO service_materials (id, service_id, item_id, quantity_needed) VALUES ('sk-2-dup', 's2', 'i2', 9), "
      "('sk-1-dup', 's2', 'i2', 1)");
  auto r = add("s2");
  ASSERT_TRUE(r.has_value()) << r.error();
  // Of the two duplicate glove rows the lower key, sk-1-dup with 1, is used. Taking the other
  // would give 9 and taking both 10.
  EXPECT_EQ(planned(), "4/1");
  // Provenance is kept per material row and not per item: two rows for gauze and one for gloves.
  EXPECT_EQ(one("SELECT COUNT(*) FROM appointment_material_sources WHERE source_id = '" + r->id + "'"), "3");
  EXPECT_EQ(reserved(), "4/1");
  expect_consistent();
}

}  // namespace
}  // namespace kalvoro::db::appointment_services

namespace kalvoro::db::appointment_services {
namespace {

TEST_F(ServiceLines, PlanningByHandChecksTheFreeStock) {
  // 100 gauze in stock, 2 reserved by the cleaning: 98 free.
  ASSERT_TRUE(add("s1").has_value());
  struct Case {
    const char* what;
    const char* appointment;
    const char* item;
    double quantity;
    std::string error;  // empty: planned
    const char* reserved_after;
  };
  // The order matters here: planning exactly the 98 that are free brings gauze to 100, and the
  // last case depends on that to find 0 available. The refusals before it leave the figure at 2.
  const std::vector<Case> cases = {
      {"above the free stock", "a", "i1", 98.5, "Insufficient available stock. Available: 98 pack (Total: 100, Reserved: 2), Requested: 98.5", "2/1"},
      {"nothing", "a", "i1", 0, "Quantity planned must be a finite, positive number (got 0).", "2/1"},
      {"negative", "a", "i1", -1, "Quantity planned must be a finite, positive number (got -1).", "2/1"},
      {"unknown item", "a", "i9", 1, "Item not found", "2/1"},
      {"removed appointment", "gone", "i1", 1, std::string(kAppointmentRemoved), "2/1"},
      {"exactly the free stock", "a", "i1", 98, "", "100/1"},
      {"nothing left", "a", "i1", 0.5, "Insufficient available stock. Available: 0 pack (Total: 100, Reserved: 100), Requested: 0.5", "100/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Rows before = trail();
    auto r = materials::add_planned_material(*ctx, pool, {c.appointment, c.item, c.quantity, std::nullopt}, kNow);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      // The manual share is looked up by the id of the new planned row, which is its own cause.
      EXPECT_EQ(one("SELECT quantity FROM appointment_material_sources WHERE source_kind = 'manual' AND source_id = '" +
                    r->id + "'"),
                "98.0");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(trail(), before);
    }
    EXPECT_EQ(reserved(), c.reserved_after);
    expect_consistent();
  }
  // A second row of the same item: two rows, never merged.
  EXPECT_EQ(one("SELECT COUNT(*) FROM appointment_materials_planned WHERE item_id = 'i1' AND is_deleted = 0"), "2");
}

// A visit that already used gauze beyond its plan holds only what the new plan leaves to use.
TEST_F(ServiceLines, PlanningAfterUseReservesOnlyWhatIsStillToUse) {
  struct Case {
    const char* what;
    double used;
    std::function<bool(ServiceLines&)> plan;
    const char* reserved_after;
  };
  // What is held is the plan minus recorded use, but not below 0: 2 - 1.5 = 0.5, 2 - 3 gives 0,
  // and 2.5 - 1 = 1.5. Use of gauze leaves the gloves' 1 untouched.
  const std::vector<Case> cases = {
      {"a service of 2 after 1.5 used", 1.5, [](ServiceLines& t) { return t.add("s1").has_value(); }, "0.5/1"},
      {"a service of 2 after 3 used", 3, [](ServiceLines& t) { return t.add("s1").has_value(); }, "0/1"},
      {"2.5 by hand after 1 used", 1,
       [](ServiceLines& t) {
         return materials::add_planned_material(*t.ctx, t.pool, {"a", "i1", 2.5, std::nullopt}, kNow).has_value();
       },
       "1.5/0"},
      {"nothing used", 0, [](ServiceLines& t) { return t.add("s1").has_value(); }, "2/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();  // a new practice file
    // With nothing used no row is written, so the last case shows the plain figure. No recount is
    // needed, because the plan that follows has to take the use into account by itself.
    if (c.used > 0)
      sql("INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used, unit_cost) VALUES "
          "('u', 'a', 'i1', " + std::to_string(c.used) + ", 1.5)");
    ASSERT_TRUE(c.plan(*this));
    EXPECT_EQ(reserved(), c.reserved_after);
    expect_consistent();
  }
}

}  // namespace
}  // namespace kalvoro::db::appointment_services
