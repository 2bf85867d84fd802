// The stand-in cloud's own contract where no command of the program covers it yet: the key
// service, as two devices of one account see it.
#include "support/cloud_standin.hpp"

#include <gtest/gtest.h>

#include "net/http.hpp"

namespace kalvoro::testing {
namespace {

using nlohmann::json;

struct Reply {
  long status;
  json body;
};

struct KeyService : ::testing::Test {
  CloudStandin cloud;

  Reply send(const std::string& method, const std::string& path, const std::string& token,
             std::optional<json> body = std::nullopt) {
    net::HttpRequest r;
    r.method = method;
    r.url = cloud.base_url() + path;
    r.headers.emplace_back("Authorization", "Bearer " + token);
    if (body) {
      r.body = body->dump();
      r.headers.emplace_back("Content-Type", "application/json");
    }
    net::HttpOptions o;
    o.ca_file = test_certificates().ca.string();
    auto reply = net::send_http(r, o);
    if (!reply) throw std::runtime_error(reply.error().detail);
    return {reply->status, json::parse(reply->body)};
  }
  // A signed-in device of `email`: its access token.
  std::string device_token(const std::string& email, const std::string& device_id) {
    net::HttpRequest r{"POST", cloud.base_url() + "/auth/desktop/exchange-code",
                       {{"Content-Type", "application/json"}},
                       json{{"app", "kalvoro"},
                            {"code", cloud.control("POST", "/__control/desktop-code",
                                                   {{"email", email}, {"deviceId", device_id}})["code"]}}
                           .dump()};
    net::HttpOptions o;
    o.ca_file = test_certificates().ca.string();
    return json::parse(net::send_http(r, o)->body)["data"]["accessToken"];
  }
};

TEST_F(KeyService, EnvelopesTravelFromTheHolderToTheNewDevice) {
  cloud.add_user("k@clinic.test", "pw-12345678");
  auto holder = device_token("k@clinic.test", "dev-holder");
  auto joiner = device_token("k@clinic.test", "dev-joiner");

  EXPECT_EQ(send("PUT", "/e2ee/identity-key", holder, json{{"publicKey", "A="}, {"publicKeyFormat", "x25519-v1"}}).body,
            json({{"success", true}}));
  EXPECT_EQ(send("PUT", "/e2ee/identity-key", joiner, json{{"publicKey", "B="}, {"publicKeyFormat", "x25519-v1"}}).status, 200);
  // The same key again is fine; another key needs proof.
  EXPECT_EQ(send("PUT", "/e2ee/identity-key", joiner, json{{"publicKey", "B="}, {"publicKeyFormat", "x25519-v1"}}).status, 200);
  auto swap = send("PUT", "/e2ee/identity-key", joiner, json{{"publicKey", "C="}, {"publicKeyFormat", "x25519-v1"}});
  EXPECT_EQ(swap.status, 403);
  EXPECT_EQ(swap.body["error"]["code"], "IDENTITY_KEY_PROOF_REQUIRED");

  auto missing = send("GET", "/e2ee/key-envelopes/missing-recipients", holder);
  EXPECT_EQ(missing.body["data"]["peers"],
            json::parse(R"([{"recipientDeviceId":"dev-joiner","deviceName":"dev-joiner","publicKey":"B=","publicKeyFormat":"x25519-v1"}])"));

  auto posted = send("POST", "/e2ee/key-envelopes", holder,
                     json{{"envelopes", {{{"recipientDeviceId", "dev-joiner"}, {"sealedPayload", "c2VhbGVk"},
                                          {"payloadFormat", "sealed-envelope-v1"}}}}});
  EXPECT_EQ(posted.body["data"]["accepted"], 1);
  EXPECT_TRUE(send("GET", "/e2ee/key-envelopes/missing-recipients", holder).body["data"]["peers"].empty());
  EXPECT_TRUE(send("GET", "/e2ee/key-envelopes", holder).body["data"]["envelopes"].empty());

  auto pending = send("GET", "/e2ee/key-envelopes", joiner).body["data"]["envelopes"];
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["senderDeviceId"], "dev-holder");
  EXPECT_EQ(pending[0]["sealedPayload"], "c2VhbGVk");
  EXPECT_EQ(pending[0]["payloadFormat"], "sealed-envelope-v1");
  std::string id = pending[0]["id"];
  // Only the recipient may consume it.
  EXPECT_EQ(send("DELETE", "/e2ee/key-envelopes/" + id, holder).status, 404);
  EXPECT_EQ(send("DELETE", "/e2ee/key-envelopes/" + id, joiner).status, 200);
  EXPECT_TRUE(send("GET", "/e2ee/key-envelopes", joiner).body["data"]["envelopes"].empty());
}

TEST_F(KeyService, NeedsALiveAccessToken) {
  cloud.add_user("l@clinic.test", "pw-12345678");
  auto token = device_token("l@clinic.test", "dev-1");
  EXPECT_EQ(send("GET", "/e2ee/key-envelopes", "at_unknown").status, 401);
  EXPECT_EQ(send("GET", "/e2ee/key-envelopes", token).status, 200);
  cloud.expire_tokens();
  auto expired = send("GET", "/e2ee/key-envelopes", token);
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.body["error"]["code"], "TOKEN_EXPIRED");
}

}  // namespace
}  // namespace kalvoro::testing
