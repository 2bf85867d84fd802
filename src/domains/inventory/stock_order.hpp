#pragma once
// One stock history for every device. Each device applies a movement to its own totals as it
// arrives, and a withdrawal never takes an item below nothing; so where an item ran short while
// devices were apart, what each withdrawal could take depends on the order the movements arrived
// in, and the devices would hold different stock for good. Once a movement arrives that ran short
// here, or lands before a movement already held, the item's total and what each withdrawal took are
// settled by replaying its live movements in the order every device shares: by creation stamp, then
// id. The replay starts from the stock that stood before the item's first movement, read back from
// this device's own history as it was applied (what each withdrawal took here included).
//
// The settlement is a local consequence: nothing here writes change-log rows. Every operation runs
// on the caller's open write transaction.
#include <string_view>

#include "core/result.hpp"
#include "store/sqlite.hpp"

namespace kalvoro::db::inventory {

// After the peer's movement `movement_id` was applied here: settles its item when the movement ran
// short, or when a live movement of the item is later than it. Nothing for a movement that is gone.
Status settle_after_arrival(Connection& db, std::string_view movement_id, std::string_view now);

// After the peer's removal of `movement_id` was unwound here: settles its item when one of the
// item's withdrawals ran short, or the removed movement was an addition (taking one back can leave
// later withdrawals short).
Status settle_after_removal(Connection& db, std::string_view movement_id, std::string_view now);

// Replays the item's live movements in the shared order and writes the total and what each
// withdrawal took, where they differ from what is stored.
Status settle_item_in_shared_order(Connection& db, std::string_view item_id, std::string_view now);

}  // namespace kalvoro::db::inventory
