/*
 * Hands out the KALVORO_VERSION macro as the program's version text.
 */
#include "core/version.hpp"

namespace kalvoro {
std::string_view app_version() { return KALVORO_VERSION; }
}  // namespace kalvoro
