#pragma once
// Platform-signed device identities. The cloud platform vouches for a device with an assertion:
// base64url(claims JSON) "." base64url(Ed25519 signature over the claims bytes), signed with the
// platform's key, binding a device id to a member, an organization and the device's X25519 key
// until an expiry time. This module reads and checks assertions, compares the key they name with a
// presented key and asks the platform for this device's own assertion.
#include <array>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.hpp"
#include "crypto/crypto_state.hpp"
#include "crypto/transport.hpp"
#include "store/pool.hpp"
#include "net/cloud_endpoint.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::device_identity {

// The platform's Ed25519 public key: a public trust anchor, compiled in.
inline constexpr std::string_view kPlatformIdentityKeyB64 = "/+JH4W9pcleWCPUw+JqNw3EQo5bLArqFPCnIdCX+gU8=";
inline constexpr std::string_view kIdentityKeyNotPublishedCode = "IDENTITY_KEY_NOT_PUBLISHED";
inline constexpr std::string_view kDeviceIdentityPath = "/desktop/device-identity";

struct DeviceIdentityAssertion {
  std::string device_id;
  std::string user_id;
  std::string organization_id;
  std::int64_t iat = 0;
  std::int64_t exp = 0;
  std::optional<std::string> device_public_key;
};
// Members in any order, unknown ones ignored; a missing required member, a wrong type or a member
// given twice is refused.
Result<DeviceIdentityAssertion> parse_assertion_claims(std::string_view json_text);

using VerifyingKey = std::array<std::uint8_t, 32>;

// The key from its text: trimmed, standard base64 with canonical padding, 32 bytes, a valid point.
Result<VerifyingKey> load_platform_identity_key(std::string_view b64);
// The compiled-in key (test builds may name another in KALVORO_TEST_PLATFORM_IDENTITY_KEY).
Result<VerifyingKey> load_platform_identity_key();

// Whole seconds since 1970 from the system clock; 0 before that.
std::int64_t unix_now_secs();

// The checks in order; the first failure names itself. Expired when exp <= now.
Result<DeviceIdentityAssertion> verify_identity_assertion(std::string_view token, const VerifyingKey& key,
                                                          std::int64_t now);
inline Result<DeviceIdentityAssertion> verify_identity_assertion(std::string_view token, const VerifyingKey& key) {
  return verify_identity_assertion(token, key, unix_now_secs());
}

enum class AssertedKeyCheck { Matches, Differs, NoKey };
AssertedKeyCheck compare_public_keys_b64(const DeviceIdentityAssertion& claims, std::string_view presented_b64);

// The platform answered 409 IDENTITY_KEY_NOT_PUBLISHED: it holds no identity key for the device yet.
struct NotPublished {};
using IdentityReply = std::variant<std::string, NotPublished>;

// POST /desktop/device-identity {deviceId, organizationId, publicKey}; 15 s unless the endpoint's
// request limit says otherwise.
Result<IdentityReply> request_device_identity(const net::CloudEndpoint& endpoint, std::string_view access_token,
                                              std::string_view device_id, std::string_view organization_id,
                                              std::string_view public_key_b64);


inline constexpr std::string_view kDeviceKeyNotReady =
    "DEVICE_KEY_NOT_READY: this device has no encryption key yet, so there is nothing for the platform to vouch for";
inline constexpr std::string_view kNotBound =
    "the platform returned a device identity assertion that is not bound to this device's key; it was not stored";
inline constexpr std::string_view kForeignDevice = "deviceId is not this device's id; only this device's identity can be provisioned";
inline constexpr std::string_view kChatDeviceIdentitySetting = "chat_device_identity";

struct ProvisionInput {
  std::string access_token;
  std::string device_id;
  std::string organization_id;
};

struct ProvisionParts {
  const AppContext* context = nullptr;  // this device's id, clock and write path
  db::PoolHandle pool;                  // the active database
  net::CloudEndpoint endpoint;
  crypto::KeyServiceClient key_service;
  std::function<Result<VerifyingKey>()> platform_key = [] { return load_platform_identity_key(); };
};

// Obtains, checks and stores this device's assertion: the device setting "chat_device_identity"
// and the assertion column of this device's live directory row, marked verified only when the
// assertion is known to name this device, this organization and this key (one naming no key is
// attached unverified).
Status provision_device_identity(const crypto::CryptoState& state, const ProvisionInput& input, const ProvisionParts& parts);

}  // namespace kalvoro::device_identity
