#pragma once
// The clock every module reads time from, so tests can hold or move time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>

namespace kalvoro {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point wall() const = 0;
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;

  // Whole milliseconds since the Unix epoch (UTC), the sub-millisecond part dropped.
  std::int64_t wall_millis() const {
    return std::chrono::floor<std::chrono::milliseconds>(wall().time_since_epoch()).count();
  }
};

// The wall clock from a raw seconds/nanoseconds reading. The library's time point counts
// nanoseconds in 64 bits and cannot hold instants past April 2262; a reading beyond that range is
// held at its edge instead of wrapping round to 1677 or 1843.
inline std::chrono::system_clock::time_point wall_from_timespec(std::int64_t sec, std::int64_t nsec) {
  using namespace std::chrono;
  using tp = system_clock::time_point;
  constexpr std::int64_t max_sec = duration_cast<seconds>(system_clock::duration::max()).count() - 1;
  constexpr std::int64_t min_sec = duration_cast<seconds>(system_clock::duration::min()).count() + 1;
  if (sec >= max_sec) return tp(duration_cast<system_clock::duration>(seconds(max_sec)));
  if (sec <= min_sec) return tp(duration_cast<system_clock::duration>(seconds(min_sec)));
  return tp(duration_cast<system_clock::duration>(seconds(sec) + nanoseconds(nsec)));
}

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall() const override {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return wall_from_timespec(static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int64_t>(ts.tv_nsec));
  }
  std::chrono::steady_clock::time_point monotonic() const override { return std::chrono::steady_clock::now(); }
};

// A clock that only moves when told to; the monotonic reading advances with every set/advance.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{
                           std::chrono::milliseconds{1'700'000'000'000}})
      : wall_(start) {}

  std::chrono::system_clock::time_point wall() const override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  std::chrono::steady_clock::time_point monotonic() const override {
    std::lock_guard lock(mutex_);
    return mono_;
  }
  void set_wall(std::chrono::system_clock::time_point t) {
    std::lock_guard lock(mutex_);
    wall_ = t;
  }
  template <class Rep, class Period>
  void advance(std::chrono::duration<Rep, Period> d) {
    std::lock_guard lock(mutex_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    mono_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point mono_{};
};

}  // namespace kalvoro
