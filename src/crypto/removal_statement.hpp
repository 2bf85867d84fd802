#pragma once
// The signed statement by which a device authorises the removal of a device-directory row. The
// directory holds X25519 keys; the author signs with the Edwards form of its key taken with sign bit
// 0, so a verifier maps the Montgomery u to Edwards y and checks a standard Ed25519 signature.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kalvoro::crypto {

// The first line of every removal statement; fixed, 31 bytes, the same on every device.
inline constexpr std::string_view kRemovalStatementLabel = "kalvoro directory-removal v1.0\n";
static_assert(kRemovalStatementLabel.size() == 31);

// Fixed, 36 bytes: mixed into the signing nonce only.
inline constexpr std::string_view kRemovalNonceLabel = "kalvoro directory-removal nonce v1.0";
static_assert(kRemovalNonceLabel.size() == 36);

// The label followed by the claims bytes exactly as they travel.
std::string removal_statement(std::span<const std::uint8_t> claims);

// The Ed25519 public key (sign bit 0) of the curve point with Montgomery coordinate `u`; none for a
// non-canonical u (top bit set or not below 2^255 - 19) or the one u without an Edwards image.
std::optional<std::array<std::uint8_t, 32>> edwards_key_of_x25519(std::span<const std::uint8_t, 32> u);

// Standard Ed25519 verification of `signature` over `message` with the Edwards form of the X25519
// key. Refuses keys that are not valid points or are of small order.
bool verify_x25519_signed(std::span<const std::uint8_t, 32> x25519_public, std::span<const std::uint8_t> signature,
                          std::span<const std::uint8_t> message);

// Signs `message` with an X25519 secret the way XEdDSA does: the clamped scalar a, replaced by
// l - a when a*B has sign bit 1, so that the signature verifies as standard Ed25519 under the
// Edwards key with sign bit 0 of the X25519 public key (edwards_key_of_x25519). The nonce is
// SHA-512(SHA-512(nonce label || secret)[0..32] || message) mod l: deterministic, and never the
// same for two messages. None only when the point arithmetic refuses a scalar (it cannot for a
// clamped one).
std::optional<std::array<std::uint8_t, 64>> sign_with_x25519_secret(std::span<const std::uint8_t, 32> secret,
                                                                    std::span<const std::uint8_t> message);

// The Edwards key (sign bit 0) those signatures verify under.
std::optional<std::array<std::uint8_t, 32>> x25519_signing_key(std::span<const std::uint8_t, 32> secret);

}  // namespace kalvoro::crypto
