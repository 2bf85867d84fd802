// A failure's kind survives the context added around it, and crosses to the page by a stable name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/result.hpp"

namespace kalvoro {
namespace {

// The failure that most of the cases below wrap; its text and kind are what they expect to find
// again.
Result<int> gone() { return fail("row 7 is not there", ErrorKind::NotFound); }

// Each usual way of wrapping a failure, with the kind it must end with and the text it must read.
TEST(ErrorKinds, WrapsKeepTheKindTheyWrapAndAnExplicitKindStays) {
  struct Case {
    const char* what;
    std::function<Status()> wrap;
    ErrorKind kind;
    std::string text;
  };
  // Formatting an Error into a message carries its kind along, while a message with no Error in it
  // ends as Failed. With two errors inside, Error("plain") names no kind of its own, so Busy from
  // the second is kept. A kind passed to fail() explicitly wins over the wrapped one.
  const std::vector<Case> cases = {
      {"format", [] { return Status(fail(fmt::format("reading {}: {}", "visit", gone().error()))); },
       ErrorKind::NotFound, "reading visit: row 7 is not there"},
      {"literal + error", [] { return Status(fail("reading: " + gone().error())); }, ErrorKind::NotFound,
       "reading: row 7 is not there"},
      {"string + moved error", [] { return Status(fail(std::string("reading: ") + std::move(gone()).error())); },
       ErrorKind::NotFound, "reading: row 7 is not there"},
      {"error + text", [] { return Status(fail(gone().error() + " (retried)")); }, ErrorKind::NotFound,
       "row 7 is not there (retried)"},
      {"error + char", [] { return Status(fail(gone().error() + '.')); }, ErrorKind::NotFound, "row 7 is not there."},
      {"appended in place",
       [] {
         // Appending with += changes the text only; the object keeps the kind it was copied with.
         Error e = gone().error();
         e += " again";
         return Status(fail(std::move(e)));
       },
       ErrorKind::NotFound, "row 7 is not there again"},
      {"passed on", [] { return Status(fail(gone().error())); }, ErrorKind::NotFound, "row 7 is not there"},
      {"early return",
       []() -> Status {
         // On failure the macro returns from the lambda, so ok() is not reached. The lambda spells
         // out its Status return type so that both ways out agree.
         ASSIGN_OR_RETURN(int n, gone());
         (void)n;
         return ok();
       },
       ErrorKind::NotFound, "row 7 is not there"},
      {"explicit kind over a wrap", [] { return Status(fail(fmt::format("x: {}", gone().error()), ErrorKind::Invalid)); },
       ErrorKind::Invalid, "x: row 7 is not there"},
      {"of two, the first told apart",
       [] { return Status(fail(fmt::format("{} / {}", Error("plain"), Error("busy file", ErrorKind::Busy)))); },
       ErrorKind::Busy, "plain / busy file"},
      {"no failure inside", [] { return Status(fail(fmt::format("{} rows", 3))); }, ErrorKind::Failed, "3 rows"},
  };
  for (const auto& c : cases) {
    const Status s = c.wrap();
    ASSERT_FALSE(s) << c.what;
    // Kinds are compared through their names so that a mismatch prints as words.
    EXPECT_EQ(kind_name(s.error().kind()), kind_name(c.kind)) << c.what;
    EXPECT_EQ(static_cast<const std::string&>(s.error()), c.text) << c.what;
  }
  // Text built around a failure is still text where text is asked for.
  const std::string shown = fmt::format("[{}]", gone().error());
  EXPECT_EQ(shown, "[row 7 is not there]");
}

TEST(ErrorKinds, NamesAreStableLowerCaseWordsAndReadBack) {
  std::vector<std::string> names;
  // The walk relies on the kinds being numbered from 0 without gaps and ending at
  // KeyringUnavailable. A kind added after that one is not visited until this bound moves.
  for (int i = 0; i <= static_cast<int>(ErrorKind::KeyringUnavailable); ++i) {
    const auto kind = static_cast<ErrorKind>(i);
    const std::string name(kind_name(kind));
    EXPECT_TRUE(std::regex_match(name, std::regex("[a-z]+(_[a-z]+)*"))) << name;
    EXPECT_EQ(kind_from_name(name), kind) << name;
    names.push_back(name);
  }
  EXPECT_EQ(kind_name(ErrorKind::Failed), "failed");
  EXPECT_EQ(kind_name(ErrorKind::NotFound), "not_found");
  EXPECT_EQ(kind_name(ErrorKind::TooNew), "too_new");
  // Reading back is exact: the enumerator's own spelling and the empty string are no kind, and
  // they do not fall back to Failed.
  EXPECT_EQ(kind_from_name("NotFound"), std::nullopt);
  EXPECT_EQ(kind_from_name(""), std::nullopt);

  // The page's list of the names is this one, in this order.
  std::ifstream in(std::filesystem::path(KALVORO_SOURCE_DIR) / "ui/src/shell/bridge.ts");
  std::stringstream text;
  text << in.rdbuf();
  const std::string ts = text.str();
  const auto start = ts.find("export const ERROR_KINDS = [");
  ASSERT_NE(start, std::string::npos);
  const auto end = ts.find("] as const;", start);
  ASSERT_NE(end, std::string::npos);
  // Only the slice between the two markers is scanned, so quoted words elsewhere in the script do
  // not count.
  const std::string list = ts.substr(start, end - start);
  std::vector<std::string> page;
  // Group 1 is the word without its quotes. An entry with any other character would not match, and
  // the page's list would come out shorter than names.
  const std::regex quoted("'([a-z_]+)'");
  for (std::sregex_iterator it(list.begin(), list.end(), quoted), stop; it != stop; ++it) page.push_back((*it)[1]);
  // Comparing whole vectors checks order and count as well as spelling, so a new kind has to be
  // added on both sides at the same position.
  EXPECT_EQ(page, names);
}

}  // namespace
}  // namespace kalvoro
