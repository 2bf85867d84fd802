#pragma once
// Series edits and the assignment workflow: update_appointment_series, assign_appointment,
// respond_to_assignment, get_pending_assignments, get_my_pending_assignments.
#include "gateway/gateway.hpp"

namespace kalvoro::main {

void register_appointment_answer_commands(CommandRegistry& registry);

}  // namespace kalvoro::main
