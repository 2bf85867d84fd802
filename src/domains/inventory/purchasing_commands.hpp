#pragma once
// The purchase-order commands: list, create, update, delete, receive into stock, and the report of
// receipts that disagree across devices.
#include "gateway/gateway.hpp"

namespace kalvoro::main {

void register_purchasing_commands(CommandRegistry& registry);

}  // namespace kalvoro::main
