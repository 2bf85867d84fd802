#include "domains/scheduling/appointment_answers_commands.hpp"

#include <algorithm>
#include <iostream>
#include <set>
#include <tuple>

#include "domains/calendar/queue.hpp"
#include "domains/scheduling/appointment_assignment.hpp"
#include "domains/scheduling/appointment_series.hpp"
#include "gateway/common.hpp"

namespace kalvoro::main {
namespace {

namespace appts = db::appointments;
using appts::Appointment;
using session_state::SessionState;

struct SeriesArgs {
  std::string id;
  appts::UpdateAppointmentInput input;
  std::optional<std::string> scope;  // "all" (the default) or "following"
  KALVORO_ARGS(SeriesArgs, id, input, scope)
};
struct AssignArgs {
  std::string id;
  appts::AssignAppointmentInput input;
  KALVORO_ARGS(AssignArgs, id, input)
};
struct RespondArgs {
  std::string id;
  appts::RespondAssignmentInput input;
  KALVORO_ARGS(RespondArgs, id, input)
};
struct PendingArgs {
  std::string staff_id;
  KALVORO_ARGS(PendingArgs, staff_id)
};

}  // namespace

void register_appointment_answer_commands(CommandRegistry& registry) {
  // Who made an assignment is the member signed in here; an answer is only ever the assignee's own,
  // so the page's assigner and answer fields are set aside.
  registry.command("update_appointment_series", [](Writer& w, std::shared_ptr<SessionState> session,
                                                   SeriesArgs a) -> Result<appts::AppointmentSeriesResult> {
    ASSIGN_OR_RETURN(auto scope, appts::parse_series_scope(a.scope.value_or("all")));
    a.input.assignment_status = std::nullopt;
    a.input.assigned_by = {};
    ASSIGN_OR_RETURN(auto series, appts::update_appointment_series(w.app(), w.pool, a.id, a.input, scope,
                                                                    session->read_session_value(), w.now));
    for (const auto& edited : series.appointments) {
      if (!calendar_sync::is_calendar_sync_enabled(w.pool)) continue;
      if (auto q = calendar_sync::enqueue_calendar_upsert(w.app(), w.pool, edited.id); !q)
        std::cerr << "[series-edit] calendar-sync enqueue failed for " << edited.id << ": " << q.error() << "\n";
    }
    return series;
  });

  registry.command("assign_appointment",
                   [](Writer& w, std::shared_ptr<SessionState> session, AssignArgs a) -> Result<Appointment> {
                     ASSIGN_OR_RETURN(auto user, session->require_session_value());
                     return appts::assign_appointment(w.app(), w.pool, a.id, a.input, user, w.now);
                   });

  registry.command("respond_to_assignment",
                   [](Writer& w, std::shared_ptr<SessionState> session, RespondArgs a) -> Result<Appointment> {
                     ASSIGN_OR_RETURN(auto user, session->require_session_value());
                     std::set<std::string> own;
                     {
                       auto conn = w.pool->acquire();
                       if (!conn) return fail(conn.error());
                       ASSIGN_OR_RETURN(own, appts::member_staff_ids(conn->get(), user));
                     }
                     return appts::respond_to_assignment(w.app(), w.pool, a.id, a.input, own, w.now);
                   });

  registry.command("get_pending_assignments",
                   [](db::Connection& db, PendingArgs a) { return appts::get_pending_assignments(db, a.staff_id); });

  // What waits for the signed-in member's own answer, under any of the member's identities.
  registry.command("get_my_pending_assignments", [](db::Connection& db, std::shared_ptr<SessionState> session) -> Result<std::vector<Appointment>> {
    auto user = session->read_session_value();
    if (!user) return std::vector<Appointment>{};
    ASSIGN_OR_RETURN(auto ids, appts::member_staff_ids(db, *user));
    std::vector<Appointment> out;
    for (const auto& id : ids) {
      ASSIGN_OR_RETURN(auto rows, appts::get_pending_assignments(db, id));
      for (auto& r : rows) out.push_back(std::move(r));
    }
    std::stable_sort(out.begin(), out.end(), [](const Appointment& x, const Appointment& y) {
      return std::tie(x.date, x.start_time) < std::tie(y.date, y.start_time);
    });
    return out;
  });
}

}  // namespace kalvoro::main
