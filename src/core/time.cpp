/*
 * Converts between calendar dates, Unix seconds, clock time points and their text forms. UTC work
 * rests on a count of days from 1970-01-01: parse_rfc3339 checks the fields and turns its date
 * into days with days_from_civil, while the UTC formatters split seconds into days and a rest and
 * come back through civil_from_days. Division there is floored, so instants before 1970 also come
 * out right. Local time goes through the C library's zone data instead, and the calls that read or
 * reload it share one mutex. from_local inverts that conversion by trying offsets and checking
 * them.
 */
#include "core/time.hpp"

#include <fmt/format.h>

#include <ctime>
#include <mutex>

namespace kalvoro {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `n` digits at `pos`.
bool read_digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_digit(s[pos + i])) return false;
    out = out * 10 + static_cast<unsigned>(s[pos + i] - '0');
  }
  return true;
}

constexpr std::int64_t kMinUnixSeconds = -62167219200;  // 0000-01-01T00:00:00Z
constexpr std::int64_t kMaxUnixSeconds = 253402300799;  // 9999-12-31T23:59:59Z

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division truncates toward zero, so a quotient of mixed signs with a remainder is one too
  // high: -1 / 86400 gives 0 and becomes -1, which civil_of turns into 23:59:59 on 1969-12-31.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

void split_time_point(std::chrono::system_clock::time_point t, std::int64_t& secs, std::uint32_t& nanos) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  secs = floor_div(ns, 1'000'000'000);
  // Because secs is floored, nanos lies in 0..999,999,999 even before 1970: -1 ns becomes second
  // -1 and nanos 999,999,999.
  nanos = static_cast<std::uint32_t>(ns - secs * 1'000'000'000);
}

CivilDateTime civil_of(std::int64_t secs, std::uint32_t nanos) {
  const std::int64_t days = floor_div(secs, 86400);
  const std::int64_t rem = secs - days * 86400;
  CivilDateTime out;
  out.date = civil_from_days(days);
  out.hour = static_cast<unsigned>(rem / 3600);
  out.minute = static_cast<unsigned>(rem % 3600 / 60);
  out.second = static_cast<unsigned>(rem % 60);
  out.nanos = nanos;
  return out;
}

std::string format_fraction(std::uint32_t nanos) {
  if (nanos == 0) return {};
  // The coarsest unit that divides evenly wins: 500,000,000 gives ".500", 1,000 gives ".000001"
  // and 1,500 gives ".000001500".
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

// Guards the C library's shared zone state, which tzset may replace while localtime_r reads it.
// The mutex is not recursive, so code that holds it must not call to_local,
// local_utc_offset_seconds or from_local.
std::mutex& tz_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

// Counts years from March, so the leap day falls last and January and February belong to the year
// before. 1970-01-01 has y 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 -
// 719468 is 0.
std::int64_t days_from_civil(CivilDate d) {
  // Howard Hinnant's days_from_civil.
  const std::int64_t y = static_cast<std::int64_t>(d.year) - (d.month <= 2 ? 1 : 0);
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t m = d.month;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d.day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365, or late days of the block would spill into the
  // next year. For day 0, doe is 135080 and (135080 - 92 + 3 - 0) / 365 gives 369.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March. With doy 306 it is 10, which becomes January, and the year then
  // goes up by one to undo the March start.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return CivilDate{static_cast<int>(y + (m <= 2 ? 1 : 0)), static_cast<unsigned>(m), static_cast<unsigned>(d)};
}

unsigned days_in_month(int year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Also keeps month - 1 inside kDays; a month that doesn't exist has 0 days.
  if (month < 1 || month > 12) return 0;
  if (month == 2) {
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[month - 1];
}

bool is_valid_date(CivilDate d) { return d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= days_in_month(d.year, d.month); }

// nanos counts forward from the second even before 1970, so second -1 with 999,000,000 nanoseconds
// gives -1000 + 999, which is -1.
std::int64_t Rfc3339Time::unix_millis() const { return unix_seconds * 1000 + nanos / 1'000'000; }

// The sum is taken in nanoseconds, and 64 bits of those reach only from about 1677 to 2262; for
// years outside that range, work from unix_seconds.
std::chrono::system_clock::time_point Rfc3339Time::time_point() const {
  return std::chrono::system_clock::time_point{std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds{unix_seconds} + std::chrono::nanoseconds{nanos})};
}

Result<Rfc3339Time> parse_rfc3339(std::string_view s) {
  const auto bad = [] { return fail("invalid RFC 3339 timestamp"); };
  unsigned year, month, day, hour, minute, second;
  // The length test stands before the first index: 19 characters reach to the end of the seconds,
  // so the separators up to s[16] can be read without further checks.
  if (!read_digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !read_digits(s, 5, 2, month) || s[7] != '-' ||
      !read_digits(s, 8, 2, day)) {
    return bad();
  }
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return bad();
  if (!read_digits(s, 11, 2, hour) || s[13] != ':' || !read_digits(s, 14, 2, minute) || s[16] != ':' ||
      !read_digits(s, 17, 2, second)) {
    return bad();
  }
  const CivilDate date{static_cast<int>(year), month, day};
  if (!is_valid_date(date) || hour > 23 || minute > 59 || second > 60) return bad();
  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::uint32_t scale = 100'000'000;
    // Each digit weighs a tenth of the one before: ".25" gives 200,000,000 + 50,000,000. After
    // nine digits scale is 0, so further digits are consumed but add nothing.
    while (pos < s.size() && is_digit(s[pos])) {
      nanos += static_cast<std::uint32_t>(s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  // A text that ends here carries no offset and is refused, not taken as UTC.
  if (pos >= s.size()) return bad();
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    unsigned oh, om;
    if (!read_digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !read_digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = static_cast<int>(oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  Rfc3339Time out;
  // The offset is subtracted to reach UTC: 01:00:00+02:00 has offset 120, loses 7200 seconds and
  // becomes 23:00 on the day before. The 64-bit day count leads the sum, so the rest is added in
  // 64 bits too.
  out.unix_seconds = days_from_civil(date) * 86400 + hour * 3600 + minute * 60 + second - offset * 60;
  out.nanos = nanos;
  out.offset_minutes = offset;
  return out;
}

std::string format_utc_timestamp(std::int64_t unix_seconds, std::uint32_t nanos) {
  const CivilDateTime c = civil_of(unix_seconds, nanos);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", c.date.year, c.date.month, c.date.day, c.hour,
                     c.minute, c.second, format_fraction(nanos));
}

std::string format_utc_timestamp(std::chrono::system_clock::time_point t) {
  std::int64_t secs;
  std::uint32_t nanos;
  split_time_point(t, secs, nanos);
  return format_utc_timestamp(secs, nanos);
}

std::string utc_timestamp_now(const Clock& clock) { return format_utc_timestamp(clock.wall()); }

std::string format_rfc3339_nanos_z(std::int64_t unix_seconds, std::uint32_t nanos) {
  // Clamping keeps the year at four digits, so the text has a fixed width and sorts in time order.
  // That also needs nanos below 1,000,000,000, which the caller must see to.
  if (unix_seconds < kMinUnixSeconds) unix_seconds = kMinUnixSeconds;
  if (unix_seconds > kMaxUnixSeconds) unix_seconds = kMaxUnixSeconds;
  const CivilDateTime c = civil_of(unix_seconds, nanos);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", c.date.year, c.date.month, c.date.day, c.hour,
                     c.minute, c.second, nanos);
}

std::string format_compact_utc(std::chrono::system_clock::time_point t) {
  const CivilDateTime c = utc_civil(t);
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", c.date.year, c.date.month, c.date.day, c.hour, c.minute,
                     c.second);
}

CivilDateTime utc_civil(std::chrono::system_clock::time_point t) {
  std::int64_t secs;
  std::uint32_t nanos;
  split_time_point(t, secs, nanos);
  return civil_of(secs, nanos);
}

Result<CivilDate> parse_iso_date(std::string_view s) {
  unsigned y, m, d;
  if (s.size() != 10 || !read_digits(s, 0, 4, y) || s[4] != '-' || !read_digits(s, 5, 2, m) || s[7] != '-' ||
      !read_digits(s, 8, 2, d)) {
    return fail("invalid date");
  }
  const CivilDate date{static_cast<int>(y), m, d};
  if (!is_valid_date(date)) return fail("invalid date");
  return date;
}

Result<std::pair<unsigned, unsigned>> parse_hh_mm(std::string_view s) {
  unsigned h, m;
  if (s.size() != 5 || !read_digits(s, 0, 2, h) || s[2] != ':' || !read_digits(s, 3, 2, m) || h > 23 || m > 59) {
    return fail("invalid time");
  }
  return std::pair{h, m};
}

std::string format_date(CivilDate d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); }

std::string format_time_hm(const CivilDateTime& t) { return fmt::format("{:02}:{:02}", t.hour, t.minute); }

std::string format_display_timestamp(const CivilDateTime& t) {
  return fmt::format("{} {:02}:{:02}:{:02}", format_date(t.date), t.hour, t.minute, t.second);
}

std::string format_message_date(CivilDate d, std::string_view language) {
  // Past two letters, a separator has to follow: "ES_mx" counts as Spanish, "est" does not.
  const bool spanish = language.size() >= 2 && (language[0] == 'e' || language[0] == 'E') &&
                       (language[1] == 's' || language[1] == 'S') && (language.size() == 2 || language[2] == '-' ||
                                                                      language[2] == '_');
  if (spanish) return fmt::format("{:02}/{:02}/{:04}", d.day, d.month, d.year);
  return fmt::format("{:02}/{:02}/{:04}", d.month, d.day, d.year);
}

CivilDateTime to_local(std::chrono::system_clock::time_point t) {
  std::int64_t secs;
  std::uint32_t nanos;
  split_time_point(t, secs, nanos);
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  {
    std::lock_guard lock(tz_mutex());
    localtime_r(&tt, &tm);
  }
  CivilDateTime out;
  out.date = CivilDate{tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)};
  out.hour = static_cast<unsigned>(tm.tm_hour);
  out.minute = static_cast<unsigned>(tm.tm_min);
  out.second = static_cast<unsigned>(tm.tm_sec);
  out.nanos = nanos;
  return out;
}

long local_utc_offset_seconds(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  std::lock_guard lock(tz_mutex());
  localtime_r(&tt, &tm);
  return tm.tm_gmtoff;
}

std::chrono::system_clock::time_point from_local(const CivilDateTime& local) {
  // Treat the wall time as if it were UTC, then try the offsets in force around it.
  const std::int64_t wall = days_from_civil(local.date) * 86400 + local.hour * 3600 + local.minute * 60 + local.second;
  const auto offset_at = [](std::int64_t utc) {
    return local_utc_offset_seconds(std::chrono::system_clock::from_time_t(static_cast<std::time_t>(utc)));
  };
  // Offsets a day either side cover every real transition.
  const long before = offset_at(wall - 86400);
  const long after = offset_at(wall + 86400);
  std::int64_t best = 0;
  bool found = false;
  for (long off : {before, after}) {
    const std::int64_t candidate = wall - off;
    // An offset counts only if it is in force at the instant it yields. When clocks go back both
    // can pass, and the smaller candidate, the earlier instant, wins.
    if (offset_at(candidate) == off && (!found || candidate < best)) {
      best = candidate;
      found = true;
    }
  }
  if (!found) {
    // In a gap: the instant where the later offset starts is the first valid time after it.
    const std::int64_t lo = wall - before;
    const std::int64_t hi = wall - after;
    std::int64_t a = std::min(lo, hi), b = std::max(lo, hi);
    // Binary search for the transition: offset_at(a) == before, offset_at(b) == after.
    while (b - a > 1) {
      const std::int64_t mid = a + (b - a) / 2;
      if (offset_at(mid) == before) a = mid; else b = mid;
    }
    best = b;
    // The result is the transition itself, not the requested wall time, so local.nanos is not
    // added.
    return std::chrono::system_clock::from_time_t(static_cast<std::time_t>(best));
  }
  return std::chrono::system_clock::from_time_t(static_cast<std::time_t>(best)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds{local.nanos});
}

void reload_local_time_zone() {
  std::lock_guard lock(tz_mutex());
  tzset();
}

}  // namespace kalvoro
