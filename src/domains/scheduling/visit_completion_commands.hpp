#pragma once
// Used materials and visit completion: add_used_material, remove_used_material, get_used_materials,
// replace_used_materials, get_visit_completion_conflict, complete_visit.
#include "gateway/gateway.hpp"

namespace kalvoro::main {

void register_visit_completion_commands(CommandRegistry& registry);

}  // namespace kalvoro::main
