#pragma once
// Writing this device's replicated content as one snapshot document: every registry table read in
// one transaction (private rooms' rows left out, only snapshot columns where a table names them),
// each row with its field stamps, and the receipt baselines. Nothing is written to the database.
#include <cstddef>
#include <functional>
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

// The document written to `sink` piece by piece as the rows are read, never held whole; the answer is
// its metadata with the true size and digest. Past `cap` (the largest document sent over the LAN;
// tests lower it) it stops with the size refusal, and what the sink got is to be thrown away.
// `within` runs inside the export's read, before the sink gets anything: what it reads is of the
// same state of the database as the rows (the change log's head a file is made at).
Result<SnapshotMetadata> write_snapshot(const db::PoolHandle& pool, const Clock& clock, std::string_view device_id,
                                        std::string_view organization_id,
                                        const std::function<Status(std::string_view)>& sink,
                                        std::size_t cap = kMaxSnapshotBytes,
                                        const std::function<Status(db::Connection&)>& within = {});

// The same document whole in memory, with its pieces.
Result<ExportedSnapshot> export_snapshot(const db::PoolHandle& pool, const Clock& clock, std::string_view device_id,
                                         std::string_view organization_id, std::size_t cap = kMaxSnapshotBytes);

}  // namespace kalvoro::local_sync
