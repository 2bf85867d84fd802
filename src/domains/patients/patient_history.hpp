#pragma once
// The visit history: one entry per visit (appointment), newest first, with the service lines
// charged, the materials used, the treatment-plan sessions, the prescriptions, the invoices and the
// clinical notes written for it. Read-only; archived patients' visits never appear.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "store/sqlite.hpp"

namespace kalvoro::db::patient_history {

struct HistoryService {
  std::string id;
  std::string service_id;
  std::string service_name;
  std::int32_t quantity = 1;
  double price_at_time = 0;
  KALVORO_JSON_RECORD(HistoryService, id, service_id, service_name, quantity, price_at_time)
};

struct HistoryMaterial {
  std::string id;
  std::string item_id;
  std::string item_name;
  std::string item_unit;
  double quantity_used = 0;
  KALVORO_JSON_RECORD(HistoryMaterial, id, item_id, item_name, item_unit, quantity_used)
};

struct HistoryTreatmentPlan {
  std::string id;
  std::string template_id;
  std::string template_name;
  std::int32_t session_number = 0;
  std::int32_t expected_sessions = 0;
  std::int32_t is_final_session = 0;  // 0 or 1, a number on the wire
  std::optional<std::string> clinician_notes;
  KALVORO_JSON_RECORD(HistoryTreatmentPlan, id, template_id, template_name, session_number, expected_sessions,
                      is_final_session, clinician_notes)
};

struct HistoryPrescription {
  std::string id;
  std::string template_id;
  std::string template_name;
  std::optional<std::string> dosage_override;
  std::optional<std::string> frequency_override;
  std::optional<std::string> duration_override;
  std::optional<double> dispensed_quantity;
  std::optional<std::string> clinician_notes;
  std::string issued_at;
  KALVORO_JSON_RECORD(HistoryPrescription, id, template_id, template_name, dosage_override, frequency_override,
                      duration_override, dispensed_quantity, clinician_notes, issued_at)
};

struct HistoryInvoice {
  std::string id;
  std::string invoice_number;
  std::string status;
  double total_amount = 0;
  double balance_due = 0;  // total less what was paid; negative when overpaid
  std::optional<std::string> issued_at;
  std::optional<std::string> currency;
  KALVORO_JSON_RECORD(HistoryInvoice, id, invoice_number, status, total_amount, balance_due, issued_at, currency)
};

struct HistoryRecord {
  std::string id;
  std::string record_type;
  std::string title;
  std::string content;
  std::string created_at;
  KALVORO_JSON_RECORD(HistoryRecord, id, record_type, title, content, created_at)
};

struct PatientHistoryEntry {
  std::string appointment_id;
  std::string patient_id;
  std::string patient_name;
  std::string appointment_date;
  std::optional<std::string> appointment_time;
  std::string status;
  std::string appointment_type;
  std::optional<std::string> notes;
  std::optional<std::string> cancellation_reason;
  std::vector<HistoryService> services;
  std::vector<HistoryMaterial> materials_used;
  std::vector<HistoryTreatmentPlan> treatment_plans;
  std::vector<HistoryPrescription> prescriptions;
  std::vector<HistoryInvoice> invoices;
  std::vector<HistoryRecord> records;
  KALVORO_JSON_RECORD(PatientHistoryEntry, appointment_id, patient_id, patient_name, appointment_date,
                      appointment_time, status, appointment_type, notes, cancellation_reason, services,
                      materials_used, treatment_plans, prescriptions, invoices, records)
};

// Filters of the history across patients; a value given (the empty text included) filters, absence
// does not. Date bounds are inclusive "%Y-%m-%d" texts.
struct HistoryFilter {
  std::optional<std::string> patient_id;
  std::optional<std::string> treatment_template_id;
  std::optional<std::string> prescription_template_id;
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
  std::optional<std::int64_t> limit;
};

inline constexpr std::int64_t kDefaultHistoryLimit = 100;
inline constexpr std::int64_t kMaxHistoryLimit = 500;

// 100 when absent; otherwise clamped into 1..500.
std::int64_t effective_history_limit(std::optional<std::int64_t> limit);

// Every live visit of the live patient, newest first.
Result<std::vector<PatientHistoryEntry>> get_patient_history(Connection& db, std::string_view patient_id);

// Visits across live patients matching the filter, newest first, at most the effective limit.
// Without `include_records` the clinical notes are left out (their lists stay empty).
Result<std::vector<PatientHistoryEntry>> list_appointment_history(Connection& db, const HistoryFilter& filter,
                                                                  bool include_records);

// One course of care the patient has sessions of: sessions count only once delivered (their visit
// completed), so a course booked up front reads 0 of its sessions until the patient attends.
struct TreatmentProgress {
  std::string template_id;
  std::string template_name;
  std::int64_t expected_sessions = 0;
  std::int64_t completed_sessions = 0;
  std::optional<std::string> last_session_date;
  std::optional<std::string> last_session_appointment_id;  // the latest completed visit, the greater id on a tie
  std::int32_t is_complete = 0;                             // a completed final session, or every expected one
  KALVORO_JSON_RECORD(TreatmentProgress, template_id, template_name, expected_sessions, completed_sessions,
                      last_session_date, last_session_appointment_id, is_complete)
};

// Every template the patient's live visits are linked to (live links), courses with a completed
// session first, the latest first. Derived on each call in one query.
Result<std::vector<TreatmentProgress>> patient_treatment_progress(Connection& db, std::string_view patient_id);

}  // namespace kalvoro::db::patient_history
