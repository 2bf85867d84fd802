#pragma once
// The inventory commands: categories, locations, items, stock movements, stock by location and
// lots (creation, edit, removal, expiry list and the recall lookup).
#include "gateway/gateway.hpp"

namespace kalvoro::main {

void register_inventory_commands(CommandRegistry& registry);

}  // namespace kalvoro::main
