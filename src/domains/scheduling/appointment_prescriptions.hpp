#pragma once
// Prescriptions issued on appointments: a prescription template tied to one visit, with the visit's
// own dosage, frequency and duration, the quantity handed out and the clinician's notes.
//
// Template lines linked to stock are medicines handed out from the practice's own stock. Issuing the
// prescription on an open visit plans each such line on the appointment and reserves it, the
// prescription's share of every planned row kept as a provenance row ("prescription_template", by
// template); changing the quantity handed out moves a share of its own ("prescription_dispense", by
// prescription). Detaching lowers only what the template's share holds and gives back the
// reservation it held. On a closed visit (completed, cancelled, no-show) only the prescription row
// is written.
//
// Every write, with the reads that decide it, is one BEGIN IMMEDIATE transaction with its stamps,
// change log and audit.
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

namespace kalvoro::db::appointment_prescriptions {

inline constexpr std::string_view kTable = "appointment_prescriptions";

inline constexpr std::string_view kTemplateCause = "prescription_template";
inline constexpr std::string_view kDispenseCause = "prescription_dispense";

inline constexpr std::string_view kAppointmentRemoved = "This appointment was removed. Refresh and try again.";
inline constexpr std::string_view kTemplateUnavailable =
    "This prescription template is no longer available. Refresh and pick another.";
inline constexpr std::string_view kAlreadyAttached = "This prescription template is already attached to this appointment.";
inline constexpr std::string_view kNegativeDispensed = "dispensed_quantity cannot be negative";
inline constexpr std::string_view kPrescriptionNotFound = "prescription not found";

// The stored row's own columns (the replication columns aside); the inputs follow from it.
#define KALVORO_APPOINTMENT_PRESCRIPTION_FIELDS(F) \
  F(Key, std::string, id)                          \
  F(Fixed, std::string, appointment_id)            \
  F(Fixed, std::string, template_id)               \
  F(Clearable, std::string, dosage_override)       \
  F(Clearable, std::string, frequency_override)    \
  F(Clearable, std::string, duration_override)     \
  F(Clearable, double, dispensed_quantity)         \
  F(Clearable, std::string, clinician_notes)       \
  F(Created, std::string, issued_at)               \
  F(Created, std::string, created_at)              \
  F(Stamp, std::string, updated_at)

struct AppointmentPrescriptionRow {
  KALVORO_ROW(AppointmentPrescriptionRow, "appointment_prescriptions", KALVORO_APPOINTMENT_PRESCRIPTION_FIELDS)
};
// appointment_id and template_id are required; the rest may be left out or null.
struct AttachPrescriptionInput {
  KALVORO_CREATE_INPUT(AttachPrescriptionInput, KALVORO_APPOINTMENT_PRESCRIPTION_FIELDS)
};
// Every key in three states: absent keeps the column, null clears it, a value sets it.
struct UpdateAppointmentPrescriptionInput {
  KALVORO_UPDATE_INPUT(UpdateAppointmentPrescriptionInput, KALVORO_APPOINTMENT_PRESCRIPTION_FIELDS)
};

// An issued prescription as answered: the row with its template's name and the template's count of
// live medication lines (linked to stock or not).
struct AppointmentPrescription {
  std::string id;
  std::string appointment_id;
  std::string template_id;
  std::string template_name;
  std::optional<std::string> dosage_override;
  std::optional<std::string> frequency_override;
  std::optional<std::string> duration_override;
  std::optional<double> dispensed_quantity;  // none when absent or not finite
  std::optional<std::string> clinician_notes;
  std::string issued_at;
  std::string created_at;
  std::string updated_at;
  std::int64_t item_count = 0;
  KALVORO_JSON_RECORD(AppointmentPrescription, id, appointment_id, template_id, template_name, dosage_override,
                      frequency_override, duration_override, dispensed_quantity, clinician_notes, issued_at,
                      created_at, updated_at, item_count)
};

inline constexpr std::size_t kMaxOverrideBytes = 1000;
inline constexpr std::size_t kMaxNotesBytes = 10000;

// The texts of a prescription within their bounds: each override at most kMaxOverrideBytes,
// the notes at most kMaxNotesBytes; else the error naming the field and its size.
Status check_prescription_texts(const std::optional<std::string>& dosage, const std::optional<std::string>& frequency,
                                const std::optional<std::string>& duration, const std::optional<std::string>& notes);

// A quantity handed out: a finite number from 0 up to the largest stock quantity, in whole
// millionths; else the error naming the value ("dispensed_quantity cannot be negative" below 0).
Status check_dispensed_quantity(double value);

// ---- Issuing ---------------------------------------------------------------------------------

// The command's whole work: the quantity check, a new id, the transaction; the answer is the row as
// stored, read inside the same transaction.
Result<AppointmentPrescription> attach_prescription_to_appointment(const AppContext& ctx, const PoolHandle& pool,
                                                                   const AttachPrescriptionInput& input,
                                                                   const std::string& now);

// ---- Reading ---------------------------------------------------------------------------------

// The appointment's live prescriptions whose template row exists, oldest first.
Result<std::vector<AppointmentPrescription>> list_appointment_prescriptions(Connection& db,
                                                                            std::string_view appointment_id);
// One prescription by id, detached or not; none when no row (or its template row) exists.
Result<std::optional<AppointmentPrescription>> get_appointment_prescription(Connection& db, std::string_view id);

// ---- Detaching and changing ------------------------------------------------------------------

// Soft-deletes the prescription. When it was live and its visit is open, each planned row of the
// template's current stock lines is lowered by what the template's share holds on it (never below 0)
// and the reservation that quantity held beyond recorded use is given back. An unknown or already
// detached id lowers nothing and is still recorded as a delete.
Status detach_prescription_from_appointment(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                            const std::string& now);

// Writes the keys the input carries. A changed quantity handed out re-plans stock when the
// prescription is live, its visit open and its template has exactly one live line, linked to a live
// stock item: the difference of the effective quantities (the stored or given value, or the line's
// quantity per dispense when null) moves the prescription's share of the planned row, and the item's
// reservation is derived again.
Status update_appointment_prescription_tx(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                          const UpdateAppointmentPrescriptionInput& input, const std::string& now);

}  // namespace kalvoro::db::appointment_prescriptions
