/*
 * Converts between entropy and BIP39 word phrases and stretches a phrase into a 32-byte key. The
 * path to a key is strict: the phrase is checked against word list and checksum, brought to single
 * spaces, turned into a 64-byte seed by PBKDF2, and that seed goes through Argon2id with a
 * constant salt, so equal phrases give equal keys. Word lookup is case-sensitive; text as typed by
 * a user needs normalize_phrase first. The functions share only the word table and the one-time
 * libsodium setup.
 */
#include "crypto/kdf.hpp"

#include <openssl/evp.h>
#include <sodium.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <algorithm>

#include "core/codec.hpp"

namespace kalvoro::crypto {

namespace {

// A word's position is its 11-bit value, hence exactly 2^11 = 2048 entries, and word_index
// searches by halves, so the list must stay in byte order. Moving an entry would change the
// meaning of existing phrases.
constexpr std::string_view kWords[] = {
#include "crypto/bip39_english.inc"
};
static_assert(std::size(kWords) == 2048);

bool sodium_ready() {
  // The static runs sodium_init once, even with several threads arriving together, and remembers
  // the outcome. sodium_init returns 1 when the library was already set up, so only a negative
  // value is a failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Splits at runs of Unicode white space.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  std::size_t i = 0;
  while (i < text.size()) {
    UChar32 cp = 0;
    std::size_t start = i;
    // U8_NEXT moves i past one code point and sets cp negative for malformed UTF-8. Such bytes
    // stay in the current word, where the lookup later refuses them.
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, text.size(), cp);
    if (cp >= 0 && u_isUWhiteSpace(cp)) {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has no guaranteed content, so it must be cleared before the next word
      // is collected.
      current.clear();
      continue;
    }
    current.append(text.substr(start, i - start));
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

void wipe_words(std::vector<std::string>& words) {
  for (auto& w : words) wipe(w);
  words.clear();
}

std::optional<std::uint16_t> word_index(std::string_view word) {
  auto it = std::lower_bound(std::begin(kWords), std::end(kWords), word);
  // lower_bound gives the first entry not less than the word, which for an unknown word is merely
  // its neighbour; hence the equality test.
  if (it == std::end(kWords) || *it != word) return std::nullopt;
  return static_cast<std::uint16_t>(it - std::begin(kWords));
}

PhraseError phrase_error(std::string message) { return PhraseError{std::move(message)}; }

}  // namespace

std::string format_kdf_error(const KdfError& e) {
  switch (e.kind) {
    case KdfError::Kind::Argon2Parameter: return "argon2 parameter error: " + e.message;
    case KdfError::Kind::Argon2Failed: return "argon2 derivation failed: " + e.message;
    case KdfError::Kind::HkdfFailed: return "hkdf derivation failed";
    case KdfError::Kind::InvalidSaltLength:
      return "invalid salt length: expected 16 bytes, got " + std::to_string(e.length);
  }
  return "hkdf derivation failed";
}

KdfResult<Key32> argon2id_derive(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt) {
  // crypto_pwhash takes the salt as a bare pointer and reads 16 bytes, so a shorter span would be
  // read past its end.
  if (salt.size() != kArgonSaltBytes) return std::unexpected(KdfError{KdfError::Kind::InvalidSaltLength, {}, salt.size()});
  if (!sodium_ready()) return std::unexpected(KdfError{KdfError::Kind::Argon2Failed, "library initialisation failed"});
  if (password.size() > crypto_pwhash_PASSWD_MAX || password.size() > 0xFFFFFFFFULL)
    return std::unexpected(KdfError{KdfError::Kind::Argon2Failed, "Password is too long"});
  Key32 out{};
  // libsodium's Argon2id runs one lane; its block memory is allocated, zeroed and wiped per call.
  if (crypto_pwhash(out.data(), out.size(), reinterpret_cast<const char*>(password.data()), password.size(),
                    salt.data(), kArgonPasses, kArgonMemoryBytes, crypto_pwhash_ALG_ARGON2ID13) != 0)
    return std::unexpected(KdfError{KdfError::Kind::Argon2Failed, "Memory allocation error"});
  return out;
}

std::span<const std::string_view> bip39_english_words() { return kWords; }

std::expected<std::string, PhraseError> bip39_phrase_from_entropy(std::span<const std::uint8_t> entropy) {
  const std::size_t bits = entropy.size() * 8;
  // Leaves 16, 20, 24, 28 and 32 bytes as accepted sizes.
  if (bits < 128 || bits > 256 || bits % 32 != 0)
    return std::unexpected(phrase_error("entropy was not between 128-256 bits or not a multiple of 32 bits: " +
                                        std::to_string(bits) + " bits"));
  sodium_ready();
  SecretArray<crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), entropy.data(), entropy.size());
  // One checksum bit per 32 bits of entropy makes the total divide evenly by 11: 128 + 4 = 132
  // bits give 12 words, 256 + 8 = 264 give 24.
  const std::size_t checksum_bits = bits / 32;
  const std::size_t word_count = (bits + checksum_bits) / 11;
  // Reads entropy and checksum as one bit stream, highest bit of each byte first. With 128 bits of
  // entropy, bit 130 is bit 2 of the digest.
  auto bit_at = [&](std::size_t i) -> unsigned {
    if (i < bits) return (entropy[i / 8] >> (7 - i % 8)) & 1u;
    const std::size_t j = i - bits;
    return (digest[j / 8] >> (7 - j % 8)) & 1u;
  };
  std::string phrase;
  // The longest list words have 8 letters, plus a space makes 9, so the string does not grow again
  // and leave a copy of the phrase in freed memory.
  phrase.reserve(word_count * 9);
  for (std::size_t w = 0; w < word_count; ++w) {
    unsigned index = 0;
    for (std::size_t b = 0; b < 11; ++b) index = (index << 1) | bit_at(w * 11 + b);
    if (w) phrase.push_back(' ');
    phrase.append(kWords[index]);
  }
  return phrase;
}

std::expected<SecretBytes, PhraseError> bip39_entropy(std::string_view phrase) {
  auto words = split_words(phrase);
  // A guard, because the function has several returns and the words must be wiped on each of them.
  struct Wipe {
    std::vector<std::string>& w;
    ~Wipe() { wipe_words(w); }
  } wipe_guard{words};
  const std::size_t n = words.size();
  if (n < 12 || n > 24 || n % 3 != 0)
    return std::unexpected(phrase_error("mnemonic has an invalid word count: " + std::to_string(n) +
                                        ". Word count must be 12, 15, 18, 21, or 24"));
  std::vector<std::uint16_t> indices(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto idx = word_index(words[i]);
    // Names the word by its position, counted from 0, and not by its text, which keeps parts of
    // the phrase out of error messages.
    if (!idx) return std::unexpected(phrase_error("mnemonic contains an unknown word (word " + std::to_string(i) + ")"));
    indices[i] = *idx;
  }
  const std::size_t total_bits = n * 11;
  // The reverse of the split above: 12 words are 132 bits, 132 / 33 = 4 of them checksum, leaving
  // 128 bits or 16 bytes.
  const std::size_t checksum_bits = total_bits / 33;
  const std::size_t entropy_bits = total_bits - checksum_bits;
  auto bit_at = [&](std::size_t i) -> unsigned { return (indices[i / 11] >> (10 - i % 11)) & 1u; };
  SecretBytes entropy(entropy_bits / 8, 0);
  // Bits are only ever OR-ed in, so the buffer has to start out as zeros.
  for (std::size_t i = 0; i < entropy_bits; ++i) entropy[i / 8] |= static_cast<std::uint8_t>(bit_at(i) << (7 - i % 8));
  sodium_ready();
  SecretArray<crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), entropy.data(), entropy.size());
  for (std::size_t i = 0; i < checksum_bits; ++i) {
    // With 12 words only 4 bits are compared, so about one in 16 random picks of valid words still
    // passes.
    if (((digest[i / 8] >> (7 - i % 8)) & 1u) != bit_at(entropy_bits + i)) {
      sodium_memzero(indices.data(), indices.size() * sizeof(indices[0]));
      return std::unexpected(phrase_error("the mnemonic has an invalid checksum"));
    }
  }
  // The indices reveal the phrase as plainly as the words do, and a plain vector does not wipe
  // itself.
  sodium_memzero(indices.data(), indices.size() * sizeof(indices[0]));
  return entropy;
}

// The entropy serves only as the check; the result is built from a second split, joined with
// single spaces. This matters because bip39_seed hashes the bytes as given, and a doubled space
// would yield another seed. Letter case is not changed.
std::expected<std::string, PhraseError> bip39_parse(std::string_view phrase) {
  auto entropy = bip39_entropy(phrase);
  if (!entropy) return std::unexpected(entropy.error());
  auto words = split_words(phrase);
  std::string canonical;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) canonical.push_back(' ');
    canonical.append(words[i]);
  }
  wipe_words(words);
  return canonical;
}

// Expects the output of bip39_parse and checks nothing itself. The salt text, the 2048 rounds and
// SHA-512 are fixed by BIP39; changing one of them gives different seeds for the same phrase.
SecretArray<64> bip39_seed(std::string_view canonical_phrase, std::string_view passphrase) {
  std::string salt = "mnemonic";
  salt.append(passphrase);
  SecretArray<64> seed{};
  // PBKDF2 is not in libsodium; OpenSSL's is used.
  PKCS5_PBKDF2_HMAC(canonical_phrase.data(), static_cast<int>(canonical_phrase.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 2048,
                    EVP_sha512(), static_cast<int>(seed.size()), seed.data());
  wipe(salt);
  return seed;
}

std::string format_phrase_key_error(const PhraseKeyError& e) {
  switch (e.kind) {
    case PhraseKeyError::Kind::Generate: return "failed to generate recovery phrase: " + e.message;
    case PhraseKeyError::Kind::InvalidPhrase: return "invalid recovery phrase: " + e.message;
    case PhraseKeyError::Kind::Kdf: return "key derivation failed";
  }
  return "key derivation failed";
}

std::expected<Key32, PhraseKeyError> derive_key_from_phrase(std::string_view phrase) {
  auto canonical = bip39_parse(phrase);
  if (!canonical) return std::unexpected(PhraseKeyError{PhraseKeyError::Kind::InvalidPhrase, canonical.error().message});
  WipeOnExit wipe_canonical(*canonical);
  const SecretArray<64> seed = bip39_seed(*canonical);
  // Salt and Argon2 settings are part of the result: with other values, phrases already handed out
  // would lead to different keys.
  auto key = argon2id_derive(seed, as_bytes(kMasterKeySalt));
  if (!key) return std::unexpected(PhraseKeyError{PhraseKeyError::Kind::Kdf, {}, key.error()});
  return *key;
}

std::expected<std::string, PhraseKeyError> generate_recovery_phrase() {
  sodium_ready();
  // 16 bytes are 128 bits and so give a phrase of 12 words.
  SecretArray<16> entropy{};
  randombytes_buf(entropy.data(), entropy.size());
  auto phrase = bip39_phrase_from_entropy(entropy);
  if (!phrase) return std::unexpected(PhraseKeyError{PhraseKeyError::Kind::Generate, phrase.error().message});
  return std::move(*phrase);
}

// Only tidies the text: unknown words and bad checksums pass through, and blank input gives an
// empty string.
std::string normalize_phrase(std::string_view phrase) {
  auto words = split_words(phrase);
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) joined.push_back(' ');
    joined.append(words[i]);
  }
  wipe_words(words);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(joined);
  wipe(joined);
  // The root locale keeps the result independent of the device's language; Turkish rules would
  // turn "I" into a dotless letter that matches no list word.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  // The UnicodeString's buffer is overwritten before it is released.
  const int32_t capacity = u.getCapacity();
  if (UChar* buffer = u.getBuffer(capacity)) {
    sodium_memzero(buffer, static_cast<std::size_t>(capacity) * sizeof(UChar));
    // Each successful getBuffer must be paired with releaseBuffer before the string is used again;
    // 0 leaves it empty.
    u.releaseBuffer(0);
  }
  return out;
}

}  // namespace kalvoro::crypto
