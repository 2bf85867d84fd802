#pragma once
#include "gateway/gateway.hpp"

namespace kalvoro::main {

// Treatment plan templates attached to appointments, and the materials summary of a visit.
void register_appointment_plan_commands(CommandRegistry& registry);

}  // namespace kalvoro::main
