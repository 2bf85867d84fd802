/*
 * Gives a device its two sync keys: a master key derived from the recovery phrase and a random
 * device secret that the phrase cannot bring back. Bootstrap makes both, while restore derives the
 * master key again and keeps a device secret it can find. Both write to the keyring first and
 * assign the shared CryptoState last, under its exclusive lock; the status and public key calls
 * read it under a shared lock.
 */
#include "crypto/sync_keys.hpp"

#include <mutex>

#include "core/codec.hpp"
#include "crypto/cipher.hpp"
#include "crypto/kdf.hpp"

namespace kalvoro::crypto {

std::string check_keyring_write(std::string_view account, const KeyringError& failure) {
  std::string detail;
  switch (failure.kind) {
    case KeyringErrorKind::Backend: detail = failure.detail; break;
    case KeyringErrorKind::NotFound: detail = "entry missing immediately after write"; break;
    case KeyringErrorKind::InvalidFormat: detail = "stored value had unexpected format"; break;
  }
  std::string text = "CRYPTO_KEYRING_UNAVAILABLE: Failed to persist '" + std::string(account) + "' to the OS keyring (" +
                     detail + ").\n\n";
  text += "Kalvoro stores its encryption keys in the OS keyring so they are protected by your user account.\n";
  text +=
      "- Windows: Credential Manager should be running. Reopen Services.msc and start \"Credential Manager\" if it is "
      "stopped.\n";
  text += "- macOS: Open Keychain Access and verify the login keychain is unlocked.\n";
  text += "- Linux: install gnome-keyring (or kwallet) and ensure the daemon is running before relaunching Kalvoro.\n\n";
  text += "After the keyring is available, retry the bootstrap.";
  return text;
}

bool crypto_bootstrap_status(const CryptoState& state) {
  std::shared_lock lock(*state.lock);
  return state.bootstrapped();
}

Result<std::string> device_public_key(const CryptoState& state) {
  std::shared_lock lock(*state.lock);
  if (!state.device_secret) return fail(std::string(kDeviceKeypairNotBootstrapped));
  return x25519_public_key_b64(state.device_secret->view());
}

// The exclusive lock is held through the Argon2id derivation and both keyring writes, so two
// callers cannot both pass the checks below; readers wait meanwhile.
Result<BootstrapOutcome> crypto_bootstrap(CryptoState& state, Keyring& keyring) {
  std::unique_lock lock(*state.lock);
  if (state.master_key || state.device_secret) return fail(std::string(kCryptoAlreadyBootstrapped));
  // Empty key slots do not prove a new device when the keys could not be read at start: writing
  // new ones could replace entries the keyring still holds.
  if (state.key_read_failed) return fail(std::string(kKeysUnreadableAtStart));

  auto phrase = generate_recovery_phrase();
  if (!phrase) return fail(format_phrase_key_error(phrase.error()));
  WipeOnExit wipe_phrase(*phrase);
  auto master = derive_key_from_phrase(*phrase);
  if (!master) return fail(format_phrase_key_error(master.error()));
  const Key32 secret = generate_random_key();

  if (auto stored = store_sync_master_key(keyring, kAppService, master->view()); !stored)
    return fail(check_keyring_write(kSyncMasterKeyAccount, stored.error()));
  // The master key written above stays in the keyring when this write fails.
  if (auto stored = keyring_set_bytes(keyring, kAppService, kSyncDeviceSecretAccount, secret.view()); !stored)
    return fail(check_keyring_write(kSyncDeviceSecretAccount, stored.error()));

  state.master_key = *master;
  state.device_secret = secret;
  BootstrapOutcome out;
  // A copy, as wipe_phrase clears the local text on return; the outcome wipes its own copy when it
  // is destroyed.
  out.recovery_phrase = *phrase;
  out.device_public_key = x25519_public_key_b64(secret.view());
  return out;
}

// Unlike bootstrap, this also runs on a device that already has keys, and it replaces the master
// key there.
Result<std::string> crypto_restore_from_phrase(CryptoState& state, Keyring& keyring, std::string_view phrase) {
  std::string normalized = normalize_phrase(phrase);
  WipeOnExit wipe_normalized(normalized);
  auto canonical = bip39_parse(normalized);
  if (!canonical) return fail("invalid recovery phrase: " + canonical.error().message);
  WipeOnExit wipe_canonical(*canonical);
  auto master = derive_key_from_phrase(*canonical);
  if (!master) return fail(format_phrase_key_error(master.error()));

  // Taken only now, so readers of the state do not wait for the Argon2id derivation.
  std::unique_lock lock(*state.lock);
  std::optional<Key32> secret = state.device_secret;
  if (!secret) {
    auto stored = keyring_get_bytes(keyring, kAppService, kSyncDeviceSecretAccount);
    if (stored) {
      // Key32::from pads a short input with zeros, so an entry of another length must not reach
      // it; it counts as no secret and a fresh one is made below.
      if (stored->size() == 32) secret = Key32::from(*stored);
      wipe(*stored);
    } else if (stored.error().kind == KeyringErrorKind::Backend) {
      // NotFound and InvalidFormat go on to a fresh secret. A backend failure stops here, because
      // a good secret may still be stored and would be overwritten.
      return fail(std::string(kDeviceKeyUnreadableForRestore));
    }
  }

  if (auto written = store_sync_master_key(keyring, kAppService, master->view()); !written)
    return fail(check_keyring_write(kSyncMasterKeyAccount, written.error()));
  if (!secret) {
    const Key32 fresh = generate_random_key();
    if (auto written = keyring_set_bytes(keyring, kAppService, kSyncDeviceSecretAccount, fresh.view()); !written)
      return fail(check_keyring_write(kSyncDeviceSecretAccount, written.error()));
    secret = fresh;
  }

  // Old values are wiped by their holders as they are replaced.
  state.device_secret.reset();
  state.device_secret = *secret;
  state.master_key.reset();
  state.master_key = *master;
  return x25519_public_key_b64(secret->view());
}

}  // namespace kalvoro::crypto
