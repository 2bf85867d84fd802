#pragma once
// The report commands (practice statistics, material and patient reports) and the audit-log
// commands.
#include "gateway/gateway.hpp"

namespace kalvoro::main {

void register_report_commands(CommandRegistry& registry);

}  // namespace kalvoro::main
