#pragma once
// The practice's dental operations: operatories (treatment rooms or chairs) and the assignment of
// appointments to them, recare schedules (recalls), dental lab cases, and the reminder worklist with
// the reminded mark that appointments and recare schedules carry.
//
// Every write is one BEGIN IMMEDIATE transaction with its bookkeeping (version, stamps, change-log
// and audit rows). Values are stored as sent; the vocabularies are the page's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/record.hpp"
#include "core/result.hpp"
#include "store/pool.hpp"
#include "store/sqlite.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db::dental_ops {

// ---------------------------------------------------------------------------------------------
// Operatories.

// What the list and the upsert answer; the stored row adds its creation and change times.
#define KALVORO_OPERATORY_FIELDS(F)     \
  F(Key, std::string, id)               \
  F(Required, std::string, name)        \
  F(Required, std::int64_t, is_active)  \
  F(Required, std::int64_t, sort_order)

struct Operatory {
  KALVORO_ROW(Operatory, "operatories", KALVORO_OPERATORY_FIELDS)
};

struct UpsertOperatoryInput {
  std::optional<std::string> id;
  std::string name;
  std::optional<bool> is_active;
  std::optional<std::int64_t> sort_order;
  KALVORO_JSON_RECORD(UpsertOperatoryInput, id, name, is_active, sort_order)
};

// Live operatories by position, then name (byte order); inactive ones too.
Result<std::vector<Operatory>> list_operatories(Connection& db);
// Creates (a new id when none is sent) or changes name, flag and position. A deleted row stays deleted.
Result<Operatory> upsert_operatory(const AppContext& ctx, const PoolHandle& pool, const UpsertOperatoryInput& input,
                                   std::string new_id);
// Unassigns every appointment (deleted ones too) from the operatory, then soft-deletes it.
// An unknown id changes nothing.
Status delete_operatory(const AppContext& ctx, const PoolHandle& pool, std::string_view id);
// Assigns a live operatory (inactive ones too), or none.
Status set_appointment_operatory(const AppContext& ctx, const PoolHandle& pool, std::string_view appointment_id,
                                 const std::optional<std::string>& operatory_id);
// The appointment's operatory id; none also for an unknown appointment.
Result<std::optional<std::string>> get_appointment_operatory(Connection& db, std::string_view appointment_id);

// ---------------------------------------------------------------------------------------------
// Recare schedules.

// A schedule as the lists answer it; the reminded mark and the times stay in the stored row.
#define KALVORO_RECARE_FIELDS(F)              \
  F(Key, std::string, id)                     \
  F(Fixed, std::string, patient_id)           \
  F(Required, std::string, recare_type)       \
  F(Required, std::int64_t, interval_months)  \
  F(Clearable, std::string, last_visit_at)    \
  F(Clearable, std::string, next_due_at)      \
  F(Required, std::int64_t, is_active)

struct PatientRecare {
  KALVORO_ROW(PatientRecare, "patient_recare", KALVORO_RECARE_FIELDS)
};

struct UpsertRecareInput {
  std::optional<std::string> id;
  std::string patient_id;
  std::string recare_type;
  std::optional<std::int64_t> interval_months;
  std::optional<std::string> last_visit_at;
  std::optional<std::string> next_due_at;
  std::optional<bool> is_active;
  KALVORO_JSON_RECORD(UpsertRecareInput, id, patient_id, recare_type, interval_months, last_visit_at, next_due_at,
                      is_active)
};

// The patient's live schedules, paused ones too; no due date first, then by due date.
Result<std::vector<PatientRecare>> get_patient_recare(Connection& db, std::string_view patient_id);
// Running, live schedules of live patients whose due moment has come (text comparison with the UTC
// time "%Y-%m-%d %H:%M:%S"), by due date.
Result<std::vector<PatientRecare>> get_due_recare(const AppContext& ctx, Connection& db);
// Creates or changes a schedule. The patient of an existing schedule never changes; moving the due
// date retires the reminded mark.
Result<PatientRecare> upsert_recare(const AppContext& ctx, const PoolHandle& pool, const UpsertRecareInput& input,
                                    std::string new_id);
Status delete_recare(const AppContext& ctx, const PoolHandle& pool, std::string_view id);

// ---------------------------------------------------------------------------------------------
// Lab cases.

// A case as the list and the upsert answer it; the patient never changes once the case exists.
#define KALVORO_LAB_CASE_FIELDS(F)            \
  F(Key, std::string, id)                     \
  F(Fixed, std::string, patient_id)           \
  F(Clearable, std::string, appointment_id)   \
  F(Required, std::string, case_type)         \
  F(Clearable, std::string, lab_vendor)       \
  F(Clearable, std::string, sent_at)          \
  F(Clearable, std::string, due_at)           \
  F(Clearable, std::string, received_at)      \
  F(Required, std::string, status)            \
  F(Clearable, double, cost)                  \
  F(Clearable, std::string, note)

struct LabCase {
  KALVORO_ROW(LabCase, "lab_cases", KALVORO_LAB_CASE_FIELDS)
};

struct UpsertLabCaseInput {
  std::optional<std::string> id;
  std::string patient_id;
  std::optional<std::string> appointment_id;
  std::string case_type;
  std::optional<std::string> lab_vendor;
  std::optional<std::string> sent_at;
  std::optional<std::string> due_at;
  std::optional<std::string> received_at;
  std::optional<std::string> status;
  std::optional<double> cost;
  std::optional<std::string> note;
  KALVORO_JSON_RECORD(UpsertLabCaseInput, id, patient_id, appointment_id, case_type, lab_vendor, sent_at, due_at,
                      received_at, status, cost, note)
};

// The patient's live cases, newest first (ties by id descending).
Result<std::vector<LabCase>> get_lab_cases(Connection& db, std::string_view patient_id);
// Creates or replaces a case's fields (a field left out becomes NULL, the status "draft"); the patient
// of an existing case never changes.
Result<LabCase> upsert_lab_case(const AppContext& ctx, const PoolHandle& pool, const UpsertLabCaseInput& input,
                                std::string new_id);
Status delete_lab_case(const AppContext& ctx, const PoolHandle& pool, std::string_view id);

// ---------------------------------------------------------------------------------------------
// Reminder worklist.

struct ReminderWorklistEntry {
  std::string kind;
  std::string id;
  std::string patient_id;
  std::string patient_name;
  std::optional<std::string> patient_phone;
  std::string preferred_channel;
  std::string datetime;
  std::string detail;
  std::optional<std::string> reminded_at;
  KALVORO_JSON_RECORD(ReminderWorklistEntry, kind, id, patient_id, patient_name, patient_phone, preferred_channel,
                      datetime, detail, reminded_at)
};

inline constexpr std::int64_t kMaxWindowDays = 60;
inline constexpr std::string_view kReminderNotFound = "Reminder target not found or already deleted.";

// "whatsapp" with a phone, else "email" with an address, else "none" (blank counts as absent).
std::string preferred_reminder_channel(const std::optional<std::string>& phone, const std::optional<std::string>& email);

// Coming appointments from today to `window_days` (0..60) ahead, and every due recare schedule, by
// their due moment (stable: appointments before schedules on equal text).
Result<std::vector<ReminderWorklistEntry>> get_reminder_worklist(const AppContext& ctx, Connection& db,
                                                                 std::int64_t window_days);
// Marks a live appointment or schedule as reminded for its present due moment.
Status mark_reminded(const AppContext& ctx, const PoolHandle& pool, std::string_view kind, std::string_view id);

}  // namespace kalvoro::db::dental_ops
