// The recovery phrase (the standard English word list, phrase from entropy, the reader's checks and
// seed) and the master key every device derives alike from it.
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <sstream>

#include "core/codec.hpp"
#include "crypto/kdf.hpp"

namespace kalvoro::crypto {
namespace {

// The phrase for 16 zero bytes. Eleven words have index 0; the last holds 7 zero bits and the 4
// checksum bits, whose value 3 selects "about". It has static lifetime, which the vector table
// relies on when it keeps c_str().
const std::string kAbandonAbout =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

TEST(RecoveryPhrase, ShipsTheStandardEnglishList) {
  // Binary mode keeps line ends as they are in the file; a translated line end would change the
  // digest.
  std::ifstream in(std::string(KALVORO_SOURCE_DIR) + "/data/bip39/english.txt", std::ios::binary);
  ASSERT_TRUE(in.good());
  std::stringstream text;
  text << in.rdbuf();
  const std::string body = text.str();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(body.data()), body.size());
  // The digest pins the file, and the comparison below ties the compiled-in list to the file, so a
  // change to either one alone fails.
  EXPECT_EQ(hex_encode(std::span<const std::uint8_t>(digest, sizeof digest)),
            "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
  // The compiled-in list is that file, word for word.
  std::string joined;
  // A line feed follows the last word too, so the file has to end with one.
  for (auto w : bip39_english_words()) {
    joined += w;
    joined += '\n';
  }
  EXPECT_EQ(joined, body);
  // 2048 is 2 to the power 11, so a word carries 11 bits; a list of another length would break the
  // mapping between bits and words.
  EXPECT_EQ(bip39_english_words().size(), 2048u);
}

// The published BIP39 vectors (passphrase "TREZOR"), for 128 and 256 bits.
TEST(RecoveryPhrase, PublishedVectors) {
  struct Case {
    const char* entropy;
    const char* phrase;
    const char* seed;
  };
  const Case cases[] = {
      {"00000000000000000000000000000000", kAbandonAbout.c_str(),
       "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e53495531f09a6987599d18264c1e1c92f2cf141630c7a3c4ab7c8"
       "1b2f001698e7463b04"},
      {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f", "legal winner thank year wave sausage worth useful legal winner thank yellow",
       "2e8905819b8723fe2c1d161860e5ee1830318dbf49a83bd451cfb8440c28bd6fa457fe1296106559a3c80937a1c1069be3a3a5bd381ee6"
       "260e8d9739fce1f607"},
      {"80808080808080808080808080808080", "letter advice cage absurd amount doctor acoustic avoid letter advice cage above",
       "d71de856f81a8acc65e6fc851a38d4d7ec216fd0796d0a6827a3ad6ed5511a30fa280f12eb2e47ed2ac03b5c462a0358d18d69fe4f985e"
       "c81778c1b370b652a8"},
      {"ffffffffffffffffffffffffffffffff", "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong",
       "ac27495480225222079d7be181583751e86f571027b0497b5b5d11218e0a8a13332572917f0f8e5a589620c6f15b11c61dee327651a14c"
       "34e18231052e48c069"},
      {"9e885d952ad362caeb4efe34a8e91bd2", "ozone drill grab fiber curtain grace pudding thank cruise elder eight picnic",
       "274ddc525802f7c828d8ef7ddbcdc5304e87ac3535913611fbbfa986d0c9e5476c91689f9c8a54fd55bd38606aa6a8595ad213d4c9c9f9"
       "aca3fb217069a41028"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon art",
       "bda85446c68413707090a52022edd26a1c9462295029f2e60cd7c4f2bbd3097170af7a4d73245cafa9c3cca8d561a7c3de6f5d4a10be8e"
       "d2a5e608d68f92fcc8"},
  };
  // Goes from entropy to phrase and back, so an error in one direction cannot hide behind the same
  // error in the other. The seed is checked apart, since it is computed from the phrase text and
  // the passphrase and not from the entropy.
  for (const auto& c : cases) {
    auto entropy = hex_decode(c.entropy);
    ASSERT_TRUE(entropy.has_value());
    auto phrase = bip39_phrase_from_entropy(*entropy);
    ASSERT_TRUE(phrase.has_value());
    EXPECT_EQ(*phrase, c.phrase);
    auto back = bip39_entropy(c.phrase);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(hex_encode(std::span<const std::uint8_t>(back->data(), back->size())), c.entropy);
    EXPECT_EQ(hex_encode(bip39_seed(c.phrase, "TREZOR")), c.seed);
  }
  // The same phrase as the first vector but without a passphrase, which gives a different seed.
  EXPECT_EQ(hex_encode(bip39_seed(kAbandonAbout)),
            "5eb00bbddcf069084889a8ab9155568165f5c453ccb85e70811aaed6f6da5fc19a5ac40b389cd370d086206dec8aa6c43daea6690f20"
            "ad3d8d48b2d2ce9e38e4");
}

// The reader's checks in their order: word count, then each word, then the checksum.
TEST(RecoveryPhrase, ReaderErrorOrder) {
  struct Case {
    std::string phrase;
    std::string expected;
  };
  // Rows with two faults show which check comes first. "xyz ... notaword" has two unknown words
  // and the first is named, counted from 0. "About" is unknown because the parser does not fold
  // case; normalize_phrase does that. Twelve times "abandon" has only known words, but its
  // checksum bits are 0 where 3 is needed. A 12-word phrase has only 4 checksum bits, so about one
  // wrong last word in 16 passes; check a replacement before adding a row.
  const Case cases[] = {
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon",
       "mnemonic has an invalid word count: 11. Word count must be 12, 15, 18, 21, or 24"},
      {"", "mnemonic has an invalid word count: 0. Word count must be 12, 15, 18, 21, or 24"},
      {"xyz abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon notaword",
       "mnemonic contains an unknown word (word 0)"},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon About",
       "mnemonic contains an unknown word (word 11)"},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon",
       "the mnemonic has an invalid checksum"},
      {"legal winner thank year wave sausage worth useful legal winner thank zoo", "the mnemonic has an invalid checksum"},
  };
  for (const auto& c : cases) {
    auto r = bip39_parse(c.phrase);
    ASSERT_FALSE(r.has_value()) << c.phrase;
    EXPECT_EQ(r.error().message, c.expected) << c.phrase;
  }
  // 15 bytes are 120 bits, which is under 128 and also no multiple of 32.
  EXPECT_EQ(bip39_phrase_from_entropy(Bytes(15, 0)).error().message,
            "entropy was not between 128-256 bits or not a multiple of 32 bits: 120 bits");
  // The parser's message comes through unchanged behind the prefix "invalid recovery phrase: ".
  auto derived = derive_key_from_phrase("abandon abandon");
  ASSERT_FALSE(derived.has_value());
  EXPECT_EQ(format_phrase_key_error(derived.error()),
            "invalid recovery phrase: mnemonic has an invalid word count: 2. Word count must be 12, 15, 18, 21, or 24");
}

// The master key of a phrase is fixed for every device: BIP39 seed, then Argon2id with the fixed salt.
TEST(RecoveryPhrase, MasterKeyVector) {
  auto key = derive_key_from_phrase(kAbandonAbout);
  ASSERT_TRUE(key.has_value());
  // If this value changes, a phrase written down earlier no longer gives the key its data was
  // encrypted with, so a failure here is not settled by pasting in the new value.
  EXPECT_EQ(hex_encode(*key), "87443e5643dc169c8d2a4b529d40c2b8e03b88710a8923e3c120534f868097e1");
}

TEST(RecoveryPhrase, NormalisationAndGeneration) {
  // Covers tabs, line feeds, the no-break space U+00A0 and the ideographic space U+3000. Runs of
  // blanks become one space, both ends are trimmed and letters become lower case, which is the
  // form bip39_parse needs.
  EXPECT_EQ(normalize_phrase("  Abandon\tABANDON \n\n abandon\u00a0abandon\u3000x  "), "abandon abandon abandon abandon x");
  auto phrase = generate_recovery_phrase();
  ASSERT_TRUE(phrase.has_value());
  auto other = generate_recovery_phrase();
  ASSERT_TRUE(other.has_value());
  // Each phrase comes from 128 random bits, so two equal ones would in practice mean that the
  // randomness is broken.
  EXPECT_NE(*phrase, *other);
  // Starts at 1 because there is one word more than there are spaces: 11 spaces give 12. This
  // holds only while single spaces separate the words.
  int words = 1;
  for (char c : *phrase) words += c == ' ';
  EXPECT_EQ(words, 12);
  EXPECT_TRUE(bip39_parse(*phrase).has_value());
}

TEST(Argon2id, SaltAndDerivation) {
  std::array<std::uint8_t, 16> salt{};
  // The bytes 0 to 15, a fixed salt, so that the derived key can be compared with a constant.
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i);
  auto key = argon2id_derive(as_bytes(std::string_view("ABCD-EFGH-1234")), salt);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(hex_encode(*key), "c1166e45ab1c0679584f7435493e7b84c03e1f723b98a7816db8bf19062db4f6");
  // One byte short of the 16 required: the length is refused, not padded.
  auto short_salt = argon2id_derive(as_bytes(std::string_view("x")), std::span<const std::uint8_t>(salt.data(), 15));
  ASSERT_FALSE(short_salt.has_value());
  EXPECT_EQ(format_kdf_error(short_salt.error()), "invalid salt length: expected 16 bytes, got 15");
  // The last two errors are built by hand to check their texts alone. HkdfFailed carries no
  // detail, so its text has no part after a colon.
  EXPECT_EQ(format_kdf_error({KdfError::Kind::Argon2Parameter, "bad"}), "argon2 parameter error: bad");
  EXPECT_EQ(format_kdf_error({KdfError::Kind::HkdfFailed}), "hkdf derivation failed");
}

}  // namespace
}  // namespace kalvoro::crypto
