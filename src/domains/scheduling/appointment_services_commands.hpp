#pragma once
#include "gateway/gateway.hpp"

namespace kalvoro::main {

// Service lines of appointments, their fee conflicts, and the materials planned on appointments.
void register_appointment_service_commands(CommandRegistry& registry);

}  // namespace kalvoro::main
