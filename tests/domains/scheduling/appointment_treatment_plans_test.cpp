// Treatment plan templates attached to appointments on a real encrypted database: session numbers
// counted over the patient's course, the refusals that write nothing, the template's materials
// planned on an open visit only, detach giving back the share the template's cause still holds
// (never a service's or a hand-made share, and no more than the release rule frees once material was
// used), partial updates, and the materials summary of a visit. After every case the stored
// reservations equal a fresh recount and each item's stock equals its movements.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "domains/scheduling/appointment_materials.hpp"
#include "domains/scheduling/appointment_services.hpp"
#include "domains/scheduling/appointment_treatment_plans.hpp"
#include "domains/scheduling/appointments.hpp"
#include "domains/scheduling/booking.hpp"
#include "domains/scheduling/materials_summary.hpp"
#include "domains/scheduling/used_materials.hpp"
#include "support/visit_fixture.hpp"

namespace kalvoro::db::treatment_links {
namespace {

using kalvoro::testing::Rows;
// This is the default time for attaching and detaching; tests that depend on the order of links or
// on updated_at pass a different instant.
constexpr const char* kNow = "2026-12-18T10:00:00+00:00";

// Several tests run a table of cases and start each one on a fresh database by calling
// open_practice() and then practice(), in that order, instead of undoing the previous case.
// Material is brought in by attach(), by a service or by hand, and the aligner is shared by all of
// them, so the tests can tell whose share a detach takes.
class PlanLinks : public kalvoro::testing::VisitFixture {
 public:
  void SetUp() override {
    VisitFixture::SetUp();
    // The seeding below needs an open database, and a fatal failure in the base SetUp does not
    // stop this function by itself.
    if (HasFatalFailure()) return;
    practice();
  }
  // Aligners (cost 10) and retainers (cost 4); the ortho course uses 2 aligners a session.
  void practice() {
    patient("p1");
    patient("p2", "Luis", "B");
    item("al", "Aligner", 100, "unit", 10);
    item("rt", "Retainer", 20, "unit", 4);
    plan_template("ortho", "Ortho", 6, {{"tm1", "al", 2}});
    // Whitening touches both items, 1 retainer and 0.5 aligner, so a detach can be checked on two
    // rows at once.
    plan_template("whit", "Whitening", 2, {{"tm2", "rt", 1}, {"tm3", "al", 0.5}});
    plan_template("off", "Retired", 1, {{"tm4", "al", 1}}, false);
    plan_template("gone", "Gone", 1, {{"tm5", "al", 1}});
    // The template is created active and then marked as deleted, so its refusal rests on the
    // deletion alone, as that of 'off' rests on its inactive flag.
    sql("UPDATE treatment_plan_templates SET is_deleted = 1 WHERE id = 'gone'");
    // The service uses the same aligner as the templates, so its share lands on the same planned
    // row and must survive a detach.
    service("cl", "Cleaning", 50, {{"sm1", "al", 1}});
    appointment("a");
    appointment("b", "scheduled", "2026-12-27");
  }
  Result<AppointmentTreatmentPlan> attach(const std::string& appointment_id, const std::string& template_id,
                                          std::optional<std::int32_t> session = std::nullopt) {
    // The fields are set by name, leaving the final-session flag and the notes at their defaults.
    AttachTreatmentPlanInput in;
    in.appointment_id = appointment_id;
    in.template_id = template_id;
    in.session_number = session;
    return attach_treatment_plan(*ctx, pool, in, kNow);
  }
  // The check is an EXPECT because a fatal assertion cannot be used in a function that returns a
  // value. On failure the caller gets an empty link, so its own checks fail without reading a
  // missing result.
  AppointmentTreatmentPlan attached(const std::string& appointment_id, const std::string& template_id) {
    auto r = attach(appointment_id, template_id);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? *r : AppointmentTreatmentPlan{};
  }
  Status detach(const std::string& id) { return detach_treatment_plan(*ctx, pool, id, kNow); }
  // Planned aligners on the appointment's live rows, and the aligners' stored reservation.
  std::string planned(const std::string& appointment_id = "a", const std::string& item_id = "al") {
    return one("SELECT printf('%g', COALESCE(SUM(quantity_planned), 0)) FROM appointment_materials_planned WHERE "
               "appointment_id = '" + appointment_id + "' AND item_id = '" + item_id + "' AND is_deleted = 0");
  }
  std::string reserved(const std::string& item_id = "al") {
    return one("SELECT printf('%g', reserved_quantity) FROM inventory_items WHERE id = '" + item_id + "'");
  }
  // What each cause holds on the appointment's aligner row.
  Rows shares(const std::string& appointment_id = "a") {
    // Amounts are summed by kind of cause, and a cause that has been spent is still listed with
    // "0" because its row is not deleted. Expected values must therefore include it.
    return rows("SELECT s.source_kind, printf('%g', SUM(s.quantity)) FROM appointment_material_sources s WHERE "
                "s.appointment_id = '" + appointment_id + "' AND s.item_id = 'al' AND s.is_deleted = 0 GROUP BY "
                "s.source_kind ORDER BY 1");
  }
  // The outcome is returned as a bool so that a void lambda in the case table can stop on it with
  // ASSERT_TRUE.
  bool add_cleaning() {
    auto r = appointment_services::add_service_to_appointment(*ctx, pool, {"a", "cl", 50, std::nullopt}, kNow);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.has_value();
  }
  // Every row an attach or detach could write, to show that a refusal left nothing.
  Rows trail() {
    // The links are read together with the plans, shares, reservations and the number of changelog
    // entries, so a refusal that left any one of these behind shows up as a difference.
    return rows("SELECT 'l', id, is_deleted, sync_version FROM appointment_treatment_plans UNION ALL SELECT 'p', id, "
                "quantity_planned, is_deleted FROM appointment_materials_planned UNION ALL SELECT 's', id, quantity, "
                "is_deleted FROM appointment_material_sources UNION ALL SELECT 'i', id, reserved_quantity, "
                "sync_version FROM inventory_items UNION ALL SELECT 'c', COUNT(*), '', '' FROM sync_changelog "
                "ORDER BY 1, 2");
  }
};

// The number is 1 plus the live links of the same patient and template on appointments that are
// not removed, unless a positive number is asked for.
TEST_F(PlanLinks, SessionsAreNumberedOverThePatientsCourse) {
  struct Case {
    const char* what;
    std::function<void(PlanLinks&)> before;  // earlier links of the course
    const char* appointment;
    std::optional<std::int32_t> asked;
    std::int32_t expected;
  };
  // Earlier sessions are inserted directly on completed visits, so they plan no material and hold
  // no stock.
  auto link = [](PlanLinks& t, const char* id, const char* appointment, const char* template_id = "ortho",
                 const char* patient = "p1", bool deleted = false) {
    t.sql(std::string("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, is_deleted) "
                      "VALUES ('") + appointment + "', '" + patient + "', '2026-01-05', '09:00', '10:00', "
                      "'completed', " + (deleted ? "1" : "0") + ")");
    // Each earlier link stores session number 1. Two of them must lead to 3, which shows that
    // links are counted; taking the highest number plus one would give 2.
    t.sql(std::string("INSERT INTO appointment_treatment_plans (id, appointment_id, template_id, session_number) "
                      "VALUES ('") + id + "', '" + appointment + "', '" + template_id + "', 1)");
  };
  const std::vector<Case> cases = {
      {"the first session", [](PlanLinks&) {}, "a", std::nullopt, 1},
      {"the third session",
       [&](PlanLinks& t) {
         link(t, "l1", "old1");
         link(t, "l2", "old2");
       },
       "a", std::nullopt, 3},
      {"0 asked counts instead", [&](PlanLinks& t) { link(t, "l1", "old1"); }, "a", 0, 2},
      {"below 0 asked counts instead", [&](PlanLinks& t) { link(t, "l1", "old1"); }, "a", -4, 2},
      {"a number asked is kept", [&](PlanLinks& t) { link(t, "l1", "old1"); }, "a", 5, 5},
      {"links of a removed appointment, another patient or template, or detached do not count",
       [&](PlanLinks& t) {
         // Each of the four links fails on one ground alone: removed appointment, other patient,
         // other template, detached link. If any of them counted, the result would be above 1.
         link(t, "l1", "old1", "ortho", "p1", true);
         link(t, "l2", "old2", "ortho", "p2");
         link(t, "l3", "old3", "whit");
         link(t, "l4", "old4");
         t.sql("UPDATE appointment_treatment_plans SET is_deleted = 1 WHERE id = 'l4'");
       },
       "a", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open_practice();
    practice();
    c.before(*this);
    auto r = attach(c.appointment, "ortho", c.asked);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->session_number, c.expected);
    EXPECT_EQ(r->template_name, "Ortho");
    EXPECT_EQ(r->expected_sessions, 6);
    expect_invariants();
  }
  // Attached in turn to the patient's visits, the course counts on.
  open_practice();
  practice();
  // A third visit on a later date; the three attaches of 2 aligners each then reserve 6 together.
  appointment("c", "scheduled", "2027-01-03");
  EXPECT_EQ(attached("a", "ortho").session_number, 1);
  EXPECT_EQ(attached("b", "ortho").session_number, 2);
  EXPECT_EQ(attached("c", "ortho").session_number, 3);
  EXPECT_EQ(reserved(), "6");
  expect_invariants();
}

TEST_F(PlanLinks, RefusalsWriteNothing) {
  // The first link is real, so attaching the same template again meets a live one. The snapshots
  // are taken after this point and do not include its effect.
  ASSERT_TRUE(attach("a", "ortho").has_value());
  sql("UPDATE appointments SET is_deleted = 1 WHERE id = 'b'");
  struct Case {
    const char* what;
    const char* appointment;
    const char* template_id;
    std::string_view error;
  };
  // The cases for a missing appointment use "whit", which is valid and not attached, so the
  // appointment is the one thing wrong with them.
  const std::vector<Case> cases = {
      {"inactive template", "a", "off", appointments::kTemplateUnavailable},
      {"deleted template", "a", "gone", appointments::kTemplateUnavailable},
      {"unknown template", "a", "nope", appointments::kTemplateUnavailable},
      {"attached twice", "a", "ortho", kAlreadyAttached},
      {"removed appointment", "b", "whit", appointment_materials::kAppointmentRemoved},
      {"unknown appointment", "zz", "whit", appointment_materials::kAppointmentRemoved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Rows before = trail();
    auto r = attach(c.appointment, c.template_id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(trail(), before);
  }
  expect_invariants();
}

// The template's share joins whatever the visit already plans; detaching gives back that share
// only, and by the release rule only what recorded use has not already taken.
TEST_F(PlanLinks, AttachAddsTheTemplatesShareAndDetachTakesBackOnlyThat) {
  // Planned and reserved figures are checked twice, right after the attach and after the detach;
  // whatever "between" does is visible in the second pair.
  struct Case {
    const char* what;
    std::function<void(PlanLinks&)> before;  // what the visit plans before the attach
    std::function<void(PlanLinks&)> between;  // what happens between attach and detach
    const char* planned_attached, *reserved_attached;
    const char* planned_detached, *reserved_detached;
    Rows shares_detached;
  };
  // Take the case with 2.5 used: 1 by hand and 2 from the template make 3 planned, of which 0.5 is
  // still held. The detach lowers the plan to 1, use already exceeds that, and so 0.5 is released
  // and 0 stays reserved.
  const std::vector<Case> cases = {
      {"nothing planned before", [](PlanLinks&) {}, [](PlanLinks&) {}, "2", "2", "0", "0", {{"treatment_template", "0"}}},
      {"1 planned by hand: 3, then back to 1 releasing 2", [](PlanLinks& t) { t.plan_by_hand("a", "al", 1); },
       [](PlanLinks&) {}, "3", "3", "1", "1", {{"manual", "1"}, {"treatment_template", "0"}}},
      {"2.5 used meanwhile: only 0.5 released", [](PlanLinks& t) { t.plan_by_hand("a", "al", 1); },
       [](PlanLinks& t) { t.use("a", "al", 2.5); }, "3", "3", "1", "0", {{"manual", "1"}, {"treatment_template", "0"}}},
      {"0.75 used before anything was planned: the attach holds only the 1.25 still to use",
       [](PlanLinks& t) { t.use("a", "al", 0.75); }, [](PlanLinks&) {}, "2", "1.25", "0", "0",
       {{"treatment_template", "0"}}},
      {"a service's share stays", [](PlanLinks& t) { ASSERT_TRUE(t.add_cleaning()); }, [](PlanLinks&) {}, "3", "3",
       "1", "1", {{"service", "1"}, {"treatment_template", "0"}}},
      {"the plan lowered by hand below the template's share: only what is left goes",
       [](PlanLinks&) {},
       [](PlanLinks& t) {
         // The plan of 1.5 is less than the recorded share of 2, so the detach takes 1.5 and the
         // share keeps the 0.5 that it could not take back from the plan.
         t.sql("UPDATE appointment_materials_planned SET quantity_planned = 1.5 WHERE appointment_id = 'a'");
         t.recount();
       },
       "2", "2", "0", "0", {{"treatment_template", "0.5"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open_practice();
    practice();
    c.before(*this);
    const auto link = attached("a", "ortho");
    EXPECT_EQ(planned(), c.planned_attached);
    EXPECT_EQ(reserved(), c.reserved_attached);
    // The sums above would look the same with two rows, so the row count is checked separately:
    // the template's share joins the row that a service or a hand-made plan had opened.
    EXPECT_EQ(one("SELECT COUNT(*) FROM appointment_materials_planned WHERE appointment_id = 'a' AND item_id = 'al' "
                  "AND is_deleted = 0"),
              "1")
        << "one row per item and visit";
    expect_invariants();
    c.between(*this);
    auto d = detach(link.id);
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(planned(), c.planned_detached);
    EXPECT_EQ(reserved(), c.reserved_detached);
    EXPECT_EQ(shares(), c.shares_detached);
    // A detached link stays on file with its flag set, which is what lets a later detach of the
    // same id find it.
    EXPECT_EQ(one("SELECT is_deleted FROM appointment_treatment_plans WHERE id = '" + link.id + "'"), "1");
    expect_invariants();
  }
}

TEST_F(PlanLinks, ClosedVisitsPlanNothingAndGiveNothingBack) {
  struct Case {
    const char* status;
    bool closed_before_attach;
  };
  // The two orders differ in the plan that remains: closing the visit first means that nothing is
  // planned, closing it after the attach leaves the 2 in place. In both, the link itself can still
  // be detached.
  for (const Case c : {Case{"completed", true}, Case{"cancelled", true}, Case{"no-show", true},
                       Case{"no-show", false}, Case{"completed", false}}) {
    SCOPED_TRACE(std::string(c.status) + (c.closed_before_attach ? " before attach" : " after attach"));
    open_practice();
    practice();
    if (c.closed_before_attach) sql(std::string("UPDATE appointments SET status = '") + c.status + "' WHERE id = 'a'");
    const auto link = attached("a", "ortho");
    EXPECT_EQ(planned(), c.closed_before_attach ? "0" : "2");
    if (!c.closed_before_attach) {
      sql(std::string("UPDATE appointments SET status = '") + c.status + "' WHERE id = 'a'");
      // The status was changed by hand, so the stored reservation has to be brought up to date
      // before it is taken as the figure that the detach must not move.
      recount();
    }
    const std::string reserved_before = reserved();
    ASSERT_TRUE(detach(link.id).has_value());
    EXPECT_EQ(planned(), c.closed_before_attach ? "0" : "2") << "the plan of a closed visit stays";
    EXPECT_EQ(reserved(), reserved_before);
    EXPECT_EQ(one("SELECT COUNT(*) FROM appointment_treatment_plans WHERE is_deleted = 0"), "0");
    expect_invariants();
  }
}

// What the template's cause holds is what goes, whatever the template says now.
TEST_F(PlanLinks, DetachFollowsTheRecordedShareNotTheTemplatesCurrentMaterials) {
  // The attach records 1 retainer and 0.5 aligner as the template's share, and the detach must
  // work from those numbers.
  const auto whitening = attached("a", "whit");
  EXPECT_EQ(planned("a", "rt"), "1");
  EXPECT_EQ(planned("a", "al"), "0.5");
  // The retainer is taken off the template and the aligner doubled after the attach.
  sql("UPDATE treatment_template_materials SET is_deleted = 1 WHERE id = 'tm2'");
  // Were the detach to read the template as it is now, it would miss the retainer and look for 1
  // aligner where 0.5 was planned.
  sql("UPDATE treatment_template_materials SET planned_quantity = 1 WHERE id = 'tm3'");
  ASSERT_TRUE(detach(whitening.id).has_value());
  EXPECT_EQ(planned("a", "rt"), "0");
  EXPECT_EQ(planned("a", "al"), "0");
  EXPECT_EQ(reserved("rt"), "0");
  EXPECT_EQ(reserved("al"), "0");
  expect_invariants();

  // A second detach succeeds, touches no material and records the deletion again.
  plan_by_hand("a", "al", 3);
  // The version is kept to show that the second detach writes the link again, although it was
  // already marked as deleted.
  const auto version = one("SELECT sync_version FROM appointment_treatment_plans WHERE id = '" + whitening.id + "'");
  ASSERT_TRUE(detach(whitening.id).has_value());
  EXPECT_EQ(planned("a", "al"), "3");
  EXPECT_EQ(reserved("al"), "3");
  EXPECT_NE(one("SELECT sync_version FROM appointment_treatment_plans WHERE id = '" + whitening.id + "'"), version);
  EXPECT_EQ(one("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'appointment_treatment_plan' AND operation = "
                "'delete'"),
            "2");
  // Attached again, it is a new link counted afresh.
  const auto again = attached("a", "whit");
  EXPECT_NE(again.id, whitening.id);
  // The detached link no longer counts towards the course, so the numbering starts again at 1.
  EXPECT_EQ(again.session_number, 1);
  // The new attach uses the template's present amount of 1 aligner, on top of the 3 planned by
  // hand.
  EXPECT_EQ(planned("a", "al"), "4");
  expect_invariants();

  const auto unknown = detach("nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "Treatment plan link not found");
}

TEST_F(PlanLinks, UpdatesChangeOnlyTheFieldsGiven) {
  const auto link = attached("a", "ortho");
  struct Case {
    const char* what;
    UpdateAppointmentTreatmentPlanInput input;
    Rows expected;  // session, final, notes
  };
  // The cases build on one another, since each update starts from what the previous one left:
  // session 4 stays through the two that do not give a session. An empty optional leaves its field
  // alone, while false is a value and takes the final mark back.
  const std::vector<Case> cases = {
      {"session 0 is stored as 1", {0, std::nullopt, std::nullopt}, {{"1", "0", "<null>"}}},
      {"session and final", {4, true, std::nullopt}, {{"4", "1", "<null>"}}},
      {"only the notes", {std::nullopt, std::nullopt, "brackets checked"}, {{"4", "1", "brackets checked"}}},
      {"final taken back", {std::nullopt, false, std::nullopt}, {{"4", "0", "brackets checked"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The time differs from the one used for attaching, so the check of updated_at below cannot
    // pass on the value set at creation.
    auto r = update_treatment_plan_link(*ctx, pool, link.id, c.input, "2026-12-19T08:00:00+00:00");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(rows("SELECT session_number, is_final_session, clinician_notes FROM appointment_treatment_plans"),
              c.expected);
  }
  EXPECT_EQ(one("SELECT updated_at FROM appointment_treatment_plans"), "2026-12-19T08:00:00+00:00");
  EXPECT_EQ(planned(), "2") << "materials are never touched by an update";
  // A detached link takes no update.
  ASSERT_TRUE(detach(link.id).has_value());
  const Rows before = trail();
  auto r = update_treatment_plan_link(*ctx, pool, link.id, {2, std::nullopt, std::nullopt}, kNow);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kLinkRemoved);
  EXPECT_EQ(trail(), before);
  // Notes beyond the bound are refused before anything is written.
  auto big = attach("b", "ortho");
  ASSERT_TRUE(big.has_value());
  // One byte over the limit is the shortest text that has to be refused.
  auto too_long = update_treatment_plan_link(*ctx, pool, big->id,
                                             {std::nullopt, std::nullopt, std::string(kMaxNotesBytes + 1, 'x')}, kNow);
  EXPECT_FALSE(too_long.has_value());
  expect_invariants();
}

TEST_F(PlanLinks, ListingShowsTheLiveLinksOldestFirst) {
  {
    // The connection is held for this block alone, so it is back before the attaches below go to
    // the pool.
    auto c = pool->acquire();
    auto empty = list_treatment_plan_links(c->get(), "a");
    ASSERT_TRUE(empty.has_value()) << empty.error();
    EXPECT_TRUE(empty->empty());
  }
  AttachTreatmentPlanInput in{"a", "whit", std::nullopt, true, "bleach"};
  // This link is made an hour before the one from attached(), so whitening has to come first in a
  // list sorted by age.
  ASSERT_TRUE(attach_treatment_plan(*ctx, pool, in, "2026-12-18T09:00:00+00:00").has_value());
  const auto ortho = attached("a", "ortho");
  auto c = pool->acquire();
  auto listed = list_treatment_plan_links(c->get(), "a");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].template_name, "Whitening");
  EXPECT_EQ((*listed)[0].is_final_session, 1);
  EXPECT_EQ((*listed)[0].clinician_notes, "bleach");
  EXPECT_EQ((*listed)[0].expected_sessions, 2);
  EXPECT_EQ((*listed)[1].id, ortho.id);
  // Assigning an empty handle gives the connection back before the final check, which runs its own
  // queries.
  c = {};
  expect_invariants();
}

// Concurrent attaches: the check, the count and the insert share one transaction, so one pair gets
// one link and two visits of one patient get two different session numbers.
TEST_F(PlanLinks, ConcurrentAttachesNeitherDoubleALinkNorShareASessionNumber) {
  // Whether the threads really collide is a matter of timing, so the race is run three times, each
  // on a fresh database.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    open_practice();
    practice();
    // The vectors have their full size before the threads start, so each thread writes to its own
    // element and nothing is moved. The preset failure makes a slot that was not filled count as
    // an error.
    std::vector<Result<AppointmentTreatmentPlan>> same(4, fail("not run"));
    std::vector<Result<AppointmentTreatmentPlan>> apart(2, fail("not run"));
    {
      // The jthreads join when this vector is destroyed at the end of the block, so the results
      // are read after all the writes. The threads call attach(), which makes no assertions, and
      // the checks stay on the test's own thread.
      std::vector<std::jthread> threads;
      for (std::size_t i = 0; i < same.size(); ++i)
        threads.emplace_back([this, &same, i] { same[i] = attach("a", "whit"); });
      for (std::size_t i = 0; i < apart.size(); ++i)
        threads.emplace_back([this, &apart, i] { apart[i] = attach(i == 0 ? "a" : "b", "ortho"); });
    }
    // One of the four wins, and the other three have to fail because the link exists; a failure
    // for another reason, such as a busy database, would not match the expected error.
    int attached_once = 0;
    for (const auto& r : same) {
      if (r) ++attached_once;
      else EXPECT_EQ(r.error(), kAlreadyAttached);
    }
    EXPECT_EQ(attached_once, 1);
    ASSERT_TRUE(apart[0].has_value()) << apart[0].error();
    ASSERT_TRUE(apart[1].has_value()) << apart[1].error();
    // Both visits belong to the same patient, so the numbers are 1 and 2. Which visit gets which
    // depends on timing, so just the difference is checked.
    EXPECT_NE(apart[0]->session_number, apart[1]->session_number);
    EXPECT_EQ(planned("a", "rt"), "1");
    expect_invariants();
  }
}

// Booking with a template writes its link through the same writer as attaching.
TEST_F(PlanLinks, BookingWithATemplateWritesTheSameLink) {
  // This is session 1 of the course, so the booked visit must get session 2, and the aligners
  // reserved add up to 2 + 2 = 4.
  ASSERT_TRUE(attach("a", "ortho").has_value());
  appointments::CreateAppointmentInput in;
  in.patient_id = "p1";
  in.date = "2027-01-10";
  in.start_time = "09:00";
  in.end_time = "09:30";
  in.treatment_plan_template_id = "ortho";
  auto booked = appointments::create_appointment(*ctx, pool, in, "booked", kNow);
  ASSERT_TRUE(booked.has_value()) << booked.error();
  EXPECT_EQ(rows("SELECT session_number, is_final_session FROM appointment_treatment_plans WHERE appointment_id = "
                 "'booked'"),
            (Rows{{"2", "0"}}));
  EXPECT_EQ(planned("booked"), "2");
  EXPECT_EQ(reserved(), "4");
  EXPECT_EQ(shares("booked"), (Rows{{"treatment_template", "2"}}));
  expect_invariants();
}

// ----- Materials summary -----

TEST_F(PlanLinks, TheMaterialsSummaryComparesPlannedAndUsedCosts) {
  // The variance is used minus planned, so it is negative when a visit cost less than planned.
  struct Case {
    const char* what;
    std::function<void(PlanLinks&)> setup;
    std::size_t planned_lines, used_lines;
    double planned_cost, used_cost, variance;
  };
  const std::vector<Case> cases = {
      {"nothing planned or used", [](PlanLinks&) {}, 0, 0, 0, 0, 0},
      {"a line at 0 is not listed",
       [](PlanLinks& t) {
         t.sql("INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned) VALUES "
               "('z', 'a', 'al', 0)");
       },
       0, 0, 0, 0, 0},
      {"other expenses count as used",
       [](PlanLinks& t) {
         // An expense of this kind names no stock item and has no planned counterpart, so its 12.5
         // adds one used line and is the whole variance.
         used::AddUsedMaterialInput in;
         in.appointment_id = "a";
         in.is_other_expense = true;
         in.other_expense_description = "Lab courier";
         in.quantity_used = 1;
         in.unit_cost = 12.5;
         ASSERT_TRUE(used::add_used_material(*t.ctx, t.pool, in, kNow).has_value());
       },
       0, 1, 0, 12.5, 12.5},
      {"planned 30 and used 25 give -5",
       [](PlanLinks& t) {
         // Planned: 2 * 10 + 2.5 * 4 = 30. Used: 2 * 10 + 1.25 * 4 = 25. The difference is 25 - 30
         // = -5.
         ASSERT_TRUE(t.attach("a", "ortho").has_value());  // 2 aligners at 10
         t.plan_by_hand("a", "rt", 2.5);                   // 2.5 retainers at 4
         t.use("a", "al", 2);                              // 20
         t.use("a", "rt", 1.25);                           // 5
       },
       2, 2, 30, 25, -5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open_practice();
    practice();
    c.setup(*this);
    auto conn = pool->acquire();
    auto s = materials_summary::get_appointment_materials_summary(conn->get(), "a");
    // The summary is a finished value, so the connection can go back before the checks and before
    // expect_invariants().
    conn = {};
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->appointment_id, "a");
    EXPECT_EQ(s->planned_materials.size(), c.planned_lines);
    EXPECT_EQ(s->used_materials.size(), c.used_lines);
    EXPECT_DOUBLE_EQ(s->total_planned_cost, c.planned_cost);
    EXPECT_DOUBLE_EQ(s->total_used_cost, c.used_cost);
    EXPECT_DOUBLE_EQ(s->variance, c.variance);
    expect_invariants();
  }
  // An unknown appointment is no error.
  auto conn = pool->acquire();
  // An id that does not exist gives a summary with both lists empty, the same as a visit without
  // materials, so a caller cannot use this to test whether an appointment exists.
  auto unknown = materials_summary::get_appointment_materials_summary(conn->get(), "nope");
  ASSERT_TRUE(unknown.has_value()) << unknown.error();
  EXPECT_TRUE(unknown->planned_materials.empty() && unknown->used_materials.empty());
}

}  // namespace
}  // namespace kalvoro::db::treatment_links
