#pragma once
// Calendar push: the links between appointments and events in a connected calendar.
#include "gateway/module.hpp"

namespace kalvoro::main {

void register_calendar_module(ModuleRegistry& registry);

}  // namespace kalvoro::main
