#pragma once
// The two small records in which the program carries everything it encrypts itself:
//  - Ciphertext {v, n, c}: XChaCha20-Poly1305 under a 32-byte key, a fresh 24-byte nonce per record
//    and caller-chosen associated data;
//  - SealedEnvelope {v, epk, ct}: a byte string sealed to one device's X25519 public key through a
//    one-time key pair, HKDF-SHA256 and a Ciphertext.
// The operations keep no state, write nothing and log nothing.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "crypto/secret.hpp"

namespace kalvoro::crypto {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::uint8_t kRecordVersion = 1;
// Plaintexts from 2^38 - 64 bytes on are refused.
inline constexpr std::uint64_t kMaxPlaintextBytes = 274'877'906'880ULL;
// The HKDF info of every envelope: one fixed 58-byte text on every device.
inline constexpr std::string_view kEnvelopeLabel = "kalvoro/envelope/v1: x25519 hkdf-sha256 xchacha20-poly1305";
static_assert(kEnvelopeLabel.size() == 58);

struct Ciphertext {
  std::uint8_t v = kRecordVersion;
  std::string n;  // base64 of the nonce
  std::string c;  // base64 of the encrypted bytes and the tag
  bool operator==(const Ciphertext&) const = default;
};

struct SealedEnvelope {
  std::uint8_t v = kRecordVersion;
  std::string epk;  // base64 of the sender's one-time X25519 public key
  Ciphertext ct;
  bool operator==(const SealedEnvelope&) const = default;
};

struct CipherError {
  enum class Kind { EncryptionFailed, DecryptionFailed, UnsupportedVersion, InvalidKeyLength, InvalidNonceLength, Malformed };
  Kind kind;
  std::uint64_t number = 0;  // the version or length found
  std::string detail;        // for Malformed
  bool operator==(const CipherError&) const = default;
};

struct EnvelopeError {
  enum class Kind {
    Aead,
    InvalidPublicKeyLength,
    InvalidSecretKeyLength,
    InvalidEphemeralPublicKey,
    UnsupportedVersion,
    SubkeyDerivationFailed
  };
  Kind kind;
  std::uint64_t number = 0;
  std::optional<CipherError> cipher = std::nullopt;  // for Aead
};

std::string describe_cipher_error(const CipherError& e);
std::string format_envelope_error(const EnvelopeError& e);

template <class T>
using CipherResult = std::expected<T, CipherError>;
template <class T>
using EnvelopeResult = std::expected<T, EnvelopeError>;

using KeyView = std::span<const std::uint8_t, kKeyBytes>;

CipherResult<Ciphertext> seal_ciphertext(KeyView key, std::span<const std::uint8_t> plaintext,
                                         std::span<const std::uint8_t> associated_data);
// The same with a given nonce; for fixed test vectors only.
CipherResult<Ciphertext> seal_ciphertext_with_nonce(KeyView key, std::span<const std::uint8_t, kNonceBytes> nonce,
                                                    std::span<const std::uint8_t> plaintext,
                                                    std::span<const std::uint8_t> associated_data);
CipherResult<SecretBytes> open_ciphertext(KeyView key, const Ciphertext& record,
                                          std::span<const std::uint8_t> associated_data);

EnvelopeResult<SealedEnvelope> seal_for_public_key(KeyView recipient_public_key, std::span<const std::uint8_t> plaintext);
// The same with the one-time secret and the nonce given; for fixed test vectors only.
EnvelopeResult<SealedEnvelope> seal_for_public_key_with(KeyView recipient_public_key, KeyView ephemeral_secret,
                                                        std::span<const std::uint8_t, kNonceBytes> nonce,
                                                        std::span<const std::uint8_t> plaintext);
EnvelopeResult<SecretBytes> open_sealed_envelope(KeyView recipient_secret_key, const SealedEnvelope& envelope);

// JSON forms: compact, members in declaration order.
json::Json ciphertext_to_json(const Ciphertext& c);
std::string serialize_ciphertext(const Ciphertext& c);
std::string serialize_sealed_envelope(const SealedEnvelope& e);
// Members in any order, unknown ones ignored; a missing or repeated member, a text member that is not
// a string or a `v` that is not an integer from 0 to 255 is an error.
Result<Ciphertext> deserialize_ciphertext(const json::Node& value);
Result<Ciphertext> deserialize_ciphertext_text(std::string_view text);
Result<SealedEnvelope> deserialize_sealed_envelope(std::string_view text);

// Envelope carried inside another text field: base64 of the envelope's compact JSON.
std::string envelope_to_carrier(const SealedEnvelope& e);
Result<SealedEnvelope> envelope_from_carrier(std::string_view carrier);

// X25519(secret, base point).
Key32 x25519_public_key(KeyView secret);
std::string x25519_public_key_b64(KeyView secret);
// 32 bytes from the operating system's secure random source.
Key32 generate_random_key();

// HKDF-SHA256 (RFC 5869) to 32 bytes; nullopt only if the expansion fails.
std::optional<Key32> hkdf_sha256_32(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                    std::span<const std::uint8_t> info);

// Ed25519 (RFC 8032) from a 32-byte seed: public key, detached signature and its check.
std::array<std::uint8_t, 32> ed25519_public_key(KeyView seed);
std::array<std::uint8_t, 64> ed25519_sign(KeyView seed, std::span<const std::uint8_t> message);
bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature);

}  // namespace kalvoro::crypto
