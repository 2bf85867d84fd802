#pragma once
// Dental operations: list_operatories, upsert_operatory, delete_operatory, set_appointment_operatory,
// get_appointment_operatory, get_patient_recare, get_due_recare, upsert_recare, delete_recare,
// get_lab_cases, upsert_lab_case, delete_lab_case, get_reminder_worklist, mark_reminded.
#include "gateway/gateway.hpp"

namespace kalvoro::main {

void register_dental_ops_commands(CommandRegistry& registry);

}  // namespace kalvoro::main
