#pragma once
// The admission handshake's bytes: the transcript that every proof covers, the signature under the
// peer auth secret, the device key proof bound to the host's one-connection admission key, the
// invite proof that stands for the invite code (which never travels), and the host's proof that it
// holds the org channel key it hands over.
//
// Every proof is HMAC-SHA256 and is compared in constant time. Keys other than the auth secret are
// derived with HKDF-SHA256 under a fixed label of their own.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/cipher.hpp"
#include "crypto/secret.hpp"
#include "replication/wire_messages.hpp"

namespace kalvoro::local_sync {

inline constexpr std::string_view kProtocolVersion = "1.0";
// The transcript's label is 26 bytes and the admission proof's 32, on every device alike.
inline constexpr std::string_view kTranscriptLabel = "kalvoro-lan-transcript-v02";
inline constexpr std::string_view kAdmissionProofLabel = "kalvoro-lan-admission-proof-v001";
static_assert(kTranscriptLabel.size() == 26);
static_assert(kAdmissionProofLabel.size() == 32);
inline constexpr std::string_view kLeaderProofLabel = "kalvoro-lan-leader-proof-v1";
inline constexpr std::string_view kInviteProofLabel = "kalvoro-lan-invite-proof-v1";
inline constexpr std::string_view kRecipientKeyProofLabel = "kalvoro-lan-recipient-key-proof-v1";
inline constexpr std::string_view kMemberKeyProofLabel = "kalvoro-lan-member-key-proof-v1";
// A signed or proven handshake's clock may differ from the host's by this much.
inline constexpr std::int64_t kClockWindowSeconds = 300;

using Mac = std::array<std::uint8_t, 32>;

struct TranscriptInputs {
  std::string_view device_id;
  std::string_view org_hash;
  std::optional<std::int64_t> auth_timestamp;
  std::string_view challenge_b64;
  std::string_view protocol_version;
  bool supports_encryption = false;
  std::optional<std::string_view> rekey_pubkey_b64;
};
// The inputs as the host rebuilds them from a received handshake and the challenge it sent.
TranscriptInputs transcript_inputs(const HandshakePayload& hs, std::string_view challenge_b64);

// Label, five length-prefixed fields (4-byte big-endian length), the flag as a one-byte field
// ("1" or "0"), then the rekey key as 01 + length + bytes, or the single byte 00.
std::string build_handshake_transcript(const TranscriptInputs& in);

Mac hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);
// Constant-time equality of a received proof (any length) with the expected one.
bool proof_equals(std::span<const std::uint8_t> received, const Mac& expected);

// Signature: HMAC-SHA256 under the 32-byte peer auth secret, as base64.
std::string sign_handshake(crypto::KeyView auth_secret, const TranscriptInputs& in);
bool verify_handshake_signature(const TranscriptInputs& in, std::span<const std::uint8_t> secret,
                                std::span<const std::uint8_t> signature);

// |timestamp - now| within kClockWindowSeconds, without overflow at the ends of the range.
bool within_clock_window(std::int64_t timestamp, std::int64_t now);

// HKDF-SHA256(salt = A || D, ikm = shared X25519 value, info = kAdmissionProofLabel) to 32 bytes.
std::optional<crypto::Key32> derive_admission_proof(crypto::KeyView shared, crypto::KeyView admission_public,
                                                    crypto::KeyView device_public);
// The joining device's proof (base64), or none when the admission key is not 32 bytes of base64 or
// the shared value is all zero.
std::optional<std::string> make_device_key_proof(crypto::KeyView device_secret, std::string_view admission_pubkey_b64,
                                                 const TranscriptInputs& in);
// The host's check, with its admission secret and the device's published public key.
bool verify_device_key_proof(crypto::KeyView admission_secret, crypto::KeyView device_public,
                             const TranscriptInputs& in, std::string_view proof_b64);

// A joiner's proof that it holds the secret of `recipient_pubkey_b64` (its rekey key, to which a
// snapshot is sealed): the device key proof's construction under a label of its own.
std::optional<std::string> make_recipient_key_proof(crypto::KeyView recipient_secret,
                                                    std::string_view admission_pubkey_b64, const TranscriptInputs& in);
bool verify_recipient_key_proof(crypto::KeyView admission_secret, std::string_view recipient_pubkey_b64,
                                const TranscriptInputs& in, std::string_view proof_b64);

// Invite codes are compared upper-cased with every "-" and blank removed.
std::string normalize_invite_code(std::string_view code);
// HMAC-SHA256 over the transcript under HKDF(ikm = normalised code, salt = org hash, info =
// kInviteProofLabel): proves knowledge of the code without sending it.
std::string make_invite_proof(std::string_view invite_code, std::string_view org_hash, const TranscriptInputs& in);
bool verify_invite_proof(std::string_view invite_code, std::string_view org_hash, const TranscriptInputs& in,
                         std::string_view proof_b64);

// A device's proof that it holds the practice's current org channel key: HMAC-SHA256 under
// HKDF(ikm = org key, salt = org hash, info = kMemberKeyProofLabel) over the transcript. Only a
// device the practice admitted holds the key (a revoked one holds a replaced generation), so a host
// that took over lets such a device in although it never invited it.
std::string make_member_key_proof(crypto::KeyView org_key, std::string_view org_hash, const TranscriptInputs& in);
bool verify_member_key_proof(crypto::KeyView org_key, std::string_view org_hash, const TranscriptInputs& in,
                             std::string_view proof_b64);

// The host's proof that it holds the org channel key: HMAC-SHA256 under HKDF(ikm = org key, salt =
// org hash, info = kLeaderProofLabel) over the transcript, the epoch (8 bytes big-endian) and the
// sealed key text (4-byte big-endian length, then its bytes).
std::string make_leader_proof(crypto::KeyView org_key, std::string_view org_hash, const TranscriptInputs& in,
                              std::uint64_t epoch, std::string_view sealed_org_key_b64);
bool verify_leader_proof(crypto::KeyView org_key, std::string_view org_hash, const TranscriptInputs& in,
                         std::uint64_t epoch, std::string_view sealed_org_key_b64, std::string_view proof_b64);

// The host's check of a signed handshake when an auth secret is on file: none when it passes, else
// the refusal to send ("UNAUTHORIZED" with its message and admission reason).
std::optional<ErrorPayload> check_handshake_signature(const HandshakePayload& hs, std::string_view challenge_b64,
                                                      std::span<const std::uint8_t> auth_secret, std::int64_t now);

// The joining device's decision on the org channel key an acknowledgement hands over.
struct KeyAdoption {
  enum class Outcome { NoneOffered, Adopted, OlderGeneration, Unopenable, ProofRefused };
  Outcome outcome = Outcome::NoneOffered;
  std::optional<crypto::Key32> key;  // the key to store, with ack.org_key_epoch as its generation
  std::string log;                   // the line to write, empty when none
};
// A generation below the one held is never taken; the sealed key must open with the connection's
// rekey secret to exactly 32 bytes; a device that already holds a key takes a different one only
// with a leader proof that verifies under the key it holds (a host without the key cannot make one).
KeyAdoption adopt_org_key(const HandshakeAckPayload& ack, const TranscriptInputs& in, std::string_view org_hash,
                          crypto::KeyView rekey_secret, const std::optional<crypto::Key32>& held_key,
                          std::uint64_t held_epoch);

// Display names kept from a handshake: characters below 32 and from 127 to 159 removed, "|" as "_".
std::string clean_display_name(std::string_view name);

}  // namespace kalvoro::local_sync
