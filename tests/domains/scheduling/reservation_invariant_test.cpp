// The reservation invariant under a seeded random sequence of the commands that move it: attaching
// and detaching treatment plan templates and prescriptions, changing a prescription's quantity
// handed out, adding and removing service lines, planned and used materials, booking, completing,
// cancelling, missing and deleting visits, each through the real domain function. After every
// step, refused or not, each item's stored reservation equals a fresh recount from the open visits'
// plans less their uses, each item's stock equals its movements, no planned row or share is below 0,
// and each live planned row equals the sum of its causes' shares.
//
// A failure names the seed and the step. KALVORO_INVARIANT_SEED=<n> runs one seed alone.
//
// Adding an operation: write a function `Status op(World& w)` that picks its targets with w.any_visit(),
// w.any_item(), w.pick("<query of ids>") and w.quantity(), calls the domain function with *w.ctx, w.pool
// and kNow, and returns its status (refusals are expected); then add {"name", weight, op} to
// operations(). Rows the operation needs (templates, say) go in World::practice().
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <random>

#include <fmt/format.h>

#include "domains/scheduling/appointment_materials.hpp"
#include "domains/scheduling/appointment_prescriptions.hpp"
#include "domains/scheduling/appointment_services.hpp"
#include "domains/scheduling/appointment_treatment_plans.hpp"
#include "domains/scheduling/appointments.hpp"
#include "domains/scheduling/booking.hpp"
#include "domains/scheduling/complete_visit.hpp"
#include "sync/natural_key.hpp"
#include "domains/scheduling/used_materials.hpp"
#include "support/visit_fixture.hpp"

namespace kalvoro::db {
namespace {

using kalvoro::testing::Rows;
constexpr const char* kNow = "2026-12-18T10:00:00+00:00";
constexpr const char* kCutoff = "2026-12-18";

class World : public kalvoro::testing::VisitFixture {
 public:
  // A small practice: three items, two plan templates, a service with materials, four visits of
  // which two are a weekly series.
  void practice() {
    sql(std::string("INSERT INTO settings (key, value, scope) VALUES ('inventory_expiry_high_water', '") + kCutoff +
        "', 'device')");
    patient("p1");
    patient("p2", "Luis", "B");
    item("gz", "Gauze", 40, "box", 2.5);
    item("gl", "Gloves", 25, "pair", 0.4);
    item("al", "Aligner", 12, "unit", 10);
    plan_template("ortho", "Ortho", 6, {{"tm1", "al", 2}, {"tm2", "gl", 1}});
    plan_template("clean", "Deep cleaning", 2, {{"tm3", "gz", 1.5}, {"tm4", "gl", 2}});
    service("svc", "Cleaning", 50, {{"sm1", "gz", 2}, {"sm2", "gl", 1}});
    service("fill", "Filling", 80, {{"sm3", "gz", 1}});
    appointment("v1");
    appointment("v2", "confirmed", "2026-12-21", std::nullopt, "p2");
    appointment("s0", "scheduled", "2026-12-22");
    appointment("s1", "scheduled", "2026-12-29");
    sql("UPDATE appointments SET recurrence_pattern = 'weekly' WHERE id = 's0'");
    sql("UPDATE appointments SET recurrence_parent_id = 's0' WHERE id = 's1'");
    // Prescription templates: one stock medicine (its quantity handed out re-plans), two stock
    // medicines of which one twice, and one bought outside.
    sql("INSERT INTO prescription_templates (id, name, is_active) VALUES ('rx-one', 'One', 1), ('rx-two', 'Two', 1), "
        "('rx-out', 'Outside', 1)");
    sql("INSERT INTO prescription_template_items (id, template_id, inventory_item_id, medication_name, dosage, "
        "frequency, quantity_per_dispense) VALUES ('pi1', 'rx-one', 'gz', 'A', '1', 'daily', 1), ('pi2', 'rx-two', "
        "'gl', 'B', '1', 'daily', 1.5), ('pi3', 'rx-two', 'gz', 'C', '1', 'daily', 0.5), ('pi4', 'rx-two', 'gl', 'D', "
        "'1', 'daily', 0.25), ('pi5', 'rx-out', NULL, 'E', '1', 'daily', 1)");
  }

  // A visit: mostly an open one, sometimes any (closed visits must refuse or hold no stock).
  std::string any_visit() {
    const bool any = chance(0.2);
    auto id = pick(any ? "SELECT id FROM appointments"
                       : "SELECT id FROM appointments WHERE COALESCE(is_deleted, 0) = 0 AND status IN ('scheduled', "
                         "'confirmed')");
    if (!id) id = pick("SELECT id FROM appointments");
    return id.value_or("v1");
  }
  std::string any_item() { return pick("SELECT id FROM inventory_items").value_or("gz"); }
  // A random id among the rows of the query, in a stable order; none when it has no rows.
  std::optional<std::string> pick(const std::string& query) {
    const Rows found = rows(query + " ORDER BY 1");
    if (found.empty()) return std::nullopt;
    return found[std::uniform_int_distribution<std::size_t>(0, found.size() - 1)(rng)].at(0);
  }
  // Quarter units from 0.25 to 3.
  double quantity() { return std::uniform_int_distribution<int>(1, 12)(rng) * 0.25; }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng); }

  // The whole invariant, with what broke it.
  void expect_invariant() {
    expect_invariants();
    EXPECT_EQ(rows("SELECT id, quantity_planned FROM appointment_materials_planned WHERE quantity_planned < 0 UNION "
                   "ALL SELECT id, quantity FROM appointment_material_sources WHERE quantity < 0"),
              Rows{})
        << "a plan or share below 0";
    // Shares of a service line that was removed (or hidden as a duplicate) no longer count.
    EXPECT_EQ(rows(fmt::format("SELECT p.id, printf('%g', p.quantity_planned), printf('%g', COALESCE(SUM(s.quantity), "
                               "0)) FROM appointment_materials_planned p LEFT JOIN appointment_material_sources s ON "
                               "s.planned_id = p.id AND COALESCE(s.is_deleted, 0) = 0 AND {} WHERE "
                               "COALESCE(p.is_deleted, 0) = 0 GROUP BY p.id HAVING ABS(p.quantity_planned - "
                               "COALESCE(SUM(s.quantity), 0)) > 1e-6",
                               natural_key_source_predicate())),
              Rows{})
        << "a planned row that is not the sum of its causes";
  }

  std::mt19937_64 rng;
  int booked = 0;
};

using Operation = std::function<Status(World&)>;
struct NamedOperation {
  const char* name;
  int weight;
  Operation run;
};

Status as_status(const auto& r) { return r ? ok() : fail(r.error()); }

Status attach_template(World& w) {
  treatment_links::AttachTreatmentPlanInput in;
  in.appointment_id = w.any_visit();
  in.template_id = w.chance(0.5) ? "ortho" : "clean";
  return as_status(treatment_links::attach_treatment_plan(*w.ctx, w.pool, in, kNow));
}
Status detach_template(World& w) {
  auto link = w.pick("SELECT id FROM appointment_treatment_plans WHERE COALESCE(is_deleted, 0) = 0");
  if (!link) return fail("no link");
  return treatment_links::detach_treatment_plan(*w.ctx, w.pool, *link, kNow);
}
Status add_service(World& w) {
  appointment_services::AddServiceToAppointmentInput in{w.any_visit(), w.chance(0.5) ? "svc" : "fill", 50, std::nullopt};
  return as_status(appointment_services::add_service_to_appointment(*w.ctx, w.pool, in, kNow));
}
Status remove_service(World& w) {
  auto line = w.pick("SELECT id FROM appointment_services WHERE COALESCE(is_deleted, 0) = 0");
  if (!line) return fail("no line");
  return as_status(appointment_services::remove_service_line(*w.ctx, w.pool, *line));
}
Status add_planned(World& w) {
  appointment_materials::AddPlannedMaterialInput in{w.any_visit(), w.any_item(), w.quantity(), std::nullopt};
  return as_status(appointment_materials::add_planned_material(*w.ctx, w.pool, in, kNow));
}
Status remove_planned(World& w) {
  auto row = w.pick("SELECT id FROM appointment_materials_planned WHERE COALESCE(is_deleted, 0) = 0");
  if (!row) return fail("no planned row");
  return appointment_materials::remove_planned_material(*w.ctx, w.pool, *row);
}
Status add_used(World& w) {
  used::AddUsedMaterialInput in;
  in.appointment_id = w.any_visit();
  in.item_id = w.any_item();
  in.quantity_used = w.quantity();
  return as_status(used::add_used_material(*w.ctx, w.pool, in, kNow));
}
Status remove_used(World& w) {
  auto row = w.pick("SELECT id FROM appointment_materials_used WHERE COALESCE(is_deleted, 0) = 0");
  if (!row) return fail("no used row");
  return used::remove_used_material(*w.ctx, w.pool, *row, kNow);
}
Status complete(World& w) {
  visits::CompleteVisitInput in;
  in.appointment_id = w.any_visit();
  if (w.chance(0.5)) in.materials = std::vector<visits::CompleteVisitMaterial>{{w.any_item(), w.quantity(), {}, {}}};
  RETURN_IF_ERROR(visits::validate_complete_visit_input(in));
  return as_status(visits::complete_visit_tx(*w.ctx, w.pool, in, kNow, kCutoff));
}
Status cancel(World& w) {
  return as_status(appointments::cancel_appointment(*w.ctx, w.pool, w.any_visit(), std::nullopt, kNow));
}
Status mark_no_show(World& w) {
  appointments::UpdateAppointmentInput in;
  in.status = std::string("no-show");
  return as_status(appointments::update_appointment(*w.ctx, w.pool, w.any_visit(), in, kNow));
}
Status delete_visit(World& w) {
  return as_status(appointments::delete_appointment(*w.ctx, w.pool, w.any_visit(), kNow));
}
// New visits keep the sequence from running out of open ones; some are booked with a template.
Status book(World& w) {
  appointments::CreateAppointmentInput in;
  in.patient_id = w.chance(0.5) ? "p1" : "p2";
  in.date = "2027-01-04";
  in.start_time = "09:00";
  in.end_time = "09:30";
  if (w.chance(0.5)) in.treatment_plan_template_id = w.chance(0.5) ? "ortho" : "clean";
  return as_status(appointments::create_appointment(*w.ctx, w.pool, in, fmt::format("bk{}", ++w.booked), kNow));
}

Status attach_prescription(World& w) {
  appointment_prescriptions::AttachPrescriptionInput in;
  in.appointment_id = w.any_visit();
  const int which = std::uniform_int_distribution<int>(0, 4)(w.rng);
  in.template_id = which < 2 ? "rx-one" : which < 4 ? "rx-two" : "rx-out";
  if (w.chance(0.3)) in.dispensed_quantity = w.quantity();
  return as_status(appointment_prescriptions::attach_prescription_to_appointment(*w.ctx, w.pool, in, kNow));
}
// Mostly a live prescription, sometimes one already detached.
Status detach_prescription(World& w) {
  auto row = w.pick(w.chance(0.85) ? "SELECT id FROM appointment_prescriptions WHERE COALESCE(is_deleted, 0) = 0"
                                   : "SELECT id FROM appointment_prescriptions");
  if (!row) return fail("no prescription");
  return appointment_prescriptions::detach_prescription_from_appointment(*w.ctx, w.pool, *row, kNow);
}
// A new quantity handed out (0 to 3), or null for the template's own.
Status change_dispensed(World& w) {
  auto row = w.pick("SELECT id FROM appointment_prescriptions");
  if (!row) return fail("no prescription");
  appointment_prescriptions::UpdateAppointmentPrescriptionInput in;
  if (w.chance(0.2))
    in.dispensed_quantity = json::Field<double>::null();
  else
    in.dispensed_quantity = w.chance(0.1) ? 0.0 : w.quantity();
  return appointment_prescriptions::update_appointment_prescription_tx(*w.ctx, w.pool, *row, in, kNow);
}

std::vector<NamedOperation> operations() {
  return {
      {"attach plan template", 3, attach_template},
      {"detach plan template", 3, detach_template},
      {"add service line", 2, add_service},
      {"remove service line", 2, remove_service},
      {"add planned material", 2, add_planned},
      {"remove planned material", 2, remove_planned},
      {"add used material", 3, add_used},
      {"remove used material", 2, remove_used},
      {"complete visit", 1, complete},
      {"cancel visit", 1, cancel},
      {"mark visit no-show", 1, mark_no_show},
      {"delete visit", 1, delete_visit},
      {"book visit", 2, book},
      {"attach prescription", 3, attach_prescription},
      {"detach prescription", 2, detach_prescription},
      {"change quantity handed out", 3, change_dispensed},
  };
}

std::vector<std::uint64_t> seeds() {
  if (const char* s = std::getenv("KALVORO_INVARIANT_SEED")) return {std::strtoull(s, nullptr, 10)};
  return {1, 20261218, 977};
}

TEST_F(World, TheReservationInvariantHoldsAfterEveryStep) {
  constexpr int kSteps = 200;
  const auto ops = operations();
  std::vector<int> weights;
  for (const auto& op : ops) weights.push_back(op.weight);
  std::map<std::string, int> succeeded;
  for (const auto seed : seeds()) {
    open_practice();
    practice();
    ASSERT_FALSE(HasFatalFailure());
    rng.seed(seed);
    booked = 0;
    std::discrete_distribution<std::size_t> which(weights.begin(), weights.end());
    for (int step = 0; step < kSteps; ++step) {
      const auto& op = ops[which(rng)];
      SCOPED_TRACE(fmt::format("seed {} step {}: {}", seed, step, op.name));
      if (op.run(*this)) ++succeeded[op.name];
      expect_invariant();
      if (HasFailure()) {
        ADD_FAILURE() << "reproduce with KALVORO_INVARIANT_SEED=" << seed;
        return;
      }
    }
  }
  // Every operation took effect at least once: the sequence exercised what it names.
  if (!std::getenv("KALVORO_INVARIANT_SEED")) {
    for (const auto& op : ops) EXPECT_GT(succeeded[op.name], 0) << op.name << " never succeeded";
  }
}

}  // namespace
}  // namespace kalvoro::db
