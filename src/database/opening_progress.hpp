#pragma once
// What an opening that takes long tells while it works: the phase it is in (the in-place encryption
// of a plaintext file, the schema steps, the derived structures) and how far it has come. Each report
// marks the moment the opening last moved (the start-up limit counts from it, so an opening that keeps
// going is never taken for one that hangs) and reaches the page as "db://opening-progress"
// {phase, current, total, name}.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/app_context.hpp"

namespace kalvoro::db {

inline constexpr std::string_view kOpeningProgressEvent = "db://opening-progress";

// The phases, as the page names them.
inline constexpr std::string_view kPhaseEncrypting = "encrypting";  // current/total: bytes written of the kept copy and the encrypted file
inline constexpr std::string_view kPhaseUpgrading = "upgrading";    // current/total: schema steps
inline constexpr std::string_view kPhaseIndexing = "indexing";      // current/total: derived structures

// Marks the moment and tells the page; `ctx` may be null (nothing happens). Delivery failures are
// ignored: the page not listening never stops the opening.
void report_opening_progress(const AppContext* ctx, std::string_view phase, std::uint64_t current,
                             std::uint64_t total, std::string_view name = {});
// Marks the moment only: work inside one long step that is still going (a statement still stepping).
void mark_opening_alive(const AppContext* ctx);
// The opening has ended (or begins): its last report is no longer told again.
void end_opening_progress(const AppContext* ctx);
// When the opening last moved, on the context's monotonic clock; none before any report.
std::optional<std::chrono::steady_clock::time_point> last_opening_progress(const AppContext& ctx);

}  // namespace kalvoro::db
