#pragma once
// get_patient_history, list_appointment_history, create_patient_followup, update_patient_followup,
// complete_patient_followup, delete_patient_followup, list_patient_followups, list_upcoming_followups.
#include "gateway/gateway.hpp"

namespace kalvoro::main {

void register_patient_chart_commands(CommandRegistry& registry);

}  // namespace kalvoro::main
