#pragma once
// Patient follow-ups: dated tasks to contact a patient again (a post-operative call, a medication
// review). Each write is one BEGIN IMMEDIATE transaction with its stamps, change-log row and audit
// row; the lists read open (and optionally completed) follow-ups of live patients in due order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "store/pool.hpp"
#include "store/sqlite.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db::patient_followups {

// A follow-up as the commands answer it: the row without its replication columns, with the
// patient's name and current contact details and the name of the treatment template it came from.
struct PatientFollowup {
  std::string id;
  std::string patient_id;
  std::string patient_name;
  std::optional<std::string> patient_phone;
  std::optional<std::string> patient_email;
  std::optional<std::string> appointment_id;
  std::optional<std::string> treatment_template_id;
  std::optional<std::string> treatment_template_name;
  std::string reason;
  std::optional<std::string> notes;
  std::string channel;
  std::optional<std::string> contact_snapshot;
  std::string due_at;
  std::optional<std::string> assigned_to_staff_id;
  std::optional<std::string> completed_at;
  std::optional<std::string> completed_by_staff_id;
  std::optional<std::string> outcome;
  std::string created_at;
  std::string updated_at;
  KALVORO_JSON_RECORD(PatientFollowup, id, patient_id, patient_name, patient_phone, patient_email, appointment_id,
                      treatment_template_id, treatment_template_name, reason, notes, channel, contact_snapshot,
                      due_at, assigned_to_staff_id, completed_at, completed_by_staff_id, outcome, created_at,
                      updated_at)
};

struct CreatePatientFollowupInput {
  std::string patient_id;
  std::optional<std::string> appointment_id;
  std::optional<std::string> treatment_template_id;
  std::string reason;
  std::optional<std::string> notes;
  std::optional<std::string> channel;
  std::string due_at;
  std::optional<std::string> assigned_to_staff_id;
  KALVORO_JSON_RECORD(CreatePatientFollowupInput, patient_id, appointment_id, treatment_template_id, reason, notes,
                      channel, due_at, assigned_to_staff_id)
};

// Absent or null leaves a column as it is.
struct UpdatePatientFollowupInput {
  std::optional<std::string> reason;
  std::optional<std::string> notes;
  std::optional<std::string> channel;
  std::optional<std::string> due_at;
  std::optional<std::string> assigned_to_staff_id;
  KALVORO_JSON_RECORD(UpdatePatientFollowupInput, reason, notes, channel, due_at, assigned_to_staff_id)
};

struct CompletePatientFollowupInput {
  std::optional<std::string> completed_by_staff_id;
  std::optional<std::string> outcome;
  KALVORO_JSON_RECORD(CompletePatientFollowupInput, completed_by_staff_id, outcome)
};

inline constexpr std::string_view kFollowupNotFound = "Follow-up not found";

// The stored form of a due moment. An RFC 3339 time with an offset becomes the same instant in UTC
// ("YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00"). A local wall time "YYYY-MM-DDTHH:MM[:SS]"
// (one-digit fields allowed) becomes UTC when it names exactly one instant in the device's time
// zone; a time skipped or repeated by a daylight-saving change, a bare date and any other text are
// kept unchanged.
std::string normalize_followup_due_at(std::string_view text);

// Creates an open follow-up for the patient (archived or not), with a snapshot of the patient's
// phone and e-mail. The database's row-not-found text when no patient has that id.
Result<PatientFollowup> create_patient_followup(const AppContext& ctx, const PoolHandle& pool,
                                                const CreatePatientFollowupInput& input, std::string id,
                                                std::string now);

// Changes the given fields of a live follow-up, open or completed. An empty `assigned_to_staff_id`
// removes the assignment. "Follow-up not found" for a missing or deleted one.
Status update_patient_followup(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                               const UpdatePatientFollowupInput& input, std::string now);

// Closes an open follow-up; false when there is none with that id or it was already closed.
Result<bool> complete_patient_followup(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                       const CompletePatientFollowupInput& input, std::string now);

// Soft-deletes it (again, if it already is).
Status delete_patient_followup(const AppContext& ctx, const PoolHandle& pool, std::string_view id);

struct PageRequest {
  std::int64_t offset = 0;
  std::int64_t limit = 25;
};
inline constexpr std::int64_t kMaxPageLimit = 500;

// The patient's live follow-ups (open only unless `include_completed`), by due moment; none while
// the patient is archived.
Result<std::vector<PatientFollowup>> list_patient_followups(Connection& db, std::string_view patient_id,
                                                            bool include_completed,
                                                            const std::optional<PageRequest>& page = std::nullopt);

// Open follow-ups of live patients due at or before `until` (compared as text), optionally only
// those assigned to one staff member, by due moment.
Result<std::vector<PatientFollowup>> list_upcoming_followups(Connection& db, std::string_view until,
                                                             const std::optional<std::string>& assigned_to_staff_id,
                                                             const std::optional<PageRequest>& page = std::nullopt);

// The indexes the lists are served by, beyond the versioned schema; created when missing.
Status install_followup_indexes(const PoolHandle& pool);

}  // namespace kalvoro::db::patient_followups
