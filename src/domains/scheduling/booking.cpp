/*
 * Books single appointments and series, and completes visits that used nothing. A booking is
 * checked and its rows are built in memory first; one write transaction then confirms the patient,
 * inserts the rows with their change-log entries, links treatment plan sessions and commits last,
 * so a failure on the way books nothing. Completion is handed to the visit completion code with
 * just the appointment's id.
 */
#include "domains/scheduling/booking.hpp"

#include <cctype>

#include <fmt/format.h>

#include "core/app_context.hpp"
#include "core/number_bounds.hpp"
#include "domains/scheduling/appointment_treatment_plans.hpp"
#include "domains/scheduling/complete_visit.hpp"
#include "store/record.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::db::appointments {

namespace {
// A NULL flag counts as live; `is_deleted = 0` alone would drop such rows, since NULL equals
// nothing in SQL. The brackets keep the OR together when this follows an AND.
constexpr std::string_view kLive = "(is_deleted = 0 OR is_deleted IS NULL)";
}  // namespace

namespace {

// Sets the state each booking starts in: "scheduled", a "consultation" unless a type is given,
// both stamps equal to `now`. With a staff member the assignment starts as "pending"; without one
// its status and time stay unset. The recurrence fields are left to the series code.
Appointment new_row(const CreateAppointmentInput& in, std::string id, std::string date, const std::string& now) {
  Appointment a;
  a.id = std::move(id);
  a.patient_id = in.patient_id;
  a.date = std::move(date);
  a.start_time = in.start_time;
  a.end_time = in.end_time;
  a.status = "scheduled";
  a.appointment_type = in.appointment_type.value_or("consultation");
  a.service_id = in.service_id;
  a.service_fee = in.service_fee;
  a.notes = in.notes;
  a.staff_id = in.staff_id;
  a.assigned_by = in.assigned_by;
  if (in.staff_id) {
    a.assignment_status = "pending";
    a.assigned_at = now;
  }
  a.created_at = now;
  a.updated_at = now;
  a.reminder_minutes_before = in.reminder_minutes_before;
  return a;
}

// "HH:MM" on a 24-hour clock: the lists, calendars and overlap check compare times as text, so a
// time written otherwise ("9:30") would sort and overlap wrongly.
bool is_time(std::string_view t) {
  // The length is tested first, so the indexing stays inside the text. "23:59" passes, "24:00"
  // fails because 24 is not below 24, and "12:60" fails on its '6'. The casts are needed because
  // `isdigit` is undefined for negative char values.
  return t.size() == 5 && t[2] == ':' && std::isdigit(static_cast<unsigned char>(t[0])) &&
         std::isdigit(static_cast<unsigned char>(t[1])) && std::isdigit(static_cast<unsigned char>(t[3])) &&
         std::isdigit(static_cast<unsigned char>(t[4])) && (t[0] - '0') * 10 + (t[1] - '0') < 24 && t[3] < '6';
}

// What every booking must hold before anything is written.
Status check_booking(const CreateAppointmentInput& in) {
  if (auto d = parse_date(in.date); !d) return fail("Invalid date format: " + d.error());
  if (!is_time(in.start_time)) return fail(fmt::format("Invalid start time: {} (expected HH:MM)", in.start_time));
  if (!is_time(in.end_time)) return fail(fmt::format("Invalid end time: {} (expected HH:MM)", in.end_time));
  // Comparing as text is right only because both times have passed `is_time`: "09:30" sorts before
  // "10:00". Equal times are refused, and so is a visit over midnight such as "23:00" to "01:00".
  if (!(in.start_time < in.end_time)) return fail(std::string(kEndBeforeStart));
  // Here a value means failure: `check_money` answers the message when the fee is bad.
  if (auto bad = check_money(in.service_fee, "Service fee")) return fail(*bad);
  return ok();
}

Status check_patient_live(Connection& db, std::string_view patient_id) {
  ASSIGN_OR_RETURN(auto found, db.query_value(fmt::format("SELECT 1 FROM patients WHERE id = ? AND {}", kLive),
                                              patient_id));
  if (!found) return fail(std::string(kPatientRemoved));
  return ok();
}

// Writes the row with its bookkeeping: version, field stamps, change-log "create" and audit.
Status insert_appointment(WriteTransaction& tx, const Appointment& a, const nlohmann::json& extra = {}) {
  // The same `a` is written as the row and encoded for the change log, so the two agree.
  RETURN_IF_ERROR(insert_record(tx.db(), a));
  nlohmann::json data = sorted_json(json::encode(a));
  for (auto& [k, v] : extra.items()) data[k] = v;
  ASSIGN_OR_RETURN(auto v, tx.created("appointments", a.id, data));
  (void)v;
  return ok();
}

}  // namespace

// Works on the caller's transaction and leaves the commit to it, so the link stands or falls with
// the booking. The appointment's row must already be inserted.
Result<std::int32_t> book_treatment_session(WriteTransaction& tx, std::string_view appointment_id,
                                            std::string_view template_id, const std::string& now) {
  treatment_links::AttachTreatmentPlanInput link;
  link.appointment_id = std::string(appointment_id);
  link.template_id = std::string(template_id);
  ASSIGN_OR_RETURN(auto written, treatment_links::write_treatment_plan_link(tx, link, now));
  return written.session_number;
}

Result<Appointment> create_appointment(const AppContext& ctx, const PoolHandle& pool,
                                       const CreateAppointmentInput& input, std::string id, const std::string& now) {
  // Must stay ahead of building the row, which dereferences `parse_date` of the same string
  // without testing it.
  RETURN_IF_ERROR(check_booking(input));
  // The date is stored in full ("2024-3-1" as "2024-03-01") so that it sorts and ranges as a date.
  Appointment a = new_row(input, std::move(id), format_date(*parse_date(input.date)), now);
  auto tx = WriteTransaction::begin(ctx, pool);
  if (!tx) return fail("Failed to start transaction: " + tx.error());
  // Asked on the write transaction, so the check and the insert belong to one unit of work.
  RETURN_IF_ERROR(check_patient_live(tx->db(), a.patient_id));
  RETURN_IF_ERROR(insert_appointment(*tx, a));
  if (input.treatment_plan_template_id) {
    ASSIGN_OR_RETURN(auto session, book_treatment_session(*tx, a.id, *input.treatment_plan_template_id, now));
    (void)session;
  }
  if (auto c = tx->commit(); !c) return fail("Failed to commit transaction: " + c.error());
  return a;
}

Result<AppointmentSeriesResult> create_recurring_appointments(const AppContext& ctx, const PoolHandle& pool,
                                                              const CreateAppointmentInput& input,
                                                              const std::function<std::string()>& new_id,
                                                              const std::string& now) {
  // Expanded before the other checks, so a date or pattern that cannot be expanded is reported
  // from here, and no id has been drawn yet.
  ASSIGN_OR_RETURN(auto dates, expand_recurrence(input.date, input.recurrence_pattern, input.recurrence_count,
                                                 input.recurrence_end_date));
  RETURN_IF_ERROR(check_booking(input));
  AppointmentSeriesResult result;
  // The first appointment's id doubles as the id of the series. Three dates draw three ids A, B
  // and C: A carries the pattern, while B and C carry A as their `recurrence_parent_id`.
  result.parent_id = new_id();
  for (std::size_t i = 0; i < dates.size(); ++i) {
    Appointment a = new_row(input, i == 0 ? result.parent_id : new_id(), format_date(dates[i]), now);
    if (i == 0) a.recurrence_pattern = input.recurrence_pattern.value_or("none");
    else a.recurrence_parent_id = result.parent_id;
    result.appointments.push_back(std::move(a));
  }
  // Counts the rows built, not the number asked for, which may be absent or differ when an end
  // date is given.
  result.created_count = static_cast<std::int32_t>(result.appointments.size());

  auto tx = WriteTransaction::begin(ctx, pool);
  if (!tx) return fail("Failed to start transaction: " + tx.error());
  // One check covers the series, as all its rows have the same patient.
  RETURN_IF_ERROR(check_patient_live(tx->db(), input.patient_id));
  for (std::size_t i = 0; i < result.appointments.size(); ++i) {
    const Appointment& a = result.appointments[i];
    if (i > 0) {
      RETURN_IF_ERROR(insert_appointment(*tx, a));
      continue;
    }
    // The first occurrence also keeps what was asked for: the end date as sent and the number made.
    RETURN_IF_ERROR(insert_record(tx->db(), a));
    // These two values are not set on `a`, so they take a statement of their own and are added to
    // `data` by hand below. Change the column and the log entry together, or peers would be told
    // something other than what is stored here.
    RETURN_IF_ERROR(tx->db().execute(
        "UPDATE appointments SET recurrence_end_date = ?, recurrence_count = ? WHERE id = ?", input.recurrence_end_date,
        static_cast<std::int64_t>(result.created_count), a.id));
    nlohmann::json data = sorted_json(json::encode(a));
    // A missing end date is logged as an explicit null instead of leaving the key out.
    data["recurrence_end_date"] = input.recurrence_end_date ? nlohmann::json(*input.recurrence_end_date) : nullptr;
    data["recurrence_count"] = result.created_count;
    ASSIGN_OR_RETURN(auto v, tx->created("appointments", a.id, data));
    (void)v;
  }
  // Runs in the order of the series, so that each occurrence in turn becomes the patient's next
  // session of the plan.
  if (input.treatment_plan_template_id)
    for (const auto& a : result.appointments) {
      ASSIGN_OR_RETURN(auto session,
                       book_treatment_session(*tx, a.id, *input.treatment_plan_template_id, now));
      (void)session;
    }
  if (auto c = tx->commit(); !c) return fail("Failed to commit transaction: " + c.error());
  return result;
}

Result<Appointment> complete_appointment(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                         const std::string& now) {
  // The visit completion without materials or expenses: no lot is drawn on, so no expiry cut-off.
  visits::CompleteVisitInput input;
  input.appointment_id = std::string(id);
  ASSIGN_OR_RETURN(auto done, visits::complete_visit_tx(ctx, pool, input, now, ""));
  // A member of a local is not moved by a plain return; without `std::move` the appointment would
  // be copied.
  return std::move(done.appointment);
}

}  // namespace kalvoro::db::appointments
