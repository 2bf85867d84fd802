#pragma once
// Reports and the audit trail: read across the practice, written by nobody here.
#include "gateway/module.hpp"

namespace kalvoro::main {

void register_reports_module(ModuleRegistry& registry);

}  // namespace kalvoro::main
