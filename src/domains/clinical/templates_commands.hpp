#pragma once
// The treatment plan template commands (templates, milestones, planned materials and capacity) and
// the prescription template commands (templates, medication lines and fill capacity).
#include "gateway/gateway.hpp"

namespace kalvoro::main {

void register_treatment_plan_commands(CommandRegistry& registry);
void register_prescription_template_commands(CommandRegistry& registry);

}  // namespace kalvoro::main
