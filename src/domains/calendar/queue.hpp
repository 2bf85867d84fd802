#pragma once
// The hand-off of appointment changes to the calendar push, called after an appointment write
// commits.
#include <string_view>

#include "core/result.hpp"
#include "store/pool.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::calendar_sync {

// True when the device setting "calendar_sync_enabled" reads exactly "1"; false otherwise, also
// when it cannot be read.
bool is_calendar_sync_enabled(const db::PoolHandle& pool);

// In a transaction of its own: marks the appointment's link to the chosen calendar provider
// ("calendar_provider": google or microsoft) for the push, creating it when missing. A link waiting
// for its removal or unlinked keeps that state.
Status enqueue_calendar_upsert(const AppContext& ctx, const db::PoolHandle& pool, std::string_view appointment_id);

// In a transaction of its own: a link already pushed to a calendar becomes 'pending_delete' so the
// push removes the event; a link never pushed is dropped. Runs whether or not calendar sync is on.
Status enqueue_calendar_delete(const AppContext& ctx, const db::PoolHandle& pool, std::string_view appointment_id);

}  // namespace kalvoro::calendar_sync
