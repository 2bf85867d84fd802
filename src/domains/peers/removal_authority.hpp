#pragma once
// Who may remove a device-directory row. Removing a row revokes that device, so the hosting device
// takes a follower's removal only when the removed device asks for itself or the removal carries a
// token signed by an authorised device: claims naming the author, the removed device, the
// organization and the time, signed with the author's directory key.
//
// Token: base64url(claims JSON) "." base64url(64-byte signature over the removal statement), both
// without padding.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto/cipher.hpp"
#include "crypto/device_key_trust.hpp"
#include "domains/peers/device_identity.hpp"
#include "replication/coordinator_state.hpp"
#include "replication/directed_frames.hpp"
#include "replication/lan_state.hpp"
#include "replication/wire_messages.hpp"
#include "store/pool.hpp"

namespace kalvoro::local_sync {

inline constexpr std::string_view kNotAdministrator = "not_administrator";
inline constexpr std::string_view kAuthorNotVerified = "author_not_verified";
inline constexpr std::string_view kRestoredSince = "restored_since";

// The hosting device keeps this many refusals; a follower keeps fewer.
inline constexpr std::size_t kHostRemovalRefusals = 20;
inline constexpr std::size_t kFollowerRemovalRefusals = 10;

struct RemovalClaims {
  std::string author;
  std::string target;
  std::string org;
  std::string at;
  bool operator==(const RemovalClaims&) const = default;
};

// A JSON object with the four text members (others ignored), or an array of the four texts in the
// order author, target, org, at.
std::optional<RemovalClaims> parse_removal_claims(std::string_view json_text);
std::string removal_claims_json(const RemovalClaims& claims);

// The claims the token's signature vouches for under the author's X25519 directory key, or none.
std::optional<RemovalClaims> verify_removal_token(std::string_view token, const crypto::Key32& author_key);

// How far a presented device key is trusted against the key pinned for the device and the key its
// identity assertion names.
struct KeyTrusted {
  std::string key_b64;    // canonical standard base64 of the 32 bytes
  std::int64_t since = 0;  // the time from which the key holds
  bool operator==(const KeyTrusted&) const = default;
};
struct KeyMismatch {
  bool assertion_differs_unpinned = false;  // set: the assertion names another key and nothing is pinned
  bool operator==(const KeyMismatch&) const = default;
};
struct KeyNotVerified {
  bool operator==(const KeyNotVerified&) const = default;
};
using KeyClaimOutcome = std::variant<KeyTrusted, KeyMismatch, KeyNotVerified>;

KeyClaimOutcome judge_device_key_claim(std::string_view presented_b64,
                                       const std::optional<db::device_key_trust::LanPin>& pin,
                                       const std::optional<device_identity::DeviceIdentityAssertion>& assertion);

// Keeps one entry per (by device, device) pair, the newest at the end, at most `cap` of them.
void record_removal_refusal(std::vector<RemovalRefusal>& list, RemovalRefusal entry, std::size_t cap);

// What the hosting device knows when it judges a removal.
struct RemovalJudgeInput {
  db::PoolHandle pool;
  std::string org_hash;
  std::optional<device_identity::VerifyingKey> platform_key;  // loaded when absent
  std::int64_t now_secs = 0;                                   // for the assertion's expiry
};

// The refusal reason for `sender` removing the row of `target`, or none when the removal is taken.
// Every failure to read, decode or verify becomes a reason; nothing is written.
std::optional<std::string> judge_device_removal_reason(const RemovalJudgeInput& input,
                                                       const std::optional<std::string>& token,
                                                       std::string_view sender, std::string_view target);

// Whether the hosting device takes `sender`'s removal of the directory row `target`. A refusal is
// written to standard error, kept in the running server's refusal list (at most 20) and told to the
// sender in a RemovalRefused frame; it never fails. The locks are held only to copy what the
// judgement needs and to record a refusal, never across the database reads or the send.
boost::asio::awaitable<bool> judge_device_removal(std::shared_ptr<ManagedCoordinator> coordinator,
                                                  std::optional<std::string> token, std::string sender,
                                                  std::string target, DirectedFrameSender send_directed);
// The same on the running server's state, where the hosting device's own connections judge.
boost::asio::awaitable<bool> judge_device_removal(SharedServerState server, std::shared_ptr<const Clock> clock,
                                                  std::optional<std::string> token, std::string sender,
                                                  std::string target, DirectedFrameSender send_directed);

}  // namespace kalvoro::local_sync
