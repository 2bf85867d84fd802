#pragma once
// Dentistry: the tooth chart and its conditions, images, periodontal exams, procedures and treatment items, lab cases, recalls and operatories.
#include "gateway/module.hpp"

namespace kalvoro::main {

void register_dental_module(ModuleRegistry& registry);

}  // namespace kalvoro::main
