#pragma once
// crypto_bootstrap_status, crypto_get_device_public_key, crypto_bootstrap, crypto_restore_from_phrase:
// the commands with which the encryption set-up screen gives this device its sync keys.
#include "main/gateway.hpp"

namespace kalvoro::main {

void register_crypto_commands(CommandRegistry& registry);

}  // namespace kalvoro::main
