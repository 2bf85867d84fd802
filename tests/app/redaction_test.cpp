// Launch arguments reach the trace log only with query values and fragments replaced by their length.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/redaction.hpp"

namespace kalvoro::main {
namespace {

// Compares launch arguments with the exact text expected in the trace, through redact_args for one
// argument, redact_query_pairs for a bare query and format_launch_trace for a whole argument list.
// The tables fix both what is hidden and what must stay readable: addresses, keys, separators and
// the values of a few kept keys.
struct Case {
  const char* argument;
  const char* traced;
};

TEST(Redaction, ArgumentsAsTraced) {
  // Lengths count bytes, not letters: the name ending in \xC3\xA9 has four letters but gives 5.
  // Kept keys match in any letter case, as Status and ERROR_Description show, and a piece without
  // "=" such as flag stays as it is.
  const Case cases[] = {
      {"/home/user/report.pdf", "/home/user/report.pdf"},
      {"kalvoro://open", "kalvoro://open"},
      {"kalvoro://open?page=12&lang=es#top", "kalvoro://open?page=<redacted:2>&lang=<redacted:2>#<redacted:3>"},
      {"kalvoro://auth?Status=failed&APP=desktop&v=2", "kalvoro://auth?Status=failed&APP=desktop&v=2"},
      {"kalvoro://x?flag&&note=a=b&", "kalvoro://x?flag&&note=<redacted:3>&"},
      {"kalvoro://x?=abc", "kalvoro://x?=<redacted:3>"},
      {"kalvoro://x#a?b=c", "kalvoro://x#<redacted:5>"},
      {"kalvoro://x#", "kalvoro://x#<redacted:0>"},
      {"kalvoro://x?", "kalvoro://x?"},
      {"kalvoro://x?name=Jos\xC3\xA9", "kalvoro://x?name=<redacted:5>"},
      {"a?b=c://d", "a?b=<redacted:5>"},
      // Keys that only begin with a kept key are not kept.
      {"kalvoro://auth?errors=1&version2=x&ERROR_Description=bad", "kalvoro://auth?errors=<redacted:1>&version2=<redacted:1>&ERROR_Description=bad"},
      {"kalvoro://auth?code=abc&state=xyz&provider=google&error=denied",
       "kalvoro://auth?code=<redacted:3>&state=<redacted:3>&provider=google&error=denied"},
      // Nothing is decoded: escapes and "+" count as written.
      {"kalvoro://x?q=a%20b+c", "kalvoro://x?q=<redacted:7>"},
      // Only the first "?" and "#" split; options whose value is an address are redacted too.
      {"--open=kalvoro://x?a=1?2#f#g", "--open=kalvoro://x?a=<redacted:3>#<redacted:3>"},
      {"kalvoro://x?a=", "kalvoro://x?a=<redacted:0>"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_args(c.argument), c.traced) << c.argument;
  }
}

TEST(Redaction, QueryPairsKeepEmptyPieces) {
  EXPECT_EQ(redact_query_pairs(""), "");
  // One "&" parts two empty pieces, and both survive, so the traced query keeps the separators of
  // the real one.
  EXPECT_EQ(redact_query_pairs("&"), "&");
  EXPECT_EQ(redact_query_pairs("&a=1&"), "&a=<redacted:1>&");
  EXPECT_EQ(redact_query_pairs("V=3&App=x"), "V=3&App=x");
}

TEST(Redaction, LaunchTraceListsRedactedQuotedArguments) {
  struct TraceCase {
    std::vector<std::string> args;
    const char* message;
  };
  const TraceCase cases[] = {
      {{"/usr/bin/kalvoro"}, R"(argc=1 argv=["/usr/bin/kalvoro"])"},
      {{"kalvoro", "kalvoro://auth?code=secret#tok"},
       R"(argc=2 argv=["kalvoro", "kalvoro://auth?code=<redacted:6>#<redacted:3>"])"},
      {{"k", "say \"hi\"\\", "a\nb\tc\rd", std::string("x\x01y\x7f")},
       R"(argc=4 argv=["k", "say \"hi\"\\", "a\nb\tc\rd", "x\u{1}y\u{7f}"])"},
      {{"k", "caf\xC3\xA9", "bad\xFFutf8"}, "argc=3 argv=[\"k\", \"caf\xC3\xA9\", \"bad\xEF\xBF\xBDutf8\"]"},
  };
  for (const auto& c : cases) {
    auto msg = format_launch_trace(c.args);
    EXPECT_EQ(msg, c.message);
    EXPECT_EQ(msg.find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace kalvoro::main
