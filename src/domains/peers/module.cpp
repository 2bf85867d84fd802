#include "domains/peers/module.hpp"


namespace kalvoro::main {

void register_peers_module(ModuleRegistry& registry) {
  registry.begin("peers");
  registry.owns("org_device_keys");
}

}  // namespace kalvoro::main
