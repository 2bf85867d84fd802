// Prescriptions issued on appointments, on a real encrypted database: what issuing plans and
// reserves of the template's stock medicines on open and closed visits, what detaching gives back
// (the template's own share only, by the rule of the visit's outstanding reservation), and how a
// change of the quantity handed out moves the prescription's share of the planned row. After every
// case the stored reservations equal a fresh recount and each item's stock equals its movements.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/app_context.hpp"
#include "domains/scheduling/appointment_materials.hpp"
#include "domains/scheduling/appointment_prescriptions.hpp"
#include "domains/scheduling/appointments.hpp"
#include "domains/scheduling/used_materials.hpp"
#include "support/query_rows.hpp"
#include "support/visit_fixture.hpp"

namespace kalvoro::db::appointment_prescriptions {
namespace {

using kalvoro::testing::Rows;
// One fixed moment passed to every call, so rows written by different calls in a test carry the
// same time and no result depends on the clock.
constexpr const char* kNow = "2026-12-18T10:00:00+00:00";

// One line of a template. Without an item the line is stored with a NULL inventory item, which
// stands for a medicine that is not in stock keeping.
struct RxLine {
  std::string id;
  std::optional<std::string> item;
  double per_dispense = 1;
};

// Fixture for calling the domain functions directly, without the gateway or JSON. The helpers that
// issue, detach and change go through the functions under test, while rx_template and the readers
// use plain SQL, so what is expected does not rest on the code being tested.
class Prescriptions : public kalvoro::testing::VisitFixture {
 public:
  void SetUp() override { fresh(); }
  // A new practice file, for each case of a table: one patient, two items, one open visit "a".
  void fresh() {
    // Opening the practice can fail fatally, which returns from that call only; the check below
    // keeps the inserts from running without a database.
    open_practice();
    if (HasFatalFailure()) return;
    patient("p1");
    item("amox", "Amoxicillin", 20, "box", 4);
    item("gauze", "Gauze", 50, "box", 1);
    appointment("a");
  }

  // Inserts a template and its lines with plain SQL, so a test can also create a deactivated or
  // soft-deleted one. The values are pasted into the statement, which works because the tests pass
  // simple ids without quotes.
  void rx_template(const std::string& id, const std::vector<RxLine>& lines, bool active = true, bool deleted = false) {
    sql(fmt::format("INSERT INTO prescription_templates (id, name, is_active, is_deleted) VALUES ('{}', 'T {}', {}, {})",
                    id, id, active ? 1 : 0, deleted ? 1 : 0));
    int order = 0;
    // The position in the list becomes order_index, and the instructions are built from the line's
    // id ('take l2' for l2), so a planned row's notes tell which line it came from.
    for (const auto& l : lines)
      sql(fmt::format("INSERT INTO prescription_template_items (id, template_id, inventory_item_id, medication_name, "
                      "dosage, frequency, quantity_per_dispense, instructions, order_index) VALUES ('{}', '{}', {}, "
                      "'M', '1', 'daily', {}, 'take {}', {})",
                      l.id, id, l.item ? "'" + *l.item + "'" : "NULL", l.per_dispense, l.id, order++));
  }

  // Returns the result as it is, so that tests can look at refusals; attached() is the variant for
  // tests that need the prescription to exist.
  Result<AppointmentPrescription> attach(const std::string& template_id, std::optional<double> dispensed = std::nullopt,
                                         const std::string& appointment_id = "a") {
    AttachPrescriptionInput in;
    in.appointment_id = appointment_id;
    in.template_id = template_id;
    in.dispensed_quantity = dispensed;
    return attach_prescription_to_appointment(*ctx, pool, in, kNow);
  }
  std::string attached(const std::string& template_id, std::optional<double> dispensed = std::nullopt,
                       const std::string& appointment_id = "a") {
    auto r = attach(template_id, dispensed, appointment_id);
    // A function that returns a value cannot use ASSERT, so a failure is reported here and an
    // empty id is returned. The error is read only when the expectation fails, which is when the
    // result holds one.
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? r->id : "";
  }
  Status detach(const std::string& id) { return detach_prescription_from_appointment(*ctx, pool, id, kNow); }
  // Goes through the general update with the other keys left absent. The Field argument keeps null
  // (clear the column) apart from a number.
  Status dispense(const std::string& id, json::Field<double> quantity) {
    UpdateAppointmentPrescriptionInput in;
    in.dispensed_quantity = quantity;
    return update_appointment_prescription_tx(*ctx, pool, id, in, kNow);
  }
  // Live planned rows of the visit: "item quantity".
  Rows planned(const std::string& appointment_id = "a") {
    // Soft-deleted rows are left out, so a removed planned row is missing from the result, while a
    // row lowered to nothing still appears with "0".
    return rows("SELECT item_id, printf('%g', quantity_planned) FROM appointment_materials_planned WHERE "
                "appointment_id = '" + appointment_id + "' AND COALESCE(is_deleted, 0) = 0 ORDER BY item_id, id");
  }
  // Live provenance rows: "kind source quantity" (the prescription's own id shown as "rx").
  Rows sources(const std::string& rx_id = "") {
    // Two kinds of id can read "rx" in the result. A prescription_template source carries the
    // template's id, which the tests name "rx" themselves; a prescription_dispense source carries
    // the generated prescription id, which is replaced by "rx" when it is passed in.
    return rows("SELECT source_kind, CASE WHEN source_id = '" + rx_id + "' THEN 'rx' ELSE source_id END, "
                "printf('%g', quantity) FROM appointment_material_sources WHERE COALESCE(is_deleted, 0) = 0 "
                "ORDER BY source_kind, source_id, quantity");
  }
  // NULL counts as 0, so an item that was never reserved reads the same as one whose reservation
  // was given back.
  std::string reserved(const std::string& id) {
    return one("SELECT printf('%g', COALESCE(reserved_quantity, 0)) FROM inventory_items WHERE id = '" + id + "'");
  }
  // Counts the rows of a table including soft-deleted ones. A result of "0" therefore means that
  // nothing was ever written there.
  std::string count(const std::string& table) { return one("SELECT COUNT(*) FROM " + table); }
};

TEST_F(Prescriptions, AClosedVisitStoresThePrescriptionAndPlansNothing) {
  for (const std::string status : {"completed", "cancelled", "no-show"}) {
    SCOPED_TRACE(status);
    // Each status gets a new practice file, so the counts of whole tables below concern this case
    // alone.
    fresh();
    appointment("closed", status);
    rx_template("rx", {{"l1", "amox", 2}});
    auto r = attach("rx", std::nullopt, "closed");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->appointment_id, "closed");
    // The template's line is still counted in the answer although nothing of it is planned: the
    // count describes the template, not the visit.
    EXPECT_EQ(r->item_count, 1);
    EXPECT_EQ(planned("closed"), Rows{});
    EXPECT_EQ(count("appointment_material_sources"), "0");
    EXPECT_EQ(reserved("amox"), "0");
    // Detaching it later finds nothing to lower.
    ASSERT_TRUE(detach(r->id).has_value());
    EXPECT_EQ(planned("closed"), Rows{});
    expect_invariants();
  }
}

// A line reaches the plan when it has both a stock item and a quantity above 0; other lines are
// left out without making the issue fail.
TEST_F(Prescriptions, OnlyStockLinesWithAQuantityArePlanned) {
  struct Case {
    std::string name;
    std::vector<RxLine> lines;
    Rows planned;
    std::string reserved;
  };
  // In the last case three lines are issued and one is planned: l1 has no item, l3 has quantity 0,
  // and l2 brings 2, so the planned row and the reservation are both 2.
  const std::vector<Case> cases = {
      {"a line without a stock item", {{"l1", std::nullopt, 1}}, {}, "0"},
      {"a stock line with quantity 0", {{"l1", "amox", 0}}, {}, "0"},
      {"no lines at all", {}, {}, "0"},
      {"one stock line among outside ones", {{"l1", std::nullopt, 1}, {"l2", "amox", 2}, {"l3", "amox", 0}},
       {{"amox", "2"}}, "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    rx_template("rx", c.lines);
    auto r = attach("rx");
    ASSERT_TRUE(r.has_value()) << r.error();
    // item_count covers all the template's lines, 3 in the mixed case, not the ones that were
    // planned.
    EXPECT_EQ(r->item_count, static_cast<std::int64_t>(c.lines.size()));
    EXPECT_EQ(planned(), c.planned);
    EXPECT_EQ(reserved("amox"), c.reserved);
    if (!c.planned.empty()) {
      // The notes name l2, which shows that the planned row was built from that line and not from
      // the first line or the last one for the item.
      EXPECT_EQ(one("SELECT notes FROM appointment_materials_planned"), "take l2");
    }
    expect_invariants();
  }
}

TEST_F(Prescriptions, AnExistingPlannedRowIsRaisedAndTwoLinesOfOneItemShareOneProvenanceRow) {
  plan_by_hand("a", "amox", 2);
  // Amox goes from the 2 planned by hand to 2 + 1 + 2 = 5 on the same row, while gauze has no row
  // yet and gets one of 1. Lines l1 and l2 together give a single provenance row of 3.
  rx_template("rx", {{"l1", "amox", 1}, {"l2", "amox", 2}, {"l3", "gauze", 1}});
  const auto id = attached("rx");
  EXPECT_EQ(planned(), (Rows{{"amox", "5"}, {"gauze", "1"}}));
  EXPECT_EQ(count("appointment_materials_planned"), "2");
  // The provenance of a quantity planned by hand carries the planned row's own id as its source,
  // so that id has to be read before the comparison.
  const auto manual = one("SELECT id FROM appointment_materials_planned WHERE item_id = 'amox'");
  EXPECT_EQ(sources(id), (Rows{{"manual", manual, "2"}, {"prescription_template", "rx", "1"},
                               {"prescription_template", "rx", "3"}}));
  EXPECT_EQ(reserved("amox"), "5");
  EXPECT_EQ(reserved("gauze"), "1");
  // Each planned row and item is stamped once for replication, whatever the number of lines.
  EXPECT_EQ(rows("SELECT entity_type, operation, COUNT(*) FROM sync_changelog WHERE entity_id IN "
                 " (SELECT id FROM appointment_materials_planned) GROUP BY 1, 2"),
            (Rows{{"appointment_material_planned", "create", "1"}, {"appointment_material_planned", "update", "2"}}));
  expect_invariants();
}

TEST_F(Prescriptions, TheQuantityHandedOutPlaysNoPartWhenIssuing) {
  rx_template("rx", {{"l1", "amox", 1}});
  // Had the 5 been used here, the plan would read 5. It is stored on the prescription, while the
  // plan takes the line's 1 per dispense.
  auto r = attach("rx", 5);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->dispensed_quantity, 5.0);
  EXPECT_EQ(planned(), (Rows{{"amox", "1"}}));
  EXPECT_EQ(reserved("amox"), "1");
  expect_invariants();
}

TEST_F(Prescriptions, IssuingOnAVisitThatUsedMoreThanPlannedReservesOnlyWhatIsStillOutstanding) {
  plan_by_hand("a", "amox", 1);
  // With 1 planned and 3 used nothing is outstanding. Issuing raises the plan to 2, which is still
  // below the 3 used, so the reservation stays 0 instead of growing by the template's 1.
  use("a", "amox", 3);
  EXPECT_EQ(reserved("amox"), "0");
  rx_template("rx", {{"l1", "amox", 1}});
  attached("rx");
  EXPECT_EQ(planned(), (Rows{{"amox", "2"}}));
  EXPECT_EQ(reserved("amox"), "0");
  expect_invariants();
}

TEST_F(Prescriptions, AnUnusableTemplateOrRemovedVisitIsRefusedAndWritesNothing) {
  struct Case {
    std::string name;
    bool active;
    bool deleted;
    std::string template_id;
    std::string appointment_id;
    std::string error;
  };
  // A deactivated, a soft-deleted and an unknown template share one error, and a removed and an
  // unknown visit share the other, so a caller cannot tell the cases within a group apart.
  const std::vector<Case> cases = {
      {"deactivated", false, false, "rx", "a", std::string(kTemplateUnavailable)},
      {"soft-deleted", true, true, "rx", "a", std::string(kTemplateUnavailable)},
      {"unknown template", true, false, "nope", "a", std::string(kTemplateUnavailable)},
      {"removed visit", true, false, "rx", "gone", std::string(kAppointmentRemoved)},
      {"unknown visit", true, false, "rx", "nope", std::string(kAppointmentRemoved)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // The visit "gone" is made in every case, also where it is not the target, so that the cases
    // differ in the call and the template's flags alone.
    appointment("gone");
    sql("UPDATE appointments SET is_deleted = 1 WHERE id = 'gone'");
    rx_template("rx", {{"l1", "amox", 1}}, c.active, c.deleted);
    // Taken after the setup and just before the call, so whatever the setup recorded is not
    // mistaken for a write by the refused call.
    const auto changes = count("sync_changelog");
    auto r = attach(c.template_id, std::nullopt, c.appointment_id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(count("appointment_prescriptions"), "0");
    EXPECT_EQ(count("appointment_materials_planned"), "0");
    EXPECT_EQ(count("sync_changelog"), changes);
    expect_invariants();
  }
}

TEST_F(Prescriptions, ATemplateIsAttachedOnceAtATimeAndAgainAfterADetach) {
  rx_template("rx", {{"l1", "amox", 2}});
  const auto first = attached("rx");
  auto twice = attach("rx");
  ASSERT_FALSE(twice.has_value());
  // The refusal must come before anything is planned: a second pass would have raised the plan and
  // the reservation from 2 to 4.
  EXPECT_EQ(twice.error(), kAlreadyAttached);
  EXPECT_EQ(count("appointment_prescriptions"), "1");
  EXPECT_EQ(planned(), (Rows{{"amox", "2"}}));
  EXPECT_EQ(reserved("amox"), "2");

  ASSERT_TRUE(detach(first).has_value());
  // Detaching lowers the planned row to 0 and keeps it live, which is what lets the next issue
  // raise the same row.
  EXPECT_EQ(planned(), (Rows{{"amox", "0"}}));
  EXPECT_EQ(reserved("amox"), "0");
  const auto again = attached("rx");
  EXPECT_NE(again, first);
  // The same planned row takes the plan again, and the template's provenance row grows back.
  EXPECT_EQ(planned(), (Rows{{"amox", "2"}}));
  EXPECT_EQ(sources(), (Rows{{"prescription_template", "rx", "2"}}));
  EXPECT_EQ(reserved("amox"), "2");
  expect_invariants();
}

// The same check guards issuing and changing, so each value is tried on both with the same message
// expected.
TEST_F(Prescriptions, ABadQuantityHandedOutIsRefusedBeforeAnythingIsRead) {
  const double inf = std::numeric_limits<double>::infinity();
  // The bound is 1000000000, and six decimal places are the most allowed, so 0.0000001 with its
  // seven is refused. NaN and the infinities have a message of their own, and -inf gets that one,
  // not the message for negative numbers.
  const std::vector<std::pair<double, std::string>> cases = {
      {-1, "dispensed_quantity cannot be negative"},
      {-0.5, "dispensed_quantity cannot be negative"},
      {std::nan(""), "dispensed_quantity must be a finite number (got NaN)."},
      {inf, "dispensed_quantity must be a finite number (got inf)."},
      {-inf, "dispensed_quantity must be a finite number (got -inf)."},
      {2e9, "dispensed_quantity must be at most 1000000000 (got 2000000000)."},
      {0.0000001, "dispensed_quantity can have at most six decimal places (got 0.0000001)."},
  };
  for (const auto& [value, message] : cases) {
    SCOPED_TRACE(message);
    // Neither the visit nor the prescription exists: the quantity is refused first.
    auto r = attach("no-template", value, "no-visit");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), message);
    auto u = dispense("no-prescription", value);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error(), message);
  }
  EXPECT_EQ(count("sync_changelog"), "0");
  rx_template("rx", {{"l1", "amox", 1}});
  // Zero lies within the accepted range: a prescription may be issued with nothing handed out.
  EXPECT_TRUE(attach("rx", 0).has_value());
}

// The three overrides share one bound and the notes have a larger one; each is tried at one byte
// over, and the dosage and the notes also at exactly the bound.
TEST_F(Prescriptions, OverlongTextsAreRefusedOnIssueAndChangeAndTheBoundItselfIsKept) {
  rx_template("rx", {{"l1", "amox", 1}});
  const auto id = attached("rx");
  const std::string at_bound(kMaxOverrideBytes, 'x');
  const std::string over(kMaxOverrideBytes + 1, 'x');
  const std::string notes_over(kMaxNotesBytes + 1, 'n');
  struct Case {
    std::string field;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"dosage", over, "Dosage is too long (1001 bytes; at most 1000)."},
      {"frequency", over, "Frequency is too long (1001 bytes; at most 1000)."},
      {"duration", over, "Duration is too long (1001 bytes; at most 1000)."},
      {"notes", notes_over, "Clinician notes are too long (10001 bytes; at most 10000)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    AttachPrescriptionInput a;
    a.appointment_id = "a";
    a.template_id = "rx";
    // One attach input and one change input are built per case, and the comma in the lines below
    // puts the same text in both under a single condition.
    UpdateAppointmentPrescriptionInput u;
    if (c.field == "dosage") a.dosage_override = c.text, u.dosage_override = c.text;
    if (c.field == "frequency") a.frequency_override = c.text, u.frequency_override = c.text;
    if (c.field == "duration") a.duration_override = c.text, u.duration_override = c.text;
    if (c.field == "notes") a.clinician_notes = c.text, u.clinician_notes = c.text;
    const auto changes = count("sync_changelog");
    // The template is attached to this visit already, so the length error shows that the texts are
    // checked before the duplicate guard; in the other order the answer would be kAlreadyAttached.
    auto attached_again = attach_prescription_to_appointment(*ctx, pool, a, kNow);
    ASSERT_FALSE(attached_again.has_value());
    EXPECT_EQ(attached_again.error(), c.error);
    auto changed = update_appointment_prescription_tx(*ctx, pool, id, u, kNow);
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error(), c.error);
    EXPECT_EQ(count("sync_changelog"), changes);
  }
  UpdateAppointmentPrescriptionInput at;
  at.dosage_override = at_bound;
  at.clinician_notes = std::string(kMaxNotesBytes, 'n');
  ASSERT_TRUE(update_appointment_prescription_tx(*ctx, pool, id, at, kNow).has_value());
  // SQLite's length counts characters, which equals the byte count here because the texts are
  // plain ASCII. The full 1000 and 10000 show that nothing was cut off.
  EXPECT_EQ(one("SELECT length(dosage_override) || '/' || length(clinician_notes) FROM appointment_prescriptions"),
            "1000/10000");
}

// Planned 5 of which 2 came from the template, 4 used: the reservation held 1, and lowering by the
// template's 2 leaves 3 planned under 4 used, so 1 is given back.
TEST_F(Prescriptions, DetachingLowersOnlyTheTemplatesShareAndReleasesWhatItHeldBeyondUse) {
  const auto manual = plan_by_hand("a", "amox", 3);
  rx_template("rx", {{"l1", "amox", 2}});
  const auto id = attached("rx");
  EXPECT_EQ(planned(), (Rows{{"amox", "5"}}));
  use("a", "amox", 4);
  EXPECT_EQ(reserved("amox"), "1");
  ASSERT_TRUE(detach(id).has_value());
  EXPECT_EQ(planned(), (Rows{{"amox", "3"}}));
  // The template's provenance row is kept at 0 and the share planned by hand stays at 3, so the
  // sources still add up to the planned 3.
  EXPECT_EQ(sources(), (Rows{{"manual", manual, "3"}, {"prescription_template", "rx", "0"}}));
  EXPECT_EQ(reserved("amox"), "0");
  EXPECT_EQ(one("SELECT is_deleted FROM appointment_prescriptions"), "1");
  expect_invariants();
}

// A medicine taken off the template after the prescription was issued still goes with it: the share
// its line put on the visit is the template's, whatever the template lists now.
TEST_F(Prescriptions, DetachingTakesBackTheShareOfALineTheTemplateNoLongerLists) {
  rx_template("rx", {{"l1", "amox", 2}, {"l2", "gauze", 3}});
  const auto id = attached("rx");
  EXPECT_EQ(planned(), (Rows{{"amox", "2"}, {"gauze", "3"}}));
  sql("UPDATE prescription_template_items SET is_deleted = 1 WHERE id = 'l2'");
  // Changing l1 to 5 as well shows that the template is not read again. Going by its present
  // lines, a detach would find no gauze to lower and leave 3 planned; the recorded shares of 2 and
  // 3 bring both rows to 0.
  sql("UPDATE prescription_template_items SET quantity_per_dispense = 5 WHERE id = 'l1'");
  ASSERT_TRUE(detach(id).has_value());
  EXPECT_EQ(planned(), (Rows{{"amox", "0"}, {"gauze", "0"}}));
  EXPECT_EQ(reserved("amox"), "0");
  EXPECT_EQ(reserved("gauze"), "0");
  expect_invariants();
}

TEST_F(Prescriptions, DetachingFromACancelledVisitOnlyDetaches) {
  rx_template("rx", {{"l1", "amox", 2}});
  const auto id = attached("rx");
  // Cancelling gives the reservation back but leaves the planned 2 and its provenance in place. A
  // detach that lowered the plan afterwards would change the record of a closed visit.
  auto cancelled = appointments::cancel_appointment(*ctx, pool, "a", std::nullopt, kNow);
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error();
  EXPECT_EQ(reserved("amox"), "0");
  // The versions are read along with the quantities, so a rewrite of a provenance row with the
  // same quantity would be noticed too.
  const auto before = rows("SELECT id, printf('%g', quantity), sync_version FROM appointment_material_sources");
  ASSERT_TRUE(detach(id).has_value());
  EXPECT_EQ(planned(), (Rows{{"amox", "2"}}));
  EXPECT_EQ(rows("SELECT id, printf('%g', quantity), sync_version FROM appointment_material_sources"), before);
  EXPECT_EQ(reserved("amox"), "0");
  EXPECT_EQ(one("SELECT is_deleted FROM appointment_prescriptions"), "1");
  expect_invariants();
}

// Deleting the visit gave its reservation back already: neither a detach nor a change of the
// quantity handed out gives any back again, so the other visit's reservation stays whole.
TEST_F(Prescriptions, ADeletedVisitGivesNothingBackASecondTime) {
  appointment("other");
  plan_by_hand("other", "amox", 2);
  rx_template("rx", {{"l1", "amox", 3}});
  const auto id = attached("rx");
  // The item's reservation is shared by both visits: 2 for "other" and 3 for "a". Deleting "a"
  // leaves 2, and giving its 3 back once more would eat into what "other" holds.
  EXPECT_EQ(reserved("amox"), "5");
  auto deleted = appointments::delete_appointment(*ctx, pool, "a", kNow);
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  EXPECT_EQ(reserved("amox"), "2");
  ASSERT_TRUE(dispense(id, 1.0).has_value());
  EXPECT_EQ(reserved("amox"), "2");
  ASSERT_TRUE(detach(id).has_value());
  EXPECT_EQ(reserved("amox"), "2");
  // The deleted visit's planned row keeps its 3, since neither the change nor the detach touches
  // the plan any more.
  EXPECT_EQ(planned("a"), (Rows{{"amox", "3"}}));
  expect_invariants();
}

// Repeating a detach is harmless to stock, and it succeeds even for an id that never existed. Each
// call still adds one delete entry to the changelog and one to the audit log.
TEST_F(Prescriptions, DetachingAnUnknownOrDetachedIdLowersNothingAndIsStillRecorded) {
  rx_template("rx", {{"l1", "amox", 2}});
  const auto id = attached("rx");
  ASSERT_TRUE(detach(id).has_value());
  for (const std::string& target : {id, std::string("no-such-row")}) {
    SCOPED_TRACE(target);
    // The counts are taken before the call and compared by difference, because the first target
    // already has the entries of its first detach while the unknown id has none.
    const auto deletes = one("SELECT COUNT(*) FROM sync_changelog WHERE operation = 'delete' AND entity_id = '" +
                             target + "'");
    const auto audits = one("SELECT COUNT(*) FROM audit_log WHERE action = 'delete' AND entity_id = '" + target + "'");
    const auto sourced = rows("SELECT id, printf('%g', quantity), sync_version FROM appointment_material_sources");
    ASSERT_TRUE(detach(target).has_value());
    EXPECT_EQ(planned(), (Rows{{"amox", "0"}}));
    EXPECT_EQ(rows("SELECT id, printf('%g', quantity), sync_version FROM appointment_material_sources"), sourced);
    EXPECT_EQ(one("SELECT COUNT(*) FROM sync_changelog WHERE operation = 'delete' AND entity_id = '" + target + "'"),
              std::to_string(std::stoi(deletes) + 1));
    EXPECT_EQ(one("SELECT COUNT(*) FROM audit_log WHERE action = 'delete' AND entity_id = '" + target + "'"),
              std::to_string(std::stoi(audits) + 1));
  }
  // The unknown id has not been given a row of its own, and the detached prescription is still
  // there as a soft-deleted one.
  EXPECT_EQ(count("appointment_prescriptions"), "1");
  expect_invariants();
}

// One stock line of 1 per dispense: each save moves the planned row by the change of the effective
// quantity (the saved one, or 1 for null), the rise held under the prescription's own cause.
TEST_F(Prescriptions, TheQuantityHandedOutMovesThePrescriptionsShare) {
  rx_template("rx", {{"l1", "amox", 1}});
  const auto id = attached("rx");
  // What is expected after one save: the planned quantity, the provenance rows, the reservation
  // and the stored column, where "-" stands for NULL. The steps run in order on one prescription,
  // so each starts from the state before it.
  struct Step {
    std::optional<double> saved;  // none: null
    std::string planned;
    Rows sources;
    std::string reserved;
    std::string column;
  };
  // From 1 to 3 the extra 2 goes under prescription_dispense. Back at 1 that share is used up
  // first, and saving 0 then takes the template's 1. The later rise to 2.5 goes wholly to
  // prescription_dispense, so the template's share stays 0. Going from 3 to null counts as 3 to 1
  // and lowers by 2.
  const std::vector<Step> steps = {
      {1, "1", {{"prescription_template", "rx", "1"}}, "1", "1"},
      {3, "3", {{"prescription_dispense", "rx", "2"}, {"prescription_template", "rx", "1"}}, "3", "3"},
      {3, "3", {{"prescription_dispense", "rx", "2"}, {"prescription_template", "rx", "1"}}, "3", "3"},
      {1, "1", {{"prescription_dispense", "rx", "0"}, {"prescription_template", "rx", "1"}}, "1", "1"},
      {std::nullopt, "1", {{"prescription_dispense", "rx", "0"}, {"prescription_template", "rx", "1"}}, "1", "-"},
      {3, "3", {{"prescription_dispense", "rx", "2"}, {"prescription_template", "rx", "1"}}, "3", "3"},
      {std::nullopt, "1", {{"prescription_dispense", "rx", "0"}, {"prescription_template", "rx", "1"}}, "1", "-"},
      {0, "0", {{"prescription_dispense", "rx", "0"}, {"prescription_template", "rx", "0"}}, "0", "0"},
      {2.5, "2.5", {{"prescription_dispense", "rx", "2.5"}, {"prescription_template", "rx", "0"}}, "2.5", "2.5"},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    SCOPED_TRACE(fmt::format("step {}", i));
    // Adding up the versions notices a write to any provenance row, even one that leaves its
    // quantity as it was.
    const auto source_versions = one("SELECT COALESCE(SUM(sync_version), 0) FROM appointment_material_sources");
    // Null has to be passed explicitly: a field left absent would keep the stored quantity and the
    // step would test nothing.
    ASSERT_TRUE(dispense(id, s.saved ? json::Field<double>(*s.saved) : json::Field<double>::null()).has_value());
    EXPECT_EQ(planned(), (Rows{{"amox", s.planned}}));
    EXPECT_EQ(sources(id), s.sources);
    EXPECT_EQ(reserved("amox"), s.reserved);
    EXPECT_EQ(one("SELECT CASE WHEN dispensed_quantity IS NULL THEN '-' ELSE printf('%g', dispensed_quantity) END "
                  "FROM appointment_prescriptions"),
              s.column);
    // A save that moves nothing writes no provenance row.
    if (i == 2 || i == 4) {
      EXPECT_EQ(one("SELECT COALESCE(SUM(sync_version), 0) FROM appointment_material_sources"), source_versions);
    }
    expect_invariants();
  }
}

// The quantity handed out moves the plan when the template has a single line, that line has a
// stock item, the visit is open and the prescription is attached. Each case breaks one of these
// conditions, and two lines for the same item count as two lines.
TEST_F(Prescriptions, WithoutASingleStockLineOnAnOpenVisitOnlyTheColumnChanges) {
  struct Case {
    std::string name;
    std::vector<RxLine> lines;
    std::string status;
    bool detached;
  };
  const std::vector<Case> cases = {
      {"two lines", {{"l1", "amox", 1}, {"l2", "gauze", 1}}, "scheduled", false},
      {"two lines of one item", {{"l1", "amox", 1}, {"l2", "amox", 1}}, "scheduled", false},
      {"a single line without stock", {{"l1", std::nullopt, 1}}, "scheduled", false},
      {"a completed visit", {{"l1", "amox", 1}}, "completed", false},
      {"a no-show visit", {{"l1", "amox", 1}}, "no-show", false},
      {"a detached prescription", {{"l1", "amox", 1}}, "scheduled", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    rx_template("rx", c.lines);
    const auto id = attached("rx");
    if (c.detached) {
      ASSERT_TRUE(detach(id).has_value());
    }
    // The status is set with plain SQL, so the reservation is not adjusted as it would be by the
    // application. The recount below brings it in line with the new status before the values are
    // noted for comparison.
    if (c.status != "scheduled") sql("UPDATE appointments SET status = '" + c.status + "' WHERE id = 'a'");
    recount();
    const auto before_planned = planned();
    const auto before_sources = sources(id);
    // Both items are compared, because the first case plans gauze as well as amox.
    const auto before_reserved = std::make_pair(reserved("amox"), reserved("gauze"));
    ASSERT_TRUE(dispense(id, 4.0).has_value());
    // The save itself goes through: the 4 is stored even though the stock side does not follow it.
    EXPECT_EQ(one("SELECT printf('%g', dispensed_quantity) FROM appointment_prescriptions"), "4");
    EXPECT_EQ(planned(), before_planned);
    EXPECT_EQ(sources(id), before_sources);
    EXPECT_EQ(std::make_pair(reserved("amox"), reserved("gauze")), before_reserved);
    expect_invariants();
  }
}

TEST_F(Prescriptions, WithoutALivePlannedRowOnlyTheColumnAndTheReservationChange) {
  rx_template("rx", {{"l1", "amox", 1}});
  const auto id = attached("rx");
  const auto row = one("SELECT id FROM appointment_materials_planned");
  // Removing the planned row brings the template's provenance down to 0 and gives its reservation
  // back, so the change that follows has no live row to raise.
  ASSERT_TRUE(appointment_materials::remove_planned_material(*ctx, pool, row).has_value());
  ASSERT_TRUE(dispense(id, 3.0).has_value());
  EXPECT_EQ(planned(), Rows{});
  // The rise from 1 to 3 creates no prescription_dispense row, since there is no planned row it
  // could belong to, and the removed planned row is not brought back.
  EXPECT_EQ(sources(id), (Rows{{"prescription_template", "rx", "0"}}));
  EXPECT_EQ(reserved("amox"), "0");
  expect_invariants();
}

// A row planned by hand (0.5) and by a service line kept under its natural key (2), with the
// prescription's share moved onto it: lowering by more than the prescription holds goes on to the
// hand-made share, never to the service line's, and the row never goes below what is left.
TEST_F(Prescriptions, LoweringPastThePrescriptionsSharesSparesServiceLinesAndStopsAtNothing) {
  rx_template("rx", {{"l1", "amox", 1}});
  const auto id = attached("rx");
  ASSERT_TRUE(appointment_materials::remove_planned_material(*ctx, pool,
                                                             one("SELECT id FROM appointment_materials_planned"))
                  .has_value());
  const auto row = plan_by_hand("a", "amox", 0.5);
  // The row's id holds the service line's source id and the planned row's id, which is the natural
  // key the test needs; the rest of the insert makes it a live share of 2 on that same planned
  // row.
  sql("INSERT INTO appointment_material_sources (id, appointment_id, planned_id, item_id, source_kind, source_id, "
      "quantity, sync_version, is_deleted, created_at, updated_at) VALUES ('ams-service-sk-1-" + row + "', 'a', '" +
      row + "', 'amox', 'service', 'sk-1', 2, 1, 0, '" + kNow + "', '" + kNow + "')");
  // The provenance row was inserted directly, so the planned total has to be set by hand to 0.5 +
  // 2 = 2.5 to match its sources. The recount below then brings the reservation to the same
  // figure.
  sql("UPDATE appointment_materials_planned SET quantity_planned = 2.5 WHERE id = '" + row + "'");
  recount();

  ASSERT_TRUE(dispense(id, 3.0).has_value());  // +2 on the largest row: no row holds the prescription's share
  EXPECT_EQ(planned(), (Rows{{"amox", "4.5"}}));
  ASSERT_TRUE(dispense(id, 0.0).has_value());  // -3: 2 of its own, then 0.5 made by hand, then nothing
  EXPECT_EQ(planned(), (Rows{{"amox", "2"}}));
  // Of the 3 to be taken off, 2.5 could be found and the remaining 0.5 is dropped. The service
  // line's 2 is the whole of what remains planned and reserved.
  EXPECT_EQ(sources(id), (Rows{{"manual", row, "0"},
                               {"prescription_dispense", "rx", "0"},
                               {"prescription_template", "rx", "0"},
                               {"service", "sk-1", "2"}}));
  EXPECT_EQ(reserved("amox"), "2");
  expect_invariants();
}

// Writers racing on one visit: the duplicate guard, the reads that decide what is planned and the
// writes share one transaction, so the same template is attached once, a detach lowers its share
// once, and after racing changes the planned row follows the quantity finally stored.
TEST_F(Prescriptions, ConcurrentWritersNeitherDoubleAPrescriptionNorItsShare) {
  // Which thread wins differs from run to run, so the race is repeated on a new practice file to
  // meet more than one order.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    fresh();
    rx_template("rx", {{"l1", "amox", 1}});
    plan_by_hand("a", "amox", 2);
    // Each slot starts as a failure with its own text. A thread that did not store its result
    // would then fail the comparison with kAlreadyAttached below.
    std::vector<Result<AppointmentPrescription>> attaches(4, fail("not run"));
    {
      // A jthread joins when it is destroyed, so the end of this block waits for the four calls
      // before their results are read. Each thread writes its own slot and the vector keeps its
      // size, so the slots need no lock.
      std::vector<std::jthread> threads;
      for (std::size_t i = 0; i < attaches.size(); ++i)
        threads.emplace_back([this, &attaches, i] { attaches[i] = attach("rx"); });
    }
    std::string id;
    for (const auto& r : attaches) {
      if (r) {
        // The id is still empty when the first success is met, so a second success fails here; the
        // losers must all have been refused as duplicates.
        EXPECT_TRUE(id.empty()) << "attached twice";
        id = r->id;
      } else {
        EXPECT_EQ(r.error(), kAlreadyAttached);
      }
    }
    ASSERT_FALSE(id.empty());
    // The 2 planned by hand and the template's 1, taken once: a second attach that slipped through
    // would give 4.
    EXPECT_EQ(planned(), (Rows{{"amox", "3"}}));

    // These run in any order, so the final quantity is read back, not assumed. If 0.5 is stored
    // last, the plan must be 2 + 0.5 = 2.5, however the changes before it fell.
    const std::vector<double> values = {4, 2, 0.5, 3};
    {
      std::vector<std::jthread> threads;
      for (const double v : values)
        threads.emplace_back([this, &id, v] { EXPECT_TRUE(dispense(id, v).has_value()); });
    }
    const auto stored = one("SELECT printf('%g', dispensed_quantity) FROM appointment_prescriptions");
    EXPECT_EQ(planned(), (Rows{{"amox", fmt::format("{}", 2 + std::stod(stored))}}));
    expect_invariants();

    // Detaching takes what the template's share holds once (the changes may have lowered it below
    // 1); what they added under the prescription's own cause stays.
    const double share = std::stod(one("SELECT quantity FROM appointment_material_sources WHERE source_kind = "
                                       "'prescription_template'"));
    {
      std::vector<std::jthread> threads;
      // All four calls succeed, because detaching a detached prescription is not an error, but the
      // share may be taken off once only.
      for (int i = 0; i < 4; ++i) threads.emplace_back([this, &id] { EXPECT_TRUE(detach(id).has_value()); });
    }
    EXPECT_EQ(planned(), (Rows{{"amox", fmt::format("{}", 2 + std::stod(stored) - share)}}));
    expect_invariants();
  }
}

TEST_F(Prescriptions, AChangeOfAnUnknownPrescriptionIsRefused) {
  // Tried without and with a quantity, since a quantity brings in the stock side of the change.
  // The 1.0 is a valid value, so the unknown id is the reason for the refusal in both rounds.
  for (const bool with_quantity : {false, true}) {
    UpdateAppointmentPrescriptionInput in;
    in.clinician_notes = std::string("x");
    if (with_quantity) in.dispensed_quantity = 1.0;
    auto r = update_appointment_prescription_tx(*ctx, pool, "nope", in, kNow);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kPrescriptionNotFound);
  }
  // A change of an unknown id is refused and leaves no entry, unlike a detach of an unknown id,
  // which is recorded.
  EXPECT_EQ(count("sync_changelog"), "0");
}

}  // namespace
}  // namespace kalvoro::db::appointment_prescriptions
