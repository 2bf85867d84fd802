#pragma once
// The interface's generated command file (ui/src/shell/generated/commands.ts): the command map, the
// permissions and the records the registered commands use, from their typed handlers.
#include <string>
#include <vector>

#include "gateway/gateway.hpp"

namespace kalvoro::main {

// The checked-in interface file: command map, permissions and the records they use.
struct BridgeTypes {
  std::string text;
  std::vector<std::string> problems;  // untyped handlers, clashing record names
};
BridgeTypes generate_bridge_types(const CommandRegistry& registry);

}  // namespace kalvoro::main
