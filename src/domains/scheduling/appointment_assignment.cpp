#include "domains/scheduling/appointment_assignment.hpp"

#include <iostream>

#include <fmt/format.h>

#include "core/app_context.hpp"
#include "domains/notifications/notifications.hpp"
#include "store/record.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::db::appointments {
namespace {

constexpr std::string_view kLive = "(is_deleted = 0 OR is_deleted IS NULL)";

// The first text a query answers, or none (a failed read counts as none: a notice is best effort).
template <class... Args>
std::optional<std::string> first_text(Connection& db, std::string_view sql, const Args&... args) {
  auto v = db.query_value(sql, args...);
  if (!v || !*v) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&**v); s && !s->empty()) return *s;
  return std::nullopt;
}

// The account that reads a staff member's notices: a local login linked to it, an account or
// organization member with that very id, or the member sharing the staff row's e-mail.
std::optional<std::string> recipient_of(Connection& db, const std::string& staff_id) {
  if (auto id = first_text(db, "SELECT id FROM users WHERE staff_id = ? ORDER BY rowid LIMIT 1", staff_id)) return id;
  if (auto id = first_text(db, "SELECT id FROM users WHERE id = ?", staff_id)) return id;
  if (auto id = first_text(db, "SELECT qv_user_id FROM org_member_mirror WHERE qv_user_id = ?", staff_id)) return id;
  return first_text(db,
                    "SELECT m.qv_user_id FROM staff s JOIN org_member_mirror m ON LOWER(TRIM(s.email)) = "
                    "LOWER(TRIM(m.email)) WHERE s.id = ? ORDER BY m.qv_user_id LIMIT 1",
                    staff_id);
}

// How a notice names an account: its login name, else the member's display name or e-mail.
std::optional<std::string> account_name(Connection& db, const std::string& user_id) {
  if (auto name = first_text(db, "SELECT username FROM users WHERE id = ?", user_id)) return name;
  return first_text(db,
                    "SELECT COALESCE(NULLIF(TRIM(display_name), ''), email) FROM org_member_mirror WHERE qv_user_id = ?",
                    user_id);
}

// How a notice names a staff member: the login linked to it, the account with that id, else the
// staff row's name.
std::optional<std::string> staff_name(Connection& db, const std::string& staff_id) {
  if (auto name = first_text(db, "SELECT username FROM users WHERE staff_id = ? ORDER BY rowid LIMIT 1", staff_id))
    return name;
  if (auto name = account_name(db, staff_id)) return name;
  return first_text(db, "SELECT TRIM(first_name || ' ' || last_name) FROM staff WHERE id = ?", staff_id);
}

std::optional<std::string> patient_name(Connection& db, const std::string& patient_id) {
  return first_text(db, "SELECT first_name || ' ' || last_name FROM patients WHERE id = ?", patient_id);
}

bool spanish(const std::optional<std::string>& language) { return language && *language == "es"; }

void notify(const AppContext& ctx, Connection& db, const notifications::NewNotification& n) {
  if (auto r = notifications::insert_notification(db, *ctx.clock, n); !r)
    std::cerr << "[assignment] notice not written: " << r.error() << "\n";
}

void notify_assignment(const AppContext& ctx, const PoolHandle& pool, const Appointment& a,
                       const std::string& assigned_by, const std::optional<std::string>& language) {
  auto conn = pool->acquire();
  if (!conn) return;
  Connection& db = conn->get();
  const auto patient = patient_name(db, a.patient_id);
  const auto assigner = account_name(db, assigned_by);
  const auto recipient = recipient_of(db, a.staff_id.value_or(""));
  if (!patient || !assigner || !recipient) return;
  const bool es = spanish(language);
  const std::string date = format_display_date(a.date, es);
  const std::string time = a.start_time;
  notify(ctx, db,
         {*recipient, "appointment_assignment", es ? "Nueva cita asignada" : "New Appointment Assignment",
          es ? fmt::format("{} le asignó una cita con {} el {} a las {}", *assigner, *patient, date, time)
             : fmt::format("{} has assigned you an appointment with {} on {} at {}", *assigner, *patient, date, time),
          "appointment", a.id, "/appointments", "high"});
}

void notify_answer(const AppContext& ctx, const PoolHandle& pool, const Appointment& stored,
                   const std::string& response, const std::optional<std::string>& language) {
  if (!stored.assigned_by || !stored.staff_id) return;
  auto conn = pool->acquire();
  if (!conn) return;
  Connection& db = conn->get();
  const auto patient = patient_name(db, stored.patient_id);
  const auto responder = staff_name(db, *stored.staff_id);
  if (!patient || !responder) return;
  const bool es = spanish(language);
  const std::string date = format_display_date(stored.date, es);
  std::string title, message;
  if (response == "accepted") {
    title = es ? "Cita aceptada" : "Appointment Accepted";
    message = es ? fmt::format("{} aceptó la cita con {} el {}", *responder, *patient, date)
                 : fmt::format("{} has accepted the appointment with {} on {}", *responder, *patient, date);
  } else if (response == "declined") {
    title = es ? "Cita rechazada" : "Appointment Declined";
    message = es ? fmt::format("{} rechazó la cita con {} el {}", *responder, *patient, date)
                 : fmt::format("{} has declined the appointment with {} on {}", *responder, *patient, date);
  } else {
    title = es ? "Cita delegada" : "Appointment Delegated";
    message = es ? fmt::format("{} delegó la cita con {} del {} a otro miembro", *responder, *patient, date)
                 : fmt::format("{} has delegated the appointment with {} on {} to another member", *responder,
                               *patient, date);
  }
  notify(ctx, db,
         {*stored.assigned_by, "assignment_response", title, message, "appointment", stored.id, "/appointments",
          "normal"});
}

Result<Appointment> read_live_in(Connection& db, std::string_view id) {
  ASSIGN_OR_RETURN(auto row, get_appointment(db, id));
  if (!row) return fail(std::string(kAppointmentNotFound));
  return std::move(*row);
}

nlohmann::json row_data(const Appointment& a, const std::optional<std::string>& accepted_by) {
  nlohmann::json data = sorted_json(json::encode(a));
  data["accepted_by_staff_id"] = accepted_by ? nlohmann::json(*accepted_by) : nullptr;
  return data;
}

}  // namespace

Result<std::set<std::string>> member_staff_ids(Connection& db, std::string_view user_id) {
  std::set<std::string> out{std::string(user_id)};
  for (const char* sql :
       {"SELECT staff_id FROM users WHERE id = ? AND staff_id IS NOT NULL",
        "SELECT s.id FROM org_member_mirror m JOIN staff s ON LOWER(TRIM(s.email)) = LOWER(TRIM(m.email)) AND "
        "COALESCE(s.is_deleted, 0) = 0 WHERE m.qv_user_id = ? AND TRIM(COALESCE(m.email, '')) != ''"}) {
    ASSIGN_OR_RETURN(auto st, db.prepare(sql));
    st.bind(1, user_id);
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      if (!st.is_null(0)) out.insert(st.text(0));
    }
  }
  return out;
}

std::string format_display_date(std::string_view date, bool es) {
  auto d = parse_date(date);
  if (!d) return std::string(date);
  return es ? fmt::format("{:02}/{:02}/{:04}", d->day, d->month, d->year)
            : fmt::format("{:02}/{:02}/{:04}", d->month, d->day, d->year);
}

Result<Appointment> assign_appointment(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                       const AssignAppointmentInput& input, const std::string& assigned_by,
                                       const std::string& now) {
  if (input.staff_id.empty()) return fail(std::string("Choose the member to assign."));
  Appointment a;
  {
    auto tx = WriteTransaction::begin(ctx, pool);
    if (!tx) return fail(tx.error());
    Connection& db = tx->db();
    ASSIGN_OR_RETURN(a, read_live_in(db, id));
    const std::string status = a.status.value_or("");
    if (is_closed_status(status)) return fail(fmt::format("Cannot assign members to a {} appointment.", status));
    a.staff_id = input.staff_id;
    a.assignment_status = "pending";
    a.assigned_by = assigned_by;
    a.assigned_at = now;
    a.updated_at = now;
    RETURN_IF_ERROR(db.execute(fmt::format("UPDATE appointments SET staff_id = ?, assignment_status = 'pending', "
                                           "assigned_by = ?, assigned_at = ?, accepted_by_staff_id = NULL, "
                                           "updated_at = ? WHERE id = ? AND {}",
                                           kLive),
                               input.staff_id, assigned_by, now, now, id));
    ASSIGN_OR_RETURN(auto v, tx->updated("appointments", a.id, row_data(a, std::nullopt)));
    (void)v;
    RETURN_IF_ERROR(tx->commit());
  }
  notify_assignment(ctx, pool, a, assigned_by, input.language);
  return a;
}

Result<Appointment> respond_to_assignment(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                          const RespondAssignmentInput& input, const std::set<std::string>& own_ids,
                                          const std::string& now) {
  Appointment stored;
  Appointment a;
  {
    auto tx = WriteTransaction::begin(ctx, pool);
    if (!tx) return fail(tx.error());
    Connection& db = tx->db();
    ASSIGN_OR_RETURN(stored, read_live_in(db, id));
    const std::string status = stored.status.value_or("");
    if (is_closed_status(status))
      return fail(fmt::format("Cannot respond to an assignment on a {} appointment.", status));

    std::string new_status;
    std::optional<std::string> new_staff;
    if (input.response == "accepted") {
      new_status = "accepted";
      new_staff = input.responder_id;
    } else if (input.response == "declined") {
      new_status = "declined";
    } else if (input.response == "delegated") {
      if (!input.delegate_to) return fail(std::string(kDelegateRequired));
      new_status = "pending";
      new_staff = input.delegate_to;
    } else {
      return fail(std::string(kInvalidResponse));
    }
    // Only the signed-in member answers, and only for themselves.
    if (!own_ids.contains(input.responder_id)) return fail(std::string(kAnswerNotNeeded));

    const std::optional<std::string> assigned_at = new_staff != stored.staff_id ? std::optional(now) : stored.assigned_at;
    const auto accepted_by = derive_accepted_by_staff(new_status, new_staff);
    RETURN_IF_ERROR(db.execute(fmt::format("UPDATE appointments SET assignment_status = ?, staff_id = ?, "
                                                    "assigned_at = ?, accepted_by_staff_id = ?, updated_at = ? WHERE "
                                                    "id = ? AND staff_id = ? AND assignment_status = 'pending' AND {}",
                                                    kLive),
                                        new_status, new_staff, assigned_at, accepted_by, now, id, input.responder_id));
    if (db.changes() == 0) return fail(std::string(kAnswerNotNeeded));
    a = stored;
    a.assignment_status = new_status;
    a.staff_id = new_staff;
    a.assigned_at = assigned_at;
    a.updated_at = now;
    ASSIGN_OR_RETURN(auto v, tx->updated("appointments", a.id, row_data(a, accepted_by)));
    (void)v;
    RETURN_IF_ERROR(tx->commit());
  }
  notify_answer(ctx, pool, stored, input.response, input.language);
  return a;
}

Result<std::vector<Appointment>> get_pending_assignments(Connection& db, std::string_view staff_id) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(fmt::format("SELECT {} FROM appointments WHERE staff_id = ? AND "
                                                          "assignment_status = 'pending' AND {} ORDER BY date ASC, "
                                                          "start_time ASC",
                                                          record_columns<Appointment>(), kLive)));
  st.bind(1, staff_id);
  auto rows = read_records<Appointment>(st);
  st.reset();
  return rows;
}

}  // namespace kalvoro::db::appointments
