// Preloaded into a lab device to set its wall clock KALVORO_LAB_CLOCK_AHEAD seconds off the
// machine's (negative: behind), as a computer whose date is set wrong would be; the monotonic clocks
// are left alone. Built without the sanitizers: it only adds to what the next definition answers.
#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>

#include <cstdlib>

namespace {

using ClockGettime = int (*)(clockid_t, timespec*);
using GetTimeOfDay = int (*)(timeval*, void*);

ClockGettime g_clock_gettime = nullptr;
GetTimeOfDay g_gettimeofday = nullptr;
long g_ahead = 0;

__attribute__((constructor)) void find_next() {
  g_clock_gettime = reinterpret_cast<ClockGettime>(::dlsym(RTLD_NEXT, "clock_gettime"));
  g_gettimeofday = reinterpret_cast<GetTimeOfDay>(::dlsym(RTLD_NEXT, "gettimeofday"));
  if (const char* v = std::getenv("KALVORO_LAB_CLOCK_AHEAD")) g_ahead = std::strtol(v, nullptr, 10);
}

bool is_wall(clockid_t id) { return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE || id == CLOCK_TAI; }

}  // namespace

extern "C" int clock_gettime(clockid_t id, timespec* ts) {
  if (!g_clock_gettime) find_next();
  const int r = g_clock_gettime(id, ts);
  if (r == 0 && ts && is_wall(id)) ts->tv_sec += g_ahead;
  return r;
}

extern "C" int gettimeofday(timeval* tv, void* tz) {
  if (!g_gettimeofday) find_next();
  const int r = g_gettimeofday(tv, tz);
  if (r == 0 && tv) tv->tv_sec += g_ahead;
  return r;
}

extern "C" time_t time(time_t* out) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (out) *out = ts.tv_sec;
  return ts.tv_sec;
}
