// The HTTPS client's text helpers: address parsing and redaction, header and method checks, and
// body decoding.
#include "net/http.hpp"

#include <gtest/gtest.h>

#include "net/json_reply.hpp"

namespace kalvoro::net {
namespace {

TEST(HttpText, RedactUrlHidesQueryValuesFragmentsAndCredentials) {
  struct Row {
    std::string url, redacted;
  };
  for (const auto& row : std::vector<Row>{
           {"https://api.test/auth/me", "https://api.test/auth/me"},
           {"https://api.test/x?code=abc&state=xy&flag", "https://api.test/x?code=<redacted:3>&state=<redacted:2>&flag"},
           {"https://api.test/x?a=#tok", "https://api.test/x?a=<redacted:0>#<redacted:3>"},
           {"https://user:pw@api.test/x", "https://<redacted:7>@api.test/x"},
           {"/relative?token=secret", "/relative?token=<redacted:6>"},
       }) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(redact_url(row.url), row.redacted);
  }
}

TEST(HttpText, ParseUrlGivesTheOrigin) {
  auto p = parse_url("HTTPS://API.Test/path?q=1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme, "https");
  EXPECT_EQ(p->host, "api.test");
  EXPECT_EQ(p->port, 443);
  EXPECT_EQ(parse_url("http://h.test:8080/")->port, 8080);
  EXPECT_EQ(parse_url("https://u@h.test:1/")->host, "h.test");
  EXPECT_FALSE(parse_url("https://"));
  EXPECT_FALSE(parse_url("https://h.test:99999/"));
  EXPECT_FALSE(parse_url("no address"));
}

TEST(HttpText, MethodAndHeaderChecks) {
  for (std::string ok : {"GET", "get", "PROPFIND", "M-SEARCH"}) EXPECT_FALSE(method_problem(ok)) << ok;
  for (std::string bad : {"", "GE T", "GET\n", "(GET)"}) EXPECT_TRUE(method_problem(bad)) << bad;
  EXPECT_FALSE(header_problem("X-A", "value with\ttab"));
  EXPECT_FALSE(header_problem("X-A", ""));
  EXPECT_TRUE(header_problem("X-A", "a\r\nB: c"));
  EXPECT_TRUE(header_problem("X A", "v"));
  EXPECT_TRUE(header_problem("", "v"));
}

TEST(HttpText, BodiesBecomeValidUtf8) {
  struct Row {
    std::string bytes, content_type, text;
  };
  for (const auto& row : std::vector<Row>{
           {"plain", "", "plain"},
           {"caf\xc3\xa9", "application/json", "caf\xc3\xa9"},
           {"caf\xe9", "text/plain; charset=\"iso-8859-1\"", "caf\xc3\xa9"},
           {"caf\xe9", "text/plain", "caf\xEF\xBF\xBD"},
           {"\xc3", "", "\xEF\xBF\xBD"},
           {"\xed\xa0\x80", "", "\xEF\xBF\xBD"},          // a lone surrogate
           {"\xc0\xaf", "", "\xEF\xBF\xBD"},              // an overlong form
           {"a\xf0\x9f\x98\x80z", "", "a\xf0\x9f\x98\x80z"},
           {"x", "text/plain; charset=no-such-charset", "x"},
       }) {
    SCOPED_TRACE(row.content_type);
    EXPECT_EQ(decode_body_text(row.bytes, row.content_type), row.text);
  }
}

TEST(HttpText, ReplyJsonRefusesRepeatedKeys) {
  EXPECT_TRUE(parse_reply_json(R"({"a":{"b":1},"c":{"b":2}})"));
  EXPECT_EQ(parse_reply_json(R"({"a":{"b":1,"b":2}})").error(), "duplicate field `b`");
  EXPECT_EQ(parse_reply_json(R"([{"x":1},{"x":1,"x":1}])").error(), "duplicate field `x`");
  EXPECT_FALSE(parse_reply_json("{"));
}

}  // namespace
}  // namespace kalvoro::net
