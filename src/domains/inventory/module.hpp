#pragma once
// Stock: items, categories, locations, lots and stock levels, the append-only ledger of movements, reservations and purchase orders.
#include "gateway/module.hpp"

namespace kalvoro::main {

void register_inventory_module(ModuleRegistry& registry);

}  // namespace kalvoro::main
