#include "replication/snapshot_import.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "core/app_context.hpp"
#include "core/time.hpp"
#include "replication/merge.hpp"
#include "replication/sealed_frame.hpp"
#include "store/record.hpp"
#include "store/sqlite.hpp"
#include "sync/column_rules.hpp"
#include "sync/field_capture.hpp"
#include "sync/intent.hpp"
#include "sync/peer_writes.hpp"
#include "sync/registry.hpp"

namespace kalvoro::local_sync {

namespace {

// Truth of a row value: a text unless empty or "0", a number unless 0, a boolean as itself; anything
// else (missing, null, array, object) false.
bool truth(const nlohmann::json* v) {
  if (!v) return false;
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    return !s.empty() && s != "0";
  }
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_boolean()) return v->get<bool>();
  return false;
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// The level a larger-wins column holds, for telling which side's value the upsert kept.
double level(const nlohmann::json* v) {
  if (v && v->is_number()) return v->get<double>();
  return truth(v) ? 1 : 0;
}

bool is_larger_wins(std::string_view table, std::string_view column) {
  return column == "is_deleted" || db::is_intent_column(table, column);
}

// Columns this device derives again after the rows are in (stock totals, lot quantities, what a
// withdrawal took): the document's value is the base those derivations start from.
bool is_derived_here(std::string_view table, std::string_view column) {
  return !is_column_accepted(table, column) || is_applied_quantity_column(table, column) ||
         is_lot_quantity_column(table, column);
}

std::optional<std::string> set_clause(std::string_view table, std::string_view column) {
  if (column == "id") return std::nullopt;
  if (column == "is_deleted") return "is_deleted = MAX(COALESCE(is_deleted, 0), COALESCE(excluded.is_deleted, 0))";
  if (db::is_intent_column(table, column)) return fmt::format("{0} = MAX(COALESCE({0}, 0), COALESCE(excluded.{0}, 0))", column);
  return fmt::format("{0} = excluded.{0}", column);
}

nlohmann::json column_value(const db::Statement& st, int i) {
  switch (sqlite3_column_type(st.handle(), i)) {
    case SQLITE_INTEGER: return st.int64(i);
    case SQLITE_FLOAT: return st.real(i);
    case SQLITE_TEXT: return st.text(i);
    default: return nullptr;
  }
}

// The row this device holds under the id, or none.
Result<std::optional<nlohmann::json>> read_held_row(db::Connection& db, std::string_view table, const nlohmann::json& id) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(fmt::format("SELECT * FROM {} WHERE id = ?", table)));
  db::bind_peer_value(st, 1, id);
  ASSIGN_OR_RETURN(bool found, st.step());
  if (!found) return std::optional<nlohmann::json>{};
  nlohmann::json row = nlohmann::json::object();
  for (int i = 0; i < st.column_count(); ++i) row[st.column_name(i)] = column_value(st, i);
  st.reset();
  return std::optional<nlohmann::json>(std::move(row));
}

Result<std::vector<std::string>> receiver_columns(db::Connection& db, std::string_view table) {
  auto cols = db::query_column<std::string>(db, fmt::format("SELECT name FROM pragma_table_info('{}')", table));
  if (!cols) return fail(fmt::format("read receiver columns for {}: {}", table, cols.error()));
  return std::move(*cols);
}

bool contains(const auto& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

class Import {
 public:
  Import(db::Connection& db, const AppContext& ctx, const db::BridgeRegistry& bridges, const SnapshotData& snapshot,
         std::string now)
      : db_(db),
        bridges_(bridges),
        snapshot_(snapshot),
        scope_{db, ctx, snapshot.metadata.created_by_device, 0, std::move(now)} {}

  Status run() {
    ASSIGN_OR_RETURN(mark_, with_text(db::read_capture_mark(db_), "Failed to read the capture mark: "));
    if (auto r = db_.exec("PRAGMA defer_foreign_keys = ON"); !r)
      return fail("Failed to defer foreign keys for snapshot import: " + r.error());
    RETURN_IF_ERROR(read_held());
    RETURN_IF_ERROR(read_org_rooms());
    std::function<Status(db::BridgeScope&)> restock;
    if (const auto& stock = bridges_.import_hooks().stock) {
      ASSIGN_OR_RETURN(restock, stock(scope_, imported_stock()));
    }
    for (const auto& [table, rows] : snapshot_.entities.entries) RETURN_IF_ERROR(import_table(table, rows));
    if (restock) RETURN_IF_ERROR(restock(scope_));
    RETURN_IF_ERROR(rederive());
    if (auto r = db::discard_captures_after(db_, mark_); !r) return fail("Failed to clear the import's captures: " + r.error());
    return ok();
  }

 private:
  template <class T>
  static Result<T> with_text(Result<T> r, std::string_view prefix) {
    if (!r) return fail(std::string(prefix) + std::string(r.error()));
    return r;
  }

  Status read_held() {
    auto ids = [&](std::string_view table, std::string_view what, std::vector<std::string>& out) -> Status {
      auto r = db::query_column<std::string>(db_, fmt::format("SELECT id FROM {}", table));
      if (!r) return fail(fmt::format("Failed to read the {} this device holds: {}", what, r.error()));
      out = std::move(*r);
      return ok();
    };
    RETURN_IF_ERROR(ids("invoices", "invoices", invoices_before_));
    RETURN_IF_ERROR(ids("appointment_materials_planned", "material plans", plans_before_));
    return ids("inventory_items", "inventory items", items_before_);
  }

  // The organization's rooms, here and in the document: a chat row of any other room is private to its
  // members and never taken from a snapshot.
  Status read_org_rooms() {
    auto here = db::query_column<std::string>(db_, "SELECT id FROM chat_rooms WHERE kind = 'org'");
    if (!here) return fail("reading the organization's chat rooms: " + here.error());
    org_rooms_.insert(here->begin(), here->end());
    if (const auto* rooms = snapshot_.entities.find("chat_rooms"))
      for (const auto& e : *rooms) {
        auto kind = e.data.value.is_object() ? e.data.value.find("kind") : e.data.value.end();
        if (kind != e.data.value.end() && kind->is_string() && kind->get_ref<const std::string&>() == "org")
          org_rooms_.insert(e.id);
      }
    return ok();
  }

  // The document's items, movements (document order), batches and baselines.
  db::ImportedStock imported_stock() const {
    db::ImportedStock out;
    if (const auto* items = snapshot_.entities.find("inventory_items"))
      for (const auto& e : *items) out.items.push_back(e.id);
    if (const auto* movements = snapshot_.entities.find("inventory_transactions"))
      for (const auto& e : *movements)
        out.movements.push_back({e.id, e.data.value.is_object() && truth_of(e.data.value, "is_deleted")});
    if (const auto* lots = snapshot_.entities.find("inventory_lots"))
      for (const auto& e : *lots) out.lots.push_back(e.id);
    for (const auto& b : snapshot_.po_receipt_baselines)
      out.baselines.push_back({b.purchase_order_id, b.item_id, b.lot_id, b.value_before});
    return out;
  }

  static bool truth_of(const json::Json& data, std::string_view key) {
    auto it = data.find(std::string(key));
    if (it == data.end()) return false;
    const nlohmann::json v = sorted_value(*it);
    return truth(&v);
  }

  Status import_table(const std::string& table_key, const std::vector<EntitySnapshot>& rows) {
    const auto* entity = db::find_synced_entity_by_table(table_key);
    if (!entity) {
      std::fputs(fmt::format("[Snapshot] skipping unknown table '{}' ({} row(s)): this build does not know it. The "
                             "sending device is most likely on a newer version; the rest of the snapshot still "
                             "imports.\n",
                             table_key, rows.size())
                     .c_str(),
                 stderr);
      return ok();
    }
    ASSIGN_OR_RETURN(auto columns, receiver_columns(db_, entity->table_name));
    RETURN_IF_ERROR(read_table_held(*entity));
    for (const auto& row : rows) RETURN_IF_ERROR(import_row(*entity, columns, row));
    RETURN_IF_ERROR(flush_stamps());
    held_ids_.reset();
    held_stamps_.clear();
    landed_ids_.clear();
    upsert_sql_.clear();
    return ok();
  }

  // The ids the table holds and their stamps, read once per table rather than once per row. Only a
  // text id is matched this way (a number's spelling could match a row under another spelling); any
  // other table reads its rows one by one.
  Status read_table_held(const db::SyncedEntity& entity) {
    held_ids_.reset();
    held_stamps_.clear();
    landed_ids_.clear();
    auto type = db::query_column<std::string>(
        db_, fmt::format("SELECT upper(type) FROM pragma_table_info('{}') WHERE name = 'id'", entity.table_name));
    if (!type) return fail(fmt::format("read receiver columns for {}: {}", entity.table_name, type.error()));
    if (type->size() != 1 || (*type)[0] != "TEXT") return ok();
    auto ids = db::query_column<std::string>(
        db_, fmt::format("SELECT id FROM {} WHERE typeof(id) = 'text'", entity.table_name));
    if (!ids) return fail(fmt::format("Failed to read the rows {} holds: {}", entity.table_name, ids.error()));
    auto count = db::query_scalar<std::int64_t>(
        db_, fmt::format("SELECT COUNT(*) FROM {} WHERE typeof(id) <> 'text'", entity.table_name), std::int64_t{0});
    if (!count) return fail(fmt::format("Failed to read the rows {} holds: {}", entity.table_name, count.error()));
    if (*count != 0) return ok();
    held_ids_.emplace(std::make_move_iterator(ids->begin()), std::make_move_iterator(ids->end()));
    if (held_ids_->empty()) return ok();
    ASSIGN_OR_RETURN(auto st, db_.prepare(
                                  "SELECT entity_id, field_name, updated_at, device_id FROM field_timestamps WHERE "
                                  "entity_type = ?"));
    st.bind(1, entity.entity_type);
    for (;;) {
      ASSIGN_OR_RETURN(bool got, st.step());
      if (!got) break;
      held_stamps_[st.text(0)].insert_or_assign(st.text(1), FieldTimestamp{st.text(2), st.text(3)});
    }
    return ok();
  }

  // Whether the row is held here, and what it holds: from the table's sets unless this import already
  // wrote the id (the document names it twice) or the table's ids are not all texts.
  Result<std::optional<nlohmann::json>> held_row(std::string_view table, const nlohmann::json& id) {
    if (held_ids_ && id.is_string() && !landed_ids_.contains(id.get_ref<const std::string&>()) &&
        !held_ids_->contains(id.get_ref<const std::string&>()))
      return std::optional<nlohmann::json>{};
    return read_held_row(db_, table, id);
  }

  Result<StampMap> held_stamps(const db::SyncedEntity& entity, const std::string& row_id) {
    if (held_ids_ && !landed_ids_.contains(row_id)) {
      auto it = held_stamps_.find(row_id);
      return it == held_stamps_.end() ? StampMap{} : it->second;
    }
    RETURN_IF_ERROR(flush_stamps());
    return read_field_timestamps(db_, entity.entity_type, row_id);
  }

  Status import_row(const db::SyncedEntity& entity, const std::vector<std::string>& receiver, const EntitySnapshot& row) {
    const std::string_view table = entity.table_name;
    const auto& source = row.data.value;
    if (!source.is_object()) return ok();
    if (table == "chat_rooms") {
      auto kind = source.find("kind");
      if (kind == source.end() || !kind->is_string() || kind->get_ref<const std::string&>() != "org") return ok();
    } else if (entity.share_predicate) {
      auto room = source.find("room_id");
      if (room == source.end() || !room->is_string() || !org_rooms_.contains(room->get_ref<const std::string&>()))
        return ok();
    }
    nlohmann::json data = nlohmann::json::object();  // keys in byte order
    for (auto it = source.begin(); it != source.end(); ++it) {
      const std::string& key = it.key();
      if (entity.snapshot_columns && !contains(*entity.snapshot_columns, key)) continue;
      if (!is_safe_identifier(key) || !contains(receiver, key)) continue;
      data[key] = sorted_value(*it);
    }
    for (auto it = data.begin(); it != data.end(); ++it) {
      if (!is_count_column(table, it.key()) || !it->is_number() || it->get<double>() >= 0) continue;
      std::fputs(fmt::format("[Snapshot] clamping {}.{} to 0 for row {}: the sending device holds {}, which is not a "
                             "possible count of things (importing it would abort the whole bootstrap)\n",
                             table, it.key(), row.id, it->dump())
                     .c_str(),
                 stderr);
      *it = 0.0;
    }
    if (data.empty()) return ok();
    // Rows are matched by id; one without it could only be added again on every import.
    const nlohmann::json* id = member(data, "id");
    if (!id || id->is_null()) return ok();

    ASSIGN_OR_RETURN(auto held, held_row(table, *id));
    StampMap local_stamps;
    if (held) {
      ASSIGN_OR_RETURN(local_stamps, held_stamps(entity, row.id));
    }
    const StampMap document_stamps = stamp_map(row.field_timestamps);
    // For a row held here a column takes the document's value only when the document's stamp is the
    // later write; a column this device never stamped takes it, one the document never stamped keeps
    // what is here.
    auto stamp_wins = [&](std::string_view field) {
      auto local = local_stamps.find(field);
      if (local == local_stamps.end()) return true;
      auto incoming = document_stamps.find(field);
      if (incoming == document_stamps.end()) return false;
      return incoming_wins(incoming->second.updated_at, incoming->second.device_id, local->second.updated_at,
                           local->second.device_id);
    };

    // The statement depends only on the row's columns and which of them take the document's value;
    // rows of one table nearly always share both, so its text is made once per shape.
    std::string shape;
    for (auto it = data.begin(); it != data.end(); ++it) {
      const bool takes = it.key() != "id" && (!held || is_larger_wins(table, it.key()) ||
                                              is_derived_here(table, it.key()) || stamp_wins(it.key()));
      shape += it.key();
      shape += takes ? '+' : '-';
    }
    const bool returning = data.contains("is_deleted");
    auto known = upsert_sql_.find(shape);
    if (known == upsert_sql_.end()) {
      std::vector<std::string> keys;
      std::vector<std::string> clauses;
      std::size_t at = 0;
      for (auto it = data.begin(); it != data.end(); ++it) {
        keys.push_back(it.key());
        at += it.key().size() + 1;
        if (shape[at - 1] != '+') continue;
        if (auto clause = set_clause(table, it.key())) clauses.push_back(std::move(*clause));
      }
      std::vector<std::string> placeholders;
      for (std::size_t i = 1; i <= keys.size(); ++i) placeholders.push_back(fmt::format("?{}", i));
      known = upsert_sql_
                  .emplace(shape, fmt::format("INSERT INTO {} ({}) VALUES ({}) ON CONFLICT(id) {}{}", table,
                                              fmt::join(keys, ", "), fmt::join(placeholders, ", "),
                                              clauses.empty() ? std::string("DO NOTHING")
                                                              : fmt::format("DO UPDATE SET {}", fmt::join(clauses, ", ")),
                                              returning ? " RETURNING is_deleted" : ""))
                  .first;
    }
    const std::string& sql = known->second;
    bool keep_local_deletion = false;
    auto upserted = [&]() -> Status {
      ASSIGN_OR_RETURN(auto st, db_.prepare_cached(sql));
      int i = 1;
      for (auto it = data.begin(); it != data.end(); ++it) db::bind_peer_value(st, i++, *it);
      ASSIGN_OR_RETURN(bool got, st.step());
      if (got && returning && sqlite3_column_type(st.handle(), 0) == SQLITE_INTEGER && st.int64(0) != 0 &&
          !truth(member(data, "is_deleted")))
        keep_local_deletion = true;
      st.reset();
      return ok();
    }();
    if (!upserted) return fail(snapshot_row_error(row.id, table, upserted.error()));
    landed_ids_.insert(row.id);
    if (id->is_string()) landed_ids_.insert(id->get<std::string>());

    for (const auto& [field, stamp] : row.field_timestamps.entries) {
      if (entity.snapshot_columns && !contains(*entity.snapshot_columns, field)) continue;
      if (field == "is_deleted" && keep_local_deletion) continue;
      if (held && !stored_stamp_follows(table, field, *held, data, stamp_wins)) continue;
      const nlohmann::json* value = member(data, field);
      pending_stamps_.push_back({entity.entity_type, row.id, field, stamp.updated_at, stamp.device_id,
                                 value ? std::optional(hash_field_value(*value)) : std::nullopt});
      if (pending_stamps_.size() >= kStampsPerFlush) RETURN_IF_ERROR(flush_stamps());
    }
    return ok();
  }

  Status flush_stamps() {
    if (auto r = db::upsert_peer_stamps(db_, pending_stamps_); !r) return fail("Failed to import field timestamp: " + r.error());
    pending_stamps_.clear();
    return ok();
  }

  // Whether a held row's field now holds the document's write, so that its stamp comes along.
  template <class Wins>
  static bool stored_stamp_follows(std::string_view table, std::string_view field, const nlohmann::json& held,
                                   const nlohmann::json& data, Wins&& stamp_wins) {
    if (is_larger_wins(table, field)) {
      const double here = level(member(held, field));
      const double there = level(member(data, field));
      if (there != here) return there > here;
      return stamp_wins(field);
    }
    if (is_derived_here(table, field) && member(data, field)) return true;
    return stamp_wins(field);
  }

  Status rederive() {
    const auto& hooks = bridges_.import_hooks();
    db::ImportScope import{scope_, invoices_before_, plans_before_, items_before_};
    for (const auto* step : {&hooks.visits, &hooks.invoices, &hooks.purchase_orders, &hooks.material_plans,
                             &hooks.reservations})
      if (*step) RETURN_IF_ERROR((*step)(import));
    return ok();
  }

  db::Connection& db_;
  const db::BridgeRegistry& bridges_;
  const SnapshotData& snapshot_;
  db::BridgeScope scope_;
  std::int64_t mark_ = 0;
  std::vector<std::string> invoices_before_, plans_before_, items_before_;
  std::unordered_set<std::string> org_rooms_;

  // Stamps are gathered and written many rows a statement rather than one statement each.
  static constexpr std::size_t kStampsPerFlush = 4096;
  std::vector<db::PeerStampRow> pending_stamps_;
  // The current table's ids before the import (none: read row by row), their stamps, and the ids
  // this import has written to it.
  std::optional<std::unordered_set<std::string>> held_ids_;
  std::unordered_map<std::string, StampMap> held_stamps_;
  std::unordered_set<std::string> landed_ids_;
  std::unordered_map<std::string, std::string> upsert_sql_;  // the current table's, by shape
};

}  // namespace

std::vector<std::string> next_upsert_set_clause(std::string_view table, std::span<const std::string> columns) {
  std::vector<std::string> out;
  for (const auto& c : columns)
    if (auto clause = set_clause(table, c)) out.push_back(std::move(*clause));
  return out;
}

std::string snapshot_row_error(std::string_view row_id, std::string_view table, std::string_view error) {
  if (error.find("UNIQUE constraint failed") != std::string_view::npos)
    return fmt::format("SNAPSHOT_ROW_CLASH: Snapshot row {} for {} clashes with a different row this device already "
                       "holds ({}). The import stopped so that row and everything attached to it are kept; the "
                       "duplicate has to be settled by hand before this device can join.",
                       row_id, table, error);
  return fmt::format("Failed to import entity into {}: {}", table, error);
}

namespace {
Result<SnapshotData> read_for_import(std::string_view document) {
  auto snapshot = deserialize_snapshot_data(document);
  if (!snapshot) return fail("Failed to deserialize snapshot: " + snapshot.error());
  return snapshot;
}
}  // namespace

Result<SnapshotData> read_snapshot_for_import(std::string text) {
  auto snapshot = read_for_import(text);
  std::string().swap(text);
  return snapshot;
}

Result<SnapshotMetadata> import_snapshot(const db::PoolHandle& pool, const AppContext& ctx,
                                         const db::BridgeRegistry& bridges, std::string_view document,
                                         const SnapshotImportOptions& options) {
  ASSIGN_OR_RETURN(auto snapshot, read_for_import(document));
  return import_snapshot(pool, ctx, bridges, std::move(snapshot), options);
}

Result<SnapshotMetadata> import_snapshot(const db::PoolHandle& pool, const AppContext& ctx,
                                         const db::BridgeRegistry& bridges, SnapshotData held,
                                         const SnapshotImportOptions& options) {
  const std::string org_hash = compute_org_hash(held.metadata.organization_id);
  if (options.expected_org_hash && org_hash != *options.expected_org_hash)
    return fail(fmt::format("Snapshot organization mismatch: snapshot is for org hash {}, this device is joining {}",
                            org_hash, *options.expected_org_hash));
  {
    auto conn = pool->acquire();
    if (!conn) return fail("Failed to begin snapshot transaction: " + conn.error());
    db::Connection& db = **conn;
    auto tx = db::Transaction::begin(db, db::Transaction::Kind::Immediate);
    if (!tx) return fail("Failed to begin snapshot transaction: " + tx.error());
    Import import(db, ctx, bridges, held, utc_timestamp_now(*ctx.clock));
    RETURN_IF_ERROR(import.run());
    if (auto r = tx->commit(); !r) return fail("Failed to commit snapshot: " + r.error());
  }
  SnapshotMetadata metadata = std::move(held.metadata);
  held = SnapshotData{};
  if (options.verify_device_directory) options.verify_device_directory(pool, org_hash, std::string());
  return metadata;
}

}  // namespace kalvoro::local_sync
