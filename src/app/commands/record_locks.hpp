#pragma once
// check_record_lock, acquire_record_lock, release_record_lock.
#include "gateway/gateway.hpp"

namespace kalvoro::main {

void register_record_lock_commands(CommandRegistry& registry);

}  // namespace kalvoro::main
