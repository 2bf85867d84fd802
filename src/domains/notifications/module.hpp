#pragma once
// The in-app notices addressed to each member and the reminder scan that produces them.
#include "gateway/module.hpp"

namespace kalvoro::main {

void register_notifications_module(ModuleRegistry& registry);

}  // namespace kalvoro::main
