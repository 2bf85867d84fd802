// The page's cloud request proxy against the stand-in cloud: addressing, headers, statuses,
// refusals of other origins and redirects, time limits, and what reaches the trace log.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "qv_api/qv_api.hpp"
#include "support/cloud_fixture.hpp"

namespace kalvoro::qv_api {
namespace {

using nlohmann::json;
using testing::CloudDevice;
using testing::CloudStandin;
using testing::error_of;

TEST(UrlHost, TakesTheHostOfAbsoluteAddressesOnly) {
  struct Row {
    std::string url;
    std::optional<std::string> host;
  };
  for (const auto& row : std::vector<Row>{{"https://api.example.com/x?y#z", "api.example.com"},
                                          {"http://API.Example.com:8080", "API.Example.com"},
                                          {"https://user:pw@api.example.com/", "api.example.com"},
                                          {"https://api.example.com@evil.test/", "evil.test"},
                                          {"https://a@b@c.test:1/", "c.test"},
                                          {"https://host?q=@x", "host"},
                                          {"https:///path", std::nullopt},
                                          {"https://:443/", std::nullopt},
                                          {"HTTPS://api.example.com/", std::nullopt},
                                          {"/auth/me", std::nullopt},
                                          {"", std::nullopt}}) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(url_host(row.url), row.host);
  }
}

struct Proxy : ::testing::Test {
  CloudStandin cloud;
  CloudDevice device{cloud.endpoint()};
  void SetUp() override { KALVORO_SKIP_WITHOUT_TEST_OVERRIDES(); }

  Result<std::string> request(json req) { return device.call("qv_api_request", {{"req", std::move(req)}}); }
  json answer(json req) {
    auto r = request(std::move(req));
    if (!r) throw std::runtime_error("qv_api_request failed: " + r.error());
    return json::parse(*r);
  }
  json last_received() { return cloud.requests().back(); }
};

TEST_F(Proxy, PathsAreJoinedToTheApiAddress) {
  struct Row {
    std::string url;
    std::string target;
  };
  for (const auto& row : std::vector<Row>{{"", "/"},
                                          {"auth/me", "/auth/me"},
                                          {"/auth/me", "/auth/me"},
                                          {"/organizations?limit=5&page=2", "/organizations?limit=5&page=2"},
                                          {"HTTPS://elsewhere.test/x", "/HTTPS://elsewhere.test/x"},
                                          {cloud.base_url() + "/auth/me", "/auth/me"}}) {
    SCOPED_TRACE(row.url);
    auto a = answer({{"url", row.url}, {"method", "GET"}});
    EXPECT_EQ(last_received()["target"], row.target);
    EXPECT_TRUE(a["status"].is_number());
  }
}

TEST_F(Proxy, EveryStatusIsAnAnswer) {
  cloud.script({{"path", "/organizations"}, {"status", 500}, {"body", "database on fire"}});
  EXPECT_EQ(request({{"url", "/organizations"}, {"method", "GET"}}), R"({"status":500,"body":"database on fire"})");
  auto missing = answer({{"url", "/nowhere"}, {"method", "GET"}});
  EXPECT_EQ(missing["status"], 404);
  EXPECT_EQ(json::parse(missing["body"].get<std::string>())["error"]["code"], "NOT_FOUND");
  auto unauthorized = answer({{"url", "/auth/me"}, {"method", "GET"}});
  EXPECT_EQ(unauthorized["status"], 401);
}

TEST_F(Proxy, HeadersAndBodyGoAsGiven) {
  answer({{"url", "/feedback"},
          {"method", "POST"},
          {"headers", {{"Authorization", "Bearer at_1"}, {"Content-Type", "application/json"}, {"X-Trace", ""}}},
          {"body", R"({"text":"héllo"})"}});
  auto got = last_received();
  EXPECT_EQ(got["method"], "POST");
  EXPECT_EQ(got["body"], R"({"text":"héllo"})");
  EXPECT_EQ(got["headers"]["authorization"], "Bearer at_1");
  EXPECT_EQ(got["headers"]["content-type"], "application/json");
  EXPECT_EQ(got["headers"]["x-language"], "en");
  EXPECT_EQ(got["headers"]["x-trace"], "");

  // Nothing the caller did not ask for: no form content type for a bare body.
  answer({{"url", "/feedback"}, {"method", "PUT"}, {"body", "plain"}});
  EXPECT_FALSE(last_received()["headers"].contains("content-type"));
  EXPECT_EQ(last_received()["method"], "PUT");
}

TEST_F(Proxy, CallersLanguageHeaderReplacesTheDefault) {
  for (std::string name : {"X-Language", "x-language", "X-LANGUAGE"}) {
    SCOPED_TRACE(name);
    answer({{"url", "/auth/me"}, {"method", "GET"}, {"headers", {{name, "es"}}}});
    auto headers = last_received()["headers"];
    EXPECT_EQ(headers["x-language"], "es");
  }
}

TEST_F(Proxy, MethodsAreHttpTokens) {
  answer({{"url", "/auth/me"}, {"method", "PROPFIND"}});
  EXPECT_EQ(last_received()["method"], "PROPFIND");
  std::size_t received = cloud.requests().size();
  for (std::string method : {"GE T", "", "GET\r\n"}) {
    SCOPED_TRACE(method);
    auto got = request({{"url", "/auth/me"}, {"method", method}});
    EXPECT_TRUE(error_of(got).starts_with(fmt::format("Invalid HTTP method '{}': ", method))) << error_of(got);
  }
  EXPECT_EQ(cloud.requests().size(), received);
}

TEST_F(Proxy, HeadersThatWouldSplitTheRequestAreRefused) {
  struct Case {
    json headers;
    std::string refusal;  // the start of the answer
  };
  const Case cases[] = {
      {json{{"X-A", "one\r\nX-Injected: two"}}, "Network error: "},
      {json{{"Bad Name", "v"}}, "Network error: "},
      // A NUL never reaches the proxy: the command edge refuses it first.
      {json{{"X-A", std::string("a\0b", 3)}}, "TEXT_CONTROL_CHARACTERS: `X-A` must not contain control characters."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.dump());
    auto got = request({{"url", "/auth/me"}, {"method", "GET"}, {"headers", c.headers}});
    EXPECT_TRUE(error_of(got).starts_with(c.refusal)) << error_of(got);
  }
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(Proxy, ArgumentsAreChecked) {
  struct Row {
    json req;
    std::string reason;
  };
  std::vector<Row> rows = {
      {{{"method", "GET"}}, "missing field `url`"},
      {{{"url", "/x"}}, "missing field `method`"},
      {{{"url", "/x"}, {"method", "GET"}, {"timeoutMs", -1}}, "invalid value: integer `-1`, expected u64"},
      {{{"url", "/x"}, {"method", "GET"}, {"timeoutMs", 1.5}}, "invalid type: floating point `1.5`, expected u64"},
      {{{"url", "/x"}, {"method", "GET"}, {"headers", {{"A", 1}}}}, "invalid type: integer `1`, expected a string"},
      {{{"url", 5}, {"method", "GET"}}, "invalid type: integer `5`, expected a string"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.req.dump());
    EXPECT_EQ(error_of(request(row.req)), "invalid args `req` for command `qv_api_request`: " + row.reason);
  }
  EXPECT_EQ(error_of(testing::call(*device.gateway, "qv_api_request",
                                   R"({"req":{"url":"/a","url":"/b","method":"GET"}})")),
            "invalid args `req` for command `qv_api_request`: duplicate field `url`");
  // Unknown keys and nulls are fine.
  EXPECT_TRUE(request({{"url", "/auth/me"}, {"method", "GET"}, {"headers", nullptr}, {"body", nullptr}, {"extra", 1}}));
}

// Only the API's own https origin is reached, whatever the address looks like.
TEST_F(Proxy, OtherOriginsAreRefused) {
  std::string port = std::to_string(cloud.port());
  std::string other_port = std::to_string(cloud.port() == 65535 ? 1 : cloud.port() + 1);
  struct Row {
    std::string url;
    std::string error;
  };
  std::vector<Row> rows = {
      {"https://localhost:" + port + "/auth/me",
       "Refusing to forward Authorization header to non-API host 'localhost' (expected '127.0.0.1')"},
      {"https://127.0.0.1:" + port + "@localhost:" + port + "/auth/me",
       "Refusing to forward Authorization header to non-API host 'localhost' (expected '127.0.0.1')"},
      {"http://127.0.0.1:" + port + "/auth/me",
       "Refusing to forward Authorization header to non-API origin 'http://127.0.0.1:" + port +
           "' (expected 'https://127.0.0.1:" + port + "')"},
      {"https://127.0.0.1:" + other_port + "/auth/me",
       "Refusing to forward Authorization header to non-API origin 'https://127.0.0.1:" + other_port +
           "' (expected 'https://127.0.0.1:" + port + "')"},
      {"https:///auth/me", "URL has no host: https:///auth/me"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    // Refused with or without credentials on the call.
    for (json headers : {json::object(), json{{"Authorization", "Bearer at_secret"}}}) {
      EXPECT_EQ(error_of(request({{"url", row.url}, {"method", "GET"}, {"headers", headers}})), row.error);
    }
  }
  EXPECT_TRUE(cloud.requests().empty());
}

TEST(ProxyServer, ApiHostMatchesInAnyLetterCase) {
  KALVORO_SKIP_WITHOUT_TEST_OVERRIDES();
  CloudStandin cloud;
  auto e = cloud.endpoint();
  e.base_url = "https://localhost:" + std::to_string(cloud.port());
  CloudDevice device{e};
  auto got = device.call("qv_api_request",
                         {{"req", {{"url", "https://LocalHost:" + std::to_string(cloud.port()) + "/auth/me"}, {"method", "GET"}}}});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(json::parse(*got)["status"], 401);
  EXPECT_EQ(cloud.requests().size(), 1u);
}

TEST_F(Proxy, RedirectsStayOnTheApiOrigin) {
  std::string port = std::to_string(cloud.port());
  cloud.script({{"path", "/moved"}, {"status", 302}, {"headers", {{"Location", "/auth/me"}}}});
  auto followed = answer({{"url", "/moved"}, {"method", "GET"}, {"headers", {{"Authorization", "Bearer at_1"}}}});
  EXPECT_EQ(followed["status"], 401);  // /auth/me with a token the cloud does not know
  EXPECT_EQ(last_received()["path"], "/auth/me");
  EXPECT_EQ(last_received()["headers"]["authorization"], "Bearer at_1");

  struct Row {
    std::string location;
  };
  for (std::string location : {"https://localhost:" + port + "/auth/me", "http://127.0.0.1:" + port + "/auth/me"}) {
    SCOPED_TRACE(location);
    cloud.control("POST", "/__control/reset");
    cloud.script({{"path", "/moved"}, {"status", 307}, {"headers", {{"Location", location}}}});
    auto got = request({{"url", "/moved"}, {"method", "GET"}, {"headers", {{"Authorization", "Bearer at_1"}}}});
    EXPECT_TRUE(error_of(got).starts_with("Network error: refused to follow a redirect")) << error_of(got);
    EXPECT_EQ(cloud.requests().size(), 1u);
  }
}

TEST_F(Proxy, RedirectLoopsEnd) {
  cloud.script({{"path", "/loop"}, {"status", 302}, {"times", 20}, {"headers", {{"Location", "/loop"}}}});
  EXPECT_EQ(error_of(request({{"url", "/loop"}, {"method", "GET"}})), "Network error: too many redirects");
  EXPECT_EQ(cloud.requests().size(), 11u);
}

TEST_F(Proxy, TimeLimits) {
  cloud.script({{"path", "/slow"}, {"hang", true}});
  auto hung = request({{"url", "/slow"}, {"method", "GET"}, {"timeoutMs", 300}});
  EXPECT_TRUE(error_of(hung).starts_with("Request timeout: ")) << error_of(hung);

  cloud.script({{"path", "/slow-body"}, {"body", "late"}, {"bodyDelayMs", 3000}});
  auto late = request({{"url", "/slow-body"}, {"method", "GET"}, {"timeoutMs", 300}});
  EXPECT_TRUE(error_of(late).starts_with("Response body read failed: ")) << error_of(late);

  // The default limit is the endpoint's; with a short one a stalled server ends the call too.
  auto e = cloud.endpoint();
  e.proxy_default_limit = std::chrono::milliseconds(300);
  CloudDevice quick{e};
  cloud.script({{"path", "/slow"}, {"hang", true}});
  auto defaulted = quick.call("qv_api_request", {{"req", {{"url", "/slow"}, {"method", "GET"}}}});
  EXPECT_TRUE(error_of(defaulted).starts_with("Request timeout: ")) << error_of(defaulted);
}

TEST_F(Proxy, BodiesAreDecodedByTheirCharset) {
  cloud.script({{"path", "/latin"}, {"bodyHex", "636166e9"}, {"contentType", "text/plain; charset=ISO-8859-1"}});
  EXPECT_EQ(answer({{"url", "/latin"}, {"method", "GET"}})["body"], "café");
  cloud.script({{"path", "/broken"}, {"bodyHex", "6f6bff"}, {"contentType", "text/plain"}});
  EXPECT_EQ(answer({{"url", "/broken"}, {"method", "GET"}})["body"], "ok\xEF\xBF\xBD");
}

TEST_F(Proxy, TraceCarriesNoQueryValuesOrFragments) {
  answer({{"url", "/auth/me?token=sekrit&app=kalvoro#frag"},
          {"method", "GET"},
          {"headers", {{"Authorization", "Bearer at_hidden"}}}});
  (void)request({{"url", "https://localhost/x?code=abc"}, {"method", "GET"}});
  (void)request({{"url", "https:///x?code=abcdef"}, {"method", "GET"}});
  std::string log = device.trace->text();
  for (std::string secret : {"sekrit", "at_hidden", "frag", "abcdef"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
  }
  std::string target = cloud.base_url() + "/auth/me?token=<redacted:6>&app=<redacted:7>#<redacted:4>";
  EXPECT_NE(log.find("rs:qv_api_request_enter :: method=GET url=" + target), std::string::npos) << log;
  EXPECT_NE(log.find("rs:qv_api_request_status :: 401 " + target), std::string::npos) << log;
  EXPECT_NE(log.find("rs:qv_api_request_ok :: status=401 bodyLen="), std::string::npos) << log;
  EXPECT_NE(log.find("rs:qv_api_request_url_err :: Refusing"), std::string::npos) << log;
}

TEST_F(Proxy, FailuresBeforeTheAddressWriteNoEnterLine) {
  (void)request({{"url", "/x"}, {"method", "B@D"}});
  (void)request({{"url", "https://localhost/x"}, {"method", "GET"}});
  EXPECT_EQ(device.trace->tags(), (std::vector<std::string>{"rs:qv_api_request_method_err", "rs:qv_api_request_url_err"}));
}

TEST(ProxyServer, NoServerIsANetworkError) {
  KALVORO_SKIP_WITHOUT_TEST_OVERRIDES();
  net::CloudEndpoint e;
  {
    CloudStandin gone;
    e = gone.endpoint();
  }
  CloudDevice device{e};
  auto got = device.call("qv_api_request", {{"req", {{"url", "/auth/me"}, {"method", "GET"}}}});
  EXPECT_TRUE(error_of(got).starts_with("Network error: ")) << error_of(got);
  auto tags = device.trace->tags();
  EXPECT_EQ(tags, (std::vector<std::string>{"rs:qv_api_request_enter", "rs:qv_api_request_send_err"}));
}

TEST(ProxyServer, UntrustedCertificateIsANetworkError) {
  KALVORO_SKIP_WITHOUT_TEST_OVERRIDES();
  CloudStandin cloud;
  auto e = cloud.endpoint();
  e.ca_file.clear();  // the system store does not know the test authority
  CloudDevice device{e};
  auto got = device.call("qv_api_request", {{"req", {{"url", "/auth/me"}, {"method", "GET"}}}});
  EXPECT_TRUE(error_of(got).starts_with("Network error: ")) << error_of(got);
  EXPECT_TRUE(cloud.requests().empty());
}

}  // namespace
}  // namespace kalvoro::qv_api
