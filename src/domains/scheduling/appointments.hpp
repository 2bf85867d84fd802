#pragma once
// The appointment book: the `appointments` row as a record with its two inputs, the read side (one
// appointment, the lists, each optionally cut to a date range and a page, and the staff member's
// overlap check) and the operations other subsystems call: giving back the stock an appointment's
// planned materials hold once the appointment no longer needs them.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/record.hpp"
#include "core/result.hpp"
#include "store/pool.hpp"
#include "store/sqlite.hpp"
#include "store/substring_search.hpp"
#include "sync/write_path.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db::appointments {

// One row of `appointments` without the replication columns. `status` and `appointment_type` are
// always set on a stored row. The update input keeps or sets the times, status, type and
// assignment status; it keeps, clears (null) or sets the other texts, the fee and the reminder.
// The series columns `recurrence_end_date` and `recurrence_count`, the operatory and the reminder
// bookkeeping are read by the code that needs them.
#define KALVORO_APPOINTMENT_FIELDS(F)               \
  F(Key, std::string, id)                           \
  F(Fixed, std::string, patient_id)                 \
  F(Required, std::string, date)                    \
  F(Required, std::string, start_time)              \
  F(Required, std::string, end_time)                \
  F(Editable, std::string, status)                  \
  F(Optional, std::string, appointment_type)        \
  F(Clearable, std::string, service_id)             \
  F(Clearable, double, service_fee)                 \
  F(Clearable, std::string, notes)                  \
  F(Clearable, std::string, cancellation_reason)    \
  F(Clearable, std::string, staff_id)               \
  F(Editable, std::string, assignment_status)       \
  F(Clearable, std::string, assigned_by)            \
  F(Kept, std::string, assigned_at)                 \
  F(Created, std::string, created_at)               \
  F(Stamp, std::string, updated_at)                 \
  F(Kept, std::string, recurrence_pattern)          \
  F(Kept, std::string, recurrence_parent_id)        \
  F(Clearable, std::int64_t, reminder_minutes_before)

struct Appointment {
  KALVORO_ROW(Appointment, "appointments", KALVORO_APPOINTMENT_FIELDS)
};
struct UpdateAppointmentInput {
  KALVORO_UPDATE_INPUT(UpdateAppointmentInput, KALVORO_APPOINTMENT_FIELDS)
};

// What the booking form sends. The series keys are read by the series booking only; a template id
// (any text, the empty one included) books each appointment as the next session of that plan.
struct CreateAppointmentInput {
  std::string patient_id;
  std::string date;
  std::string start_time;
  std::string end_time;
  std::optional<std::string> appointment_type;
  std::optional<std::string> service_id;
  std::optional<double> service_fee;
  std::optional<std::string> notes;
  std::optional<std::string> staff_id;
  std::optional<std::string> assigned_by;
  std::optional<std::string> treatment_plan_template_id;
  std::optional<std::string> recurrence_pattern;
  std::optional<std::string> recurrence_end_date;
  std::optional<std::int32_t> recurrence_count;
  std::optional<std::int64_t> reminder_minutes_before;
  KALVORO_JSON_RECORD(CreateAppointmentInput, patient_id, date, start_time, end_time, appointment_type, service_id,
                      service_fee, notes, staff_id, assigned_by, treatment_plan_template_id, recurrence_pattern,
                      recurrence_end_date, recurrence_count, reminder_minutes_before)
};

struct AppointmentSeriesResult {
  std::string parent_id;
  std::int32_t created_count = 0;
  std::vector<Appointment> appointments;  // in date order
  KALVORO_JSON_RECORD(AppointmentSeriesResult, parent_id, created_count, appointments)
};

// ----- Calendar dates -----

struct CivilDate {
  int year = 0;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..days_in_month
  auto operator<=>(const CivilDate&) const = default;
};
// "%Y-%m-%d" (a one-digit month or day is accepted). The reason names what is wrong: "input contains
// invalid characters", "premature end of input", "trailing input" or "input is out of range".
Result<CivilDate> parse_date(std::string_view text);
std::string format_date(const CivilDate& d);
unsigned days_in_month(int year, unsigned month);
CivilDate add_days(const CivilDate& d, int days);
// The month after `d`'s on `day` of the month, or on that month's last day when it is shorter.
CivilDate next_month_on(const CivilDate& d, unsigned day);

inline constexpr std::int32_t kDefaultSeriesCount = 10;
inline constexpr std::int32_t kMaxSeriesCount = 104;

// The dates of a series: the first date, then for "daily", "weekly", "biweekly" and "monthly"
// (exactly so) one after the other up to `count` (default 10, kept within 1..104), none after the
// end date. Dates and times are the practice's wall-clock values, so a series keeps its time of
// day across a change of daylight-saving time. "Invalid date format: <reason>" or "Invalid end date
// format: <reason>".
Result<std::vector<CivilDate>> expand_recurrence(std::string_view first_date, const std::optional<std::string>& pattern,
                                                 std::optional<std::int32_t> count,
                                                 const std::optional<std::string>& end_date);

// ----- Booking -----

inline constexpr std::string_view kPatientRemoved = "This patient was removed. Refresh and try again.";
inline constexpr std::string_view kEndBeforeStart = "End time must be after start time";
inline constexpr std::string_view kTemplateUnavailable =
    "This treatment plan template is no longer available. Refresh and pick another.";

// ----- Reading -----

// The live row, or none.
Result<std::optional<Appointment>> get_appointment(Connection& db, std::string_view id);

inline constexpr std::string_view kAppointmentRemoved = "This appointment was removed. Refresh and try again.";
// Ok while the appointment is live; kAppointmentRemoved once it was deleted (or was never there).
// For the writers of an appointment's lines, on their transaction.
Status require_live_appointment(Connection& db, std::string_view id);

enum class AppointmentList {
  All,      // date, then start time, latest first
  Date,     // one date, by start time
  Patient,  // one patient, latest first
  Staff,    // one staff member, latest first
  Status,   // one status, latest first
};
struct ListRequest {
  AppointmentList list = AppointmentList::All;
  std::string value;                // the date, patient, staff member or status
  std::optional<std::string> from;  // dates from .. to, both included ("%Y-%m-%d")
  std::optional<std::string> to;
};
struct PageRequest {
  std::int64_t offset = 0;
  std::int64_t limit = 50;
};
inline constexpr std::int64_t kMaxPageLimit = 1000;

Result<std::vector<Appointment>> list_appointments(Connection& db, const ListRequest& request,
                                                   const std::optional<PageRequest>& page = std::nullopt);
Result<std::int64_t> count_appointments(Connection& db, const ListRequest& request);

// A search of a list: `query` as a lower-case substring of the live patient's "<first name> <last
// name>", the type or the date, or a type or status among the given codes (those whose label in the
// interface's language holds the query).
struct AppointmentSearch {
  std::string query;
  std::vector<std::string> types;
  std::vector<std::string> statuses;
};
// A found appointment with its patient's name, none when the patient is not a live one.
struct AppointmentMatch {
  Appointment appointment;
  std::optional<std::string> patient_name;
  KALVORO_JSON_RECORD(AppointmentMatch, appointment, patient_name)
};
// The list's matches in its order (`All` and `Patient` lists), at most `limit` when given.
Result<std::vector<AppointmentMatch>> search_appointments(Connection& db, const ListRequest& request,
                                                          const AppointmentSearch& search,
                                                          std::optional<std::int64_t> limit);
const search::IndexDef& appointment_search_index();
// The search index and the order the search walks; created or rebuilt when missing or stale.
Status install_appointment_search(const PoolHandle& pool);

// The statement a list runs, for measuring it on other handles.
struct AppointmentQuery {
  std::string sql;
  std::vector<std::string> binds;
  void bind(Statement& st) const;
};
AppointmentQuery list_query(const ListRequest& request, const std::optional<PageRequest>& page, bool count = false);

struct ConflictRequest {
  std::optional<std::string> staff_id;
  std::string date;
  std::string start_time;
  std::string end_time;
  std::optional<std::string> exclude_id;
};
// The staff member's live appointments on the date that overlap start..end (touching ends do not),
// cancelled and no-show ones left out, by start time. Nothing is asked without a staff member, with
// an empty time or with a start not before the end.
Result<std::vector<Appointment>> check_conflicts(Connection& db, const ConflictRequest& request);

// The indexes the lists and the overlap check read: created when missing, at every opening.
Status install_appointment_indexes(const PoolHandle& pool);
Status install_appointment_indexes(Connection& db);

// ----- Stock -----

// An appointment is open while its status is none of these.
inline constexpr std::string_view kClosedStatuses = "('completed', 'cancelled', 'no-show')";
bool is_closed_status(std::string_view status);

// What the stock rules need of an appointment row.
struct VisitState {
  bool live = false;
  std::optional<std::string> status;
  std::string patient_id;
  // Completed, cancelled or missed, whether or not the row is removed.
  bool closed() const { return status && is_closed_status(*status); }
  // Only a live visit with an open status holds stock (as the reservation recount counts).
  bool holds_stock() const { return live && status && !closed(); }
};
// The appointment's state; none when there is no such row.
Result<std::optional<VisitState>> read_visit_state(Connection& db, std::string_view appointment_id);
// Whether an existing appointment holds stock; false when there is no such row.
Result<bool> visit_holds_stock(Connection& db, std::string_view appointment_id);

// The live planned and used totals of the item on the appointment.
struct PlannedAndUsed {
  double planned = 0;
  double used = 0;
};
Result<PlannedAndUsed> item_planned_and_used(Connection& db, std::string_view appointment_id,
                                             std::string_view item_id);

// (item, quantity) of the rows that name an item, in row order.
std::vector<std::pair<std::string, double>> collect_item_quantities(
    const std::vector<std::pair<std::optional<std::string>, double>>& rows);

// Per used item: what its planned total holds beyond the used sum, when that is more than nothing.
// Items never used are not listed; the callers release those in full.
std::vector<std::pair<std::string, double>> compute_reservation_release(
    const std::vector<std::pair<std::string, double>>& used, const std::map<std::string, double>& planned);

// On the caller's transaction: lowers the reservations of the appointment's items by what recorded
// use has not covered and returns the items it lowered, each once. The caller stamps them.
Result<std::vector<std::string>> release_appointment_reservations(WriteTransaction& tx, std::string_view appointment_id);

// The operatory (dental chair) an appointment is booked into, on the caller's write transaction.
// NotFound when no appointment has that id.
Status set_appointment_operatory(WriteTransaction& tx, std::string_view appointment_id,
                                 const std::optional<std::string>& operatory_id);
// Every appointment booked into the operatory is booked into none.
Status clear_operatory_from_appointments(WriteTransaction& tx, std::string_view operatory_id, const std::string& now);
// The reminder of a live appointment was given now, for the slot it has now; false when no live
// appointment has that id.
Result<bool> mark_appointment_reminded(WriteTransaction& tx, std::string_view id, const std::string& now);

// Archiving a patient: each of their open appointments is removed and gives back the stock it
// reserved, each item lowered stamped once. Answers the appointments removed.
Result<std::vector<std::string>> remove_open_appointments_of_patient(WriteTransaction& tx, std::string_view patient_id,
                                                                     const std::string& now);

// What lowering the item's plan on the appointment by `removed` frees of its reservation: the
// outstanding reservation max(0, planned - used) before, less the one after; never below 0.
Result<double> sum_item_planned_and_used(Connection& db, std::string_view appointment_id, std::string_view item_id,
                                         double removed);

}  // namespace kalvoro::db::appointments

namespace kalvoro::db::appointments {

// ----- Lifecycle -----
// Each command reads the appointment inside its own BEGIN IMMEDIATE transaction and writes it with
// its stamps, change log and audit there, so a completion, cancellation or deletion committed by
// another writer is seen before anything is decided and stock is never given back twice.

inline constexpr std::string_view kAppointmentNotFound = "Appointment not found";
inline constexpr std::string_view kVisitAlreadyCompleted =
    "This visit was already completed on this computer or on another one.";
inline constexpr std::string_view kCancelRefused =
    "Only scheduled or confirmed appointments can be cancelled (this one is already completed, cancelled, or a "
    "no-show).";
inline constexpr std::string_view kUseCancel = "Use cancel_appointment to cancel: it releases material reservations.";
inline constexpr std::string_view kCancelledReopen =
    "A cancelled appointment cannot be reopened by editing status. Create a new appointment instead so reservations "
    "are placed cleanly.";
inline constexpr std::string_view kUseComplete =
    "Use complete_appointment to mark complete: it consumes the planned materials and decrements stock.";
inline constexpr std::string_view kCompletedReopen =
    "A completed appointment cannot be un-completed by editing status (its materials have been consumed and stock "
    "decremented).";
inline constexpr std::string_view kNoShowReopen =
    "A no-show appointment cannot be reopened by editing status (its material reservations were released). Create a "
    "new appointment instead so reservations are placed cleanly.";

// The refusal an edit from `stored` to `requested` status meets, or none when it is allowed.
// Words compare as exact text.
std::optional<std::string_view> edit_status_refusal(std::string_view stored, std::string_view requested);

struct AssignmentOutcome {
  std::optional<std::string> staff_id;
  std::optional<std::string> assignment_status;
  std::optional<std::string> assigned_at;
  std::optional<std::string> accepted_by_staff_id;
};
// The staff member accepted the assignment when its answer is present and not "pending".
std::optional<std::string> derive_accepted_by_staff(const std::optional<std::string>& assignment_status,
                                                    const std::optional<std::string>& staff_id);
// A new staff member restarts the answer ("pending", stamped `now`); removing the staff member
// clears the assignment; otherwise the stored answer stays unless the input sets one.
AssignmentOutcome resolve_assignment_on_staff_change(const json::Field<std::string>& input_staff,
                                                     const std::optional<std::string>& input_status,
                                                     const std::optional<std::string>& stored_staff,
                                                     const std::optional<std::string>& stored_status,
                                                     const std::optional<std::string>& stored_assigned_at,
                                                     const std::string& now);

// Cancels a "scheduled" or "confirmed" appointment with an optional reason and gives back its
// reservations.
Result<Appointment> cancel_appointment(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                       const std::optional<std::string>& reason, const std::string& now);
// Soft-deletes the appointment whatever its status; an open one gives back its reservations.
// Answers whether a live row was deleted (an unknown or already deleted id changes nothing).
Result<bool> delete_appointment(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                const std::string& now);
// A partial edit under the status rules; marking "no-show" gives back the reservations. With an
// `assigner` (the signed-in member), a new staff member is recorded as assigned by them and removing
// the staff member clears who assigned it.
Result<Appointment> update_appointment(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                       const UpdateAppointmentInput& input, const std::string& now,
                                       const std::optional<std::string>& assigner = std::nullopt);

}  // namespace kalvoro::db::appointments
