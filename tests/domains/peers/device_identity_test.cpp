// Platform-signed device identities: the platform key, every malformed form of an assertion, the
// comparison of the key it names, and the request to the platform through the stand-in.
#include "domains/peers/device_identity.hpp"

#include <gtest/gtest.h>

#include "core/codec.hpp"
#include "crypto/cipher.hpp"
#include "support/cloud_standin.hpp"

namespace kalvoro::device_identity {
namespace {

using nlohmann::json;

// The seed is drawn once per object, so key() verifies what sign_b64() and token() made on the
// same object, and a second Signer serves as a stranger. The signature covers the raw body bytes,
// while the token carries the body in base64url.
struct Signer {
  crypto::Key32 seed = crypto::generate_random_key();
  VerifyingKey key() const { return crypto::ed25519_public_key(seed.view()); }
  // Gives the signature half alone, 64 bytes as 86 characters without padding, so that a row can
  // join it to a body half of its own choice.
  std::string sign_b64(std::string_view body) const {
    auto sig = crypto::ed25519_sign(seed.view(), as_bytes(body));
    return base64_encode(sig, Base64::UrlSafeUnpadded);
  }
  std::string token(std::string_view body) const {
    return base64_encode(body, Base64::UrlSafeUnpadded) + "." + sign_b64(body);
  }
};

// The verifier takes the time as an argument, so the expiry rows count from this value and not
// from the real clock.
const std::int64_t kNow = 1'800'000'000;

// Puts extra in as raw text before the closing brace, so it must be empty or begin with a comma.
// Nothing looks for repeats: passing a second user_id member gives a body that holds it twice,
// which one of the rows needs. An extra passed by the caller also replaces the default null
// device_public_key.
std::string claims(std::int64_t exp, std::string extra = R"(,"device_public_key":null)") {
  return R"({"device_id":"0123456789abcdef0123456789abcdef","user_id":"usr_1","organization_id":"org_1","iat":1700000000,"exp":)" +
         std::to_string(exp) + extra + "}";
}

TEST(DeviceIdentity, EveryMalformedAssertionNamesTheFirstCheckThatFailed) {
  Signer platform, stranger;
  const std::string good_body = claims(kNow + 1);
  const std::string body64 = base64_encode(good_body, Base64::UrlSafeUnpadded);
  const std::string sig64 = platform.sign_b64(good_body);
  // Fills up to a multiple of four with "=", and the outer % 4 keeps a full length from gaining
  // four of them. The 151-byte good body encodes to 202 characters; with the "A" that its row adds
  // it is 203, so exactly one "=" follows.
  auto padded = [](std::string s) { return s + std::string((4 - s.size() % 4) % 4, '='); };
  // A body whose url-safe form holds "-" or "_", to write it back with "+" or "/".
  std::string odd_body;
  // Three "~" on a three-byte boundary encode to "fn5-", so the run of six yields a "-" once a
  // whole triple falls on a boundary. Each pass shifts the run by one blank, and three passes
  // cover every alignment; the assertion ends the test if none of them worked. The empty() test
  // forces the first pass.
  for (std::string pad; odd_body.empty() || base64_encode(odd_body, Base64::UrlSafeUnpadded).find_first_of("-_") == std::string::npos;
       pad += " ") {
    ASSERT_LT(pad.size(), 3u);
    odd_body = claims(kNow + 1, R"(,"note":")" + pad + R"(~~~~~~")");
  }
  std::string odd64 = base64_encode(odd_body, Base64::UrlSafeUnpadded);
  std::string odd_std = odd64;
  // Only the alphabet changes here. The row that uses odd_std signs odd_body itself, so the
  // signature would fit and the characters alone must cause the refusal.
  for (auto& c : odd_std) c = c == '-' ? '+' : c == '_' ? '/' : c;

  struct Row {
    std::string name, token, want;  // want: the error, or "ok"
  };
  // Wherever a body is meant to fail after the signature check, the platform signs it, so that the
  // later check is reached. The row with two dots expects a complaint about the signature half:
  // the split is at the first dot, and the rest, ".x" included, belongs to the signature.
  const Row rows[] = {
      {"good", body64 + "." + sig64, "ok"},
      {"no dot", body64 + sig64, "malformed device identity assertion"},
      {"empty", "", "malformed device identity assertion"},
      {"starts with the dot", "." + sig64, "empty half in device identity assertion"},
      {"ends with the dot", body64 + ".", "empty half in device identity assertion"},
      {"only a dot", ".", "empty half in device identity assertion"},
      {"two dots", body64 + "." + sig64 + ".x", "assertion signature is not base64url"},
      {"padded body", padded(body64 + "A") + "." + sig64, "assertion body is not base64url"},
      {"padded signature", body64 + "." + sig64 + "==", "assertion signature is not base64url"},
      {"standard alphabet in the body", odd_std + "." + platform.sign_b64(odd_body), "assertion body is not base64url"},
      {"blank inside", body64 + " ." + sig64, "assertion body is not base64url"},
      {"signature of 63 bytes", body64 + "." + base64_encode(std::string(63, 'x'), Base64::UrlSafeUnpadded),
       "assertion signature is not 64 bytes"},
      {"signature of 65 bytes", body64 + "." + base64_encode(std::string(65, 'x'), Base64::UrlSafeUnpadded),
       "assertion signature is not 64 bytes"},
      {"signed by another key", stranger.token(good_body), "device identity assertion signature did not verify"},
      {"body changed after signing", base64_encode(claims(kNow + 2), Base64::UrlSafeUnpadded) + "." + sig64,
       "device identity assertion signature did not verify"},
      {"no exp", platform.token(R"({"device_id":"d","user_id":"u","organization_id":"o","iat":1})"),
       "assertion body is not valid JSON"},
      {"exp as text", platform.token(R"({"device_id":"d","user_id":"u","organization_id":"o","iat":1,"exp":"9"})"),
       "assertion body is not valid JSON"},
      {"member twice", platform.token(claims(kNow + 10, R"(,"user_id":"usr_2")")), "assertion body is not valid JSON"},
      {"key of another type", platform.token(claims(kNow + 10, R"(,"device_public_key":5)")), "assertion body is not valid JSON"},
      {"not JSON", platform.token("hello"), "assertion body is not valid JSON"},
      {"expires now", platform.token(claims(kNow)), "device identity assertion has expired"},
      {"expired long ago", platform.token(claims(0)), "device identity assertion has expired"},
      {"expires a second from now", platform.token(claims(kNow + 1)), "ok"},
      {"unknown members", platform.token(claims(kNow + 1, R"(,"aud":"x","nested":{"a":[1]})")), "ok"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = verify_identity_assertion(row.token, platform.key(), kNow);
    EXPECT_EQ(got ? std::string("ok") : got.error(), row.want);
  }
  // The table compares only the outcome, so one accepted token is verified again to read the
  // claims it returns.
  auto c = verify_identity_assertion(platform.token(claims(kNow + 1)), platform.key(), kNow);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->device_id, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(c->organization_id, "org_1");
  EXPECT_EQ(c->exp, kNow + 1);
  // A device_public_key of null is accepted and reads as no key, unlike the number 5 in the table,
  // which makes the body invalid.
  EXPECT_FALSE(c->device_public_key);
}

TEST(DeviceIdentity, ThePlatformKeyMustBeAPointOf32Bytes) {
  EXPECT_TRUE(load_platform_identity_key()) << "the compiled-in key loads";
  Signer s;
  // Blanks and a line break around the base64 text are tolerated, as a key pasted into a setting
  // may carry them.
  EXPECT_TRUE(load_platform_identity_key("  " + base64_encode(s.key()) + "\n"));
  EXPECT_EQ(load_platform_identity_key("not base64").error(), "device identity public key is not valid base64");
  EXPECT_EQ(load_platform_identity_key(base64_encode(std::string(31, 'a'))).error(), "device identity public key is not 32 bytes");
  // 0xff.. with the top bit cleared is not the y coordinate of a curve point.
  std::vector<std::uint8_t> bad(32, 0xff);
  // The encoding is little-endian, so byte 31 holds the highest bits and 0x7f clears the sign bit
  // alone.
  bad[31] = 0x7f;
  EXPECT_TRUE(load_platform_identity_key(base64_encode(bad)).error().starts_with("device identity public key: "));
}

TEST(DeviceIdentity, TheAssertedKeyIsComparedAsBytes) {
  auto k1 = base64_encode(std::vector<std::uint8_t>(32, 1));
  auto k2 = base64_encode(std::vector<std::uint8_t>(32, 2));
  DeviceIdentityAssertion a;
  EXPECT_EQ(compare_public_keys_b64(a, k1), AssertedKeyCheck::NoKey);
  a.device_public_key = k1;
  EXPECT_EQ(compare_public_keys_b64(a, k1), AssertedKeyCheck::Matches);
  EXPECT_EQ(compare_public_keys_b64(a, " " + k1 + " "), AssertedKeyCheck::Matches);
  EXPECT_EQ(compare_public_keys_b64(a, k2), AssertedKeyCheck::Differs);
  // "AAAA" is good base64 for three zero bytes. A wrong length counts as a different key, on this
  // side and on the asserted side below, and not as a missing one.
  EXPECT_EQ(compare_public_keys_b64(a, "AAAA"), AssertedKeyCheck::Differs);
  a.device_public_key = base64_encode(std::vector<std::uint8_t>(31, 1));
  EXPECT_EQ(compare_public_keys_b64(a, k1), AssertedKeyCheck::Differs);
}

TEST(DeviceIdentity, ThePlatformRequestAndItsAnswers) {
  kalvoro::testing::CloudStandin cloud;
  auto endpoint = cloud.endpoint();
  // Holds for every request of this test. It has to be set before the last one, which gets no
  // answer and ends only when this limit runs out.
  endpoint.request_limit = std::chrono::milliseconds(300);
  struct Row {
    std::string name;
    json script;
    std::string want;  // the assertion, "not published", or the error
  };
  const Row rows[] = {
      {"assertion", {{"json", {{"success", true}, {"data", {{"assertion", "a.b"}}}}}}, "a.b"},
      {"the success flag is not consulted", {{"json", {{"success", false}, {"data", {{"assertion", "a.b"}}}}}}, "a.b"},
      {"not published", {{"status", 409}, {"json", {{"success", false}, {"error", {{"code", "IDENTITY_KEY_NOT_PUBLISHED"}}}}}},
       "not published"},
      {"the code in another case", {{"status", 409}, {"json", {{"error", {{"code", "identity_key_not_published"}}}}}},
       "device identity request: HTTP 409"},
      {"another status", {{"status", 403}, {"json", {{"error", {{"code", "FORBIDDEN"}}}}}}, "device identity request: HTTP 403"},
      {"null data", {{"json", {{"success", true}, {"data", nullptr}}}}, "device identity response had no assertion"},
      {"HTML", {{"body", "<html/>"}, {"contentType", "text/html"}}, "device identity response had no assertion"},
      {"HTML 502", {{"status", 502}, {"body", "<html/>"}, {"contentType", "text/html"}}, "device identity request: HTTP 502"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows are const and leave out the path they share, so it is added to a copy.
    json s = row.script;
    s["path"] = std::string(kDeviceIdentityPath);
    cloud.script(s);
    auto got = request_device_identity(endpoint, "at_token", "dev1", "org1", "PK=");
    // The answer has three forms: an error, the NotPublished marker or the assertion text. They
    // are folded into one string so that a single column can state the expectation.
    std::string text = !got ? got.error()
                            : std::holds_alternative<NotPublished>(*got) ? "not published" : std::get<std::string>(*got);
    EXPECT_EQ(text, row.want);
  }
  // Each row sent the same arguments, so one recorded request stands for them all. The body is
  // compared as text, which fixes the member order and the absence of blanks too.
  auto sent = cloud.requests_to(std::string(kDeviceIdentityPath));
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0]["body"], R"({"deviceId":"dev1","organizationId":"org1","publicKey":"PK="})");
  EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer at_token");
  EXPECT_FALSE(sent[0]["headers"].contains("accept-language"));

  cloud.script({{"path", std::string(kDeviceIdentityPath)}, {"hang", true}});
  auto hung = request_device_identity(endpoint, "at_token", "dev1", "org1", "PK=");
  ASSERT_FALSE(hung);
  // A request that got no answer reads "request failed: ", while an answer with an error status
  // reads "request: HTTP" and the number, so the two can be told apart.
  EXPECT_TRUE(hung.error().starts_with("device identity request failed: ")) << hung.error();
}

}  // namespace
}  // namespace kalvoro::device_identity
