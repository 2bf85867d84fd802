/*
 * Registers the appointment commands, each a lambda that takes its decoded arguments, calls the
 * appointment functions of the store and shapes the answer. Reads run on a database connection,
 * and the lists that can be paged share one helper that checks the range before it queries. Writes
 * go through the Writer's app and pool, and only after the store call has succeeded is the
 * appointment queued for the calendar push, so a queue failure is logged while the command still
 * answers with its result. Booking and editing take the assigner from the session, not from the
 * caller.
 */
#include "domains/scheduling/appointments_commands.hpp"

#include <iostream>

#include <fmt/format.h>

#include "domains/calendar/queue.hpp"
#include "core/ids.hpp"
#include "domains/scheduling/appointments.hpp"
#include "domains/scheduling/booking.hpp"
#include "gateway/common.hpp"

namespace kalvoro::main {
namespace {

namespace appts = db::appointments;
using appts::Appointment;

// Without `page` a list answers the whole array; with it, {"appointments": [...], "total": n}.
struct AppointmentPage {
  std::vector<Appointment> appointments;
  // Counted for the same request without the page: with 45 matches and a limit of 20,
  // `appointments` holds at most 20 while this stays 45.
  std::int64_t total = 0;
  KALVORO_JSON_RECORD(AppointmentPage, appointments, total)
};
// The whole list is written as its rows are read.
using AppointmentList = std::variant<db::RecordRows<Appointment>, AppointmentPage>;
// The whole list also answers a search: the matches, each with its patient's name.
using SearchableAppointmentList =
    std::variant<db::RecordRows<Appointment>, AppointmentPage, std::vector<appts::AppointmentMatch>>;

// Shared by the single and the recurring booking; the single one leaves the recurrence fields of
// `input` unread.
struct CreateArgs {
  appts::CreateAppointmentInput input;
  KALVORO_ARGS(CreateArgs, input)
};
// `from` .. `to` (both included) narrow a list to the dates a calendar shows.
// `query` (with `types` and `statuses`, the codes whose labels hold it) narrows the list to its
// matches, at most `limit`.
struct RangeArgs {
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<PageArg> page;
  std::optional<std::string> query;
  std::optional<std::int64_t> limit;
  std::optional<std::vector<std::string>> types;
  std::optional<std::vector<std::string>> statuses;
  KALVORO_ARGS(RangeArgs, from, to, page, query, limit, types, statuses)
};
struct DateArgs {
  std::string date;
  KALVORO_ARGS(DateArgs, date)
};
struct PatientArgs {
  std::string patient_id;
  std::optional<PageArg> page;
  KALVORO_ARGS(PatientArgs, patient_id, page)
};
struct StaffArgs {
  std::string staff_id;
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<PageArg> page;
  KALVORO_ARGS(StaffArgs, staff_id, from, to, page)
};
struct StatusArgs {
  std::string status;
  std::optional<PageArg> page;
  KALVORO_ARGS(StatusArgs, status, page)
};
struct UpdateArgs {
  std::string id;
  appts::UpdateAppointmentInput input;
  KALVORO_ARGS(UpdateArgs, id, input)
};
struct CancelArgs {
  std::string id;
  std::optional<std::string> reason;
  KALVORO_ARGS(CancelArgs, id, reason)
};
struct ConflictArgs {
  std::optional<std::string> staff_id;
  std::string date;
  std::string start_time;
  std::string end_time;
  std::optional<std::string> exclude_id;
  KALVORO_ARGS(ConflictArgs, staff_id, date, start_time, end_time, exclude_id)
};

// A range bound must be a calendar date: a malformed one would quietly compare as text.
Status check_range(const std::optional<std::string>& from, const std::optional<std::string>& to) {
  // An absent bound is skipped. The two are checked one after the other and not compared, so when
  // both are malformed the error names `from`.
  for (const auto* bound : {&from, &to})
    if (*bound)
      if (auto d = appts::parse_date(**bound); !d) return fail(fmt::format("Invalid date range: {}: {}", **bound, d.error()));
  return ok();
}

// Gives the two forms of a list. Without a page the prepared statement itself is the answer and
// its rows are read later; with one, the rows are read here and counted. Either way the range is
// checked before a statement is prepared.
Result<AppointmentList> list(db::Connection& db, const appts::ListRequest& request,
                             const std::optional<PageArg>& page_arg) {
  RETURN_IF_ERROR(check_range(request.from, request.to));
  if (!page_arg) {
    const auto q = appts::list_query(request, std::nullopt);
    ASSIGN_OR_RETURN(auto st, db.prepare(q.sql));
    // The query carries its values apart from its text, so they are bound here, and the statement
    // is then moved into the answer because it has to outlive this call.
    q.bind(st);
    return AppointmentList{db::RecordRows<Appointment>{std::move(st)}};
  }
  RETURN_IF_ERROR(check_page(*page_arg, appts::kMaxPageLimit));
  // Rows and total come from two queries on the same `request`. A new filter belongs in the
  // request, where both see it; put into one query alone, it would make the total disagree with
  // the pages.
  ASSIGN_OR_RETURN(auto rows, appts::list_appointments(db, request, appts::PageRequest{page_arg->offset, page_arg->limit}));
  ASSIGN_OR_RETURN(auto total, appts::count_appointments(db, request));
  return AppointmentList{AppointmentPage{std::move(rows), total}};
}

// A booking that names an assigner records the member signed in here instead.
void signed_in_assigner(const session_state::SessionState& session, appts::CreateAppointmentInput& input) {
  // With neither field set the booking stays without an assigner. Otherwise the session's value
  // replaces whatever the caller sent, also when only `assigned_by` was given.
  if (input.staff_id || input.assigned_by) input.assigned_by = session.read_session_value();
}

// After the commit: the calendar push learns of the booking; its failure only shows in the log.
template <class Report>
void hand_to_calendar(Writer& w, const std::string& appointment_id, Report report) {
  // Returns nothing on purpose of the flow: the booking is already committed, so a failed enqueue
  // must not turn into a failed command. `report` lets each caller word its own log line.
  if (!calendar_sync::is_calendar_sync_enabled(w.pool)) return;
  if (auto q = calendar_sync::enqueue_calendar_upsert(w.app(), w.pool, appointment_id); !q) report(q.error());
}

}  // namespace

void register_appointment_commands(CommandRegistry& registry) {
  registry.command("create_appointment", [](Writer& w, std::shared_ptr<session_state::SessionState> session,
                                            CreateArgs a) -> Result<Appointment> {
    // Has to come before the store call, which copies `assigned_by` from the input into the new
    // row.
    signed_in_assigner(*session, a.input);
    ASSIGN_OR_RETURN(auto booked, appts::create_appointment(w.app(), w.pool, a.input, new_uuid_v4(), w.now));
    hand_to_calendar(w, booked.id, [](const std::string& error) {
      std::cerr << "[calendar-sync] enqueue failed for appointment: " << error << "\n";
    });
    return booked;
  });

  registry.command("create_recurring_appointments", [](Writer& w, std::shared_ptr<session_state::SessionState> session,
                                                       CreateArgs a) -> Result<appts::AppointmentSeriesResult> {
    signed_in_assigner(*session, a.input);
    // Passes the id generator itself rather than one id, because the number of occurrences is
    // known only once the recurrence has been expanded.
    ASSIGN_OR_RETURN(auto series, appts::create_recurring_appointments(w.app(), w.pool, a.input, new_uuid_v4, w.now));
    // Each occurrence is queued by itself; when one fails, its id is logged and the loop goes on
    // with the next.
    for (const auto& booked : series.appointments)
      hand_to_calendar(w, booked.id, [&](const std::string& error) {
        std::cerr << "[recurring] calendar-sync enqueue failed for " << booked.id << ": " << error << "\n";
      });
    return series;
  });

  registry.command("get_appointment", [](db::Connection& db, IdArgs a) { return appts::get_appointment(db, a.id); });

  registry.command("get_appointments", [](db::Connection& db, RangeArgs a) -> Result<SearchableAppointmentList> {
    const appts::ListRequest request{appts::AppointmentList::All, {}, a.from, a.to};
    // Stands before the branch on `query`, so a limit, types or statuses sent without a query pass
    // through this check too.
    RETURN_IF_ERROR(check_search(a.query, a.limit, a.page.has_value(), a.types || a.statuses));
    if (!a.query) {
      ASSIGN_OR_RETURN(auto whole, list(db, request, a.page));
      // `list` answers a variant of two forms and this command one of three. The two types do not
      // convert into each other, so the form held is moved across; a whole list keeps its unread
      // statement.
      return std::visit([](auto&& v) { return SearchableAppointmentList{std::move(v)}; }, std::move(whole));
    }
    // The plain list has its range checked inside `list`; a search does not pass through there and
    // needs the check here.
    RETURN_IF_ERROR(check_range(a.from, a.to));
    ASSIGN_OR_RETURN(auto found, appts::search_appointments(
                                     db, request,
                                     {*a.query, a.types.value_or(std::vector<std::string>{}),
                                      a.statuses.value_or(std::vector<std::string>{})},
                                     a.limit));
    return SearchableAppointmentList{std::move(found)};
  });
  // The date goes in as the request's key, the slot that holds the patient, the staff member or
  // the status in the commands below.
  registry.command("get_appointments_by_date", [](db::Connection& db, DateArgs a) {
    return appts::list_appointments(db, {appts::AppointmentList::Date, a.date, std::nullopt, std::nullopt});
  });
  registry.command("get_appointments_by_patient", [](db::Connection& db, PatientArgs a) {
    return list(db, {appts::AppointmentList::Patient, a.patient_id, std::nullopt, std::nullopt}, a.page);
  });
  // Of the lists with a key, this one alone also passes on a date range.
  registry.command("get_appointments_by_staff", [](db::Connection& db, StaffArgs a) {
    return list(db, {appts::AppointmentList::Staff, a.staff_id, a.from, a.to}, a.page);
  });
  registry.command("get_appointments_by_status", [](db::Connection& db, StatusArgs a) {
    return list(db, {appts::AppointmentList::Status, a.status, std::nullopt, std::nullopt}, a.page);
  });

  registry.command("check_appointment_conflicts", [](db::Connection& db, ConflictArgs a) {
    // The fields are filled by position and several are strings, so two swapped ones would still
    // compile.
    return appts::check_conflicts(db, {a.staff_id, a.date, a.start_time, a.end_time, a.exclude_id});
  });

  // The page cannot answer for the assignee nor name someone else as the assigner.
  registry.command("update_appointment", [](Writer& w, std::shared_ptr<session_state::SessionState> session,
                                            UpdateArgs a) -> Result<Appointment> {
    a.input.assignment_status = std::nullopt;
    a.input.assigned_by = {};
    // The signed-in member goes in as an argument of its own, beside the input whose two
    // assignment fields were just emptied.
    ASSIGN_OR_RETURN(auto edited, appts::update_appointment(w.app(), w.pool, a.id, a.input, w.now,
                                                            session->read_session_value()));
    hand_to_calendar(w, edited.id, [](const std::string& error) {
      std::cerr << "[calendar-sync] enqueue failed for appointment: " << error << "\n";
    });
    return edited;
  });
  // A completed appointment is queued as an upsert, like a new or edited one, whereas cancelling
  // queues a delete.
  registry.command("complete_appointment", [](Writer& w, IdArgs a) -> Result<Appointment> {
    ASSIGN_OR_RETURN(auto done, appts::complete_appointment(w.app(), w.pool, a.id, w.now));
    hand_to_calendar(w, done.id, [](const std::string& error) {
      std::cerr << "[calendar-sync] enqueue failed for appointment: " << error << "\n";
    });
    return done;
  });
  registry.command("cancel_appointment", [](Writer& w, CancelArgs a) -> Result<Appointment> {
    ASSIGN_OR_RETURN(auto cancelled, appts::cancel_appointment(w.app(), w.pool, a.id, a.reason, w.now));
    // The cancelled row is still returned to the caller, but for the calendar it counts as a
    // removal, so this goes to the delete queue and not through `hand_to_calendar`, which queues
    // upserts.
    if (auto q = calendar_sync::enqueue_calendar_delete(w.app(), w.pool, cancelled.id); !q)
      std::cerr << "[calendar-sync] delete-enqueue failed for appointment: " << q.error() << "\n";
    return cancelled;
  });
  registry.command("delete_appointment", [](Writer& w, IdArgs a) -> Status {
    ASSIGN_OR_RETURN(bool deleted, appts::delete_appointment(w.app(), w.pool, a.id, w.now));
    // Having deleted nothing is no error: the command answers ok and queues nothing. The store
    // call gives back just a flag, so the delete below uses the caller's id.
    if (!deleted) return ok();
    if (auto q = calendar_sync::enqueue_calendar_delete(w.app(), w.pool, a.id); !q)
      std::cerr << "[calendar-sync] delete-enqueue failed for appointment: " << q.error() << "\n";
    return ok();
  });
}

}  // namespace kalvoro::main
