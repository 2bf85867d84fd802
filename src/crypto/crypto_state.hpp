#pragma once
// The sync keys the program reads from the OS keyring once at start: the sync master key and the
// device secret, each 32 bytes or absent, and whether a key exists but could not be read. The
// bootstrap and restore commands consult that flag so they never replace keys that only failed to load.
#include <array>
#include <cstdint>
#include <optional>
#include <ostream>

#include "crypto/keyring.hpp"

namespace kalvoro::crypto {

inline constexpr std::string_view kSyncDeviceSecretAccount = "sync-device-secret-v1";

struct CryptoState {
  std::optional<std::array<std::uint8_t, 32>> master_key;
  std::optional<std::array<std::uint8_t, 32>> device_secret;
  bool key_read_failed = false;
};

// Reads both entries of the application's service. Missing entries are no failure; every other
// problem leaves that key absent, sets the flag and prints one "crypto: ..." line on `err`.
CryptoState load_crypto_state(Keyring& keyring, std::ostream& err);

}  // namespace kalvoro::crypto
