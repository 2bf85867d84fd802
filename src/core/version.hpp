#pragma once
#include <string_view>

namespace kalvoro {
// The running program's version, "MAJOR.MINOR.PATCH".
std::string_view app_version();
}  // namespace kalvoro
