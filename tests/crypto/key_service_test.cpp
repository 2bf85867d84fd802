// The key-service client against the stand-in cloud: how each reply is read, what each call sends,
// and how a server that never answers or stalls mid-body ends a call.
#include "crypto/transport.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/key_service_fixture.hpp"

namespace kalvoro::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// What one call came to: "ok <summary>" or the error text.
std::string outcome(const crypto::KeyServiceClient& c, const std::string& op) {
  // Turns each reply into one string, so the tables can state success values and error texts
  // alike.
  auto text = [](const auto& r, auto summary) -> std::string { return r ? "ok " + summary(*r) : std::string(r.error()); };
  if (op == "list") {
    return text(c.list_pending_key_envelopes(), [](const auto& v) {
      // The count, then id and format of each envelope in received order, as in "2 e1/f e2/g"; a
      // lost or reordered record shows up in the string.
      std::string s = std::to_string(v.size());
      for (const auto& e : v) s += " " + e.id + "/" + e.payload_format;
      return s;
    });
  }
  if (op == "consume") {
    // This call yields no value on success, so its text is a bare ok without a summary.
    auto r = c.mark_envelope_consumed("env_1");
    return r ? "ok" : std::string(r.error());
  }
  if (op == "missing") {
    return text(c.list_missing_recipient_peers(), [](const auto& v) {
      std::string s = std::to_string(v.size());
      for (const auto& p : v) s += " " + p.recipient_device_id + "/" + p.device_name;
      return s;
    });
  }
  if (op == "post") {
    // One fixed envelope; the test of the sent requests compares its exact body, so a change here
    // must be made there too.
    return text(c.post_key_envelopes({{"dev_b", "cGF5bG9hZA==", "sealed-envelope-v1"}}),
                [](std::uint32_t n) { return std::to_string(n); });
  }
  // Any other name means publish. The flag in its reply is a success value, not an error: in the
  // rows below it is true for status 403 together with the exact proof code. The same code on a
  // 200, or in lower case, is an ordinary failure, and a 403 with another code goes by its success
  // field.
  return text(c.publish_identity_key("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="),
              [](bool proof) { return std::string(proof ? "proof required" : "accepted"); });
}

// Must name the path that outcome() calls for the same op, or the scripted reply would sit on a
// route that is not asked. Listing and posting share a path and differ in method; env_1 is the id
// that outcome() consumes.
std::string path_of(const std::string& op) {
  if (op == "list" || op == "post") return "/e2ee/key-envelopes";
  if (op == "consume") return "/e2ee/key-envelopes/env_1";
  if (op == "missing") return "/e2ee/key-envelopes/missing-recipients";
  return "/e2ee/identity-key";
}

using KeyServiceClientTest = KeyServiceStandin;

// The rows separate three outcomes: a reply that does not fit its record is a parse error, a
// readable one with success false gives the service's message or "unknown error", and a successful
// listing without data says so. Unknown keys are ignored, but a missing required key or a repeated
// envelope key is refused.
TEST_F(KeyServiceClientTest, ReadsEveryReplyAsItsRecordsSay) {
  const std::string env = R"({"id":"e1","senderDeviceId":"s","sealedPayload":"p","payloadFormat":"f","createdAt":"t"})";
  struct Row {
    std::string name, op;
    // Except for publish, the status plays no part in these results: a 500 with a good body is "ok
    // 0", and a 401 reports the message in its body.
    int status;
    std::string body;  // sent as application/json
    std::string want;  // exact, or a prefix when it ends in "*"
  };
  // The accepted count must fit an unsigned 32-bit integer: 4294967295 passes, while 4294967296,
  // -1 and 1.5 are parse errors instead of being wrapped or rounded.
  const Row rows[] = {
      {"list without data", "list", 200, R"({"success":true})", "list_pending_key_envelopes returned no data"},
      {"list with null data", "list", 200, R"({"success":true,"data":null})", "list_pending_key_envelopes returned no data"},
      {"consume without data", "consume", 200, R"({"success":true})", "ok"},
      {"consume with any data", "consume", 200, R"({"success":true,"data":[1,{"x":2}]})", "ok"},
      {"failure without error", "list", 200, R"({"success":false})", "list_pending_key_envelopes failed: unknown error"},
      {"failure with a message", "missing", 200, R"({"success":false,"error":{"code":"X","message":"Nope"}})",
       "list_missing_recipient_peers failed: Nope"},
      {"error without code", "post", 200, R"({"success":false,"error":{"message":"no code"}})",
       "post_key_envelopes failed: no code"},
      {"error without message", "list", 200, R"({"success":false,"error":{"code":"X"}})",
       "parse error: missing field `message`"},
      {"null error", "consume", 200, R"({"success":false,"error":null})", "mark_envelope_consumed failed: unknown error"},
      {"no success", "list", 200, R"({"data":{"envelopes":[]}})", "parse error: missing field `success`"},
      {"success as text", "list", 200, R"({"success":"true","data":{"envelopes":[]}})", "parse error: *"},
      {"status 500 with a good body", "list", 500, R"({"success":true,"data":{"envelopes":[]}})", "ok 0"},
      {"unknown keys everywhere", "list", 200,
       R"({"success":true,"extra":1,"data":{"more":[],"envelopes":[{"id":"e1","senderDeviceId":"s","sealedPayload":"p",)"
       R"("payloadFormat":"f","createdAt":"t","x":{"y":1}}]},"error":null})",
       "ok 1 e1/f"},
      {"envelope without createdAt", "list", 200,
       R"({"success":true,"data":{"envelopes":[{"id":"e1","senderDeviceId":"s","sealedPayload":"p","payloadFormat":"f"}]}})",
       "parse error: missing field `createdAt`"},
      {"envelope id null", "list", 200,
       R"({"success":true,"data":{"envelopes":[{"id":null,"senderDeviceId":"s","sealedPayload":"p","payloadFormat":"f","createdAt":"t"}]}})",
       "parse error: *"},
      {"envelope key twice", "list", 200,
       R"({"success":true,"data":{"envelopes":[{"id":"a","id":"b","senderDeviceId":"s","sealedPayload":"p","payloadFormat":"f","createdAt":"t"}]}})",
       "parse error: *"},
      {"envelopes not a list", "list", 200, R"({"success":true,"data":{"envelopes":{}}})", "parse error: *"},
      {"two envelopes in order", "list", 200,
       R"({"success":true,"data":{"envelopes":[)" + env + "," +
           R"({"id":"e2","senderDeviceId":"s","sealedPayload":"p","payloadFormat":"g","createdAt":"t"}]}})",
       "ok 2 e1/f e2/g"},
      {"peers", "missing", 200,
       R"({"success":true,"data":{"peers":[{"recipientDeviceId":"d1","deviceName":"Front desk","publicKey":"k","publicKeyFormat":"x25519-v1"}]}})",
       "ok 1 d1/Front desk"},
      {"peer without deviceName", "missing", 200,
       R"({"success":true,"data":{"peers":[{"recipientDeviceId":"d1","publicKey":"k","publicKeyFormat":"x25519-v1"}]}})",
       "parse error: missing field `deviceName`"},
      {"accepted -1", "post", 200, R"({"success":true,"data":{"accepted":-1}})", "parse error: *"},
      {"accepted 2^32", "post", 200, R"({"success":true,"data":{"accepted":4294967296}})", "parse error: *"},
      {"accepted 1.5", "post", 200, R"({"success":true,"data":{"accepted":1.5}})", "parse error: *"},
      {"accepted 2^32-1", "post", 200, R"({"success":true,"data":{"accepted":4294967295}})", "ok 4294967295"},
      {"accepted missing", "post", 200, R"({"success":true,"data":{}})", "parse error: missing field `accepted`"},
      {"not JSON", "list", 200, "<html>oops</html>", "parse error: *"},
      {"empty body", "missing", 200, "", "parse error: *"},
      {"401", "list", 401, R"({"success":false,"error":{"code":"UNAUTHORIZED","message":"Invalid token"}})",
       "list_pending_key_envelopes failed: Invalid token"},
      {"403", "post", 403, R"({"success":false,"error":{"code":"FORBIDDEN","message":"Not a member"}})",
       "post_key_envelopes failed: Not a member"},
      {"409", "consume", 409, R"({"success":false,"error":{"code":"CONFLICT","message":"Already consumed"}})",
       "mark_envelope_consumed failed: Already consumed"},
      {"429", "missing", 429, R"({"success":false,"error":{"code":"RATE_LIMITED","message":"Slow down"}})",
       "list_missing_recipient_peers failed: Slow down"},
      // The identity key decides by status and code as well.
      {"proof asked with success true", "publish", 403,
       R"({"success":true,"error":{"code":"IDENTITY_KEY_PROOF_REQUIRED","message":"prove it"}})", "ok proof required"},
      {"proof asked", "publish", 403,
       R"({"success":false,"error":{"code":"IDENTITY_KEY_PROOF_REQUIRED","message":"prove it"}})", "ok proof required"},
      {"proof code in lower case", "publish", 403,
       R"({"success":false,"error":{"code":"identity_key_proof_required","message":"prove it"}})",
       "publish_device_identity_key failed: prove it"},
      {"another 403 code, success true", "publish", 403, R"({"success":true,"error":{"code":"OTHER","message":"m"}})",
       "ok accepted"},
      {"the proof code on a 200", "publish", 200,
       R"({"success":false,"error":{"code":"IDENTITY_KEY_PROOF_REQUIRED","message":"prove it"}})",
       "publish_device_identity_key failed: prove it"},
      {"only success", "publish", 200, R"({"success":true})", "ok accepted"},
      {"data of any shape", "publish", 200, R"({"success":true,"data":"whatever"})", "ok accepted"},
      {"publish failure", "publish", 500, R"({"success":false})", "publish_device_identity_key failed: unknown error"},
      {"publish unreadable", "publish", 200, R"({"data":{}})", "publish_device_identity_key: HTTP 200, unreadable response"},
  };
  auto client = client_for("dev_a");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    script(path_of(row.op), {{"status", row.status}, {"body", row.body}, {"contentType", "application/json"}});
    auto got = outcome(client, row.op);
    if (row.want.ends_with("*")) {
      EXPECT_TRUE(got.starts_with(row.want.substr(0, row.want.size() - 1))) << got;
      // The star makes want one character longer than its prefix: "parse error: *" has 14, so got
      // needs at least 15, which means two or more characters of detail.
      EXPECT_GT(got.size(), row.want.size()) << "the reader's detail follows";
    } else {
      EXPECT_EQ(got, row.want);
    }
  }
}

TEST_F(KeyServiceClientTest, AnHtmlErrorPageIsUnreadable) {
  const std::string page = "<!DOCTYPE html><html><head><title>502 Bad Gateway</title></head><body>Bad gateway</body></html>";
  auto client = client_for("dev_a");
  // These four give a parse error that does not start with the status, while publish, checked
  // after the loop, names the status instead.
  for (std::string op : {"list", "consume", "missing", "post"}) {
    SCOPED_TRACE(op);
    script(path_of(op), {{"status", 502}, {"body", page}, {"contentType", "text/html"}});
    EXPECT_TRUE(outcome(client, op).starts_with("parse error: ")) << outcome(client, op);
  }
  script(path_of("publish"), {{"status", 502}, {"body", page}, {"contentType", "text/html"}});
  EXPECT_EQ(outcome(client, "publish"), "publish_device_identity_key: HTTP 502, unreadable response");
}

TEST_F(KeyServiceClientTest, HungAndStalledServersEndWithinTheLimit) {
  struct Row {
    std::string name;
    json script;
    std::string want_prefix;
  };
  // The phase of the stall decides the error. If the limit passes before the head arrives it is a
  // network error; once the head is in, a cut-off body is a parse error. That holds for publish
  // too, unlike a complete but unreadable page, which it reports with its HTTP status.
  const Row rows[] = {
      {"never answers", {{"hang", true}}, "network error: "},
      {"head too late", {{"delayMs", 2000}, {"body", R"({"success":true})"}}, "network error: "},
      {"body stalls after the head", {{"bodyDelayMs", 2000}, {"body", R"({"success":true,"data":{"envelopes":[]}})"}},
       "parse error: "},
  };
  // Far below the 2000 ms delays scripted above, so it is the client that gives up first.
  auto client = client_for("dev_a", 250ms);
  for (const auto& row : rows) {
    // Publish reads its replies differently from the listing, so both ways are timed.
    for (std::string op : {"list", "publish"}) {
      SCOPED_TRACE(row.name + " / " + op);
      script(path_of(op), row.script);
      auto started = std::chrono::steady_clock::now();
      auto got = outcome(client, op);
      EXPECT_TRUE(got.starts_with(row.want_prefix)) << got;
      // The bound is below the 2000 ms delay: a call that waited for the server would miss it,
      // while a slow machine still has 1650 ms beyond the client's 250.
      EXPECT_LT(std::chrono::steady_clock::now() - started, 1900ms) << "the call's own limit ended it";
    }
  }
  // A slow answer inside the limit is an answer: slower than the limit above, well inside this
  // client's, so that a busy machine cannot push it past.
  auto patient = client_for("dev_a", 10s);
  script(path_of("list"), {{"delayMs", 400}, {"body", R"({"success":true,"data":{"envelopes":[]}})"}});
  EXPECT_EQ(outcome(patient, "list"), "ok 0");
}

TEST_F(KeyServiceClientTest, SendsTheBearerTheBodyAndNothingElse) {
  // The order of these four calls is the order of the recorded requests, and the checks below go
  // by index.
  auto client = client_for("dev_a");
  ASSERT_EQ(outcome(client, "publish"), "ok accepted");
  ASSERT_EQ(outcome(client, "post"), "ok 1");
  ASSERT_EQ(outcome(client, "list"), "ok 0");
  auto weird = client.mark_envelope_consumed("a/b?c=d#e");
  EXPECT_EQ(weird.error(), "mark_envelope_consumed failed: Envelope not found");

  auto seen = cloud.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0]["method"], "PUT");
  // Compared as text, not as parsed JSON, so the order of the keys and the absence of others are
  // fixed as well.
  EXPECT_EQ(seen[0]["body"], R"({"publicKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","publicKeyFormat":"x25519-v1"})");
  EXPECT_EQ(seen[1]["method"], "POST");
  EXPECT_EQ(seen[1]["body"],
            R"({"envelopes":[{"recipientDeviceId":"dev_b","sealedPayload":"cGF5bG9hZA==","payloadFormat":"sealed-envelope-v1"}]})");
  EXPECT_EQ(seen[3]["method"], "DELETE");
  EXPECT_EQ(seen[3]["target"], "/e2ee/key-envelopes/a%2Fb%3Fc%3Dd%23e") << "the id stays one path segment";
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& h = seen[i]["headers"];
    EXPECT_TRUE(h["authorization"].get<std::string>().starts_with("Bearer at_"));
    EXPECT_FALSE(h.contains("accept-language")) << "no language header";
    // Publishing and posting come first, at indexes 0 and 1, and have bodies; the listing at 2 and
    // the DELETE at 3 have none.
    EXPECT_EQ(h.contains("content-type"), i < 2) << "only calls with a body name a content type";
  }
}

TEST_F(KeyServiceClientTest, WithoutAServiceTokenNothingIsSent) {
  // Built by hand, so that the token source can be one that fails.
  crypto::KeyServiceClient client;
  client.endpoint = cloud.endpoint();
  // The client needs this function's token before it can send; the error comes back unchanged,
  // without the call's name in front.
  client.service_token = []() -> Result<std::string> { return fail(std::string("AUTH_REQUIRED")); };
  for (std::string op : {"list", "consume", "missing", "post", "publish"}) EXPECT_EQ(outcome(client, op), "AUTH_REQUIRED") << op;
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(KeyServiceClientTest, AnUnreachableServiceIsANetworkError) {
  auto client = client_for("dev_a", 500ms);
  // Nothing normally listens on port 1 of the loopback address. Only the base URL changes, so the
  // failure comes from connecting and not from the token.
  client.endpoint.base_url = "https://127.0.0.1:1";
  for (std::string op : {"list", "publish"}) EXPECT_TRUE(outcome(client, op).starts_with("network error: ")) << op;
}

}  // namespace
}  // namespace kalvoro::testing
