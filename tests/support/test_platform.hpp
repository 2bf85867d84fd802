#pragma once
// A stand-in for the platform that signs device identities: a fresh Ed25519 key that test builds
// trust in place of the compiled-in one (KALVORO_TEST_PLATFORM_IDENTITY_KEY) while the object lives.
#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/codec.hpp"
#include "crypto/cipher.hpp"

namespace kalvoro::testing {

class TestPlatform {
 public:
  TestPlatform() {
    ::setenv("KALVORO_TEST_PLATFORM_IDENTITY_KEY",
             base64_encode(crypto::ed25519_public_key(seed_.view())).c_str(), 1);
  }
  ~TestPlatform() { ::unsetenv("KALVORO_TEST_PLATFORM_IDENTITY_KEY"); }
  TestPlatform(const TestPlatform&) = delete;
  TestPlatform& operator=(const TestPlatform&) = delete;

  // A signed identity for the device, its member and its X25519 key, valid long after the test.
  std::string assertion(const std::string& device_id, const std::string& user_id, const std::string& public_key_b64,
                        const std::string& organization_id = "org-1") const {
    nlohmann::json c = {{"device_id", device_id},
                        {"user_id", user_id},
                        {"organization_id", organization_id},
                        {"iat", 1},
                        {"exp", 4'000'000'000LL},
                        {"device_public_key", public_key_b64}};
    const std::string body = c.dump();
    auto sig = crypto::ed25519_sign(seed_.view(), as_bytes(body));
    return base64_encode(body, Base64::UrlSafeUnpadded) + "." + base64_encode(sig, Base64::UrlSafeUnpadded);
  }

  // A fresh device key pair's public half.
  static std::string device_key() { return crypto::x25519_public_key_b64(crypto::generate_random_key().view()); }

 private:
  crypto::Key32 seed_ = crypto::generate_random_key();
};

}  // namespace kalvoro::testing
