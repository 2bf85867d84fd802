/*
 * Flattens a snapshot's metadata into the record handed to the page; row counts land in a map
 * sorted by table name, where a repeated table keeps its last count.
 */
#include "replication/lan_admin.hpp"

namespace kalvoro::local_sync {

SnapshotSummary summary_of(const SnapshotMetadata& metadata) {
  SnapshotSummary out;
  for (const auto& [table, rows] : metadata.entity_counts.entries) out.entity_counts[table] = rows;
  out.created_at = metadata.created_at;
  out.total_size = metadata.total_size;
  out.organization_id = metadata.organization_id;
  out.created_by_device = metadata.created_by_device;
  out.checksum = metadata.checksum;
  return out;
}

}  // namespace kalvoro::local_sync
