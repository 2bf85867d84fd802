#pragma once
// The election of the device that hosts sync. Every device decides alone, from the same inputs: the
// devices discovery sees, the authority each announces and proves, and its own. The highest
// authority hosts; among equals the smallest device id (byte order). A peer's announced authority
// counts when one of its proofs verifies under this device's channel key, or unverified while this
// device holds no key at all; a peer with no proof takes part with authority 0; one whose proofs
// fail, or that is revoked, takes no part (but stays listed).
#include <chrono>

#include "replication/lan_state.hpp"
#include "replication/org_channel_key.hpp"

namespace kalvoro::local_sync {

// While alone, a device elects nothing for this long after discovery started.
inline constexpr std::chrono::milliseconds kElectionGrace{6000};

// Runs under the write lock of the state (held by the caller); writes `is_leader`,
// `leader_device_id`, `status` and each peer's `is_leader`.
void elect_leader(LocalSyncState& state, const OrgKeyStore& keys, std::chrono::steady_clock::time_point now);

}  // namespace kalvoro::local_sync
