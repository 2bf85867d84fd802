#include "database/opening_progress.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "database/migrations/stop.hpp"

namespace kalvoro::db {

void mark_opening_alive(const AppContext* ctx) {
  if (!ctx) return;
  const auto now = ctx->clock ? ctx->clock->monotonic() : std::chrono::steady_clock::now();
  // 0 stands for "no progress yet": a clock that reads 0 (a test's) still marks the moment.
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  ctx->slot<migrations::MigrationProgressMark>().began_step_ns.store(std::max<std::int64_t>(ns, 1));
}

void report_opening_progress(const AppContext* ctx, std::string_view phase, std::uint64_t current,
                             std::uint64_t total, std::string_view name) {
  if (!ctx) return;
  mark_opening_alive(ctx);
  try {
    nlohmann::ordered_json payload;
    payload["phase"] = std::string(phase);
    payload["current"] = current;
    payload["total"] = total;
    payload["name"] = std::string(name);
    ctx->emit(kOpeningProgressEvent, payload);
  } catch (...) {
    // A page that cannot be told must never stop the opening.
  }
}

std::optional<std::chrono::steady_clock::time_point> last_opening_progress(const AppContext& ctx) {
  const std::int64_t ns = ctx.slot<migrations::MigrationProgressMark>().began_step_ns.load();
  if (ns == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

}  // namespace kalvoro::db
