#pragma once
// Enrolling peer devices: a device that holds the master key seals it to every other device of the
// organization that the key service lists as still lacking it, and posts all envelopes at once.
// Whether a reported key is trusted is decided here: the first key seen for a device is pinned, a
// key equal to its pin is trusted, and a changed key only when the replicated device directory
// holds it as identity-verified for an active member; otherwise the device is held back.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "crypto/crypto_state.hpp"
#include "crypto/secret.hpp"
#include "crypto/transport.hpp"
#include "store/pool.hpp"

namespace kalvoro {
class Clock;
}

namespace kalvoro::crypto {

struct EnrollResult {
  std::uint32_t peers_found = 0;
  std::uint32_t envelopes_published = 0;
  // The peers held back in this pass because their key changed: "<device name> (<device id>)".
  std::vector<std::string> held;
  // The page is told the counts only.
  KALVORO_JSON_RECORD_CAMEL(EnrollResult, peers_found, envelopes_published)
};
// {"peersFound":n,"envelopesPublished":m}
std::string enroll_result_json(const EnrollResult& r);

// Trimmed, standard base64 with canonical padding, exactly 32 bytes.
std::optional<Key32> decode_key32_b64(std::string_view text);

// The identity-verified keys of live directory rows of active members; empty when the query fails.
std::set<std::string> confirmed_device_keys(const db::PoolHandle& pool);

// `pool`: the active database, asked for only when the service lists a peer.
Result<EnrollResult> enroll_peer_devices(const CryptoState& state, const KeyServiceClient& client,
                                         const std::function<Result<db::PoolHandle>()>& pool, const Clock& clock);

}  // namespace kalvoro::crypto
