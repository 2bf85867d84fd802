#pragma once
// The report of replication that keeps failing, as the page polls it with the status: changes from
// other devices this device could not apply, its own changes the hosting device could not deliver,
// and the two directions of sync that stopped altogether.
#include "core/result.hpp"
#include "replication/lan_admin.hpp"
#include "store/pool.hpp"

namespace kalvoro::local_sync {

// From this many failed passes a change from another device counts as not saved here.
inline constexpr std::int64_t kNotSavedHerePasses = 5;

// The undelivered list is the hosting device's report about this device, so the hosting device
// itself always gives it empty.
Result<StuckChangesReport> read_stuck_changes_report(const db::PoolHandle& pool, bool is_leader);

}  // namespace kalvoro::local_sync
