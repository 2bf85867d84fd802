#pragma once
// The calendar queue: one link per appointment and provider in `calendar_sync_links`, saying what
// the push must do with the appointment's event. Appointment writes hand their changes over here
// after their own commit; the drain reads the links back in batches and records each outcome.
//
// The links replicate, but an event belongs to the device that made it: a device pushes, updates or
// deletes only links without an event id or whose event id it recorded itself (the field stamp of
// `external_event_id` names it). Links of other devices' events are left to those devices.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "domains/calendar/provider.hpp"
#include "domains/calendar/settings.hpp"
#include "store/pool.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db {
class WriteTransaction;
}

namespace kalvoro::calendar_sync {

// In a transaction of its own: queues the creation or update of the appointment's event with the
// device's provider, creating the link when missing. A link waiting for its removal or unlinked keeps
// that state; the detail level is the one the link was first queued with.
Status enqueue_calendar_upsert(const AppContext& ctx, const db::PoolHandle& pool, std::string_view appointment_id);

// The visits booked before the calendar was connected (or that came from another device): every
// live scheduled or confirmed visit dated `today` or later with no live link of the device's provider
// is queued as enqueue_calendar_upsert queues one, a few hundred per transaction. The number queued.
Result<std::int64_t> queue_unlinked_visits(const AppContext& ctx, const db::PoolHandle& pool, std::string_view today);

// In a transaction of its own, for every provider: a link already pushed becomes "pending_delete" so
// the push removes the event; a link never pushed is dropped. Runs whether or not sync is on.
Status enqueue_calendar_delete(const AppContext& ctx, const db::PoolHandle& pool, std::string_view appointment_id);

// Records the link's status change for replication on the caller's transaction.
Status stamp_calendar_link(db::WriteTransaction& tx, std::string_view link_id);

// Before each batch: synced links of this device whose appointment changed after the link, or is
// gone, deleted or cancelled, are queued again. Only links some write touched since the last pass
// are looked at, so a pass over an unchanged queue costs the same at any size. Counts are printed on
// `out`, failures on `err`; nothing stops the drain.
struct RequeueCounts {
  std::int64_t changed = 0;
  std::int64_t removed = 0;
};
RequeueCounts requeue_before_drain(const AppContext& ctx, const db::PoolHandle& pool, CalendarProvider p,
                                   std::ostream& out, std::ostream& err);

// Up to 25 links of the provider that this device may push, oldest change first.
Result<std::vector<CalendarQueueRow>> read_calendar_batch(const AppContext& ctx, const db::PoolHandle& pool,
                                                          CalendarProvider p);

// The outcomes of a push. The synced and unlinked ones are written only while the link is still
// "pending" (false when it is not) and stamped; the error one is a plain local change.
Result<bool> mark_calendar_link_synced(const AppContext& ctx, const db::PoolHandle& pool, std::string_view link_id,
                                       std::string_view event_id, const std::optional<std::string>& calendar_id,
                                       const std::optional<std::string>& etag);
Result<bool> unlink_calendar_event(const AppContext& ctx, const db::PoolHandle& pool, std::string_view link_id);
void mark_calendar_link_error(const AppContext& ctx, const db::PoolHandle& pool, std::string_view link_id,
                              std::string_view message);
// The link is done with: its event was removed, or it never had one.
Status drop_calendar_link(const AppContext& ctx, const db::PoolHandle& pool, std::string_view link_id);

// After the detail level changed: this device's synced links of the provider are queued again.
void requeue_for_detail_change(const AppContext& ctx, const db::PoolHandle& pool, CalendarProvider p);

// The links of the provider waiting for this device's push, and those in "error".
Result<std::int64_t> count_pending_links(const AppContext& ctx, const db::PoolHandle& pool, CalendarProvider p);
Result<std::int64_t> count_error_links(const db::PoolHandle& pool, CalendarProvider p);
// The last error of the most recently changed "error" link of the provider.
std::optional<std::string> last_link_error(const db::PoolHandle& pool, CalendarProvider p);

// The queue's derived structures (the batch index, the table of links a write touched and the
// triggers that fill it), checked and rebuilt when missing at each opening.
Status install_calendar_queue(const db::PoolHandle& pool);

// The condition, on a link aliased `l`, that it is this device's to push: parameter ?2 is the device.
extern const std::string_view kOwnLinkCondition;

}  // namespace kalvoro::calendar_sync
