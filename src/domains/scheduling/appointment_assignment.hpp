#pragma once
// Assigning an appointment to a staff member and the member's answer: accept, decline or hand it to
// another member. The member is told of a new assignment and the assigner of the answer by an
// in-app notice in the language asked for. Who assigns and who answers is the member signed in on
// this device, never a name the page sends.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "domains/scheduling/appointments.hpp"
#include "store/pool.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db::appointments {

inline constexpr std::string_view kAnswerNotNeeded = "This assignment no longer needs your answer.";
inline constexpr std::string_view kDelegateRequired = "delegate_to is required for delegation";
inline constexpr std::string_view kInvalidResponse =
    "Invalid response. Must be 'accepted', 'declined', or 'delegated'";

// The page's part of an assignment; whoever assigns is the signed-in member.
struct AssignAppointmentInput {
  std::string staff_id;
  std::optional<std::string> language;
  KALVORO_JSON_RECORD(AssignAppointmentInput, staff_id, language)
};
// The page's part of an answer. `responder_id` names the staff member answering; it counts only
// when it is one of the signed-in member's own identities.
struct RespondAssignmentInput {
  std::string response;
  std::string responder_id;
  std::optional<std::string> delegate_to;
  std::optional<std::string> language;
  KALVORO_JSON_RECORD(RespondAssignmentInput, response, responder_id, delegate_to, language)
};

// The ids an assignment may name for the signed-in member `user_id`: the account id itself, the
// staff member of its local account and the live staff rows sharing its organization e-mail.
Result<std::set<std::string>> member_staff_ids(Connection& db, std::string_view user_id);

// A date "%Y-%m-%d" as the notices show it: DD/MM/YYYY in Spanish, MM/DD/YYYY otherwise; any other
// text as it is.
std::string format_display_date(std::string_view date, bool spanish);

// Assigns an open appointment to `staff_id`, made by `assigned_by` (the signed-in member): the
// answer becomes "pending". After the commit the member's account gets a notice; a notice that
// cannot be written never undoes the assignment.
Result<Appointment> assign_appointment(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                       const AssignAppointmentInput& input, const std::string& assigned_by,
                                       const std::string& now);

// The assigned member's answer. `own_ids` are the signed-in member's identities: an answer naming
// another member, or an assignment that no longer waits, is refused with kAnswerNotNeeded. The
// assigner is told of the answer after the commit.
Result<Appointment> respond_to_assignment(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                          const RespondAssignmentInput& input, const std::set<std::string>& own_ids,
                                          const std::string& now);

// The live appointments waiting for `staff_id`'s answer, soonest first.
Result<std::vector<Appointment>> get_pending_assignments(Connection& db, std::string_view staff_id);

}  // namespace kalvoro::db::appointments
