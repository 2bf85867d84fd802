/*
 * Checks date, time and time-zone functions against fixed inputs: calendar arithmetic, UTC stamps,
 * RFC 3339 reading, display texts and conversion to and from local time. The instants come from
 * at(), and 1709649000, which is 2024-03-05T14:30:00Z, ties many of the cases together. The
 * local-time tests change TZ for the whole process, so they run in a fixture that chooses a zone
 * through use() and restores the old one afterwards.
 */
#include "core/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kalvoro {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// The cast is needed because the tick of system_clock is up to the library and may be coarser than
// a nanosecond. The nanoseconds always count forward, so at(-1, 500'000'000) is half a second
// before 1970.
system_clock::time_point at(std::int64_t unix_seconds, std::int64_t nanos = 0) {
  return system_clock::time_point{std::chrono::duration_cast<system_clock::duration>(seconds{unix_seconds} + nanoseconds{nanos})};
}

TEST(IsoDate, ParsesOnlyRealDatesInTheFourTwoTwoForm) {
  // 2000 is a leap year because it divides by 400, and 1900 is not because it divides only by 100.
  // Year 0000 is accepted, and a trailing newline is enough to refuse a date.
  const std::pair<const char*, bool> cases[] = {
      {"2024-02-29", true}, {"2023-02-29", false}, {"2024-13-01", false}, {"2024-01-05 10:00", false},
      {"05/01/2024", false}, {"2024-1-5", false}, {"2024-00-10", false}, {"2024-04-31", false},
      {"2000-02-29", true}, {"1900-02-29", false}, {"0000-01-01", true}, {"", false}, {"2024-01-05\n", false},
  };
  for (auto [text, ok] : cases) EXPECT_EQ(parse_iso_date(text).has_value(), ok) << text;
  EXPECT_EQ(parse_iso_date("2024-02-29").value(), (CivilDate{2024, 2, 29}));
  EXPECT_EQ(format_date(CivilDate{987, 3, 4}), "0987-03-04");
}

TEST(CivilDays, RoundTripAcrossEras) {
  // The values sit at edges: -719468 is 0000-03-01, 11016 is the leap day 2000-02-29, 19782 is
  // 2024-02-29 and 2932896 is 9999-12-31.
  for (std::int64_t days : {-719468LL, -1LL, 0LL, 1LL, 11016LL, 19782LL, 2932896LL}) {
    EXPECT_EQ(days_from_civil(civil_from_days(days)), days);
  }
  EXPECT_EQ(civil_from_days(0), (CivilDate{1970, 1, 1}));
  EXPECT_EQ(days_from_civil(CivilDate{2000, 3, 1}), 11017);
  EXPECT_EQ(days_in_month(2024, 2), 29u);
  EXPECT_EQ(days_in_month(2100, 2), 28u);
}

TEST(UtcTimestamp, UsesTheFewestOfZeroThreeSixOrNineDigits) {
  // Digits come in groups of three, so a tenth of a second is written .100 and one microsecond
  // .000001.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "2024-03-05T14:30:00+00:00"},
      {123'000'000, "2024-03-05T14:30:00.123+00:00"},
      {100'000'000, "2024-03-05T14:30:00.100+00:00"},
      {123'456'000, "2024-03-05T14:30:00.123456+00:00"},
      {1'000, "2024-03-05T14:30:00.000001+00:00"},
      {123'456'789, "2024-03-05T14:30:00.123456789+00:00"},
      {1, "2024-03-05T14:30:00.000000001+00:00"},
  };
  for (auto [nanos, want] : cases) EXPECT_EQ(format_utc_timestamp(at(1709649000, nanos)), want);
  // Before 1970 the second must be rounded down, not towards zero: -0.5 s is second -1 plus .500.
  EXPECT_EQ(format_utc_timestamp(at(-1, 500'000'000)), "1969-12-31T23:59:59.500+00:00");
  ManualClock clock{at(1709649000, 5'000'000)};
  EXPECT_EQ(utc_timestamp_now(clock), "2024-03-05T14:30:00.005+00:00");
  EXPECT_EQ(format_compact_utc(at(1709649000)), "20240305143000");
}

TEST(Rfc3339, ParsesZonesFractionsAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::int64_t secs;
    std::uint32_t nanos;
  };
  // The zone is taken off to reach UTC: 08:30 at -06:00 is 14:30Z. Digits after the ninth are cut
  // off, and second 60 counts as the first second of the next minute, here 2017-01-01T00:00:00Z.
  const Case good[] = {
      {"2024-03-05T14:30:00Z", 1709649000, 0},
      {"2024-03-05T14:30:00.123000007Z", 1709649000, 123000007},
      {"2024-03-05t14:30:00.5z", 1709649000, 500000000},
      {"2024-03-05 14:30:00+00:00", 1709649000, 0},
      {"2024-03-05T08:30:00-06:00", 1709649000, 0},
      {"2024-03-05T16:00:00.1+01:30", 1709649000, 100000000},
      {"2024-03-05T14:30:00.1234567891234Z", 1709649000, 123456789},
      {"1970-01-01T00:00:00.000000000Z", 0, 0},
      {"2016-12-31T23:59:60Z", 1483228800, 0},
  };
  for (const auto& c : good) {
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->unix_seconds, c.secs) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
  }
  EXPECT_EQ(parse_rfc3339("2024-03-05T08:30:00-06:00")->offset_minutes, -360);
  // Milliseconds are cut, not rounded: .123999 gives 123.
  EXPECT_EQ(parse_rfc3339("2024-03-05T14:30:00.123999Z")->unix_millis(), 1709649000123);
  // A time without a zone is refused, and so are an offset without its colon, an empty fraction,
  // hour 24 and a trailing space.
  for (const char* bad : {"", "2024-03-05", "2024-03-05T14:30", "2024-03-05T14:30:00", "2024-03-05T14:30:00.Z",
                          "2024-02-30T00:00:00Z", "2024-03-05T24:00:00Z", "2024-03-05T14:30:00+0100",
                          "2024-03-05T14:30:00Z ", "2024-03-05X14:30:00Z", "24-03-05T14:30:00Z",
                          "2024-03-05T14:30:00+24:00"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
  // Stamps written here read back to the same instant.
  const auto stamp = format_rfc3339_nanos_z(1709649000, 7);
  EXPECT_EQ(stamp, "2024-03-05T14:30:00.000000007Z");
  EXPECT_EQ(parse_rfc3339(stamp)->nanos, 7u);
}

TEST(DisplayFormats, DatesTimesAndMessageDates) {
  const CivilDateTime t{{2024, 3, 5}, 9, 7, 3, 0};
  EXPECT_EQ(format_time_hm(t), "09:07");
  EXPECT_EQ(format_display_timestamp(t), "2024-03-05 09:07:03");
  // "es" counts in either case, alone or followed by a region, but not as the start of another
  // code such as "est". Everything else here, the empty code included, puts the month first.
  const std::pair<const char*, const char*> langs[] = {
      {"es", "05/03/2024"}, {"es-MX", "05/03/2024"}, {"ES", "05/03/2024"}, {"en", "03/05/2024"},
      {"", "03/05/2024"}, {"est", "03/05/2024"}, {"fr", "03/05/2024"},
  };
  for (auto [lang, want] : langs) EXPECT_EQ(format_message_date(t.date, lang), want) << lang;
  EXPECT_EQ(parse_hh_mm("09:30").value(), (std::pair<unsigned, unsigned>{9, 30}));
  for (const char* bad : {"9:30", "24:00", "12:60", "12:3a", "12:30:00"}) EXPECT_FALSE(parse_hh_mm(bad)) << bad;
}

// Sets TZ for one test and puts it back.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    // An unset TZ is not the same as an empty one, so a variable that was absent is removed again.
    // The reload comes after the change so that it picks up the restored zone.
    if (saved_) setenv("TZ", saved_->c_str(), 1); else unsetenv("TZ");
    reload_local_time_zone();
  }
  void use(const char* tz) {
    setenv("TZ", tz, 1);
    reload_local_time_zone();
  }

 private:
  // Empty when TZ was not set before the test.
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, ConvertsBothWays) {
  use("America/Mexico_City");
  const auto t = at(1709649000);  // 14:30 UTC
  const auto local = to_local(t);
  EXPECT_EQ(format_display_timestamp(local), "2024-03-05 08:30:00");
  EXPECT_EQ(local_utc_offset_seconds(t), -6 * 3600);
  // The way back must give the very instant the local time came from, which holds here because
  // 08:30 occurs once on that day.
  EXPECT_EQ(from_local(local), t);
  use("Europe/Madrid");
  EXPECT_EQ(format_display_timestamp(to_local(t)), "2024-03-05 15:30:00");
  use("UTC");
  EXPECT_EQ(format_display_timestamp(to_local(t)), "2024-03-05 14:30:00");
}

TEST_F(LocalZone, SkippedTimesMoveForwardAndRepeatedTimesTakeTheEarlier) {
  use("Europe/Madrid");
  // 2024-03-31 02:30 does not exist (02:00 -> 03:00): the first valid instant is 03:00 CEST = 01:00Z.
  const auto gap = from_local(CivilDateTime{{2024, 3, 31}, 2, 30, 0, 0});
  EXPECT_EQ(format_utc_timestamp(gap), "2024-03-31T01:00:00+00:00");
  EXPECT_EQ(format_display_timestamp(to_local(gap)), "2024-03-31 03:00:00");
  // 2024-10-27 02:30 happens twice (CEST then CET): the earlier is 00:30Z.
  const auto twice = from_local(CivilDateTime{{2024, 10, 27}, 2, 30, 0, 0});
  EXPECT_EQ(format_utc_timestamp(twice), "2024-10-27T00:30:00+00:00");
  // Ordinary times are exact, sub-seconds included.
  const auto plain = from_local(CivilDateTime{{2024, 7, 1}, 12, 0, 0, 250'000'000});
  // Madrid is two hours ahead of UTC in July, so 12:00 becomes 10:00.
  EXPECT_EQ(format_utc_timestamp(plain), "2024-07-01T10:00:00.250+00:00");
}

}  // namespace
}  // namespace kalvoro
