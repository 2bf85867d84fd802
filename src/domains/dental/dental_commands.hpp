#pragma once
// The dental chart: set_dental_condition, get_dental_conditions, delete_dental_condition,
// link_dental_condition_treatment, get_patients_with_odontograms, create_perio_exam, get_perio_exams, get_perio_measurements,
// set_perio_measurement, delete_perio_exam; the images: get_dental_images, store_dental_image,
// get_dental_image_original, delete_dental_image.
#include "gateway/gateway.hpp"

namespace kalvoro::main {

void register_dental_commands(CommandRegistry& registry);

}  // namespace kalvoro::main
