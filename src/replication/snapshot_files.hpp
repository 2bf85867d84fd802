#pragma once
// Snapshot files: the whole replicated content of the active database written to the data folder's
// "snapshots" folder, and a snapshot file applied to the database open here. The folder is 0700 and
// each file 0600, written whole beside its final name, flushed and renamed, so a write that fails or
// is killed leaves the previous file as it was. Files stay plain JSON so that they can move to a
// device that holds none of the practice's keys yet.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "core/atomic_file.hpp"
#include "core/result.hpp"
#include "replication/lan_admin.hpp"
#include "replication/lan_host.hpp"

namespace kalvoro::local_sync {

inline constexpr std::string_view kSnapshotFolder = "snapshots";
inline constexpr std::string_view kNoOrganizationForSnapshot =
    "Snapshot belongs to an organization but this device has no active organization";

// "snapshot_<UTC %Y%m%d_%H%M%S>.json"
std::string snapshot_file_name(std::chrono::system_clock::time_point at);

// Creates the folder (0700) and writes `document` as `name` in it (0600), atomically.
Status write_snapshot_file(const std::filesystem::path& folder, const std::string& name, const std::string& document);
// The same with the bytes made by `produce` as it goes (write_file_atomically_from).
Status write_snapshot_file_from(const std::filesystem::path& folder, const std::string& name,
                                const std::function<Status(const ByteWriter&)>& produce);

// The snapshot organization check: none open wants an empty id; one open wants the same id.
Status check_snapshot_organization(const std::optional<std::string>& open_organization,
                                   std::string_view snapshot_organization);

asio::awaitable<Result<SnapshotSummary>> local_sync_export_snapshot(std::shared_ptr<const LanSyncHost> app,
                                                                    std::string device_id,
                                                                    std::string organization_id);
// The caller refreshes the signed-in member's access after a success.
asio::awaitable<Result<SnapshotSummary>> local_sync_import_snapshot(std::shared_ptr<const LanSyncHost> app,
                                                                    std::string snapshot_path);

}  // namespace kalvoro::local_sync
