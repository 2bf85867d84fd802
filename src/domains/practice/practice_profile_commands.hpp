#pragma once
// get_practice_profile, save_practice_profile, save_tooth_numbering, save_dental_image_types,
// save_document_categories; get_member_specialty, list_member_specialties, set_member_specialty,
// set_member_license.
#include "gateway/gateway.hpp"

namespace kalvoro::main {

void register_practice_profile_commands(CommandRegistry& registry);

}  // namespace kalvoro::main
