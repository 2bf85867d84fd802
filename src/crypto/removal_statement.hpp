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

// The label followed by the claims bytes exactly as they travel.
std::string removal_statement(std::span<const std::uint8_t> claims);

// The Ed25519 public key (sign bit 0) of the curve point with Montgomery coordinate `u`; none for a
// non-canonical u (top bit set or not below 2^255 - 19) or the one u without an Edwards image.
std::optional<std::array<std::uint8_t, 32>> edwards_key_of_x25519(std::span<const std::uint8_t, 32> u);

// Standard Ed25519 verification of `signature` over `message` with the Edwards form of the X25519
// key. Refuses keys that are not valid points or are of small order.
bool verify_x25519_signed(std::span<const std::uint8_t, 32> x25519_public, std::span<const std::uint8_t> signature,
                          std::span<const std::uint8_t> message);

}  // namespace kalvoro::crypto
