/*
 * Makes random UUIDs and write stamps that keep rising even when the wall clock stalls or goes
 * back. WriteClock keeps a (millisecond, counter) pair under its mutex: next_write_stamp advances
 * it for each local write, while observe_peer_clock and seed_from_stored can only move it forward.
 * format_write_stamp turns such a pair into text, and parse_rfc3339 brings foreign stamps back
 * into the same pair. stamp_after works on two stamp texts alone and leaves the clock as it was.
 */
#include "core/ids.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>

#include "core/codec.hpp"
#include "core/time.hpp"

namespace kalvoro {

namespace {

constexpr std::int64_t kMinMillis = -62167219200LL * 1000;  // 0000-01-01
constexpr std::int64_t kMaxMillis = 253402300799LL * 1000 + 999;  // 9999-12-31T23:59:59.999

// Division in C++ rounds towards zero, which would give instants before 1970 a negative remainder.
// floor_div(-1, 1000) is -1, so the millisecond part becomes 999.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::string new_uuid_v4() {
  // Runs once, also when threads race here; if it throws, the next call tries again.
  static const bool ready = [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
    return true;
  }();
  (void)ready;
  std::array<std::uint8_t, 16> b{};
  randombytes_buf(b.data(), b.size());
  // Version 4 goes into the upper half of byte 6 and the variant bits 10 into byte 8.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  const std::string h = hex_encode(b);
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4),
                     h.substr(20, 12));
}

bool looks_like_uuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::string format_write_stamp(std::int64_t millis, std::uint64_t counter, std::int64_t now_millis) {
  if (millis < kMinMillis || millis > kMaxMillis) {
    millis = std::clamp(now_millis, kMinMillis, kMaxMillis);
    counter = 0;
  }
  const std::int64_t secs = floor_div(millis, 1000);
  // The counter fills the six digits below the millisecond, so it must stay under 1,000,000:
  // millis 1500 with counter 7 gives second 1 and nanos 500000007.
  const auto nanos = static_cast<std::uint32_t>((millis - secs * 1000) * 1'000'000 + counter);
  return format_rfc3339_nanos_z(secs, nanos);
}

WriteClock::WriteClock(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

std::string WriteClock::next_write_stamp() {
  // Read outside the lock, so another thread may already have stored a later time; the counter
  // branch then still yields a higher stamp.
  const std::int64_t now = clock_->wall_millis();
  std::int64_t millis;
  std::uint64_t counter;
  {
    std::lock_guard lock(mutex_);
    if (now > last_millis_) {
      last_millis_ = now;
      counter_ = 0;
    } else if (++counter_ > kMaxCounter) {
      // A full counter borrows the next millisecond, ahead of the wall clock if need be.
      ++last_millis_;
      counter_ = 0;
    }
    millis = last_millis_;
    counter = counter_;
  }
  return format_write_stamp(millis, counter, now);
}

std::string WriteClock::new_prefixed_id(std::string_view prefix) {
  std::string stamp = next_write_stamp();
  return fmt::format("{}-{}-{}", prefix, stamp, new_uuid_v4());
}

void WriteClock::observe_peer_clock(std::string_view peer_stamp) {
  const auto parsed = parse_rfc3339(peer_stamp);
  if (!parsed) return;
  std::int64_t p = parsed->unix_millis();
  const std::uint64_t q = parsed->nanos % 1'000'000;
  const std::int64_t n = clock_->wall_millis();
  const bool too_far = p > n && p - n > kMaxPeerLeadMillis;
  if (too_far) {
    std::fprintf(stderr, "[hlc] ignoring a peer timestamp %lldms ahead of local time for clock adoption\n",
                 static_cast<long long>(p - n));
  }
  std::lock_guard lock(mutex_);
  if (too_far) p = last_millis_;
  const std::int64_t m = std::max({last_millis_, p, n});
  std::uint64_t next;
  if (m == last_millis_ && m == p) {
    // Both sides share the millisecond, so the counter must pass both: 5 here and 9 from the peer
    // give 10.
    next = std::max(counter_, q) + 1;
  } else if (m == last_millis_) {
    next = counter_ + 1;
  } else if (m == p) {
    next = q + 1;
  } else {
    next = 0;
  }
  // At the cap the next local stamp rolls into the following millisecond, so it still sorts after
  // the peer's.
  counter_ = std::min<std::uint64_t>(next, kMaxCounter);
  last_millis_ = m;
}

void WriteClock::seed_from_stored(std::string_view stored_stamp) {
  const auto parsed = parse_rfc3339(stored_stamp);
  if (!parsed) return;
  const std::int64_t p = parsed->unix_millis();
  const std::int64_t n = clock_->wall_millis();
  if (p > n && p - n > kMaxPeerLeadMillis) {
    std::fprintf(stderr, "[hlc] not starting the clock from a stored stamp %lldms ahead of local time\n",
                 static_cast<long long>(p - n));
    return;
  }
  const std::uint64_t q = std::min<std::uint64_t>(parsed->nanos % 1'000'000, kMaxCounter);
  std::lock_guard lock(mutex_);
  // Taken over without adding one, because next_write_stamp steps past the pair before using it.
  if (p > last_millis_ || (p == last_millis_ && q > counter_)) {
    last_millis_ = p;
    counter_ = q;
  }
}

std::string stamp_after(std::string_view stamp, std::optional<std::string_view> stored) {
  if (!stored) return std::string(stamp);
  const auto held = parse_rfc3339(*stored);
  if (!held) return std::string(stamp);
  const auto mine = parse_rfc3339(stamp);
  const auto key = [](const Rfc3339Time& t) { return std::pair(t.unix_seconds, t.nanos); };
  // Compares instants, not texts; an equal stamp is not enough and goes on to be raised above the
  // stored one.
  if (mine && key(*mine) > key(*held)) return std::string(stamp);
  std::int64_t millis = held->unix_millis();
  std::uint64_t counter = held->nanos % 1'000'000 + 1;
  if (counter > WriteClock::kMaxCounter) {
    ++millis;
    counter = 0;
  }
  return format_write_stamp(millis, counter, mine ? mine->unix_millis() : millis);
}

WriteClock::State WriteClock::state() const {
  std::lock_guard lock(mutex_);
  return {last_millis_, counter_};
}

}  // namespace kalvoro
