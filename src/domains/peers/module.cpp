#include "domains/peers/module.hpp"

#include "domains/peers/bridges.hpp"

namespace kalvoro::main {

void register_peers_module(ModuleRegistry& registry) {
  registry.begin("peers");
  registry.owns("org_device_keys", db::peers::device_key_bridge());
}

}  // namespace kalvoro::main
