#pragma once
// crypto_bootstrap_status, crypto_get_device_public_key, crypto_bootstrap, crypto_restore_from_phrase:
// the commands with which the encryption set-up screen gives this device its sync keys;
// crypto_consume_pending_envelopes, crypto_publish_identity_key, crypto_enroll_peers and
// device_key_holds: the hand-over of the master key between devices through the key service.
#include <memory>
#include <ostream>

#include "crypto/transport.hpp"
#include "gateway/gateway.hpp"

namespace kalvoro::main {

void register_crypto_commands(CommandRegistry& registry);

// The key-service client of this program: the effective cloud endpoint and the signed-in member's
// access token as the service token.
crypto::KeyServiceClient key_service_client(const AppHandle& app);

// The pass of the background loop "crypto-reconcile", with its own memory of reported failures.
std::function<void()> key_envelope_reconcile_pass(std::weak_ptr<AppHandle> app, std::ostream& out, std::ostream& err);

}  // namespace kalvoro::main
