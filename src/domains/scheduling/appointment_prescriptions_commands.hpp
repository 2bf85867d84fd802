#pragma once
// Prescriptions issued on appointments: attach_prescription_to_appointment,
// list_appointment_prescriptions, detach_prescription_from_appointment, update_appointment_prescription.
#include "gateway/gateway.hpp"

namespace kalvoro::main {

void register_appointment_prescription_commands(CommandRegistry& registry);

}  // namespace kalvoro::main
