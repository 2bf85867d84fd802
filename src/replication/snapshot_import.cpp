#include "replication/snapshot_import.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/app_context.hpp"
#include "core/time.hpp"
#include "replication/merge.hpp"
#include "replication/sealed_frame.hpp"
#include "replication/snapshot_plain_row.hpp"
#include "replication/snapshot_stream.hpp"
#include "store/record.hpp"
#include "store/sqlite.hpp"
#include "sync/column_rules.hpp"
#include "sync/field_capture.hpp"
#include "sync/intent.hpp"
#include "sync/newest_stamp.hpp"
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
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A row's columns as it is laid: each name once, in byte order.
using Values = std::vector<std::pair<std::string, nlohmann::json>>;

const nlohmann::json* member(const Values& values, std::string_view key) {
  auto it = std::lower_bound(values.begin(), values.end(), key,
                             [](const auto& kv, std::string_view k) { return std::string_view(kv.first) < k; });
  return it == values.end() || it->first != key ? nullptr : &it->second;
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

// The facts gathered from the document before its first row is written.
struct Facts {
  std::set<std::string> org_rooms;  // the document's rooms of kind "org"
  db::ImportedStock stock;
};

// Rows of one table laid in a group at a time: what the group's ids hold here (rows and stamps) is
// read in two statements, and a group is written whole before the next one is read, so a row the
// document names again finds its first copy as a held row.
class Import {
 public:
  Import(db::Connection& db, const AppContext& ctx, const db::BridgeRegistry& bridges, const SnapshotMetadata& metadata,
         std::string now, bool direct)
      : db_(db), bridges_(bridges), scope_{db, ctx, metadata.created_by_device, 0, std::move(now)}, direct_(direct) {}

  Status run(const SnapshotFeed& feed, const ScannedSnapshot& scanned) {
    ASSIGN_OR_RETURN(mark_, with_text(db::read_capture_mark(db_), "Failed to read the capture mark: "));
    if (auto r = db_.exec("PRAGMA defer_foreign_keys = ON"); !r)
      return fail("Failed to defer foreign keys for snapshot import: " + r.error());
    RETURN_IF_ERROR(read_held());
    RETURN_IF_ERROR(read_org_rooms(scanned));
    std::function<Status(db::BridgeScope&)> restock;
    if (const auto& stock = bridges_.import_hooks().stock) {
      db::ImportedStock facts = scanned.stock;
      for (const auto& b : scanned.baselines)
        facts.baselines.push_back({b.purchase_order_id, b.item_id, b.lot_id, b.value_before});
      ASSIGN_OR_RETURN(restock, stock(scope_, facts));
    }
    // A failure of the walk itself, not of a step here, is the document's: the first walk read only
    // the rows its facts come from, so a malformed row is met here, with the rows before it laid in
    // this transaction, which the caller then drops whole.
    bool step_failed = false;
    auto step = [&](Status s) {
      if (!s) step_failed = true;
      return s;
    };
    SnapshotVisitor visitor;
    visitor.begin_table = [&](const std::string& table, std::size_t occurrence) -> Status {
      auto last = scanned.last_occurrence.find(table);
      if (last == scanned.last_occurrence.end()) return fail(fmt::format("table `{}` was not in the first reading", table));
      return step(begin_table(table, occurrence == last->second));
    };
    visitor.row = [&](const std::string&, std::size_t, EntitySnapshot row) -> Status { return step(add_row(std::move(row))); };
    // A row of the plain form goes from its text straight into its values; any other is read by the
    // whole-document rules, which refuse it here as the document's fault.
    visitor.row_text = [&](const std::string&, std::size_t, const RowText& text) -> Status {
      if (auto plain = read_plain_row(text.text)) return step(add_values(std::move(plain->row), std::move(plain->values)));
      ASSIGN_OR_RETURN(auto row, text.read());
      return step(add_row(std::move(row)));
    };
    visitor.end_table = [&](const std::string&, std::size_t) -> Status { return step(end_table()); };
    ASSIGN_OR_RETURN(auto notes_paused, pause_change_notes());
    // The newest stamp's triggers would run once for every stamp laid. Every stamp the walk writes
    // goes through flush_stamps, which notes the newest; the kept value is raised to it once, as the
    // triggers are put back.
    std::vector<std::string> newest_triggers;
    if (direct_) {
      ASSIGN_OR_RETURN(newest_triggers, with_text(db::set_aside_newest_stamp_triggers(db_),
                                                  "Failed to set aside the newest stamp's triggers: "));
    }
    if (auto fed = feed(visitor); !fed) {
      if (step_failed || fed.error().is(ErrorKind::Io)) return fed;
      return fail(std::string(fed.error()), ErrorKind::Invalid);
    }
    if (notes_paused) RETURN_IF_ERROR(resume_change_notes());
    if (auto r = db::put_back_newest_stamp_triggers(db_, newest_triggers, newest_laid_); !r)
      return fail("Failed to put back the newest stamp's triggers: " + r.error());
    if (restock) RETURN_IF_ERROR(restock(scope_));
    RETURN_IF_ERROR(rederive());
    if (auto r = db::discard_captures_after(db_, mark_); !r) return fail("Failed to clear the import's captures: " + r.error());
    return ok();
  }

 private:
  template <class T>
  static Result<T> with_text(Result<T> r, std::string_view prefix) {
    if (!r) return fail(std::string(prefix) + r.error());
    return r;
  }

  // The triggers that note each written row for the capture step are taken away while the rows go
  // in and put back as they were before anything else writes: the import discards the notes of its
  // rows anyway. Only when no note is pending, so that none held here is changed by a row.
  Result<bool> pause_change_notes() {
    if (!direct_) return false;
    auto pending = db::query_scalar<std::int64_t>(db_, "SELECT EXISTS (SELECT 1 FROM sync_field_capture)", std::int64_t{1});
    if (!pending) return fail("Failed to read the pending change notes: " + pending.error());
    if (*pending != 0) return false;
    ASSIGN_OR_RETURN(auto st, db_.prepare("SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND name GLOB "
                                          "'sync_capture_*' ORDER BY rowid"));
    for (;;) {
      ASSIGN_OR_RETURN(bool got, st.step());
      if (!got) break;
      if (st.is_null(1)) return false;
      paused_notes_.push_back({st.text(0), st.text(1)});
    }
    for (const auto& [name, sql] : paused_notes_)
      if (auto r = db_.exec("DROP TRIGGER " + db::quote_sql_identifier(name)); !r)
        return fail("Failed to pause the change notes: " + r.error());
    return !paused_notes_.empty();
  }
  Status resume_change_notes() {
    for (const auto& [name, sql] : paused_notes_)
      if (auto r = db_.exec(sql); !r) return fail("Failed to put back the change notes: " + r.error());
    paused_notes_.clear();
    return ok();
  }

  // The plain (not unique) indexes of a table that holds nothing, taken away while its rows go in and
  // made again from their own text once they are in: one sort in place of an insert per row and
  // index. Kept are the unique ones (a clash must stop the row that makes it), every index of a table
  // a live trigger reads other than through the row that fired it, and one led by a foreign key's
  // column whose parent is the table itself or is written by a trigger (a parent's insert looks its
  // children up while a deferred violation is outstanding).
  Result<std::vector<std::string>> pause_indexes(std::string_view table) {
    std::vector<std::string> paused;
    if (!direct_) return paused;
    ASSIGN_OR_RETURN(auto triggers, db_.prepare("SELECT tbl_name, sql FROM sqlite_master WHERE type = 'trigger' AND "
                                                "sql IS NOT NULL"));
    const std::string name = ascii_lower(std::string(table));
    std::vector<std::string> bodies;
    // A trigger of the table itself names it once in its header ("... ON table"), which is not a read.
    const std::regex own_header("\\bon\\s+[\"`\\[]?" + name + "[\"`\\]]?(?![a-z0-9_])");
    for (;;) {
      ASSIGN_OR_RETURN(bool got, triggers.step());
      if (!got) break;
      std::string body = ascii_lower(triggers.text(1));
      bodies.push_back(body);
      if (ascii_lower(triggers.text(0)) == name) body = std::regex_replace(body, own_header, " ", std::regex_constants::format_first_only);
      if (names_word(body, name)) return paused;
    }
    ASSIGN_OR_RETURN(auto indexes, db_.prepare(
        "SELECT m.name, m.sql, (SELECT group_concat(f.\"table\", ' ') FROM pragma_index_info(m.name) i JOIN "
        "pragma_foreign_key_list(?1) f ON f.\"from\" = i.name WHERE i.seqno = 0) FROM sqlite_master m JOIN "
        "pragma_index_list(?1) l ON l.name = m.name WHERE m.type = 'index' AND m.sql IS NOT NULL AND "
        "l.\"unique\" = 0 ORDER BY m.rowid"));
    indexes.bind(1, table);
    std::vector<std::string> names;
    for (;;) {
      ASSIGN_OR_RETURN(bool got, indexes.step());
      if (!got) break;
      bool keep = false;
      if (auto parents = indexes.opt_text(2)) {
        std::string_view rest = *parents;
        while (!rest.empty() && !keep) {
          const auto space = rest.find(' ');
          const std::string parent = ascii_lower(std::string(rest.substr(0, space)));
          rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
          keep = parent == name ||
                 std::any_of(bodies.begin(), bodies.end(), [&](const std::string& b) { return names_word(b, parent); });
        }
      }
      if (keep) continue;
      names.push_back(indexes.text(0));
      paused.push_back(indexes.text(1));
    }
    indexes.reset();
    for (const auto& index : names)
      if (auto r = db_.exec("DROP INDEX " + db::quote_sql_identifier(index)); !r)
        return fail(fmt::format("Failed to set aside the indexes of {}: {}", table, r.error()));
    return paused;
  }
  Status resume_indexes(std::string_view table, std::vector<std::string>& paused) {
    for (const auto& sql : paused)
      if (auto r = db_.exec(sql); !r) return fail(fmt::format("Failed to make the indexes of {} again: {}", table, r.error()));
    paused.clear();
    return ok();
  }
  static std::string ascii_lower(std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  }
  // Whether `word` stands in `text` on its own (not inside a longer name).
  static bool names_word(std::string_view text, std::string_view word) {
    const auto part = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
      const bool before = at > 0 && part(text[at - 1]);
      const bool after = at + word.size() < text.size() && part(text[at + word.size()]);
      if (!before && !after) return true;
    }
    return false;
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
  Status read_org_rooms(const ScannedSnapshot& scanned) {
    auto here = db::query_column<std::string>(db_, "SELECT id FROM chat_rooms WHERE kind = 'org'");
    if (!here) return fail("reading the organization's chat rooms: " + here.error());
    org_rooms_.insert(here->begin(), here->end());
    org_rooms_.insert(scanned.org_rooms.begin(), scanned.org_rooms.end());
    return ok();
  }

  Status begin_table(const std::string& table_key, bool content) {
    table_key_ = table_key;
    rows_seen_ = 0;
    entity_ = nullptr;
    // An earlier array of a table the document names again is passed over: the last one is its content.
    skipping_ = !content;
    if (skipping_) return ok();
    entity_ = db::find_synced_entity_by_table(table_key);
    if (!entity_) return ok();
    ASSIGN_OR_RETURN(receiver_, receiver_columns(db_, entity_->table_name));
    kept_columns_.clear();
    ASSIGN_OR_RETURN(text_ids_, ids_are_text(*entity_));
    ASSIGN_OR_RETURN(empty_here_, holds_nothing(*entity_));
    if (empty_here_) {
      ASSIGN_OR_RETURN(paused_indexes_, pause_indexes(entity_->table_name));
    }
    upsert_sql_.clear();
    return ok();
  }

  // Whether the table holds no row and no stamp of its type: then its rows go in by plain inserts, with
  // nothing here to read first, and only a row the document names again takes the merging path.
  Result<bool> holds_nothing(const db::SyncedEntity& entity) {
    if (!direct_) return false;
    ASSIGN_OR_RETURN(auto st, db_.prepare(fmt::format("SELECT NOT EXISTS (SELECT 1 FROM {}) AND NOT EXISTS (SELECT 1 "
                                                      "FROM field_timestamps WHERE entity_type = ?)",
                                                      entity.table_name)));
    st.bind(1, entity.entity_type);
    ASSIGN_OR_RETURN(bool got, st.step());
    return got && st.int64(0) != 0;
  }

  Status add_row(EntitySnapshot row) {
    if (skipping_) return ok();
    if (!entity_ || !row.data.value.is_object()) {
      ++rows_seen_;
      return ok();
    }
    Values values;
    values.reserve(row.data.value.size());
    for (auto it = row.data.value.begin(); it != row.data.value.end(); ++it) values.emplace_back(it.key(), nullptr);
    // Only the columns taken, and the two a row's sharing is told by, are made into values (a column
    // left out may be arbitrarily deep).
    std::size_t i = 0;
    for (auto it = row.data.value.begin(); it != row.data.value.end(); ++it, ++i) {
      const std::string& key = values[i].first;
      if (key == "kind" || key == "room_id" || keeps_column(*entity_, key)) values[i].second = sorted_value(std::move(*it));
      else values[i].first.clear();
    }
    std::erase_if(values, [](const auto& kv) { return kv.first.empty(); });
    row.data.value = nullptr;
    return add_values(std::move(row), std::move(values));
  }

  // A row's data members (each name once, in the document's order) with the rest of the row.
  Status add_values(EntitySnapshot row, Values values) {
    if (skipping_) return ok();
    ++rows_seen_;
    if (!entity_) return ok();
    auto prepared = prepare(*entity_, std::move(row), std::move(values));
    if (!prepared) return ok();
    const bool by_text = text_ids_ && prepared->id.is_string();
    if (by_text && group_ids_.contains(prepared->id.get_ref<const std::string&>())) RETURN_IF_ERROR(land_group());
    if (by_text) group_ids_.insert(prepared->id.get_ref<const std::string&>());
    group_.push_back(std::move(*prepared));
    if (group_.size() >= kGroupRows || !by_text) RETURN_IF_ERROR(land_group());
    return ok();
  }

  Status end_table() {
    if (skipping_) return ok();
    if (!entity_) {
      std::fputs(fmt::format("[Snapshot] skipping unknown table '{}' ({} row(s)): this build does not know it. The "
                             "sending device is most likely on a newer version; the rest of the snapshot still "
                             "imports.\n",
                             table_key_, rows_seen_)
                     .c_str(),
                 stderr);
      return ok();
    }
    RETURN_IF_ERROR(land_group());
    RETURN_IF_ERROR(flush_stamps());
    RETURN_IF_ERROR(resume_indexes(entity_->table_name, paused_indexes_));
    upsert_sql_.clear();
    return ok();
  }

  // Whether every id the table holds is a text (its column declared TEXT): then rows are matched by
  // their id text a group at a time; otherwise one by one (a number's spelling could match a row under
  // another spelling).
  Result<bool> ids_are_text(const db::SyncedEntity& entity) {
    auto type = db::query_column<std::string>(
        db_, fmt::format("SELECT upper(type) FROM pragma_table_info('{}') WHERE name = 'id'", entity.table_name));
    if (!type) return fail(fmt::format("read receiver columns for {}: {}", entity.table_name, type.error()));
    if (type->size() != 1 || (*type)[0] != "TEXT") return false;
    auto count = db::query_scalar<std::int64_t>(
        db_, fmt::format("SELECT COUNT(*) FROM {} WHERE typeof(id) <> 'text'", entity.table_name), std::int64_t{0});
    if (!count) return fail(fmt::format("Failed to read the rows {} holds: {}", entity.table_name, count.error()));
    return *count == 0;
  }

  // Whether a key of the document's rows is one of this device's columns that a snapshot carries; the
  // answers for the table's first keys are kept (a document with a new key in every row does not grow
  // them).
  bool keeps_column(const db::SyncedEntity& entity, const std::string& key) {
    if (auto known = kept_columns_.find(key); known != kept_columns_.end()) return known->second;
    const bool kept = !(entity.snapshot_columns && !contains(*entity.snapshot_columns, key)) && is_safe_identifier(key) &&
                      contains(receiver_, key);
    if (kept_columns_.size() < 2 * kMaxRowColumns) kept_columns_.emplace(key, kept);
    return kept;
  }

  // A row of the document as it will be written: its kept columns (this device's, safe names, counts
  // clamped), or none when nothing of it is taken.
  struct Prepared {
    EntitySnapshot row;  // without its data
    Values data;
    nlohmann::json id;
  };

  // `values`: the row's data members, each name once; those of columns not taken may be left out.
  std::optional<Prepared> prepare(const db::SyncedEntity& entity, EntitySnapshot row, Values values) {
    const std::string_view table = entity.table_name;
    auto text_of = [&](std::string_view key) -> const std::string* {
      for (const auto& [k, v] : values)
        if (k == key) return v.is_string() ? &v.get_ref<const std::string&>() : nullptr;
      return nullptr;
    };
    if (table == "chat_rooms") {
      const auto* kind = text_of("kind");
      if (!kind || *kind != "org") return std::nullopt;
    } else if (entity.share_predicate) {
      const auto* room = text_of("room_id");
      if (!room || !org_rooms_.contains(*room)) return std::nullopt;
    }
    std::erase_if(values, [&](const auto& kv) { return !keeps_column(entity, kv.first); });
    std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Values& data = values;
    for (auto& [key, value] : data) {
      if (!is_count_column(table, key) || !value.is_number() || value.get<double>() >= 0) continue;
      std::fputs(fmt::format("[Snapshot] clamping {}.{} to 0 for row {}: the sending device holds {}, which is not a "
                             "possible count of things (importing it would abort the whole bootstrap)\n",
                             table, key, row.id, value.dump())
                     .c_str(),
                 stderr);
      value = 0.0;
    }
    if (data.empty()) return std::nullopt;
    // Rows are matched by id; one without it could only be added again on every import.
    const nlohmann::json* id = member(data, "id");
    if (!id || id->is_null()) return std::nullopt;
    nlohmann::json id_value = *id;
    return Prepared{std::move(row), std::move(data), std::move(id_value)};
  }

  // What the group's ids hold here, then each row written.
  Status land_group() {
    if (group_.empty()) return ok();
    RETURN_IF_ERROR(flush_stamps());
    std::unordered_map<std::string, nlohmann::json> held_rows;
    std::unordered_map<std::string, StampMap> held_stamps;
    std::vector<const std::string*> text_ids;
    if (empty_here_) {
      for (auto& p : group_) RETURN_IF_ERROR(land_new(p));
      RETURN_IF_ERROR(flush_stamps());
      group_.clear();
      group_ids_.clear();
      return ok();
    }
    for (const auto& p : group_)
      if (text_ids_ && p.id.is_string()) text_ids.push_back(&p.id.get_ref<const std::string&>());
    if (!text_ids.empty()) {
      std::string marks;
      for (std::size_t i = 0; i < text_ids.size(); ++i) marks += i ? ", ?" : "?";
      ASSIGN_OR_RETURN(auto rows, db_.prepare(fmt::format("SELECT * FROM {} WHERE id IN ({})", entity_->table_name, marks)));
      for (std::size_t i = 0; i < text_ids.size(); ++i) rows.bind(static_cast<int>(i + 1), *text_ids[i]);
      for (;;) {
        ASSIGN_OR_RETURN(bool got, rows.step());
        if (!got) break;
        nlohmann::json row = nlohmann::json::object();
        for (int i = 0; i < rows.column_count(); ++i) row[rows.column_name(i)] = column_value(rows, i);
        auto id = row["id"];
        if (id.is_string()) held_rows.emplace(id.get<std::string>(), std::move(row));
      }
      ASSIGN_OR_RETURN(auto stamps, db_.prepare(fmt::format("SELECT entity_id, field_name, updated_at, device_id FROM "
                                                             "field_timestamps WHERE entity_type = ? AND entity_id IN ({})",
                                                             marks)));
      stamps.bind(1, entity_->entity_type);
      for (std::size_t i = 0; i < text_ids.size(); ++i) stamps.bind(static_cast<int>(i + 2), *text_ids[i]);
      for (;;) {
        ASSIGN_OR_RETURN(bool got, stamps.step());
        if (!got) break;
        held_stamps[stamps.text(0)].insert_or_assign(stamps.text(1), FieldTimestamp{stamps.text(2), stamps.text(3)});
      }
    }
    for (auto& p : group_) {
      std::optional<nlohmann::json> held;
      StampMap local_stamps;
      if (text_ids_ && p.id.is_string()) {
        auto found = held_rows.find(p.id.get_ref<const std::string&>());
        if (found != held_rows.end()) {
          held = std::move(found->second);
          if (auto s = held_stamps.find(p.row.id); s != held_stamps.end()) local_stamps = std::move(s->second);
        }
      } else {
        ASSIGN_OR_RETURN(held, read_held_row(db_, entity_->table_name, p.id));
        if (held) {
          RETURN_IF_ERROR(flush_stamps());
          ASSIGN_OR_RETURN(local_stamps, read_field_timestamps(db_, entity_->entity_type, p.row.id));
        }
      }
      RETURN_IF_ERROR(land(*entity_, p, held, local_stamps));
    }
    // The stamps waiting to be written name the group's rows: they go before the rows do.
    RETURN_IF_ERROR(flush_stamps());
    group_.clear();
    group_ids_.clear();
    return ok();
  }

  // A row of a table that held nothing: inserted as it is; one whose id was already laid by this
  // import (the document names it again) is merged over its first copy as the merging path does.
  Status land_new(const Prepared& p) {
    auto inserted = land(*entity_, p, std::nullopt, {}, /*plain_insert=*/true);
    if (inserted || !inserted.error().is(ErrorKind::Unique)) return inserted;
    RETURN_IF_ERROR(flush_stamps());
    ASSIGN_OR_RETURN(auto held, read_held_row(db_, entity_->table_name, p.id));
    StampMap local_stamps;
    if (held) {
      ASSIGN_OR_RETURN(local_stamps, read_field_timestamps(db_, entity_->entity_type, p.row.id));
    }
    return land(*entity_, p, held, local_stamps);
  }

  Status land(const db::SyncedEntity& entity, const Prepared& p, const std::optional<nlohmann::json>& held,
              const StampMap& local_stamps, bool plain_insert = false) {
    const std::string_view table = entity.table_name;
    const auto& data = p.data;
    const auto& row = p.row;
    // Asked only about a held row.
    const StampMap document_stamps = held ? stamp_map(row.field_timestamps) : StampMap{};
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
    std::string shape(plain_insert ? "=" : "");
    for (const auto& [key, value] : data) {
      const bool takes =
          key != "id" && (!held || is_larger_wins(table, key) || is_derived_here(table, key) || stamp_wins(key));
      shape += key;
      shape += takes ? '+' : '-';
    }
    // Only a held row can keep a deletion of its own: a plain insert stores the document's flag, whose
    // truth is the stored value's.
    const bool returning = !plain_insert && member(data, "is_deleted") != nullptr;
    auto known = upsert_sql_.find(shape);
    if (known == upsert_sql_.end()) {
      std::vector<std::string> keys;
      std::vector<std::string> clauses;
      std::size_t at = plain_insert ? 1 : 0;
      for (const auto& [key, value] : data) {
        keys.push_back(key);
        at += key.size() + 1;
        if (shape[at - 1] != '+') continue;
        if (auto clause = set_clause(table, key)) clauses.push_back(std::move(*clause));
      }
      std::vector<std::string> placeholders;
      for (std::size_t i = 1; i <= keys.size(); ++i) placeholders.push_back(fmt::format("?{}", i));
      const std::string on_conflict =
          plain_insert ? std::string()
                       : fmt::format(" ON CONFLICT(id) {}", clauses.empty() ? std::string("DO NOTHING")
                                                                           : fmt::format("DO UPDATE SET {}",
                                                                                         fmt::join(clauses, ", ")));
      known = upsert_sql_
                  .emplace(shape, fmt::format("INSERT INTO {} ({}) VALUES ({}){}{}", table, fmt::join(keys, ", "),
                                              fmt::join(placeholders, ", "), on_conflict,
                                              returning ? " RETURNING is_deleted" : ""))
                  .first;
    }
    const std::string& sql = known->second;
    bool keep_local_deletion = false;
    auto upserted = [&]() -> Status {
      ASSIGN_OR_RETURN(auto st, db_.prepare_cached(sql));
      int i = 1;
      for (const auto& kv : data) db::bind_peer_value(st, i++, kv.second);
      auto stepped = st.step();
      if (!stepped) {
        st.reset();
        return std::unexpected(stepped.error());
      }
      const bool got = *stepped;
      if (got && returning && sqlite3_column_type(st.handle(), 0) == SQLITE_INTEGER && st.int64(0) != 0 &&
          !truth(member(data, "is_deleted")))
        keep_local_deletion = true;
      st.reset();
      return ok();
    }();
    if (!upserted) {
      // A plain insert meeting a row laid before: the caller merges it instead.
      if (plain_insert && upserted.error().is(ErrorKind::Unique)) return std::unexpected(upserted.error());
      return fail(snapshot_row_error(row.id, table, upserted.error()),
                  upserted.error().is(ErrorKind::Unique) ? ErrorKind::Clash : upserted.error().kind());
    }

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
    if (pending_stamps_.empty()) return ok();
    for (const auto& stamp : pending_stamps_)
      if ((!newest_laid_ || stamp.updated_at > *newest_laid_) && db::is_clock_form_stamp(stamp.updated_at))
        newest_laid_ = std::string(stamp.updated_at);
    if (auto r = db::upsert_peer_stamps(db_, pending_stamps_); !r) return fail("Failed to import field timestamp: " + r.error());
    pending_stamps_.clear();
    return ok();
  }

  // Whether a held row's field now holds the document's write, so that its stamp comes along.
  template <class Wins>
  static bool stored_stamp_follows(std::string_view table, std::string_view field, const nlohmann::json& held,
                                   const Values& data, Wins&& stamp_wins) {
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
  db::BridgeScope scope_;
  std::int64_t mark_ = 0;
  std::vector<std::string> invoices_before_, plans_before_, items_before_;
  std::unordered_set<std::string> org_rooms_;
  bool direct_ = true;  // plain inserts into empty tables, change notes paused
  std::vector<std::pair<std::string, std::string>> paused_notes_;  // the triggers taken away: name, text

  // Stamps are gathered and written many rows a statement rather than one statement each.
  static constexpr std::size_t kStampsPerFlush = 4096;
  static constexpr std::size_t kGroupRows = 256;
  std::vector<db::PeerStampRow> pending_stamps_;
  std::optional<std::string> newest_laid_;  // the latest clock-form stamp written
  // The table being read: its key, its registry row (none: unknown to this build, or an earlier
  // array of a table named again), this device's columns, how its rows are matched, and the rows
  // waiting in the current group.
  std::string table_key_;
  std::size_t rows_seen_ = 0;
  bool skipping_ = false;
  const db::SyncedEntity* entity_ = nullptr;
  std::vector<std::string> receiver_;
  std::unordered_map<std::string, bool> kept_columns_;  // whether a key of the document is taken, by key
  bool text_ids_ = false;
  bool empty_here_ = false;
  std::vector<std::string> paused_indexes_;  // the table's indexes set aside, as made
  std::vector<Prepared> group_;
  std::unordered_set<std::string> group_ids_;
  std::unordered_map<std::string, std::string> upsert_sql_;  // the current table's, by shape
};

// The facts of the rows of one array, kept until the document shows whether it is the table's last.
struct ArrayFacts {
  std::vector<std::string> ids;
  std::vector<db::ImportedStock::Movement> movements;
  std::set<std::string> org_rooms;
};

}  // namespace

std::string snapshot_row_error(std::string_view row_id, std::string_view table, std::string_view error) {
  if (error.find("UNIQUE constraint failed") != std::string_view::npos)
    return fmt::format("SNAPSHOT_ROW_CLASH: Snapshot row {} for {} clashes with a different row this device already "
                       "holds ({}). The import stopped so that row and everything attached to it are kept; the "
                       "duplicate has to be settled by hand before this device can join.",
                       row_id, table, error);
  return fmt::format("Failed to import entity into {}: {}", table, error);
}

namespace {

bool is_fact_table(std::string_view table) {
  return table == "inventory_items" || table == "inventory_transactions" || table == "inventory_lots" ||
         table == "chat_rooms";
}

bool deleted_in(const json::Json& data) {
  if (!data.is_object()) return false;
  auto it = data.find("is_deleted");
  if (it == data.end()) return false;
  const nlohmann::json v = sorted_value(*it);
  return truth(&v);
}

Result<SnapshotMetadata> import_fed(const db::PoolHandle& pool, const AppContext& ctx, const db::BridgeRegistry& bridges,
                                    const SnapshotFeed& feed, const ScannedSnapshot& scanned,
                                    const SnapshotImportOptions& options) {
  const std::string org_hash = compute_org_hash(scanned.metadata.organization_id);
  if (options.expected_org_hash && org_hash != *options.expected_org_hash)
    return fail(fmt::format("Snapshot organization mismatch: snapshot is for org hash {}, this device is joining {}",
                            org_hash, *options.expected_org_hash));
  {
    auto conn = pool->acquire();
    if (!conn) return fail("Failed to begin snapshot transaction: " + conn.error());
    db::Connection& db = **conn;
    auto tx = db::Transaction::begin(db, db::Transaction::Kind::Immediate);
    if (!tx) return fail("Failed to begin snapshot transaction: " + tx.error());
    Import import(db, ctx, bridges, scanned.metadata, utc_timestamp_now(*ctx.clock), !options.merge_into_empty_tables);
    RETURN_IF_ERROR(import.run(feed, scanned));
    if (auto r = tx->commit(); !r) return fail("Failed to commit snapshot: " + r.error());
  }
  if (options.verify_device_directory) options.verify_device_directory(pool, org_hash, std::string());
  return scanned.metadata;
}

// An in-memory document walked as the reader walks a text.
SnapshotFeed feed_of(const SnapshotData& snapshot) {
  return [&snapshot](const SnapshotVisitor& v) -> Status {
    if (v.metadata) RETURN_IF_ERROR(v.metadata(snapshot.metadata));
    std::map<std::string, std::size_t> seen;
    for (const auto& [table, rows] : snapshot.entities.entries) {
      const std::size_t occurrence = seen[table]++;
      if (v.begin_table) RETURN_IF_ERROR(v.begin_table(table, occurrence));
      if (v.row)
        for (const auto& row : rows) RETURN_IF_ERROR(v.row(table, occurrence, row));
      if (v.end_table) RETURN_IF_ERROR(v.end_table(table, occurrence));
    }
    if (v.baselines) RETURN_IF_ERROR(v.baselines(snapshot.po_receipt_baselines));
    return ok();
  };
}

}  // namespace

Result<ScannedSnapshot> scan_snapshot_feed(const SnapshotFeed& feed) {
  ScannedSnapshot out;
  std::map<std::pair<std::string, std::size_t>, ArrayFacts> arrays;
  SnapshotVisitor v;
  v.metadata = [&](const SnapshotMetadata& m) -> Status {
    out.metadata = m;
    return ok();
  };
  v.baselines = [&](std::vector<BaselineRow> rows) -> Status {
    out.baselines = std::move(rows);
    return ok();
  };
  v.begin_table = [&](const std::string& table, std::size_t occurrence) -> Status {
    out.last_occurrence[table] = occurrence;
    if (is_fact_table(table)) arrays[{table, occurrence}];
    return ok();
  };
  // Only the rows the facts come from are read; the rest are read by the import's own walk.
  v.reads_rows = [](const std::string& table) { return is_fact_table(table); };
  v.row = [&](const std::string& table, std::size_t occurrence, EntitySnapshot row) -> Status {
    if (!is_fact_table(table)) return ok();
    auto& facts = arrays[{table, occurrence}];
    if (table == "inventory_transactions") {
      facts.movements.push_back({row.id, row.data.value.is_object() && deleted_in(row.data.value)});
    } else if (table == "chat_rooms") {
      const auto& data = row.data.value;
      auto kind = data.is_object() ? data.find("kind") : data.end();
      if (kind != data.end() && kind->is_string() && kind->get_ref<const std::string&>() == "org")
        facts.org_rooms.insert(row.id);
    } else {
      facts.ids.push_back(row.id);
    }
    return ok();
  };
  RETURN_IF_ERROR(feed(v));
  for (auto& [key, facts] : arrays) {
    const auto& [table, occurrence] = key;
    if (out.last_occurrence.at(table) != occurrence) continue;
    if (table == "inventory_items") out.stock.items = std::move(facts.ids);
    else if (table == "inventory_lots") out.stock.lots = std::move(facts.ids);
    else if (table == "inventory_transactions") out.stock.movements = std::move(facts.movements);
    else out.org_rooms = std::move(facts.org_rooms);
  }
  return out;
}

Result<ScannedSnapshot> scan_snapshot(SnapshotSource& source) {
  return scan_snapshot_feed([&source](const SnapshotVisitor& v) { return walk_snapshot(source, v); });
}

Result<SnapshotMetadata> import_scanned_snapshot(const db::PoolHandle& pool, const AppContext& ctx,
                                                 const db::BridgeRegistry& bridges, SnapshotSource& source,
                                                 const ScannedSnapshot& scanned, const SnapshotImportOptions& options) {
  return import_fed(pool, ctx, bridges, [&source](const SnapshotVisitor& v) { return walk_snapshot(source, v); },
                    scanned, options);
}

Result<SnapshotMetadata> import_snapshot(const db::PoolHandle& pool, const AppContext& ctx,
                                         const db::BridgeRegistry& bridges, std::string_view document,
                                         const SnapshotImportOptions& options) {
  MemorySource source(document);
  auto scanned = scan_snapshot(source);
  if (!scanned) return fail("Failed to deserialize snapshot: " + scanned.error());
  auto imported = import_scanned_snapshot(pool, ctx, bridges, source, *scanned, options);
  if (!imported && imported.error().is(ErrorKind::Invalid))
    return fail("Failed to deserialize snapshot: " + imported.error(), ErrorKind::Invalid);
  return imported;
}

Result<SnapshotMetadata> import_snapshot(const db::PoolHandle& pool, const AppContext& ctx,
                                         const db::BridgeRegistry& bridges, SnapshotData held,
                                         const SnapshotImportOptions& options) {
  const SnapshotFeed feed = feed_of(held);
  ASSIGN_OR_RETURN(auto scanned, scan_snapshot_feed(feed));
  auto imported = import_fed(pool, ctx, bridges, feed, scanned, options);
  held = SnapshotData{};
  return imported;
}

}  // namespace kalvoro::local_sync
