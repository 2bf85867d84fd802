#pragma once
// The hand-off of appointment changes to the calendar push, called after an appointment write
// commits.
#include <string_view>

#include "core/result.hpp"
#include "db/pool.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::calendar_sync {

// In a transaction of its own: a link already pushed to a calendar becomes 'pending_delete' so the
// push removes the event; a link never pushed is dropped. Runs whether or not calendar sync is on.
Status enqueue_calendar_delete(const AppContext& ctx, const db::PoolHandle& pool, std::string_view appointment_id);

}  // namespace kalvoro::calendar_sync
