#pragma once
// The patient register, each patient's follow-ups and the visit history of the chart.
#include "gateway/module.hpp"

namespace kalvoro::main {

void register_patients_module(ModuleRegistry& registry);

}  // namespace kalvoro::main
