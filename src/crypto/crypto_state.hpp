#pragma once
// The sync keys the program reads from the OS keyring once at start: the sync master key and the
// device secret, each 32 bytes or absent, and whether a key exists but could not be read. The
// bootstrap and restore commands consult that flag so they never replace keys that only failed to load.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <shared_mutex>

#include "core/keyring.hpp"
#include "crypto/secret.hpp"

namespace kalvoro::crypto {

inline constexpr std::string_view kSyncDeviceSecretAccount = "sync-device-secret-v1";

struct CryptoState {
  std::optional<Key32> master_key;
  std::optional<Key32> device_secret;
  bool key_read_failed = false;
  // Readers take the shared side; setting up or replacing keys takes the exclusive side.
  std::shared_ptr<std::shared_mutex> lock = std::make_shared<std::shared_mutex>();

  bool bootstrapped() const { return master_key.has_value() && device_secret.has_value(); }
};

// Reads both entries of the application's service. Missing entries are no failure; every other
// problem leaves that key absent, sets the flag and prints one "crypto: ..." line on `err`.
CryptoState load_crypto_state(Keyring& keyring, std::ostream& err);

}  // namespace kalvoro::crypto
