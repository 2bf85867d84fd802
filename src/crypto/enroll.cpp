/*
 * Hands the master key to peers in one pass: list them, judge each reported key against its pin
 * and the verified directory, store the outcome, then seal and post. Pins and holds are written
 * before the master key is even looked at, so a later failure leaves them in place. Keys are
 * compared as decoded bytes, so differences in the text around them do not matter to the decision.
 */
#include "crypto/enroll.hpp"

#include <sodium.h>

#include <map>
#include <shared_mutex>

#include <fmt/format.h>

#include "core/codec.hpp"
#include "crypto/cipher.hpp"
#include "crypto/device_key_trust.hpp"
#include "database/device_settings.hpp"

namespace kalvoro::crypto {
namespace trust = db::device_key_trust;

std::string enroll_result_json(const EnrollResult& r) { return json::encode_text(r); }

namespace {

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The decoded size has to be checked, as the text length does not settle it: 31, 32 and 33 bytes
// all take 44 base64 characters. The temporary bytes are wiped once the key is built from them.
std::optional<Key32> decode_exact32(std::string_view text) {
  auto bytes = base64_decode(text, Base64::Standard);
  if (!bytes || bytes->size() != kKeyBytes) return std::nullopt;
  auto key = Key32::from(*bytes);
  sodium_memzero(bytes->data(), bytes->size());
  return key;
}

}  // namespace

std::optional<Key32> decode_key32_b64(std::string_view text) { return decode_exact32(trim(text)); }

// The set holds raw 32-byte strings, not base64, so lookups must pass decoded bytes as
// enroll_peer_devices does. Both conditions count: a verified key of a member who is no longer
// active is left out.
std::set<std::string> confirmed_device_keys(const db::PoolHandle& pool) {
  std::set<std::string> out;
  auto conn = pool->acquire();
  if (!conn) return out;
  auto st = conn->get().prepare(
      "SELECT k.public_key_b64 FROM org_device_keys k "
      "WHERE k.is_deleted = 0 AND k.identity_verified = 1 "
      "AND k.user_id IN (SELECT m.qv_user_id FROM org_member_mirror m WHERE m.status = 'active')");
  if (!st) return out;
  while (true) {
    auto row = st->step();
    // An empty set confirms nothing, so after a failure here a key that differs from its pin is
    // held back.
    if (!row) return {};
    if (!*row) break;
    auto text = st->opt_text(0);
    if (!text) continue;
    if (auto key = decode_exact32(*text)) out.insert(std::string(as_text(key->view())));
  }
  return out;
}

Result<EnrollResult> enroll_peer_devices(const CryptoState& state, const KeyServiceClient& client,
                                         const std::function<Result<db::PoolHandle>()>& open_pool, const Clock& clock) {
  ASSIGN_OR_RETURN(auto peers, client.list_missing_recipient_peers());
  EnrollResult out;
  out.peers_found = static_cast<std::uint32_t>(peers.size());
  if (peers.empty()) return out;
  ASSIGN_OR_RETURN(db::PoolHandle pool, open_pool());

  std::map<std::string, std::string> pins;
  for (auto& [device, text] : trust::list_key_holds(pool, trust::kPlatformPinPrefix)) pins.emplace(device, text);
  const auto confirmed = confirmed_device_keys(pool);

  std::set<std::string> accepted;
  std::vector<std::pair<std::string, std::string>> new_pins;  // device id, key text
  std::vector<trust::KeyHold> holds;
  for (const auto& peer : peers) {
    // A peer with another key format or an undecodable key is neither accepted nor held; it only
    // counts in peers_found.
    if (peer.public_key_format != kIdentityKeyFormat) continue;
    auto key = decode_key32_b64(peer.public_key);
    if (!key) continue;
    // Encoded again from the decoded bytes, so the stored pin carries no blanks that surrounded
    // the reported text.
    const std::string key_b64 = base64_encode(key->view());
    auto pin_text = pins.find(peer.recipient_device_id);
    auto pin = pin_text == pins.end() ? std::nullopt : decode_key32_b64(pin_text->second);
    if (!pin) {
      accepted.insert(peer.recipient_device_id);
      new_pins.emplace_back(peer.recipient_device_id, key_b64);
    } else if (sodium_memcmp(pin->data(), key->data(), kKeyBytes) == 0) {
      accepted.insert(peer.recipient_device_id);
    } else if (confirmed.contains(std::string(as_text(key->view())))) {
      accepted.insert(peer.recipient_device_id);
      // Moves the pin to the confirmed key, so the next pass matches it directly without needing
      // the directory.
      new_pins.emplace_back(peer.recipient_device_id, key_b64);
    } else {
      // The old pin stays, so the device is held in later passes as well until it reports the
      // pinned key again or the directory confirms the new one.
      holds.push_back(trust::KeyHold{peer.recipient_device_id, peer.device_name, trust::HoldReason::KeyChanged});
    }
  }
  for (const auto& [device, key_b64] : new_pins) {
    RETURN_IF_ERROR(db::device_settings::set_device_setting(pool, clock, std::string(trust::kPlatformPinPrefix) + device, key_b64));
  }
  // Runs with an empty list too; that is what clears the hold of a device accepted in this pass.
  RETURN_IF_ERROR(trust::replace_key_holds(pool, clock, trust::kPlatformHoldPrefix, holds));
  for (const auto& h : holds) out.held.push_back(h.label + " (" + h.device_id + ")");

  std::optional<Key32> master;
  {
    // The key is copied inside this small scope so that the lock is not held during sealing and
    // the network call.
    std::shared_lock lock(*state.lock);
    if (!state.master_key) return fail("master key not bootstrapped");
    master = state.master_key;
  }
  std::vector<OutgoingKeyEnvelope> envelopes;
  for (const auto& peer : peers) {
    if (!accepted.contains(peer.recipient_device_id)) continue;
    if (peer.public_key_format != kIdentityKeyFormat) continue;
    // The sealing step takes the reported text exactly as given, without trimming.
    auto key = decode_exact32(peer.public_key);
    if (!key) continue;
    auto sealed = seal_for_public_key(key->view(), master->view());
    if (!sealed) {
      // A low-order key leaves no shared secret: sealing to it would expose the key, so skip it.
      if (sealed.error().kind == EnvelopeError::Kind::Aead) continue;
      // Any other sealing error ends the pass before anything is posted, even if envelopes for
      // other peers are ready.
      return fail("seal envelope: " + format_envelope_error(sealed.error()));
    }
    envelopes.push_back(OutgoingKeyEnvelope{peer.recipient_device_id, sealed_payload_for(*sealed),
                                            std::string(kSealedEnvelopeFormat)});
  }
  if (envelopes.empty()) return out;
  RETURN_IF_ERROR(client.post_key_envelopes(envelopes));
  // Set only after the post succeeded. With five peers listed, one held and one of another format,
  // the result is peers_found 5 and at most 3 envelopes.
  out.envelopes_published = static_cast<std::uint32_t>(envelopes.size());
  return out;
}

}  // namespace kalvoro::crypto
