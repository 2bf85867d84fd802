#pragma once
// Writing this device's replicated content as one snapshot document: every registry table read in
// one transaction (private rooms' rows left out, only snapshot columns where a table names them),
// each row with its field stamps, and the receipt baselines. Nothing is written to the database.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "replication/snapshot_document.hpp"
#include "store/pool.hpp"

namespace kalvoro::local_sync {

struct ExportedSnapshot {
  std::string document;       // the compact JSON text
  SnapshotMetadata metadata;  // as inside the document, but with the true size and digest
  std::vector<SnapshotPiece> pieces;
};

// `cap` is the largest document sent over the LAN; tests lower it.
Result<ExportedSnapshot> export_snapshot(const db::PoolHandle& pool, const Clock& clock, std::string_view device_id,
                                         std::string_view organization_id, std::size_t cap = kMaxSnapshotBytes);

}  // namespace kalvoro::local_sync
