// The raw body beside a call's arguments, read straight from the envelope's text, and the byte
// answer's text.
#include <gtest/gtest.h>

#include "app/host.hpp"
#include "core/codec.hpp"
#include "gateway/gateway.hpp"

namespace kalvoro::main {
namespace {

using namespace std::literals;

// An error in the outer Result means the body was refused; an empty optional means the envelope
// carries no body at all.
Result<std::optional<CommandSink::RawBody>> body_of(const std::string& envelope) {
  auto call = read_call_envelope(envelope);
  EXPECT_TRUE(call.has_value()) << call.error();
  return read_call_body(*call);
}

// base64 of `n` zero bytes, without building the bytes.
std::string zeros_b64(std::size_t n) {
  // Three zero bytes encode to "AAAA". For n = 5 that gives one full group plus "AAA=", eight
  // characters in all.
  std::string out(n / 3 * 4, 'A');
  if (n % 3 == 1) out += "AA==";
  if (n % 3 == 2) out += "AAA=";
  return out;
}

TEST(CallBody, KeepsBodiesUpToTheLimitAndOnlyTheLengthOfLongerOnes) {
  constexpr std::uint64_t limit = CommandSink::kMaxRawBodyBytes;
  struct Case {
    std::uint64_t size;
    bool kept;
  };
  // Three sizes in a row cover each remainder of a division by 3, so every form of base64 padding
  // is measured right at the limit. Size 0 is kept: an empty body is still a body, unlike a
  // missing one.
  for (const Case c : {Case{limit, true}, Case{limit + 1, false}, Case{limit + 2, false}, Case{0, true}}) {
    SCOPED_TRACE(c.size);
    auto body = body_of(R"({"cmd": "chat_attach_upload", "bodyBase64": ")" + zeros_b64(c.size) + "\"}");
    ASSERT_TRUE(body.has_value()) << body.error();
    ASSERT_TRUE(body->has_value());
    EXPECT_EQ((*body)->size, c.size);
    EXPECT_EQ((*body)->kept(), c.kept);
    // Above the limit the size is still exact but no bytes are held.
    EXPECT_EQ((*body)->bytes.size(), c.kept ? c.size : 0u);
  }
}

TEST(CallBody, ReadsHeadersCaseBlindAndRefusesWhatIsNoBody) {
  auto body = body_of(R"({"cmd": "x", "bodyBase64": "aGk=", "headers": {"X-Room-Id": "r1"}})");
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)->bytes, (std::vector<std::uint8_t>{'h', 'i'}));
  // The header was sent as "X-Room-Id" and is found under lower case, so lookups must use
  // lower-case names.
  EXPECT_EQ((*body)->headers.at("x-room-id"), "r1");
  auto none = body_of(R"({"cmd": "x"})");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // In turn: padding left out, padding in the middle, and a space inside the text.
  for (const char* bad : {R"({"cmd": "x", "bodyBase64": "aGk"})", R"({"cmd": "x", "bodyBase64": "a=Gk"})",
                          R"({"cmd": "x", "bodyBase64": "aG k"})"}) {
    SCOPED_TRACE(bad);
    auto r = body_of(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(std::string(r.error()), "invalid call: bodyBase64 is not valid base64");
  }
}

TEST(BinaryReply, IsTheBytesAsBase64UpToTheLimit) {
  // The lengths 0 to 3 cover both paddings and none. The last value needs the sv suffix, which
  // keeps its leading zero byte; a plain C string would end there.
  for (std::string_view bytes : {""sv, "h"sv, "hi"sv, "hi!"sv, "\x00\xff"sv}) {
    SCOPED_TRACE(bytes.size());
    auto r = binary_reply(as_bytes(bytes));
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->text.has_value());
    EXPECT_EQ(*r->text, "{\"bytesBase64\":\"" + base64_encode(bytes) + "\"}");
  }
  // One byte past the limit gives an error and not a shortened answer.
  std::vector<std::uint8_t> over(kMaxBinaryAnswerBytes + 1);
  EXPECT_FALSE(binary_reply(over).has_value());
}

}  // namespace
}  // namespace kalvoro::main
