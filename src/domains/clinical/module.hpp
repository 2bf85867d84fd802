#pragma once
// Clinical records and their templates, prescription templates and treatment-plan templates.
#include "gateway/module.hpp"

namespace kalvoro::main {

void register_clinical_module(ModuleRegistry& registry);

}  // namespace kalvoro::main
