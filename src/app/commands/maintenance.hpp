#pragma once
// Database maintenance from the Settings page: health report, table statistics, integrity check,
// VACUUM; and the demonstration data set (create, detect, clear).
#include "gateway/gateway.hpp"

namespace kalvoro::main {

void register_maintenance_commands(CommandRegistry& registry);

}  // namespace kalvoro::main
