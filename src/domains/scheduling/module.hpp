#pragma once
// Appointments and visits: booking, series, assignment and answers, the services, plans, prescriptions and materials of a visit, and its completion.
#include "gateway/module.hpp"

namespace kalvoro::main {

void register_scheduling_module(ModuleRegistry& registry);

}  // namespace kalvoro::main
