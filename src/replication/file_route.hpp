#pragma once
// The file route for a practice too large for the network: the host lists the devices it refused for
// size and makes each its practice file (join_file.hpp); the new device opens the file made for it,
// lays the practice in and connects again for its keys alone. Both report their progress as
// "sync://file-progress" {"op": "make" | "open", "bytes": n}.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "replication/coordinator_state.hpp"
#include "replication/join_file.hpp"
#include "replication/lan_host.hpp"

namespace kalvoro::local_sync {

inline constexpr std::string_view kFileProgressEvent = "sync://file-progress";
inline constexpr std::string_view kJoinFileExtension = ".kpf";
inline constexpr std::string_view kFileRouteNotWaiting =
    "This device is not waiting for a practice file from this host. It asks for one when it joins with an invite "
    "code and the practice is too large to send over the network.";
inline constexpr std::string_view kNotJoining =
    "This device is not joining a practice. Enter the invite code on the Sync & Devices page first.";

// A device waiting for its file, as the host's page lists it.
struct FileRouteWaiting {
  std::string device_id;
  std::optional<std::string> device_name;
  std::string refused_at;
  std::optional<std::string> file_made_at;
  bool operator==(const FileRouteWaiting&) const = default;
  KALVORO_JSON_RECORD(FileRouteWaiting, device_id, device_name, refused_at, file_made_at)
};

struct MadeJoinFileSummary {
  std::string path;
  std::uint64_t size_bytes = 0;
  std::int64_t position = 0;
  bool operator==(const MadeJoinFileSummary&) const = default;
  KALVORO_JSON_RECORD(MadeJoinFileSummary, path, size_bytes, position)
};

struct TakenJoinFileSummary {
  std::string host_device;
  std::int64_t position = 0;
  std::map<std::string, std::uint64_t> entity_counts;  // table name -> rows
  bool operator==(const TakenJoinFileSummary&) const = default;
  KALVORO_JSON_RECORD(TakenJoinFileSummary, host_device, position, entity_counts)
};

// The devices this host refused for size whose keys it has not sent yet.
asio::awaitable<Result<std::vector<FileRouteWaiting>>> local_sync_file_route_waiting(
    std::shared_ptr<ManagedCoordinator> coordinator, std::shared_ptr<const LanSyncHost> app);

// Writes the file for `device_id` into `folder`, named "practice_for_<device>_<UTC time>.kpf".
asio::awaitable<Result<MadeJoinFileSummary>> local_sync_make_join_file(std::shared_ptr<ManagedCoordinator> coordinator,
                                                                       std::shared_ptr<const LanSyncHost> app,
                                                                       std::string device_id,
                                                                       std::filesystem::path folder);

// Opens the file made for this device, lays its practice in and starts the connection again, which
// then asks the host for the keys alone.
asio::awaitable<Result<TakenJoinFileSummary>> local_sync_take_join_file(std::shared_ptr<ManagedCoordinator> coordinator,
                                                                        std::shared_ptr<const LanSyncHost> app,
                                                                        std::filesystem::path path);

}  // namespace kalvoro::local_sync
