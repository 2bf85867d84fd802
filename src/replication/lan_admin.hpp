#pragma once
// What the LAN administration commands hand the page: the devices admitted here or listed in the
// device directory, and the report of replication that keeps failing.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "replication/snapshot_document.hpp"
#include "replication/wire_messages.hpp"

namespace kalvoro::local_sync {

// One device as the hosting device knows it: when an invitation admitted it (none for a device
// only the directory lists) and when it was revoked (none while it is admitted).
struct AuthorizedDevice {
  std::string device_id;
  std::optional<std::string> used_at;
  std::optional<std::string> revoked_at;
  bool operator==(const AuthorizedDevice&) const = default;
  KALVORO_JSON_RECORD(AuthorizedDevice, device_id, used_at, revoked_at)
};

struct StuckChangesReport {
  std::vector<StuckCount> not_saved_here;  // failed here five passes or more, per entity type
  std::vector<StuckCount> not_delivered;   // the hosting device's latest report; empty on that device
  bool catch_up_not_built = false;
  bool changes_not_prepared = false;
  bool operator==(const StuckChangesReport&) const = default;
  KALVORO_JSON_RECORD_CAMEL(StuckChangesReport, not_saved_here, not_delivered, catch_up_not_built,
                            changes_not_prepared)
};

// Whether the signed-in member may revoke and restore devices.
enum class DeviceManagementRole { Admin, NotAdmin, Unknown };

// A snapshot's metadata as the snapshot commands give it to the page.
struct SnapshotSummary {
  std::map<std::string, std::uint64_t> entity_counts;  // table name -> rows
  std::string created_at;
  std::uint64_t total_size = 0;  // bytes of the document
  std::string organization_id;
  std::string created_by_device;
  std::string checksum;
  bool operator==(const SnapshotSummary&) const = default;
  static constexpr std::string_view json_name = "SnapshotMetadata";
  static constexpr auto json_fields() {
    using S = SnapshotSummary;
    return std::tuple{json::field("entity_counts", &S::entity_counts), json::field("created_at", &S::created_at),
                      json::field("total_size", &S::total_size), json::field("organization_id", &S::organization_id),
                      json::field("created_by_device", &S::created_by_device), json::field("checksum", &S::checksum)};
  }
};

SnapshotSummary summary_of(const SnapshotMetadata& metadata);

}  // namespace kalvoro::local_sync

template <>
struct kalvoro::json::EnumTexts<kalvoro::local_sync::DeviceManagementRole> {
  using R = kalvoro::local_sync::DeviceManagementRole;
  static constexpr std::string_view name = "DeviceManagementRole";
  static constexpr std::array<std::pair<R, std::string_view>, 3> values{
      {{R::Admin, "admin"}, {R::NotAdmin, "not_admin"}, {R::Unknown, "unknown"}}};
};
