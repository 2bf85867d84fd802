// The sync keys read at start: present, missing, damaged, of the wrong size, or behind a failing keyring.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "core/codec.hpp"
#include "crypto/crypto_state.hpp"

namespace kalvoro::crypto {
namespace {

// A keyring whose entries are scripted, including backend failures.
class ScriptedKeyring final : public Keyring {
 public:
  // The map is keyed by account alone because get ignores the service name. An entry may hold an
  // error as well as a value, and an account that is not in the map reads as NotFound.
  std::map<std::string, KeyringResult<std::string>> entries;
  KeyringResult<std::string> get(std::string_view, std::string_view account) override {
    auto it = entries.find(std::string(account));
    if (it == entries.end()) return std::unexpected(KeyringError{KeyringErrorKind::NotFound, {}});
    return it->second;
  }
  // Writes and removals report success and leave entries untouched, so a test sees just the
  // answers it scripted.
  KeyringResult<void> set(std::string_view, std::string_view, std::string_view) override { return {}; }
  KeyringResult<void> remove(std::string_view, std::string_view) override { return {}; }
};

// 32 bytes encode to 44 characters, the last being one '=' of padding; the unpadded case cuts at
// 43 to drop just that.
std::string b64_of_bytes(std::size_t n, std::uint8_t fill) {
  std::vector<std::uint8_t> bytes(n, fill);
  return base64_encode(bytes, Base64::Standard);
}

KeyringResult<std::string> backend_error() {
  return std::unexpected(KeyringError{KeyringErrorKind::Backend, "the keyring is locked"});
}

TEST(CryptoState, KeysReadAtStart) {
  struct Case {
    std::string name;
    // The outer optional says whether an entry exists at all, the inner result what the keyring
    // answers for it. With nullopt nothing is put in the map, so the loader meets NotFound.
    std::optional<KeyringResult<std::string>> master;
    std::optional<KeyringResult<std::string>> secret;
    // Absence and failure are kept apart: with both keys missing, failed stays false, while a
    // damaged value gives no key and failed true.
    bool has_master, has_secret, failed;
    std::string err;
  };
  // A wrong length is worded differently for the two keys: 16 bytes is a format error for the
  // master key but a length error for the secret. The last case shows that a failed secret does
  // not discard a good master key.
  const Case cases[] = {
      {"both missing", std::nullopt, std::nullopt, false, false, false, ""},
      {"both present", b64_of_bytes(32, 1), b64_of_bytes(32, 2), true, true, false, ""},
      {"master not base64", std::string("not base64!"), std::nullopt, false, false, true,
       "crypto: failed to load master key from keyring: invalid stored value format\n"},
      {"master of 16 bytes", b64_of_bytes(16, 1), std::nullopt, false, false, true,
       "crypto: failed to load master key from keyring: invalid stored value format\n"},
      {"master unpadded", b64_of_bytes(32, 1).substr(0, 43), std::nullopt, false, false, true,
       "crypto: failed to load master key from keyring: invalid stored value format\n"},
      {"master behind a failing keyring", backend_error(), std::nullopt, false, false, true,
       "crypto: failed to load master key from keyring: keyring backend error: the keyring is locked\n"},
      {"secret of 16 bytes", std::nullopt, b64_of_bytes(16, 2), false, false, true,
       "crypto: stored device secret invalid: invalid secret key length: expected 32 bytes, got 16\n"},
      {"secret not base64", std::nullopt, std::string("@@"), false, false, true,
       "crypto: failed to load device secret from keyring: invalid stored value format\n"},
      {"master fine, secret read fails", b64_of_bytes(32, 1), backend_error(), true, false, true,
       "crypto: failed to load device secret from keyring: keyring backend error: the keyring is locked\n"},
  };
  for (const auto& c : cases) {
    ScriptedKeyring k;
    if (c.master) k.entries.emplace("sync-master-key-v1", *c.master);
    if (c.secret) k.entries.emplace("sync-device-secret-v1", *c.secret);
    std::ostringstream err;
    auto s = load_crypto_state(k, err);
    EXPECT_EQ(s.master_key.has_value(), c.has_master) << c.name;
    EXPECT_EQ(s.device_secret.has_value(), c.has_secret) << c.name;
    EXPECT_EQ(s.key_read_failed, c.failed) << c.name;
    // The whole text is compared, so the cases without a failure also prove that nothing is
    // written.
    EXPECT_EQ(err.str(), c.err) << c.name;
    // The fills differ, 1 for the master key and 2 for the secret, so swapped keys would show
    // here.
    if (s.master_key) {
      EXPECT_EQ((*s.master_key)[0], 1) << c.name;
    }
    if (s.device_secret) {
      EXPECT_EQ((*s.device_secret)[31], 2) << c.name;
    }
  }
}

}  // namespace
}  // namespace kalvoro::crypto
