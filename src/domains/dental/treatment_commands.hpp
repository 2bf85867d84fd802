#pragma once
// Dental treatment: list_dental_procedures, upsert_dental_procedure, delete_dental_procedure,
// get_treatment_items, add_treatment_item, update_treatment_item_status, delete_treatment_item,
// bill_treatment_items and get_dental_report.
#include "gateway/gateway.hpp"

namespace kalvoro::main {

void register_treatment_commands(CommandRegistry& registry);

}  // namespace kalvoro::main
