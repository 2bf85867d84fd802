#pragma once
// The practice's devices: the directory of device keys that each device publishes.
#include "gateway/module.hpp"

namespace kalvoro::main {

void register_peers_module(ModuleRegistry& registry);

}  // namespace kalvoro::main
