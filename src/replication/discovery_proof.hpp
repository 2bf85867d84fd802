#pragma once
// The discovery proof: a device shows in its datagram that it holds the practice's channel key, and
// binds the authority it claims for the election to its id and the org hash.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/cipher.hpp"

namespace kalvoro::local_sync {

// The fixed 32-byte label of the discovery proof, the same on every device.
inline constexpr std::string_view kDiscoveryProofLabel = "kalvoro/discovery-authority/v1.0";
static_assert(kDiscoveryProofLabel.size() == 32);

// The first 16 bytes of HMAC-SHA256(key, label "|" device id "|" org hash "|" authority).
std::array<std::uint8_t, 16> discovery_proof_bytes(crypto::KeyView key, std::string_view device_id,
                                                  std::string_view org_hash, std::uint32_t authority);
// The same as standard base64 (24 characters).
std::string compute_discovery_proof(crypto::KeyView key, std::string_view device_id, std::string_view org_hash,
                                    std::uint32_t authority);
// Whether one of the comma-separated proofs (each trimmed; empty and undecodable ones skipped) is the
// proof of (device id, org hash, authority) under `key`. Every candidate is compared in full.
bool any_proof_matches(crypto::KeyView key, std::string_view proofs, std::string_view device_id,
                       std::string_view org_hash, std::uint32_t authority);

}  // namespace kalvoro::local_sync
