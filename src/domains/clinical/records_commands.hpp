#pragma once
// get_records, get_records_by_patient, get_record, get_patients_with_trendable_values, create_record,
// update_record, delete_record, list_record_templates, upsert_record_template, delete_record_template.
#include "gateway/gateway.hpp"

namespace kalvoro::main {

void register_record_commands(CommandRegistry& registry);

}  // namespace kalvoro::main
