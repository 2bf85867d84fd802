#pragma once
// create_patient, update_patient, get_patient, get_patients, get_all_patients, get_archived_patients,
// search_patients.
#include "gateway/gateway.hpp"

namespace kalvoro::main {

void register_patient_commands(CommandRegistry& registry);

}  // namespace kalvoro::main
