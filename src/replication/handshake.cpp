/*
 * Builds and checks the proofs two devices exchange when a session opens. Each proof is an
 * HMAC-SHA256 that starts from one transcript of the handshake fields and the challenge, so a
 * proof made for one challenge does not verify under another. The proofs differ in their key: the
 * auth secret itself, a key derived from an invite code or the org key, or one from an X25519
 * exchange. Maker and checker must rebuild the same bytes, so both go through the same helpers.
 * The leader's proof also guards the adoption of a new org key.
 */
#include "replication/handshake.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>

#include "core/codec.hpp"

namespace kalvoro::local_sync {

namespace {

// Highest byte first, whatever the machine's own order: 258 becomes 00 00 01 02.
void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xff));
  out.push_back(static_cast<char>((v >> 16) & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

// The length in front keeps neighbouring fields apart: "ab" then "c" and "a" then "bc" would
// otherwise give the same bytes and so the same proof. The length has 32 bits, so a field must
// stay below 4 GiB.
void put_field(std::string& out, std::string_view bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out.append(bytes);
}

std::string to_b64(const Mac& mac) { return base64_encode(std::span<const std::uint8_t>(mac.data(), mac.size())); }

// Compares decoded bytes, and text that is not base64 counts as a failed proof.
bool b64_proof_equals(std::string_view proof_b64, const Mac& expected) {
  auto bytes = base64_decode(proof_b64);
  if (!bytes) return false;
  return proof_equals(*bytes, expected);
}

std::optional<crypto::Key32> decode_key(std::string_view b64) {
  // 32 bytes make 44 base64 characters with padding. The decoded size is still tested below,
  // because 44 characters can also decode to 31 or 33 bytes.
  if (b64.size() != 44) return std::nullopt;  // checked before anything is decoded
  auto bytes = base64_decode(b64);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  auto key = crypto::Key32::from(*bytes);
  sodium_memzero(bytes->data(), bytes->size());
  return key;
}

// HKDF to a 32-byte HMAC key; the derivation cannot fail for these sizes.
crypto::Key32 subkey(std::span<const std::uint8_t> ikm, std::string_view salt, std::string_view label) {
  // Salt and label both enter the derivation, so one org key gives a different HMAC key for each
  // org hash and each label.
  auto k = crypto::hkdf_sha256_32(as_bytes(salt), ikm, as_bytes(label));
  return k ? *k : crypto::Key32{};
}

// Extends the transcript with the key generation and the sealed key, so a proof fits only that
// pair. The epoch has a fixed eight bytes, highest first, and needs no length in front; the sealed
// text varies and gets one.
std::string leader_message(const TranscriptInputs& in, std::uint64_t epoch, std::string_view sealed) {
  std::string msg = build_handshake_transcript(in);
  for (int shift = 56; shift >= 0; shift -= 8) msg.push_back(static_cast<char>((epoch >> shift) & 0xff));
  put_field(msg, sealed);
  return msg;
}

}  // namespace

// The challenge comes from the caller and not from the payload, so a checker can put in the one it
// handed out.
TranscriptInputs transcript_inputs(const HandshakePayload& hs, std::string_view challenge_b64) {
  TranscriptInputs in;
  in.device_id = hs.device_id;
  in.org_hash = hs.org_hash;
  in.auth_timestamp = hs.auth_timestamp;
  in.challenge_b64 = challenge_b64;
  in.protocol_version = hs.protocol_version;
  in.supports_encryption = hs.supports_encryption;
  if (hs.rekey_pubkey_b64) in.rekey_pubkey_b64 = *hs.rekey_pubkey_b64;
  return in;
}

// The order and form of the fields are part of the protocol: a peer that builds them differently
// computes another MAC, and every proof between the two fails.
std::string build_handshake_transcript(const TranscriptInputs& in) {
  std::string out;
  out.reserve(kTranscriptLabel.size() + 64 + in.device_id.size() + in.org_hash.size() + in.challenge_b64.size() +
              in.protocol_version.size() + (in.rekey_pubkey_b64 ? in.rekey_pubkey_b64->size() : 0));
  out.append(kTranscriptLabel);
  put_field(out, in.device_id);
  put_field(out, in.org_hash);
  // Written as decimal text. A missing time reads the same as 0 here, and
  // check_handshake_signature refuses a missing one before it gets this far.
  put_field(out, std::to_string(in.auth_timestamp.value_or(0)));
  put_field(out, in.challenge_b64);
  put_field(out, in.protocol_version);
  put_field(out, in.supports_encryption ? "1" : "0");
  // The marker byte tells a missing key from an empty one: 00 for none, 01 and a zero length for
  // an empty string.
  if (in.rekey_pubkey_b64) {
    out.push_back('\x01');
    put_field(out, *in.rekey_pubkey_b64);
  } else {
    out.push_back('\x00');
  }
  return out;
}

// The init call of the multi-part form takes a key of any length, which the one-call form does
// not. The state is derived from the key, so it is cleared before returning.
Mac hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  Mac out{};
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, message.data(), message.size());
  crypto_auth_hmacsha256_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

// The comparison takes the same time wherever the bytes differ, so timing does not tell how much
// of a guess was right. It needs equal lengths, hence the test first.
bool proof_equals(std::span<const std::uint8_t> received, const Mac& expected) {
  if (received.size() != expected.size()) return false;
  return sodium_memcmp(received.data(), expected.data(), expected.size()) == 0;
}

// Uses the secret as the HMAC key directly, with no derivation in between;
// verify_handshake_signature does the same.
std::string sign_handshake(crypto::KeyView auth_secret, const TranscriptInputs& in) {
  return to_b64(hmac_sha256(auth_secret, as_bytes(build_handshake_transcript(in))));
}

bool verify_handshake_signature(const TranscriptInputs& in, std::span<const std::uint8_t> secret,
                                std::span<const std::uint8_t> signature) {
  if (signature.size() != 32) return false;
  return proof_equals(signature, hmac_sha256(secret, as_bytes(build_handshake_transcript(in))));
}

// The time comes from the peer and can be any 64-bit value, so the subtraction is done in 128 bits
// where it cannot overflow. Both ends count as inside: exactly kClockWindowSeconds early or late
// passes.
bool within_clock_window(std::int64_t timestamp, std::int64_t now) {
  const __int128 d = static_cast<__int128>(timestamp) - static_cast<__int128>(now);
  return d <= kClockWindowSeconds && d >= -kClockWindowSeconds;
}

// For a caller that already has the shared secret. The salt is the admission key followed by the
// device key, the same order as in device_proof, so both arrive at the same key.
std::optional<crypto::Key32> derive_admission_proof(crypto::KeyView shared, crypto::KeyView admission_public,
                                                    crypto::KeyView device_public) {
  std::array<std::uint8_t, 64> salt{};
  std::copy(admission_public.begin(), admission_public.end(), salt.begin());
  std::copy(device_public.begin(), device_public.end(), salt.begin() + 32);
  return crypto::hkdf_sha256_32(salt, shared, as_bytes(kAdmissionProofLabel));
}

namespace {

// `label`: which key the proof is of (the device's own, or a joiner's recipient key).
std::optional<Mac> device_proof(crypto::KeyView own_secret, crypto::KeyView other_public,
                                crypto::KeyView admission_public, crypto::KeyView device_public,
                                const TranscriptInputs& in, std::string_view label = kAdmissionProofLabel) {
  // Each side multiplies its own secret by the other's public key and both get the same shared
  // value. The salt below goes by role, admission key first, and not by own and other; otherwise
  // the two sides would derive different keys.
  crypto::Key32 shared{};
  // A public key of low order makes the result all zero whatever the secret is. Such an exchange
  // proves nothing, so it ends without a proof.
  if (crypto_scalarmult(shared.data(), own_secret.data(), other_public.data()) != 0) return std::nullopt;
  if (sodium_is_zero(shared.data(), shared.size())) return std::nullopt;
  std::array<std::uint8_t, 64> salt{};
  std::copy(admission_public.begin(), admission_public.end(), salt.begin());
  std::copy(device_public.begin(), device_public.end(), salt.begin() + 32);
  auto k = crypto::hkdf_sha256_32(salt, shared.view(), as_bytes(label));
  if (!k) return std::nullopt;
  return hmac_sha256(k->view(), as_bytes(build_handshake_transcript(in)));
}

}  // namespace

std::optional<std::string> make_device_key_proof(crypto::KeyView device_secret, std::string_view admission_pubkey_b64,
                                                 const TranscriptInputs& in) {
  auto a = decode_key(admission_pubkey_b64);
  if (!a) return std::nullopt;
  const crypto::Key32 d_pub = crypto::x25519_public_key(device_secret);
  // The admission key is passed twice: as the other party of the exchange and as the first half of
  // the salt.
  auto mac = device_proof(device_secret, a->view(), a->view(), d_pub.view(), in);
  if (!mac) return std::nullopt;
  return to_b64(*mac);
}

bool verify_device_key_proof(crypto::KeyView admission_secret, crypto::KeyView device_public,
                             const TranscriptInputs& in, std::string_view proof_b64) {
  const crypto::Key32 a_pub = crypto::x25519_public_key(admission_secret);
  // The mirror of the maker's call: here the device key is the other party, and it still fills the
  // second half of the salt.
  auto mac = device_proof(admission_secret, device_public, a_pub.view(), device_public, in);
  return mac && b64_proof_equals(proof_b64, *mac);
}

std::optional<std::string> make_recipient_key_proof(crypto::KeyView recipient_secret,
                                                    std::string_view admission_pubkey_b64, const TranscriptInputs& in) {
  auto a = decode_key(admission_pubkey_b64);
  if (!a) return std::nullopt;
  const crypto::Key32 r_pub = crypto::x25519_public_key(recipient_secret);
  // Differs from the device proof only in the label and in whose secret is used.
  auto mac = device_proof(recipient_secret, a->view(), a->view(), r_pub.view(), in, kRecipientKeyProofLabel);
  if (!mac) return std::nullopt;
  return to_b64(*mac);
}

bool verify_recipient_key_proof(crypto::KeyView admission_secret, std::string_view recipient_pubkey_b64,
                                const TranscriptInputs& in, std::string_view proof_b64) {
  // This key arrives as text, unlike the device key above, so one that does not decode is a failed
  // proof.
  auto r = decode_key(recipient_pubkey_b64);
  if (!r) return false;
  const crypto::Key32 a_pub = crypto::x25519_public_key(admission_secret);
  auto mac = device_proof(admission_secret, r->view(), a_pub.view(), r->view(), in, kRecipientKeyProofLabel);
  return mac && b64_proof_equals(proof_b64, *mac);
}

// Drops dashes, spaces and tabs and raises letters, so "ab-cd 12" becomes "ABCD12". Other
// characters stay and count.
std::string normalize_invite_code(std::string_view code) {
  std::string out;
  out.reserve(code.size());
  for (char c : code) {
    if (c == '-' || c == ' ' || c == '\t') continue;
    // The cast matters: toupper is undefined for a negative char.
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

namespace {
// Maker and checker both normalize, so a code typed in another case or with other dashes gives the
// same proof. The org hash as salt ties the proof to one organization.
Mac invite_mac(std::string_view invite_code, std::string_view org_hash, const TranscriptInputs& in) {
  std::string code = normalize_invite_code(invite_code);
  const crypto::Key32 key = subkey(as_bytes(code), org_hash, kInviteProofLabel);
  // Wiped only after the derivation, which reads these same bytes.
  crypto::wipe(code);
  return hmac_sha256(key.view(), as_bytes(build_handshake_transcript(in)));
}
}  // namespace

std::string make_invite_proof(std::string_view invite_code, std::string_view org_hash, const TranscriptInputs& in) {
  return to_b64(invite_mac(invite_code, org_hash, in));
}

bool verify_invite_proof(std::string_view invite_code, std::string_view org_hash, const TranscriptInputs& in,
                         std::string_view proof_b64) {
  return b64_proof_equals(proof_b64, invite_mac(invite_code, org_hash, in));
}

// Shows that the sender holds the org key without sending it.
std::string make_member_key_proof(crypto::KeyView org_key, std::string_view org_hash, const TranscriptInputs& in) {
  const crypto::Key32 key = subkey(org_key, org_hash, kMemberKeyProofLabel);
  return to_b64(hmac_sha256(key.view(), as_bytes(build_handshake_transcript(in))));
}

bool verify_member_key_proof(crypto::KeyView org_key, std::string_view org_hash, const TranscriptInputs& in,
                             std::string_view proof_b64) {
  const crypto::Key32 key = subkey(org_key, org_hash, kMemberKeyProofLabel);
  return b64_proof_equals(proof_b64, hmac_sha256(key.view(), as_bytes(build_handshake_transcript(in))));
}

std::string make_leader_proof(crypto::KeyView org_key, std::string_view org_hash, const TranscriptInputs& in,
                              std::uint64_t epoch, std::string_view sealed_org_key_b64) {
  const crypto::Key32 key = subkey(org_key, org_hash, kLeaderProofLabel);
  return to_b64(hmac_sha256(key.view(), as_bytes(leader_message(in, epoch, sealed_org_key_b64))));
}

bool verify_leader_proof(crypto::KeyView org_key, std::string_view org_hash, const TranscriptInputs& in,
                         std::uint64_t epoch, std::string_view sealed_org_key_b64, std::string_view proof_b64) {
  const crypto::Key32 key = subkey(org_key, org_hash, kLeaderProofLabel);
  return b64_proof_equals(proof_b64, hmac_sha256(key.view(), as_bytes(leader_message(in, epoch, sealed_org_key_b64))));
}

// Tests run from cheap to costly: presence, clock, encoding, then the MAC. A clock problem has its
// own code so it can be told from a bad key. The time is part of the signed transcript, so
// changing it to fit the window breaks the signature.
std::optional<ErrorPayload> check_handshake_signature(const HandshakePayload& hs, std::string_view challenge_b64,
                                                      std::span<const std::uint8_t> auth_secret, std::int64_t now) {
  if (!hs.auth_signature_b64 || !hs.auth_timestamp) {
    return make_unauthorized("Handshake signature required", "key_proof_failed");
  }
  if (!within_clock_window(*hs.auth_timestamp, now)) {
    return make_unauthorized("Handshake timestamp out of range", "clock_out_of_step");
  }
  auto sig = base64_decode(*hs.auth_signature_b64);
  if (!sig) return make_unauthorized("Invalid signature encoding", "key_proof_failed");
  if (!verify_handshake_signature(transcript_inputs(hs, challenge_b64), auth_secret, *sig)) {
    return make_unauthorized("Handshake signature did not verify", "key_proof_failed");
  }
  return std::nullopt;
}

// Decides whether the key in the leader's answer replaces the held one. It stores nothing itself:
// the caller gets an outcome, the key if adopted, and a line to log. An answer without a sealed
// key gives the default result.
KeyAdoption adopt_org_key(const HandshakeAckPayload& ack, const TranscriptInputs& in, std::string_view org_hash,
                          crypto::KeyView rekey_secret, const std::optional<crypto::Key32>& held_key,
                          std::uint64_t held_epoch) {
  using Outcome = KeyAdoption::Outcome;
  if (!ack.sealed_org_key_b64) return {};
  // Only a lower generation is refused: while holding 5, a 4 stops here, and 5 or 6 goes on to the
  // checks below.
  if (ack.org_key_epoch < held_epoch) {
    return {Outcome::OlderGeneration, std::nullopt,
            fmt::format("[LocalSync] refusing an org channel key from generation {} while holding generation {}",
                        ack.org_key_epoch, held_epoch)};
  }
  // One answer for a carrier that does not parse, an envelope that does not open and a content of
  // the wrong length.
  const KeyAdoption unopenable{Outcome::Unopenable, std::nullopt,
                               "[LocalSync] leader sent an org channel key we could not open; keeping the existing one"};
  auto envelope = crypto::envelope_from_carrier(*ack.sealed_org_key_b64);
  if (!envelope) return unopenable;
  auto plain = crypto::open_sealed_envelope(rekey_secret, *envelope);
  if (!plain || plain->size() != crypto::kKeyBytes) return unopenable;
  const crypto::Key32 key = crypto::Key32::from(*plain);
  const bool same = held_key && sodium_memcmp(held_key->data(), key.data(), key.size()) == 0;
  // The proof is checked with the held key, not the new one, so a replacement needs a sender who
  // knows the key being replaced. The same key sent again needs no proof and logs nothing.
  if (held_key && !same &&
      !(ack.leader_proof_b64 && verify_leader_proof(held_key->view(), org_hash, in, ack.org_key_epoch,
                                                    *ack.sealed_org_key_b64, *ack.leader_proof_b64))) {
    return {Outcome::ProofRefused, std::nullopt,
            "[LocalSync] leader could not prove it holds our org channel key; keeping the existing one"};
  }
  std::string log;
  if (!same) log = fmt::format("[LocalSync] adopted org channel key generation {} from the leader", ack.org_key_epoch);
  return {Outcome::Adopted, key, std::move(log)};
}

// Removes control characters and turns each '|' into '_', so "A|B" with a line break at its end
// becomes "A_B".
std::string clean_display_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  std::size_t i = 0;
  while (i < name.size()) {
    const unsigned char c = p[i];
    if (c < 0x20 || c == 0x7f) {
      ++i;
      continue;
    }
    // Characters 128 to 159 are the two-byte sequences C2 80 .. C2 9F.
    if (c == 0xC2 && i + 1 < name.size() && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F) {
      // Both bytes go together, since dropping one would leave a broken sequence. C2 with a higher
      // second byte, such as C2 A9, is an ordinary character and is kept.
      i += 2;
      continue;
    }
    // Longer UTF-8 characters are copied byte by byte unchanged, because '|' never occurs inside
    // one.
    out.push_back(c == '|' ? '_' : static_cast<char>(c));
    ++i;
  }
  return out;
}

}  // namespace kalvoro::local_sync
