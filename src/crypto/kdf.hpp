#pragma once
// Key derivations: Argon2id for passwords and recovery keys, the recovery phrase (BIP39) and the sync
// master key that every device of a practice derives alike from that phrase.
#include <array>
#include <expected>
#include <optional>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto/secret.hpp"

namespace kalvoro::crypto {

struct KdfError {
  enum class Kind { Argon2Parameter, Argon2Failed, HkdfFailed, InvalidSaltLength };
  Kind kind;
  std::string message;       // the Argon2 library's words
  std::uint64_t length = 0;  // for InvalidSaltLength
};
std::string format_kdf_error(const KdfError& e);

template <class T>
using KdfResult = std::expected<T, KdfError>;

inline constexpr std::size_t kArgonSaltBytes = 16;
inline constexpr std::uint64_t kArgonMemoryBytes = 64ULL * 1024 * 1024;
inline constexpr std::uint64_t kArgonPasses = 3;
// The fixed salt of the master key: every device derives the same key from the same phrase.
inline constexpr std::string_view kMasterKeySalt = "mx-lunqat-gsd.v4";
static_assert(kMasterKeySalt.size() == kArgonSaltBytes);

// Argon2id v0x13, 64 MiB, 3 passes, 1 lane, 32 bytes out, no secret and no associated data.
KdfResult<Key32> argon2id_derive(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt);

// ---- recovery phrase (BIP39, English list) ----

// The 2048 words of the standard English list, in order.
std::span<const std::string_view> bip39_english_words();

struct PhraseError {
  std::string message;  // the phrase reader's own words
};

// The mnemonic of 16 to 32 bytes of entropy (a multiple of 4): 11 bits per word, SHA-256 checksum.
std::expected<std::string, PhraseError> bip39_phrase_from_entropy(std::span<const std::uint8_t> entropy);
// Reads a phrase: words separated by white space; word count, words and checksum are checked, in that
// order. Answers the canonical text (the words joined by single spaces).
std::expected<std::string, PhraseError> bip39_parse(std::string_view phrase);
// The entropy a valid phrase carries.
std::expected<SecretBytes, PhraseError> bip39_entropy(std::string_view phrase);
// PBKDF2-HMAC-SHA512 of the canonical phrase with salt "mnemonic" + passphrase, 2048 rounds, 64 bytes.
SecretArray<64> bip39_seed(std::string_view canonical_phrase, std::string_view passphrase = {});

struct PhraseKeyError {
  enum class Kind { Kdf, Generate, InvalidPhrase };
  Kind kind;
  std::string message;
  KdfError kdf{KdfError::Kind::Argon2Failed, {}};
};
// "failed to generate recovery phrase: <m>", "invalid recovery phrase: <m>", or "key derivation failed".
std::string format_phrase_key_error(const PhraseKeyError& e);

// Master key = Argon2id(BIP39 seed of the phrase with an empty passphrase, the fixed salt).
std::expected<Key32, PhraseKeyError> derive_key_from_phrase(std::string_view phrase);

// A fresh 12-word phrase from 16 random bytes.
std::expected<std::string, PhraseKeyError> generate_recovery_phrase();

// Splits at every run of white space (Unicode included), joins the pieces with single spaces and
// lower-cases the result.
std::string normalize_phrase(std::string_view phrase);

}  // namespace kalvoro::crypto
