#pragma once
// The active database as LAN sync reaches it, and the id under which this device takes part.
//
// The LAN id is the system's own: a 0600 file in the data folder keeps it. The first start adopts
// the id the page passes (its UUID); every later start uses the file's id whatever the page sends,
// so a device whose web storage was cleared stays the same device to its peers.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "replication/coordinator_state.hpp"
#include "replication/lan_host.hpp"
#include "store/pool.hpp"

namespace kalvoro::local_sync {

inline constexpr std::string_view kLanDeviceIdFileName = "lan-device-id";

// 1 to 128 letters, digits, ".", "_" or "-": "deviceId must be 1 to 128 letters, digits, '.', '_' or
// '-' (got <value>)".
Status check_lan_device_id(std::string_view id);

// The kept id; none when no file exists yet. A file that cannot be read or holds no valid id is an
// error: the id is never silently replaced.
Result<std::optional<std::string>> read_lan_device_id(const std::filesystem::path& data_dir);
// The kept id, or `page_id` written as the kept id when there is none yet.
Result<std::string> adopt_lan_device_id(const std::filesystem::path& data_dir, std::string_view page_id);

// One connection, none kept idle, 5 s to obtain it, 30 minutes' life, 10 idle; tested before use.
db::PoolOptions command_pool_options();
// A pool of its own on the active database for one command: "Failed to get app data dir: ...",
// the key store's errors, or "Failed to connect to database: <cause>".
Result<db::PoolHandle> open_active_db_pool(const LanSyncHost& app);
// The options of the loop's pools: `max_connections`, 30 s to obtain one.
db::PoolOptions loop_pool_options(std::size_t max_connections);
// Keyed options of the active database file for a pool of LAN sync.
Result<db::ConnectOptions> active_connect_options(const LanSyncHost& app);

// The running session's device id; without one the kept LAN id, else the device fingerprint.
asio::awaitable<std::string> get_sync_device_id(std::shared_ptr<ManagedCoordinator> coordinator,
                                                std::shared_ptr<const LanSyncHost> app);

// Whether the open database is `organization_id`'s.
bool database_matches_sync_organization(const LanSyncHost& app, std::string_view organization_id);

}  // namespace kalvoro::local_sync
