#pragma once
// Members who left the practice leave its private rooms: once the roster changed (and when LAN sync
// starts), their open memberships in group and direct rooms end and each room this device issues
// keys for moves to a new key epoch, sent to the remaining members' verified devices.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "replication/coordinator_state.hpp"
#include "replication/lan_log.hpp"
#include "replication/wire_messages.hpp"
#include "store/pool.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::chat {

// The database side, on the caller's thread: the rotated keys to send, in order. Nothing while the
// roster holds no active member (an empty or failed roster download removes nobody); this device's
// own user never counts as departed.
std::vector<local_sync::SyncMessage> retire_departed_room_members(const AppContext& ctx, const db::PoolHandle& pool,
                                                                  std::string_view this_device_id);

// The whole, only while LAN sync runs: the database work with `pool` on the calling (blocking)
// thread, then the keys through the session on `executor`, after this device's earlier chat sends.
// Failures are printed.
void prune_departed_room_members(const boost::asio::any_io_executor& executor, const db::PoolHandle& pool,
                                 const local_sync::SharedCoordinatorState& state);

// A member removed from the practice, closed out of the private rooms this device holds: their
// memberships end, each room announces it ("member_removed") and moves to a new key epoch. The
// frames leave after every room is done, in room order, by the chat's own routes, so a device that
// is away (as every device is for a moment once the removal dropped the connections) gets them
// when it is back. Nothing fails here; failures are printed to `log`.
boost::asio::awaitable<void> close_member_out_of_chat(const AppContext& ctx, db::PoolHandle pool,
                                                      local_sync::SharedCoordinatorState state, std::string device_id,
                                                      std::string user_id, std::shared_ptr<local_sync::LanLog> log);

}  // namespace kalvoro::chat
