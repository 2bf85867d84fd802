// Password rules in code points with Unicode letters and digits, and bcrypt hashes that the system's
// crypt() verifies.
#include "domains/practice/auth.hpp"

#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>

namespace kalvoro::db::auth {
namespace {

// Counts copies of the string, not characters or bytes: repeat("é", 126) adds 126 code points in
// 252 bytes. A count of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The tests compare these texts word for word, so rewording a rule in the validator means changing
// them here too.
constexpr const char* kMin = "Password must be at least 8 characters long";
constexpr const char* kMax = "Password must be at most 128 characters long";
constexpr const char* kUpper = "Password must contain at least one uppercase letter";
constexpr const char* kLower = "Password must contain at least one lowercase letter";
constexpr const char* kNumber = "Password must contain at least one number";

TEST(PasswordRules, FirstBrokenRuleIsReported) {
  struct Case {
    const char* what;
    std::string password;
    std::optional<std::string> message;
  };
  // Order matters where a password breaks several rules: "abcdefg" also lacks a capital and a
  // number, yet only the length is reported. The long rows sit on either side of the limit, 3 +
  // 126 = 129 and 3 + 125 = 128. The NUL row passes its length of 9 because building the string
  // from a plain literal would stop at "Abcd".
  const std::vector<Case> cases = {
      {"seven characters breaking every rule", "abcdefg", kMin},
      {"seven characters otherwise fine", "Abcdef1", kMin},
      {"eight characters, all kinds", "Abcdefg1", std::nullopt},
      {"empty", "", kMin},
      {"129 characters", "Aa1" + repeat("x", 126), kMax},
      {"128 characters", "Aa1" + repeat("x", 125), std::nullopt},
      {"no upper-case letter", "abcdefg1", kUpper},
      {"no lower-case letter", "ABCDEFG1", kLower},
      {"no number", "Abcdefgh", kNumber},
      {"blanks and symbols are fine", " A b-1 ! ", std::nullopt},
      {"seven accented letters are seven characters (14 bytes)", "Éaéaéa1", kMin},
      {"128 two-byte characters (256 bytes)", "É1" + repeat("é", 126), std::nullopt},
      {"accented capital counts as upper case", "Ñandú123", std::nullopt},
      {"Greek capital", "Ωmega1234", std::nullopt},
      {"only accented small letters", "ñandú123", kUpper},
      {"only accented capitals", "ÑANDÚ123", kLower},
      {"Arabic-Indic digit", "Abcdefg\u0663", std::nullopt},
      {"Devanagari digit", "Abcdefg\u0967", std::nullopt},
      {"superscript two", "Abcdefg\u00B2", std::nullopt},
      {"Roman numeral (letter number)", "Abcdefg\u2167", std::nullopt},
      {"vulgar fraction (other number)", "Abcdefg\u00BD", std::nullopt},
      {"four-byte characters count once", "Aa1\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600", std::nullopt},
      {"NUL inside", std::string("Abcd\0efg1", 9), "Password must not contain a NUL character"},
  };
  for (const auto& c : cases) {
    // Puts the row's label into the failure output, since the passwords alone say little.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(validate_password(c.password), c.message);
  }
}

// Hashes the password again with the stored hash as the setting, which carries the scheme, cost
// and salt, so equal output means a match. A null from crypt() counts as no match.
bool crypt_verifies(const std::string& password, const std::string& hash) {
  const char* again = crypt(password.c_str(), hash.c_str());
  return again && hash == again;
}

TEST(PasswordHash, Bcrypt2bCost12VerifiedByCrypt) {
  auto h = hash_password("Correct horse 1");
  ASSERT_TRUE(h.has_value()) << h.error();
  EXPECT_EQ(h->size(), 60u);
  EXPECT_EQ(h->substr(0, 7), "$2b$12$");
  // The cast is needed because std::isalnum is undefined for negative char values.
  for (char c : h->substr(7)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '/') << *h;
  EXPECT_TRUE(crypt_verifies("Correct horse 1", *h));
  EXPECT_FALSE(crypt_verifies("Correct horse 2", *h));
  auto again = hash_password("Correct horse 1");
  ASSERT_TRUE(again.has_value());
  // Characters 7 to 28 are the salt, right after the seven-character prefix; the remaining 31 of
  // the 60 are the digest.
  EXPECT_NE(h->substr(7, 22), again->substr(7, 22)) << "every hash has its own salt";
}

TEST(PasswordHash, LongPasswordsHashTheirFirst72Bytes) {
  // 128 four-byte characters: 512 bytes, beyond what the C interface takes as a passphrase.
  std::string wide = "Aa1" + repeat("\U0001F600", 125);
  ASSERT_EQ(validate_password(wide), std::nullopt);
  // Cost 4 is the lowest bcrypt takes and keeps the test quick.
  auto h = hash_password(wide, 4);
  ASSERT_TRUE(h.has_value()) << h.error();
  // The cut is by bytes and falls inside a character: 3 bytes of "Aa1" and 17 four-byte characters
  // make 71, so the 72nd byte is the first of the next one.
  EXPECT_TRUE(crypt_verifies(wide.substr(0, 72), *h));
  std::string ascii = "Aa1" + repeat("z", 100);
  auto h2 = hash_password(ascii, 4);
  ASSERT_TRUE(h2.has_value());
  EXPECT_TRUE(crypt_verifies(ascii, *h2));
  EXPECT_TRUE(crypt_verifies(ascii.substr(0, 72) + "anything after", *h2));
  // One byte fewer must fail, which shows that the 72nd byte still counts.
  EXPECT_FALSE(crypt_verifies(ascii.substr(0, 71), *h2));
}

TEST(PasswordHash, RulesComeBeforeHashing) {
  EXPECT_EQ(validate_and_hash_password("short", 4), Result<std::string>(fail(kMin)));
  // The explicit length keeps the part after the NUL, so the refusal is for the NUL and not for a
  // four-character password.
  EXPECT_EQ(validate_and_hash_password(std::string("Abcd\0efg1", 9), 4).error(), "Password must not contain a NUL character");
  auto ok = validate_and_hash_password("Abcdefg1", 4);
  ASSERT_TRUE(ok.has_value());
  // The cost is written with two digits, so 4 appears as 04.
  EXPECT_EQ(ok->substr(0, 7), "$2b$04$");
  EXPECT_TRUE(crypt_verifies("Abcdefg1", *ok));
}

}  // namespace
}  // namespace kalvoro::db::auth
