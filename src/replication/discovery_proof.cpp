/*
 * Makes and checks the short keyed digests by which a device proves that it holds a key. Both
 * directions go through the same message builder, so the two sides must agree on id, org hash and
 * authority to the byte. Nothing is kept between calls.
 */
#include "replication/discovery_proof.hpp"

#include <sodium.h>

#include <algorithm>
#include <optional>

#include "core/codec.hpp"
#include "core/text_fold.hpp"
#include "replication/handshake.hpp"

namespace kalvoro::local_sync {

std::array<std::uint8_t, 16> discovery_proof_bytes(crypto::KeyView key, std::string_view device_id,
                                                  std::string_view org_hash, std::uint32_t authority) {
  // Authority goes in as decimal text: id "a", org hash "b" and authority 7 end the message with
  // "|a|b|7". Another order or separator would make proofs from devices with this layout fail.
  std::string message;
  message.reserve(kDiscoveryProofLabel.size() + device_id.size() + org_hash.size() + 16);
  message += kDiscoveryProofLabel;
  message += '|';
  message += device_id;
  message += '|';
  message += org_hash;
  message += '|';
  message += std::to_string(authority);
  const Mac mac = hmac_sha256(key, as_bytes(message));
  std::array<std::uint8_t, 16> out{};
  std::copy_n(mac.begin(), out.size(), out.begin());
  return out;
}

std::string compute_discovery_proof(crypto::KeyView key, std::string_view device_id, std::string_view org_hash,
                                    std::uint32_t authority) {
  const auto bytes = discovery_proof_bytes(key, device_id, org_hash, authority);
  return base64_encode(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

bool any_proof_matches(crypto::KeyView key, std::string_view proofs, std::string_view device_id,
                       std::string_view org_hash, std::uint32_t authority) {
  std::optional<std::array<std::uint8_t, 16>> expected;
  std::size_t start = 0;
  while (start <= proofs.size()) {
    const std::size_t comma = proofs.find(',', start);
    const std::string_view piece =
        proofs.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Past the last piece, start becomes size() + 1 and ends the loop: "a,b" is cut at 0 and 2,
    // then start is 4.
    start = comma == std::string_view::npos ? proofs.size() + 1 : comma + 1;
    const std::string trimmed = db::trim_unicode_space(piece);
    if (trimmed.empty()) continue;
    auto bytes = base64_decode(trimmed);
    // sodium_memcmp reads 16 bytes from both buffers, so other lengths must be dropped first.
    if (!bytes || bytes->size() != 16) continue;
    if (!expected) expected = discovery_proof_bytes(key, device_id, org_hash, authority);
    if (sodium_memcmp(bytes->data(), expected->data(), expected->size()) == 0) return true;
  }
  return false;
}

}  // namespace kalvoro::local_sync
