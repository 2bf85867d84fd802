#include "crypto/crypto_state.hpp"

#include <sodium.h>

#include <algorithm>

namespace kalvoro::crypto {

CryptoState load_crypto_state(Keyring& keyring, std::ostream& err) {
  CryptoState state;

  auto master = keyring_get_bytes(keyring, kAppService, kSyncMasterKeyAccount);
  if (master) {
    if (master->size() == 32) {
      state.master_key.emplace();
      std::copy(master->begin(), master->end(), state.master_key->begin());
    } else {
      state.key_read_failed = true;
      err << "crypto: failed to load master key from keyring: "
          << KeyringError{KeyringErrorKind::InvalidFormat, {}}.text() << "\n";
    }
    sodium_memzero(master->data(), master->size());
  } else if (master.error().kind != KeyringErrorKind::NotFound) {
    state.key_read_failed = true;
    err << "crypto: failed to load master key from keyring: " << master.error().text() << "\n";
  }

  auto secret = keyring_get_bytes(keyring, kAppService, kSyncDeviceSecretAccount);
  if (secret) {
    if (secret->size() == 32) {
      state.device_secret.emplace();
      std::copy(secret->begin(), secret->end(), state.device_secret->begin());
    } else {
      state.key_read_failed = true;
      err << "crypto: stored device secret invalid: invalid secret key length: expected 32 bytes, got "
          << secret->size() << "\n";
    }
    // The temporary copy of the secret does not outlive this call.
    sodium_memzero(secret->data(), secret->size());
  } else if (secret.error().kind != KeyringErrorKind::NotFound) {
    state.key_read_failed = true;
    err << "crypto: failed to load device secret from keyring: " << secret.error().text() << "\n";
  }
  return state;
}

}  // namespace kalvoro::crypto
