#pragma once
// Identifiers: random UUIDs, hybrid-logical-clock write stamps and time-ordered prefixed ids.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"

namespace kalvoro {

struct AppContext;

// A random (version 4) UUID, 36 characters, lower-case and hyphenated.
std::string new_uuid_v4();
// True for 36 characters of the 8-4-4-4-12 hexadecimal shape (either case).
bool looks_like_uuid(std::string_view text);

// Write stamps order writes across devices: 30 characters, "2024-03-05T14:30:00.123000007Z", the
// first three fractional digits the millisecond, the last six a counter within it. Stamps from one
// clock only ever increase, also when the wall clock goes back or a million writes share a
// millisecond, and peers' stamps pull the clock forward.
class WriteClock {
 public:
  static constexpr std::uint64_t kMaxCounter = 999'999;
  // Peer stamps further ahead of local time than this do not move the clock.
  static constexpr std::int64_t kMaxPeerLeadMillis = 86'400'000;

  explicit WriteClock(std::shared_ptr<const Clock> clock);

  std::string next_write_stamp();
  // prefix, "-", a write stamp, "-", a new UUID.
  std::string new_prefixed_id(std::string_view prefix);
  // Adopts a peer's stamp so that later local stamps sort after it. Text that is not RFC 3339 is
  // ignored; a stamp more than a day ahead of local time does not move the clock (a line on stderr).
  void observe_peer_clock(std::string_view peer_stamp);
  // Adopts the newest stamp this device's own database holds, so that later local writes sort after
  // it (a clock that ran ahead and was put back). A stamp more than a day ahead of the wall clock is
  // not adopted, as a peer's is not: every write would carry it and be refused by the other devices.
  // The field a write replaces is never stamped below its stored stamp all the same
  // (stamp_after). Text that is not RFC 3339 is ignored.
  void seed_from_stored(std::string_view stored_stamp);

  struct State {
    std::int64_t last_millis;
    std::uint64_t counter;
  };
  State state() const;

 private:
  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;
  std::int64_t last_millis_ = 0;
  std::uint64_t counter_ = 0;
};

// (milliseconds, counter) as a write stamp; an instant outside years 0000-9999 falls back to `now`.
std::string format_write_stamp(std::int64_t millis, std::uint64_t counter, std::int64_t now_millis);

// The stamp a local write gives a field: `stamp`, unless the field's stored stamp is not earlier,
// then the next stamp after the stored one (its counter plus one), so that an edit made here is
// never older than the value it replaces, also when that value came from a peer whose clock runs
// ahead of this one. A stored stamp that is no time, or none, leaves `stamp`.
std::string stamp_after(std::string_view stamp, std::optional<std::string_view> stored);

}  // namespace kalvoro
