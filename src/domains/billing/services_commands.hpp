#pragma once
// The service catalogue commands (categories, services, recipes and capacity) and the billing of
// visits: the invoice of an appointment, the reconciliation of its material lines and the CFDI
// pre-invoice export.
#include "gateway/gateway.hpp"

namespace kalvoro::main {

void register_services_commands(CommandRegistry& registry);
void register_visit_billing_commands(CommandRegistry& registry);

}  // namespace kalvoro::main
