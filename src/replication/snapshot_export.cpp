/*
 * Streams the database's shared tables into one JSON document while hashing and measuring it.
 * write_snapshot counts the tables, writes the metadata, has write_table add the rows table by
 * table, and ends with the receipt baselines, with the database reads all inside one transaction.
 * The text passes through a SnapshotWriter, which tracks the size against the cap and feeds the
 * caller's sink. export_snapshot is the same run with a sink that collects the text in memory and
 * then splits it. The counts go out before the rows, so both must come from the same state of the
 * database.
 */
#include "replication/snapshot_export.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/time.hpp"
#include "replication/snapshot_stream.hpp"
#include "store/sqlite.hpp"
#include "sync/registry.hpp"

namespace kalvoro::local_sync {

namespace {

// The share predicate has to stay the same as in count_query; otherwise the counts in the metadata
// would disagree with the rows that follow.
std::string table_query(const db::SyncedEntity& entity) {
  // Only this table gets a fixed row order; the others come in whatever order SQLite reads them.
  const std::string suffix = entity.table_name == "inventory_transactions" ? " ORDER BY rowid" : "";
  return entity.share_predicate
             ? fmt::format("SELECT * FROM {} WHERE {}{}", entity.table_name, *entity.share_predicate, suffix)
             : fmt::format("SELECT * FROM {}{}", entity.table_name, suffix);
}

std::string count_query(const db::SyncedEntity& entity) {
  return entity.share_predicate ? fmt::format("SELECT COUNT(*) FROM {} WHERE {}", entity.table_name, *entity.share_predicate)
                                : fmt::format("SELECT COUNT(*) FROM {}", entity.table_name);
}

// Applied to columns and to field stamps alike, so a column left out of the row does not show up
// through its stamp. A table without a column list keeps everything.
bool keeps(const db::SyncedEntity& entity, std::string_view column) {
  if (!entity.snapshot_columns) return true;
  const auto& cols = *entity.snapshot_columns;
  return std::find(cols.begin(), cols.end(), column) != cols.end();
}

// An absent key and a value that is not text both give the empty text: an integer id of 7 yields
// "", not "7".
std::string text_member(const json::Json& row, std::string_view key) {
  auto it = row.find(std::string(key));
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The row as stored: each value by its stored kind, keys in byte order.
json::Json row_object(db::Statement& st, const db::SyncedEntity& entity) {
  std::vector<std::pair<std::string, json::Json>> columns;
  for (int i = 0; i < st.column_count(); ++i) {
    std::string name = st.column_name(i);
    if (!keeps(entity, name)) continue;
    // SQLite types each value, not each column, so the same column can take a different branch
    // from one row to the next.
    switch (sqlite3_column_type(st.handle(), i)) {
      case SQLITE_INTEGER: columns.emplace_back(std::move(name), st.int64(i)); break;
      case SQLITE_FLOAT: {
        const double v = st.real(i);
        // JSON has no form for infinity, so such a value drops its column from the row instead of
        // turning into null.
        if (std::isfinite(v)) columns.emplace_back(std::move(name), v);
        break;
      }
      case SQLITE_TEXT: columns.emplace_back(std::move(name), st.text(i)); break;
      default: columns.emplace_back(std::move(name), nullptr); break;  // NULL and blobs
    }
  }
  // Sorting by name makes the text independent of the order in which the table declares its
  // columns.
  std::sort(columns.begin(), columns.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Json out = json::Json::object();
  for (auto& [k, v] : columns) out[k] = std::move(v);
  return out;
}

// The table's rows as the document's list of them, written row by row as they are read: no row is
// held longer than its own writing. Stops once the document passes the cap (the caller refuses
// then), so a practice far beyond it is never read whole. The number of rows written; a row that
// cannot be written (a text that is not UTF-8) leaves why in `unwritable`.
Result<std::uint64_t> write_table(db::Connection& db, const db::SyncedEntity& entity, SnapshotWriter& out,
                                  std::string& unwritable) {
  auto st = db.prepare(table_query(entity));
  if (!st) return fail(fmt::format("Failed to query {}: {}", entity.table_name, st.error()));
  std::uint64_t count = 0;
  out.put('[');
  for (;;) {
    auto row = st->step();
    if (!row) return fail(fmt::format("Failed to query {}: {}", entity.table_name, row.error()));
    // The cap is looked at once per row, before the next row is built, so the row that crosses it
    // is the last one written.
    if (!*row || out.over_cap()) break;
    EntitySnapshot e;
    e.data.value = row_object(*st, entity);
    e.id = text_member(e.data.value, "id");
    e.created_at = text_member(e.data.value, "created_at");
    e.updated_at = text_member(e.data.value, "updated_at");
    auto stamps = db.prepare_cached(
        "SELECT field_name, updated_at, device_id FROM field_timestamps\n         WHERE entity_type = ? AND entity_id = ?");
    if (!stamps) return fail("Failed to get field timestamps: " + stamps.error());
    // Binds the text id taken from the row, so a row whose id is not text looks for stamps under
    // the empty id.
    stamps->bind(1, entity.entity_type).bind(2, e.id);
    for (;;) {
      auto s = stamps->step();
      if (!s) return fail("Failed to get field timestamps: " + s.error());
      if (!*s) break;
      std::string field = stamps->text(0);
      if (!keeps(entity, field)) continue;
      e.field_timestamps.entries.emplace_back(std::move(field), FieldTimestamp{stamps->text(1), stamps->text(2)});
    }
    auto text = write_record(e);
    // Reported through `unwritable` and not as a failed Result, because write_snapshot words the
    // two cases differently. A returned count therefore means success only while `unwritable` is
    // empty; here the list is left without its closing bracket.
    if (!text) {
      unwritable = text.error();
      return count;
    }
    // The comma goes before every row but the first: with three rows, count is 0, 1 and 2 at this
    // test, so two commas are written and count ends at 3.
    if (count++ > 0) out.put(',');
    out.put(*text);
  }
  out.put(']');
  return count;
}

}  // namespace

Result<SnapshotMetadata> write_snapshot(const db::PoolHandle& pool, const Clock& clock, std::string_view device_id,
                                        std::string_view organization_id, const SnapshotWriter::Sink& sink,
                                        std::size_t cap, const std::function<Status(db::Connection&)>& within) {
  auto conn = pool->acquire();
  if (!conn) return fail("Failed to begin snapshot export transaction: " + conn.error());
  db::Connection& db = **conn;
  // A deferred transaction takes its view of the database at the first read, not here. The counts,
  // `within`, the rows and the baselines all read inside it.
  auto tx = db::Transaction::begin(db, db::Transaction::Kind::Deferred);
  if (!tx) return fail("Failed to begin snapshot export transaction: " + tx.error());

  // The size arrives as text because it is a lower bound when the rows stop midway and an exact
  // figure once the end is written. The TooLarge kind lets a caller tell this refusal from other
  // failures.
  const auto too_large = [&](std::string_view size) {
    return fail(fmt::format("Snapshot is too large for LAN transfer ({} bytes > {} byte cap). Use the file backup + "
                            "restore flow for datasets this size.",
                            size, cap),
                ErrorKind::TooLarge);
  };
  // The tables and their counts first: the document names the counts before the rows, and one read
  // transaction gives both from the same state of the database.
  SnapshotMetadata metadata;
  std::vector<const db::SyncedEntity*> tables;
  for (const auto& entity : db::synced_entities()) {
    const auto refuse = [&](const std::string& why) {
      return fail(fmt::format("Snapshot export failed on table {}: {}. Refusing to ship a partial snapshot.",
                              entity.table_name, why));
    };
    auto present = db.has_table(entity.table_name);
    if (!present) return refuse(present.error());
    // An absent table is left out of both the counts and the list of tables to write, so the
    // document does not mention it at all. A failed lookup, in contrast, ends the export.
    if (!*present) {
      std::fputs(fmt::format("[Snapshot] Skipping absent table {0}: no such table: {0}\n", entity.table_name).c_str(),
                 stderr);
      continue;
    }
    auto counted = db.query_value(count_query(entity));
    if (!counted) return refuse(fmt::format("Failed to query {}: {}", entity.table_name, counted.error()));
    const auto n = *counted && std::holds_alternative<std::int64_t>(**counted) ? std::get<std::int64_t>(**counted) : 0;
    metadata.entity_counts.entries.emplace_back(std::string(entity.table_name), static_cast<std::uint64_t>(n));
    tables.push_back(&entity);
  }
  // Runs before the writer exists, so a failure here leaves the sink untouched.
  if (within) RETURN_IF_ERROR(within(db));
  metadata.created_at = utc_timestamp_now(clock);
  metadata.created_by_device = std::string(device_id);
  metadata.organization_id = std::string(organization_id);
  // Written while total_size is still 0 and the checksum empty, because a document cannot contain
  // its own digest. The real values are set on the returned metadata at the end.
  auto head = write_record(metadata);
  if (!head) return fail("Failed to serialize snapshot: " + head.error());

  // The fields in the reader's order: metadata, entities, baselines.
  SnapshotWriter out(sink, cap);
  out.put(R"({"metadata":)");
  out.put(*head);
  out.put(R"(,"entities":{)");
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const auto& entity = *tables[i];
    if (i > 0) out.put(',');
    out.put('"');
    out.put(entity.table_name);  // registry names are plain ASCII
    out.put("\":");
    std::string unwritable;
    auto rows = write_table(db, entity, out, unwritable);
    if (!rows)
      return fail(fmt::format("Snapshot export failed on table {}: {}. Refusing to ship a partial snapshot.",
                              entity.table_name, rows.error()));
    if (!unwritable.empty()) return fail("Failed to serialize snapshot: " + unwritable);
    // Checked before the writer's own status, so a document past the cap comes back as the size
    // refusal whatever that status holds.
    if (out.over_cap()) return too_large(fmt::format("at least {}", out.size()));
    RETURN_IF_ERROR(out.status());
  }
  out.put('}');
  std::vector<BaselineRow> baselines;
  {
    // The full ordering makes equal baselines give equal text, and so an equal digest.
    auto st = db.prepare(
        "SELECT purchase_order_id, item_id, lot_id, value_before FROM po_receipt_baselines ORDER BY purchase_order_id, "
        "item_id, lot_id");
    if (!st) return fail("reading the receipt baselines: " + st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return fail("reading the receipt baselines: " + row.error());
      if (!*row) break;
      baselines.push_back(BaselineRow{st->text(0), st->text(1), st->text(2), st->real(3)});
    }
  }
  if (auto r = tx->commit(); !r) return fail("Failed to finish snapshot export transaction: " + r.error());
  // Builds a small document with an empty entities map just to get its ending; the metadata in it
  // is thrown away.
  auto tail = assemble_snapshot_document(metadata, "{}", baselines);
  if (!tail) return fail("Failed to serialize snapshot: " + tail.error());
  // The document's end as the whole-document writer makes it: after the entities, the baselines.
  constexpr std::string_view kBaselines = R"(,"po_receipt_baselines":)";
  // The cut runs to the end of the text, so it brings the outermost closing brace with it. With no
  // baselines it is ,"po_receipt_baselines":[]} and the brace put after the rows closes only the
  // entities map.
  out.put(std::string_view(*tail).substr(tail->find(kBaselines)));
  if (out.over_cap()) return too_large(std::to_string(out.size()));
  RETURN_IF_ERROR(out.finish());
  // Taken only after finish has succeeded, so a sink that failed yields an error and no metadata.
  metadata.total_size = out.size();
  metadata.checksum = out.checksum();
  return metadata;
}

Result<ExportedSnapshot> export_snapshot(const db::PoolHandle& pool, const Clock& clock, std::string_view device_id,
                                         std::string_view organization_id, std::size_t cap) {
  ExportedSnapshot out;
  auto written = write_snapshot(
      pool, clock, device_id, organization_id,
      [&](std::string_view bytes) -> Status {
        out.document.append(bytes);
        return ok();
      },
      cap);
  if (!written) return fail(written.error());
  out.metadata = std::move(*written);
  // The pieces are copies of the document's bytes, so the result holds the content twice; the cap
  // bounds both.
  out.pieces = split_into_chunks(as_bytes(out.document));
  return out;
}

}  // namespace kalvoro::local_sync
