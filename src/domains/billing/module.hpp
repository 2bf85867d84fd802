#pragma once
// Services and billing: the service catalogue and its recipes, invoices with their lines and payments, visit billing and the CFDI pre-invoice export.
#include "gateway/module.hpp"

namespace kalvoro::main {

void register_billing_module(ModuleRegistry& registry);

}  // namespace kalvoro::main
