#pragma once
// Team chat: rooms, members, messages, read states and reactions, and the queues that carry sealed rows between devices.
#include "gateway/module.hpp"

namespace kalvoro::main {

void register_chat_module(ModuleRegistry& registry);

}  // namespace kalvoro::main
