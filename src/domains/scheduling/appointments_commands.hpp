#pragma once
// The appointment book: create_appointment, create_recurring_appointments, get_appointment,
// get_appointments, get_appointments_by_date, get_appointments_by_patient, get_appointments_by_staff,
// get_appointments_by_status, check_appointment_conflicts.
#include "gateway/gateway.hpp"

namespace kalvoro::main {

void register_appointment_commands(CommandRegistry& registry);

}  // namespace kalvoro::main
