#include "database/opening_progress.hpp"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "database/migrations/stop.hpp"

namespace kalvoro::db {

namespace {

// One step can go on for long (a structure built over every row of a large practice): while it is
// alive its last report is told again now and then, so the page sees the opening still moving.
constexpr std::chrono::seconds kRetellAfter{2};

struct LastReport {
  std::mutex mutex;
  std::optional<nlohmann::ordered_json> payload;
  std::atomic<std::int64_t> told_ns{0};
};

std::int64_t now_ns(const AppContext& ctx) {
  const auto now = ctx.clock ? ctx.clock->monotonic() : std::chrono::steady_clock::now();
  // 0 stands for "no progress yet": a clock that reads 0 (a test's) still marks the moment.
  return std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count(), 1);
}

void tell(const AppContext& ctx, const nlohmann::ordered_json& payload) {
  try {
    ctx.emit(kOpeningProgressEvent, payload);
  } catch (...) {
    // A page that cannot be told must never stop the opening.
  }
}

}  // namespace

void mark_opening_alive(const AppContext* ctx) {
  if (!ctx) return;
  const std::int64_t ns = now_ns(*ctx);
  ctx->slot<migrations::MigrationProgressMark>().began_step_ns.store(ns);
  auto& last = ctx->slot<LastReport>();
  std::int64_t told = last.told_ns.load(std::memory_order_relaxed);
  if (told == 0 || ns - told < std::chrono::nanoseconds(kRetellAfter).count()) return;
  if (!last.told_ns.compare_exchange_strong(told, ns)) return;
  std::optional<nlohmann::ordered_json> payload;
  {
    std::lock_guard lock(last.mutex);
    payload = last.payload;
  }
  if (payload) tell(*ctx, *payload);
}

void report_opening_progress(const AppContext* ctx, std::string_view phase, std::uint64_t current,
                             std::uint64_t total, std::string_view name) {
  if (!ctx) return;
  nlohmann::ordered_json payload;
  try {
    payload["phase"] = std::string(phase);
    payload["current"] = current;
    payload["total"] = total;
    payload["name"] = std::string(name);
  } catch (...) {
    payload = nullptr;
  }
  const std::int64_t ns = now_ns(*ctx);
  ctx->slot<migrations::MigrationProgressMark>().began_step_ns.store(ns);
  if (payload.is_null()) return;
  auto& last = ctx->slot<LastReport>();
  {
    std::lock_guard lock(last.mutex);
    last.payload = payload;
  }
  last.told_ns.store(ns);
  tell(*ctx, payload);
}

void end_opening_progress(const AppContext* ctx) {
  if (!ctx) return;
  auto& last = ctx->slot<LastReport>();
  std::lock_guard lock(last.mutex);
  last.payload.reset();
  last.told_ns.store(0);
}

std::optional<std::chrono::steady_clock::time_point> last_opening_progress(const AppContext& ctx) {
  const std::int64_t ns = ctx.slot<migrations::MigrationProgressMark>().began_step_ns.load();
  if (ns == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

}  // namespace kalvoro::db
