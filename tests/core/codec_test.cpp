// Byte encodings must round-trip and refuse anything but their one canonical text.
#include "core/codec.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace kalvoro {
namespace {

// Counts up from 0, so a lost or swapped byte changes the value. Values repeat after 256 bytes,
// beyond the lengths used here.
Bytes seq(std::size_t n) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), std::uint8_t{0});
  return b;
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  EXPECT_EQ(hex_encode(Bytes{0x00, 0xab, 0xff, 0x10}), "00abff10");
  EXPECT_EQ(hex_encode(std::string_view{}), "");
  EXPECT_EQ(hex_decode("00ABff10").value(), (Bytes{0x00, 0xab, 0xff, 0x10}));
  // Odd lengths and characters that are not hex digits fail the whole text; "0g" shows that the
  // second digit of a pair is checked too.
  for (const char* bad : {"0", "abc", "zz", "0g", " 00"}) EXPECT_FALSE(hex_decode(bad)) << bad;
}

// Records only whether decoding succeeds; the decoded bytes are compared in the round-trip test.
struct Base64Case {
  const char* text;
  Base64 variant;
  bool accepted;
};

// "Zg==" carries 12 bits for one byte: 0x66 and four spare zero bits. "Zh==" holds the same byte
// with spare bits 0001, so accepting it would give one value two texts.
TEST(Base64, StrictDecodingAcceptsOnlyCanonicalText) {
  const Base64Case cases[] = {
      {"", Base64::Standard, true},
      {"Zg==", Base64::Standard, true},
      {"Zm8=", Base64::Standard, true},
      {"Zm9v", Base64::Standard, true},
      {"Zg", Base64::Standard, false},         // padding missing
      {"Zg=", Base64::Standard, false},        // padding short
      {"Zh==", Base64::Standard, false},       // non-zero trailing bits
      {"Zm9v\n", Base64::Standard, false},     // white space
      {"Zm 9v", Base64::Standard, false},
      {"+/+/", Base64::Standard, true},
      {"-_-_", Base64::Standard, false},       // url alphabet
      {"-_-_", Base64::UrlSafe, true},
      {"Zg", Base64::UrlSafeUnpadded, true},
      {"Zg==", Base64::UrlSafeUnpadded, false},
      {"Zg", Base64::StandardUnpadded, true},
      {"ab!d", Base64::Standard, false},
      {"Zm9vYg===", Base64::Standard, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_decode(c.text, c.variant).has_value(), c.accepted) << "'" << c.text << "'";
  }
}

TEST(Base64, RoundTripsEveryLengthInEveryVariant) {
  for (auto variant : {Base64::Standard, Base64::StandardUnpadded, Base64::UrlSafe, Base64::UrlSafeUnpadded}) {
    // Padding depends on the length modulo 3, so this range meets each remainder many times and
    // starts with empty input.
    for (std::size_t n = 0; n < 70; ++n) {
      const Bytes b = seq(n);
      const std::string text = base64_encode(b, variant);
      EXPECT_EQ(base64_decode(text, variant).value(), b) << n;
    }
  }
  // Without a variant the output is padded. 32 bytes are ten groups of three plus two bytes, so
  // eleven groups of four characters, 44 in all, ending in one "=".
  const std::string key = base64_encode(seq(32));
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(key.back(), '=');
}

TEST(Base32, MatchesRfc4648VectorsAndRoundTrips) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "MY======"}, {"fo", "MZXQ===="}, {"foo", "MZXW6==="},
      {"foob", "MZXW6YQ="}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI======"},
  };
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(base32_encode(std::string_view(plain)), encoded);
    const auto back = base32_decode(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
  // Four bytes are 32 bits, which need seven characters of five bits; false leaves out the "="
  // that would fill the group of eight.
  EXPECT_EQ(base32_encode(std::string_view("foob"), false), "MZXW6YQ");
  EXPECT_TRUE(base32_decode("mzxw6yq"));
  // In order: a character outside the alphabet, too few bits for a byte, non-zero spare bits (R
  // ends in 001 where Q ends in 000), padding in the middle, too much padding, and a length no
  // whole number of bytes produces.
  for (const char* bad : {"MZXW6YQ1", "M=======", "MZXW6YR=", "MZ=XW6YQ", "MZXW6YQ==", "MZX"}) {
    EXPECT_FALSE(base32_decode(bad)) << bad;
  }
}

TEST(PercentEncode, KeepsOnlyUnreservedBytesAndTheOnesAskedFor) {
  struct Case {
    std::string text, keep, encoded;
  };
  // A percent sign in the input is encoded like other reserved bytes, so "%41" becomes "%2541" and
  // decodes back to the same text. Encoding works per byte, hence two escapes for one accented
  // letter.
  const std::vector<Case> cases = {
      {"org-1_a.b~c", "", "org-1_a.b~c"},
      {"a/b?c=d#e&f", "", "a%2Fb%3Fc%3Dd%23e%26f"},
      {"/data/my clinic/%41", "/", "/data/my%20clinic/%2541"},
      {std::string("n\0u", 3) + "l", "", "n%00ul"},
      {"\xC3\xB1", "", "%C3%B1"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.text, c.keep), c.encoded) << c.text;
}

TEST(Utf8, ValidatesWellFormedSequencesOnly) {
  // The refused sequences are a cut-off character, two overlong forms of "/", a surrogate, a value
  // above U+10FFFF, a byte that never occurs in UTF-8, and a stray continuation byte.
  const std::pair<std::string, bool> cases[] = {
      {"", true}, {"abc", true}, {"\xc3\xa9", true}, {"\xe2\x82\xac", true}, {"\xf0\x9f\x98\x80", true},
      {"\xc3", false}, {"\xc0\xaf", false}, {"\xe0\x80\xaf", false}, {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false}, {"\xff", false}, {"a\x80", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << text;
}

TEST(JsonStringOrNull, EscapesQuotesBackslashesAndControls) {
  // No value gives a bare null, while the empty string in the table below gives a pair of quotes,
  // so the two stay distinct.
  EXPECT_EQ(json_string_or_null(std::optional<std::string>{}), "null");
  const std::pair<std::string, std::string> cases[] = {
      {"a\"b", "\"a\\\"b\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"\\", "\"\\\\\""},
      {std::string("\x08\x09\x0a\x0c\x0d", 5), "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 /", "\"caf\xc3\xa9 /\""},
      {"", "\"\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(json_string_or_null(std::optional<std::string>(in)), out) << in;
  // Three characters, one backslash and two enclosing quotes.
  EXPECT_EQ(json_string_or_null(std::optional<std::string>("a\"b")).size(), 6u);
}

}  // namespace
}  // namespace kalvoro
