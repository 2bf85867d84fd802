/*
 * Links treatment plan templates to appointments and keeps the visit's planned materials in step.
 * Attaching checks the request, inserts the link, plans materials on an open visit and reads the
 * link back joined to its template. Detaching first withdraws the share recorded under the
 * template, then marks the link deleted. Row changes, material changes and sync stamps share one
 * transaction, so a failure before the commit leaves none of them behind. Editing a link changes
 * the link alone.
 */
#include "domains/scheduling/appointment_treatment_plans.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/app_context.hpp"
#include "core/ids.hpp"
#include "domains/scheduling/appointment_materials.hpp"
#include "domains/scheduling/appointments.hpp"
#include "domains/scheduling/material_sources.hpp"
#include "store/record.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::db::treatment_links {
namespace {

namespace materials = appointment_materials;

// A null flag counts as live. The column has no table alias, so this suits statements on a single
// table; the joined queries below spell the test out with theirs.
constexpr std::string_view kLive = "COALESCE(is_deleted, 0) = 0";
constexpr std::string_view kLinkNotFound = "Treatment plan link not found";
// Together with the template's id this identifies whose share of a planned row is meant. It has to
// match the kind recorded when the materials were planned, or a detach would find nothing to give
// back.
constexpr std::string_view kTemplateCause = "treatment_template";

// The limit counts bytes, not characters, so accented text reaches it sooner. Exactly 10000 bytes
// pass, 10001 are refused, and absent notes pass.
Status check_notes(const std::optional<std::string>& notes) {
  if (notes && notes->size() > kMaxNotesBytes)
    return fail(fmt::format("Clinician notes are too long ({} bytes; at most {}).", notes->size(), kMaxNotesBytes));
  return ok();
}

// An unknown id, a deleted template and an inactive one all answer false, so the caller has one
// refusal for the three. A null is_active counts as inactive, while a null is_deleted counts as
// not deleted.
Result<bool> template_usable(Connection& db, std::string_view template_id) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached("SELECT COALESCE(is_deleted, 0), is_active FROM "
                                              "treatment_plan_templates WHERE id = ?"));
  st.bind(1, template_id);
  ASSIGN_OR_RETURN(bool found, st.step());
  const bool usable = found && st.int64(0) == 0 && st.opt_int64(1) == std::optional<std::int64_t>(1);
  // The statement goes back to the cache for the next call. The columns cannot be read after the
  // reset, which is why the answer is worked out first.
  st.reset();
  return usable;
}

// The patient's next session of the template: every live link of it on the patient's live
// appointments counts, whatever their status or date.
Result<std::int32_t> next_session(Connection& db, std::string_view template_id, std::string_view patient_id) {
  // Counts links instead of taking the highest number: with two live links numbered 1 and 5 the
  // next session is 3. The new link is not inserted yet, hence the plus 1 below.
  ASSIGN_OR_RETURN(auto earlier,
                   query_scalar<std::int64_t>(db,
                                              "SELECT COUNT(*) FROM appointment_treatment_plans atp JOIN appointments "
                                              "a ON a.id = atp.appointment_id WHERE atp.template_id = ? AND "
                                              "COALESCE(atp.is_deleted, 0) = 0 AND COALESCE(a.is_deleted, 0) = 0 AND "
                                              "a.patient_id = ?",
                                              std::int64_t{0}, template_id, patient_id));
  // Capped before the cast to 32 bits, so a huge count cannot wrap to a negative session.
  return static_cast<std::int32_t>(std::min<std::int64_t>(earlier + 1, INT32_MAX));
}

// read_shown reads these by position, so a change of order or number here needs the same change
// there. A query using them must call the link table l and the template table t. The COALESCE on
// the template's columns covers a link whose template row is missing: empty name, 1 expected
// session.
constexpr std::string_view kShownColumns =
    "l.id, l.appointment_id, l.template_id, COALESCE(t.name, ''), l.session_number, COALESCE(t.expected_sessions, 1), "
    "l.is_final_session, l.clinician_notes, l.created_at, l.updated_at";

AppointmentTreatmentPlan read_shown(const Statement& st) {
  AppointmentTreatmentPlan p;
  p.id = st.text(0);
  p.appointment_id = st.text(1);
  p.template_id = st.text(2);
  p.template_name = st.text(3);
  p.session_number = static_cast<std::int32_t>(st.int64(4));
  p.expected_sessions = static_cast<std::int32_t>(st.int64(5));
  p.is_final_session = st.int64(6) != 0 ? 1 : 0;
  p.clinician_notes = st.opt_text(7);
  p.created_at = st.text(8);
  p.updated_at = st.text(9);
  return p;
}

// Does not test the deletion flag of the link or of the template. An empty answer means there is
// no row with this id.
Result<std::optional<AppointmentTreatmentPlan>> read_shown_link(Connection& db, std::string_view link_id) {
  ASSIGN_OR_RETURN(auto st, db.prepare(fmt::format("SELECT {} FROM appointment_treatment_plans l LEFT JOIN "
                                                   "treatment_plan_templates t ON t.id = l.template_id WHERE l.id = ?",
                                                   kShownColumns)));
  st.bind(1, link_id);
  ASSIGN_OR_RETURN(bool found, st.step());
  if (!found) return std::optional<AppointmentTreatmentPlan>{};
  return std::optional<AppointmentTreatmentPlan>{read_shown(st)};
}

}  // namespace

Result<AppointmentTreatmentPlanLink> write_treatment_plan_link(WriteTransaction& tx, const AttachTreatmentPlanInput& input,
                                                               const std::string& now) {
  Connection& db = tx.db();
  // Checked here as well as in attach_treatment_plan, because a caller with its own transaction
  // comes straight to this function.
  RETURN_IF_ERROR(check_notes(input.clinician_notes));
  ASSIGN_OR_RETURN(auto visit, appointments::read_visit_state(db, input.appointment_id));
  if (!visit || !visit->live) return fail(std::string(materials::kAppointmentRemoved));
  ASSIGN_OR_RETURN(bool usable, template_usable(db, input.template_id));
  if (!usable) return fail(std::string(appointments::kTemplateUnavailable));
  // Detached links do not count, so a template can be attached again after a detach; it then gets
  // a new row with a new id.
  ASSIGN_OR_RETURN(auto attached, db.query_value(fmt::format("SELECT 1 FROM appointment_treatment_plans WHERE "
                                                             "appointment_id = ? AND template_id = ? AND {}",
                                                             kLive),
                                                 input.appointment_id, input.template_id));
  if (attached) return fail(std::string(kAlreadyAttached));

  AppointmentTreatmentPlanLink link;
  link.id = new_uuid_v4();
  link.appointment_id = input.appointment_id;
  link.template_id = input.template_id;
  // A number of 0 or below is treated as not given and the link numbers itself, whereas an update
  // raises such a number to 1.
  if (input.session_number && *input.session_number > 0) {
    link.session_number = *input.session_number;
  } else {
    ASSIGN_OR_RETURN(link.session_number, next_session(db, input.template_id, visit->patient_id));
  }
  link.is_final_session = input.is_final_session.value_or(false) ? 1 : 0;
  link.clinician_notes = input.clinician_notes;
  link.created_at = now;
  link.updated_at = now;
  RETURN_IF_ERROR(insert_record(db, link));

  materials::Touched touched;
  // A closed visit still gets its link but plans no materials; touched then stays empty.
  if (!visit->closed()) {
    ASSIGN_OR_RETURN(touched, materials::plan_template_materials(tx, link.appointment_id, link.template_id, now));
  }
  // The stamp is encoded from the same struct that was inserted, so the replicated link and the
  // stored row agree.
  RETURN_IF_ERROR(tx.created(kLinkTable, link.id, json::encode(link)));
  RETURN_IF_ERROR(materials::stamp_planned_material_sync(tx, touched));
  return link;
}

Result<AppointmentTreatmentPlan> attach_treatment_plan(const AppContext& ctx, const PoolHandle& pool,
                                                       const AttachTreatmentPlanInput& input, const std::string& now) {
  // Refuses overlong notes before a transaction is opened.
  RETURN_IF_ERROR(check_notes(input.clinician_notes));
  auto tx = WriteTransaction::begin(ctx, pool);
  if (!tx) return fail("Failed to start transaction: " + tx.error());
  ASSIGN_OR_RETURN(auto link, write_treatment_plan_link(*tx, input, now));
  // The answer is read inside the transaction: what was committed, whatever happens after.
  ASSIGN_OR_RETURN(auto shown, read_shown_link(tx->db(), link.id));
  if (!shown) return fail(std::string(kLinkNotFound));
  if (auto c = tx->commit(); !c) return fail("Failed to commit transaction: " + c.error());
  return std::move(*shown);
}

Status update_treatment_plan_link(const AppContext& ctx, const PoolHandle& pool, std::string_view link_id,
                                  const UpdateAppointmentTreatmentPlanInput& input, const std::string& now) {
  RETURN_IF_ERROR(check_notes(input.clinician_notes));
  std::optional<std::int64_t> session;
  // Both 0 and -3 become 1. When no number is given the optional stays empty, binds as null and
  // lets COALESCE keep the stored one.
  if (input.session_number) session = std::max<std::int64_t>(*input.session_number, 1);
  std::optional<std::int64_t> final_session;
  if (input.is_final_session) final_session = *input.is_final_session ? 1 : 0;

  auto tx = WriteTransaction::begin(ctx, pool);
  if (!tx) return fail("Failed to start transaction: " + tx.error());
  Connection& db = tx->db();
  // Fields left out keep their stored values: the number and the final mark through COALESCE, the
  // notes through the flag bound just before them. Empty text counts as given and replaces the
  // notes.
  RETURN_IF_ERROR(db.execute(fmt::format("UPDATE appointment_treatment_plans SET session_number = COALESCE(?, "
                                         "session_number), is_final_session = COALESCE(?, is_final_session), "
                                         "clinician_notes = CASE WHEN ? THEN ? ELSE clinician_notes END, updated_at = "
                                         "? WHERE id = ? AND {}",
                                         kLive),
                             session, final_session, static_cast<std::int64_t>(input.clinician_notes.has_value()),
                             input.clinician_notes, now, link_id));
  // updated_at is set in each case, so a live link counts as changed even when the input is empty.
  // Zero therefore means that the id is unknown or the link is detached.
  if (db.changes() == 0) return fail(std::string(kLinkRemoved));
  // Carries the fields that were given and the new time, no others. The session number is the
  // raised one, as stored.
  nlohmann::json data{{"updated_at", now}};
  if (session) data["session_number"] = *session;
  if (final_session) data["is_final_session"] = *final_session;
  if (input.clinician_notes) data["clinician_notes"] = *input.clinician_notes;
  ASSIGN_OR_RETURN(auto v, tx->updated(kLinkTable, link_id, data));
  (void)v;
  if (auto c = tx->commit(); !c) return fail("Failed to commit transaction: " + c.error());
  return ok();
}

Status detach_treatment_plan(const AppContext& ctx, const PoolHandle& pool, std::string_view link_id,
                             const std::string& now) {
  auto tx = WriteTransaction::begin(ctx, pool);
  if (!tx) return fail("Failed to start transaction: " + tx.error());
  Connection& db = tx->db();
  // Reads detached links too, so that one of those can be told from an id that was never used.
  ASSIGN_OR_RETURN(auto st, db.prepare("SELECT appointment_id, template_id, COALESCE(is_deleted, 0) = 0 FROM "
                                       "appointment_treatment_plans WHERE id = ?"));
  st.bind(1, link_id);
  ASSIGN_OR_RETURN(bool found, st.step());
  if (!found) return fail(std::string(kLinkNotFound));
  const std::string appointment_id = st.text(0);
  // The cause names the template, not the link. The texts are copied out before the reset below
  // ends access to the row.
  const MaterialCause cause{std::string(kTemplateCause), st.text(1)};
  const bool live = st.int64(2) != 0;
  st.reset();

  materials::Touched touched;
  ASSIGN_OR_RETURN(auto visit, appointments::read_visit_state(db, appointment_id));
  // A link detached earlier must not withdraw again: if the template was attached anew since, the
  // share found under this cause belongs to the newer link. Closed or removed visits keep their
  // planned rows as they are.
  if (live && visit && visit->live && !visit->closed()) {
    // Every planned row where the template's cause holds a share, whatever the template lists now:
    // a material taken off the template since keeps its share here until the link goes.
    RETURN_IF_ERROR(materials::withdraw_cause_share(*tx, appointment_id, cause, visit->holds_stock(), now, touched));
  }
  RETURN_IF_ERROR(tx->deleted(kLinkTable, link_id));
  RETURN_IF_ERROR(materials::stamp_planned_material_sync(*tx, touched));
  if (auto c = tx->commit(); !c) return fail("Failed to commit transaction: " + c.error());
  return ok();
}

Result<std::vector<AppointmentTreatmentPlan>> list_treatment_plan_links(Connection& db,
                                                                        std::string_view appointment_id) {
  // The id settles the order of links created at the same time. A deleted template still supplies
  // its name, since the join does not test its flag.
  ASSIGN_OR_RETURN(auto st, db.prepare(fmt::format("SELECT {} FROM appointment_treatment_plans l LEFT JOIN "
                                                   "treatment_plan_templates t ON t.id = l.template_id WHERE "
                                                   "l.appointment_id = ? AND COALESCE(l.is_deleted, 0) = 0 ORDER BY "
                                                   "l.created_at, l.id",
                                                   kShownColumns)));
  st.bind(1, appointment_id);
  std::vector<AppointmentTreatmentPlan> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    out.push_back(read_shown(st));
  }
}

}  // namespace kalvoro::db::treatment_links
