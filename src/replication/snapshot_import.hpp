#pragma once
// Laying a snapshot document into this device's database, in one write transaction: every row upserted
// over what the device holds (its deletions and withdrawals kept, a column it changed later than the
// document's stamp kept), the document's field stamps stored, the receipt baselines of the document's
// items replaced, the stock history of those items put back into the source's order with this
// device's own movements and voids kept, and then whatever the new rows derive brought up to date by
// the domains that own it (the bridge registry's import hooks). Either all of it lands or nothing.
//
// This is the entry point for both a joining device (after its pieces were reassembled and checked,
// with the org hash it joins) and a snapshot file loaded by hand (no org hash).
#include <functional>
#include <map>
#include <set>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "replication/snapshot_document.hpp"
#include "replication/snapshot_stream.hpp"
#include "store/pool.hpp"
#include "sync/entity_bridge.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::local_sync {

struct SnapshotImportOptions {
  // The org hash the document must belong to; none for a file loaded by hand.
  std::optional<std::string> expected_org_hash;
  // Run after the commit with the document's org hash and an empty device id; what it reports is its
  // own business and never fails the import.
  std::function<void(const db::PoolHandle&, const std::string& org_hash, const std::string& device_id)>
      verify_device_directory;
  // Every row laid by the merging upsert, with the change notes kept up row by row, even into a table
  // that holds nothing: the way a device that holds rows takes them, and what the direct inserts into
  // empty tables are compared with.
  bool merge_into_empty_tables = false;
};

// A document handed on part by part (walk_snapshot over a text, or an in-memory document).
using SnapshotFeed = std::function<Status(const SnapshotVisitor&)>;

// What a first walk of a document learns before anything is written: its metadata and baselines,
// which array of a table named more than once is its content (the last), and the facts the import
// needs before the first row (the items, movements and batches of its stock; its organization rooms).
struct ScannedSnapshot {
  SnapshotMetadata metadata;
  std::vector<BaselineRow> baselines;
  std::map<std::string, std::size_t> last_occurrence;
  db::ImportedStock stock;  // without the baselines, which come from `baselines`
  std::set<std::string> org_rooms;
};
// The whole document walked once (a refusal words its reason as the reader does): its metadata, its
// baselines, every part outside the rows and the rows the facts come from read by the whole-document
// rules, every other row by its structure alone; nothing but the facts is kept.
Result<ScannedSnapshot> scan_snapshot(SnapshotSource& source);
Result<ScannedSnapshot> scan_snapshot_feed(const SnapshotFeed& feed);
// The import of a scanned document, reading its rows from `source` a second time, one at a time, by
// the whole-document rules: the document is never held whole. A failure of the source has the kind
// Io; a row the rules refuse fails with the reader's words and the kind Invalid. Either way, as on
// any failure, nothing of the document stays.
Result<SnapshotMetadata> import_scanned_snapshot(const db::PoolHandle& pool, const AppContext& ctx,
                                                 const db::BridgeRegistry& bridges, SnapshotSource& source,
                                                 const ScannedSnapshot& scanned,
                                                 const SnapshotImportOptions& options = {});

// `bridges` supplies the owners' import hooks; a part nobody filled in is left out. The text is read
// as a stream (scan_snapshot, then import_scanned_snapshot).
Result<SnapshotMetadata> import_snapshot(const db::PoolHandle& pool, const AppContext& ctx,
                                         const db::BridgeRegistry& bridges, std::string_view document,
                                         const SnapshotImportOptions& options = {});
// A document the caller already read (and checked); it is released as soon as it is imported.
Result<SnapshotMetadata> import_snapshot(const db::PoolHandle& pool, const AppContext& ctx,
                                         const db::BridgeRegistry& bridges, SnapshotData snapshot,
                                         const SnapshotImportOptions& options = {});

// The text of a failed upsert; a uniqueness clash is told apart by its leading code.
std::string snapshot_row_error(std::string_view row_id, std::string_view table, std::string_view error);

}  // namespace kalvoro::local_sync
