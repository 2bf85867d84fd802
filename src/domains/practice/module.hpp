#pragma once
// The practice itself: branding and tax settings, the practice profile, staff, local users and roles, the members' specialties and the organization's name.
#include "gateway/module.hpp"

namespace kalvoro::main {

void register_practice_module(ModuleRegistry& registry);

}  // namespace kalvoro::main
