#pragma once
// Setting up this device's sync keys: a new master key with its 12-word recovery phrase, or the
// master key restored from such a phrase, and the device's own X25519 secret beside it. Both go to
// the OS keyring before the in-memory state changes; a failure leaves the state as it was.
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "crypto/crypto_state.hpp"
#include "core/keyring.hpp"

namespace kalvoro::crypto {

inline constexpr std::string_view kCryptoAlreadyBootstrapped = "crypto already bootstrapped";
inline constexpr std::string_view kDeviceKeypairNotBootstrapped = "device keypair not bootstrapped";
inline constexpr std::string_view kKeysUnreadableAtStart =
    "Could not read this device's existing keys from the OS keychain, so setting up new ones would overwrite them "
    "and lock you out of your own encrypted data. This is usually temporary. Close and reopen Kalvoro, and if it "
    "persists, restore from your recovery phrase instead.";
inline constexpr std::string_view kDeviceKeyUnreadableForRestore =
    "Could not read this device's key from the OS keychain. Restoring now would have to create a new one, and this "
    "device would stop receiving its private conversations. This is usually temporary: close Kalvoro, reopen it, "
    "and try again.";

// The user's message for a keyring write of `account` that failed.
std::string check_keyring_write(std::string_view account, const KeyringError& failure);

// {bootstrapped} under the shared lock.
bool crypto_bootstrap_status(const CryptoState& state);
// The device public key (standard base64), or "device keypair not bootstrapped".
Result<std::string> device_public_key(const CryptoState& state);

struct BootstrapOutcome {
  std::string recovery_phrase;
  std::string device_public_key;
  ~BootstrapOutcome() { wipe(recovery_phrase); }
};
Result<BootstrapOutcome> crypto_bootstrap(CryptoState& state, Keyring& keyring);
// Answers the device public key.
Result<std::string> crypto_restore_from_phrase(CryptoState& state, Keyring& keyring, std::string_view phrase);

}  // namespace kalvoro::crypto
