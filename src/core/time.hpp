#pragma once
// Calendar dates, RFC 3339 texts, the display formats and local-time conversion.
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/result.hpp"

namespace kalvoro {

struct CivilDate {
  int year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  auto operator<=>(const CivilDate&) const = default;
};

struct CivilDateTime {
  CivilDate date;
  unsigned hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
  auto operator<=>(const CivilDateTime&) const = default;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(CivilDate d);
CivilDate civil_from_days(std::int64_t days);
bool is_valid_date(CivilDate d);
unsigned days_in_month(int year, unsigned month);

// A point in time as whole Unix seconds and nanoseconds (0..999,999,999), plus the UTC offset a
// parsed text carried. Wider than system_clock::time_point, so every four-digit year fits.
struct Rfc3339Time {
  std::int64_t unix_seconds = 0;
  std::uint32_t nanos = 0;
  int offset_minutes = 0;

  std::int64_t unix_millis() const;  // rounded down
  std::chrono::system_clock::time_point time_point() const;
};

// "YYYY-MM-DDTHH:MM:SS[.frac](Z|z|+hh:mm|-hh:mm)"; "t" or a blank may stand for "T" and any number of
// fractional digits is read (beyond nine truncated). A leap second (60) reads as the next second.
Result<Rfc3339Time> parse_rfc3339(std::string_view text);

// UTC, "+00:00", with 0, 3, 6 or 9 fractional digits: the fewest that hold the sub-second part.
std::string format_utc_timestamp(std::chrono::system_clock::time_point t);
std::string format_utc_timestamp(std::int64_t unix_seconds, std::uint32_t nanos);
// The current time of `clock` in that form; what `created_at`/`updated_at` columns receive.
std::string utc_timestamp_now(const Clock& clock);
// UTC with "Z" and always nine fractional digits (write stamps). Years must lie in 0000..9999.
std::string format_rfc3339_nanos_z(std::int64_t unix_seconds, std::uint32_t nanos);
// UTC "%Y%m%d%H%M%S", for file names.
std::string format_compact_utc(std::chrono::system_clock::time_point t);

// A calendar date "%Y-%m-%d": four-digit year, two-digit month and day, nothing before or after.
Result<CivilDate> parse_iso_date(std::string_view text);
// "%H:%M" (two digits each, 00:00 to 23:59).
Result<std::pair<unsigned, unsigned>> parse_hh_mm(std::string_view text);

std::string format_date(CivilDate d);                      // "%Y-%m-%d"
std::string format_time_hm(const CivilDateTime& t);        // "%H:%M"
std::string format_display_timestamp(const CivilDateTime& t);  // "%Y-%m-%d %H:%M:%S"
// Dates inside user-facing messages: DD/MM/YYYY for Spanish ("es", "es-MX", ...), else MM/DD/YYYY.
std::string format_message_date(CivilDate d, std::string_view language);

CivilDateTime utc_civil(std::chrono::system_clock::time_point t);

// Local time of the process's time zone (TZ, else /etc/localtime).
CivilDateTime to_local(std::chrono::system_clock::time_point t);
// The instant of a local wall time. A time skipped by a spring-forward change gives the first valid
// instant after the gap; a time that occurs twice gives the earlier instant.
std::chrono::system_clock::time_point from_local(const CivilDateTime& local);
// Offset of local time from UTC at `t`, in seconds.
long local_utc_offset_seconds(std::chrono::system_clock::time_point t);
// Re-reads TZ; call after changing it (tests do).
void reload_local_time_zone();

}  // namespace kalvoro
