#pragma once
// Treatment plan templates attached to appointments: each link marks the visit as one numbered
// session of a course for the appointment's patient, and plans the template's materials on the
// visit with the template as their recorded cause. Detaching takes back exactly the share that
// cause still holds on each planned row, never another cause's share.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "store/pool.hpp"
#include "store/sqlite.hpp"
#include "sync/write_path.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db::treatment_links {

inline constexpr std::string_view kLinkTable = "appointment_treatment_plans";
inline constexpr std::string_view kAlreadyAttached = "This treatment plan template is already attached to this appointment.";
inline constexpr std::string_view kLinkRemoved =
    "This treatment plan is no longer attached to the appointment. Refresh and try again.";

// The stored link.
struct AppointmentTreatmentPlanLink {
  std::string id;
  std::string appointment_id;
  std::string template_id;
  std::int32_t session_number = 1;
  std::int32_t is_final_session = 0;
  std::optional<std::string> clinician_notes;
  std::string created_at;
  std::string updated_at;
  static constexpr std::string_view table_name = "appointment_treatment_plans";
  KALVORO_JSON_RECORD(AppointmentTreatmentPlanLink, id, appointment_id, template_id, session_number, is_final_session,
                      clinician_notes, created_at, updated_at)
};

// A link as shown: with its template's name and expected number of sessions.
struct AppointmentTreatmentPlan {
  std::string id;
  std::string appointment_id;
  std::string template_id;
  std::string template_name;
  std::int32_t session_number = 1;
  std::int32_t expected_sessions = 1;
  std::int32_t is_final_session = 0;
  std::optional<std::string> clinician_notes;
  std::string created_at;
  std::string updated_at;
  KALVORO_JSON_RECORD(AppointmentTreatmentPlan, id, appointment_id, template_id, template_name, session_number,
                      expected_sessions, is_final_session, clinician_notes, created_at, updated_at)
};

struct AttachTreatmentPlanInput {
  std::string appointment_id;
  std::string template_id;
  std::optional<std::int32_t> session_number;
  std::optional<bool> is_final_session;
  std::optional<std::string> clinician_notes;
  KALVORO_JSON_RECORD(AttachTreatmentPlanInput, appointment_id, template_id, session_number, is_final_session,
                      clinician_notes)
};

struct UpdateAppointmentTreatmentPlanInput {
  std::optional<std::int32_t> session_number;
  std::optional<bool> is_final_session;
  std::optional<std::string> clinician_notes;
  KALVORO_JSON_RECORD(UpdateAppointmentTreatmentPlanInput, session_number, is_final_session, clinician_notes)
};

// Notes longer than this are refused.
inline constexpr std::size_t kMaxNotesBytes = 10000;

// On the caller's write transaction, the one writer of links (booking with a template and attaching
// both use it): the appointment must be live ("This appointment was removed. ..."), the template live
// and active ("This treatment plan template is no longer available. ..."), and no live link of the
// pair may exist (kAlreadyAttached). Without a session number above 0, the link numbers itself after
// every live link of the template on the patient's live appointments. On a visit that is not closed
// the template's live materials are planned (and reserved while the visit holds stock). The link,
// its planned rows, items and provenance rows are stamped for replication.
Result<AppointmentTreatmentPlanLink> write_treatment_plan_link(WriteTransaction& tx, const AttachTreatmentPlanInput& input,
                                                               const std::string& now);

// One transaction: the link written, answered as shown.
Result<AppointmentTreatmentPlan> attach_treatment_plan(const AppContext& ctx, const PoolHandle& pool,
                                                       const AttachTreatmentPlanInput& input, const std::string& now);

// One transaction: the given fields of a live link (a session number below 1 is stored as 1);
// kLinkRemoved when the link is not live. Materials are never touched.
Status update_treatment_plan_link(const AppContext& ctx, const PoolHandle& pool, std::string_view link_id,
                                  const UpdateAppointmentTreatmentPlanInput& input, const std::string& now);

// One transaction: on a visit that is not closed, every live planned row of the appointment gives
// back what the template's cause holds on it (at most what the row still plans), releasing by the
// release rule what that frees of the reservation; then the link is soft-deleted. A link detached
// already is marked deleted again and touches no material. "Treatment plan link not found" for an
// id no link ever had.
Status detach_treatment_plan(const AppContext& ctx, const PoolHandle& pool, std::string_view link_id,
                             const std::string& now);

// The appointment's live links, oldest first.
Result<std::vector<AppointmentTreatmentPlan>> list_treatment_plan_links(Connection& db,
                                                                        std::string_view appointment_id);

}  // namespace kalvoro::db::treatment_links
