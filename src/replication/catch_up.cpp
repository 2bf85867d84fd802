/*
 * Serves and follows catch-up over the change log. On the answering side build_catch_up_response
 * takes a snapshot, picks a range of log positions, has build_page turn the entries into current
 * rows, deletions and restorations, and shortens the range until the answer fits. On the asking
 * side a cursor per peer, kept in the settings table as a position and the id of the change there,
 * says where the next request starts; read_catch_up_cursor decides after an applied answer whether
 * to ask on, retry or stop. Pages and single broadcasts share one rule for removed rows that were
 * set aside.
 */
#include "replication/catch_up.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

#include "core/app_context.hpp"
#include "core/time.hpp"
#include "replication/apply.hpp"
#include "replication/sealed_frame.hpp"
#include "replication/share_predicates.hpp"
#include "store/record.hpp"
#include "sync/column_rules.hpp"

namespace kalvoro::local_sync {

namespace {

bool names_device_key_row(std::string_view type) { return type == "org_device_key" || type == "org_device_keys"; }

// With a peer this names that peer's own cursor; kLastVersionKey alone is the earlier single
// cursor that carry_catch_up_cursor moves over.
std::string position_key(std::string_view peer) { return fmt::format("{}:{}", kLastVersionKey, peer); }
std::string change_key(std::string_view peer) { return fmt::format("{}{}", kCursorChangeKeyPrefix, peer); }

std::string now_text(const CatchUpSource& source) {
  if (source.clock) return utc_timestamp_now(*source.clock);
  return utc_timestamp_now(SystemClock());
}

bool is_replicated(const db::SyncedEntity& entity, std::string_view column) {
  if (!entity.merge_columns) return true;
  const auto& cols = *entity.merge_columns;
  return std::find(cols.begin(), cols.end(), column) != cols.end();
}

// The pairs a page touches, each in the list its entries put it in.
struct PagePairs {
  std::vector<LoggedPair> changed;   // latest entry in the page not a delete, by their first entry there
  std::vector<LoggedPair> deleted;   // latest entry a delete, in the same order
  std::vector<LoggedPair> restored;  // with a restore in the page, by their first restore
};

// One pass over the change-log rows (start, end], grouped by pair.
Result<PagePairs> read_page_pairs(db::Connection& db, std::int64_t start, std::int64_t end) {
  // Example: for one row with an update at 10, a delete at 11 and a restore at 12, the last entry
  // is the restore, so the row is listed as changed, and as restored with 12 as its first restore.
  // Had 11 been the last, it would be listed as deleted. An entry with no operation gives NULL in
  // the CASE and puts the pair in neither of the first two lists.
  auto st = db.prepare_cached(
      "WITH page AS (SELECT rowid AS r, entity_type, entity_id, operation FROM sync_changelog "
      "WHERE rowid > ?1 AND rowid <= ?2), "
      "pairs AS (SELECT entity_type, entity_id, MIN(r) AS first_r, MAX(r) AS last_r, "
      "MIN(CASE WHEN operation = 'restore' THEN r END) AS first_restore FROM page GROUP BY entity_type, entity_id) "
      "SELECT p.entity_type, p.entity_id, CASE WHEN l.operation = 'delete' THEN 1 WHEN l.operation <> 'delete' THEN 0 "
      "END, p.first_restore FROM pairs p JOIN page l ON l.r = p.last_r ORDER BY p.first_r");
  if (!st) return fail(st.error());
  st->bind(1, start).bind(2, end);
  PagePairs out;
  std::vector<std::pair<std::int64_t, LoggedPair>> restored;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    LoggedPair pair{st->text(0), st->text(1)};
    if (!st->is_null(3)) restored.emplace_back(st->int64(3), pair);
    if (!st->is_null(2)) (st->int64(2) != 0 ? out.deleted : out.changed).push_back(std::move(pair));
  }
  // The query orders by first entry of any kind, so the restores need an order of their own.
  std::sort(restored.begin(), restored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.restored.reserve(restored.size());
  for (auto& [_, pair] : restored) out.restored.push_back(std::move(pair));
  return out;
}

// An empty list selects every type, like no list.
bool passes_type_filter(const SyncRequestPayload& request, const db::SyncedEntity& entity) {
  if (!request.entity_types || request.entity_types->empty()) return true;
  return std::any_of(request.entity_types->begin(), request.entity_types->end(), [&](const std::string& t) {
    return t == entity.entity_type || t == entity.plural_alias || t == entity.table_name;
  });
}

// The statements a page reads a row of a replicated table with, formatted once.
struct TableReads {
  std::string row;    // the stored row whole
  std::string state;  // its removal flag, version, device and time
};

TableReads table_reads(std::string_view table) {
  return {"SELECT * FROM " + db::quote_identifier(table) + " WHERE id = ?",
          fmt::format("SELECT COALESCE(is_deleted, 0), sync_version, last_modified_device, updated_at FROM {} WHERE id "
                      "= ?",
                      table)};
}

// Finds an entity's statements by its offset in the registry, whose order the static list copies.
// An entity from outside the registry gets its text built on each call in a per-thread slot, and
// that reference is good only until the next such call on the same thread.
const TableReads& reads_of(const db::SyncedEntity& entity) {
  static const std::vector<TableReads> all = [] {
    std::vector<TableReads> out;
    for (const auto& e : db::synced_entities()) out.push_back(table_reads(e.table_name));
    return out;
  }();
  const auto registry = db::synced_entities();
  if (&entity >= registry.data() && &entity < registry.data() + registry.size())
    return all[static_cast<std::size_t>(&entity - registry.data())];
  thread_local TableReads other;
  other = table_reads(entity.table_name);
  return other;
}

struct StoredState {
  bool deleted = false;
  std::int64_t sync_version = 0;
  std::string device_id;
  std::string updated_at;
};

// No such row gives an empty optional, not an error; a NULL version reads as 0 and a NULL device
// or time as an empty text.
Result<std::optional<StoredState>> read_stored_state(db::Connection& db, const db::SyncedEntity& entity,
                                                     std::string_view id) {
  auto st = db.prepare_cached(reads_of(entity).state);
  if (!st) return fail(st.error());
  st->bind(1, id);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<StoredState>{};
  StoredState s;
  s.deleted = st->int64(0) != 0;
  s.sync_version = st->opt_int64(1).value_or(0);
  s.device_id = st->opt_text(2).value_or("");
  s.updated_at = st->opt_text(3).value_or("");
  return std::optional<StoredState>{std::move(s)};
}

FieldTimestamps wire_stamps(const StampMap& stamps) {
  FieldTimestamps out;
  out.entries.reserve(stamps.size());
  for (const auto& [k, v] : stamps) out.entries.emplace_back(k, v);
  return out;
}

// The wire's JSON of a stored row, as reading its text back would give it: a whole number that is
// not negative comes back unsigned.
json::Json wire_value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::object: {
      json::Json out = json::Json::object();
      // Appending through the vector base skips the search for an equal key that the ordered map
      // makes on each insert, which would grow costly on wide rows.
      auto& members = static_cast<std::vector<std::pair<const std::string, json::Json>>&>(
          out.get_ref<json::Json::object_t&>());
      members.reserve(v.size());
      for (const auto& [k, e] : v.items()) members.emplace_back(k, wire_value(e));  // keys are distinct
      return out;
    }
    case T::array: {
      json::Json out = json::Json::array();
      for (const auto& e : v) out.push_back(wire_value(e));
      return out;
    }
    case T::number_integer: {
      const auto i = v.get<std::int64_t>();
      if (i >= 0) return json::Json(static_cast<std::uint64_t>(i));
      return json::Json(i);
    }
    case T::number_unsigned:
      return json::Json(v.get<std::uint64_t>());
    case T::number_float:
      return json::Json(v.get<double>());
    case T::string:
      return json::Json(v.get_ref<const std::string&>());
    case T::boolean:
      return json::Json(v.get<bool>());
    default:
      return json::Json(nullptr);
  }
}

AnyJson wire_row(const nlohmann::json& row) { return AnyJson{wire_value(row)}; }

struct WireRow {
  json::Json row;  // as wire_row gives the broadcast row
  std::int64_t sync_version = 0;
  bool deleted = false;
  bool live = false;  // its removal flag reads as not removed, as read_stored_state reads it
};

// The stored row as read_broadcast_row and wire_row give it, read from the statement's columns
// straight into the wire's JSON: each value as read_entity_row reads it (a float that is not finite
// left out), the members in the order of their names, a whole number that is not negative unsigned.
// A table whose owner shapes its rows on the way out, or a version that is not a whole number, goes
// the general way.
Result<std::optional<WireRow>> read_wire_row(const CatchUpSource& source, db::Connection& db,
                                             const db::SyncedEntity& entity, std::string_view id) {
  // live is left false on this way, so build_page reads the removal state again before it rules
  // out a deletion.
  auto general = [&]() -> Result<std::optional<WireRow>> {
    ASSIGN_OR_RETURN(auto row, read_broadcast_row(source, db, entity.entity_type, id));
    if (!row) return std::optional<WireRow>{};
    return std::optional<WireRow>{WireRow{wire_value(row->row), row->sync_version, row->deleted, false}};
  };
  if (source.bridges && source.bridges->shapes_outgoing(entity.table_name)) return general();
  auto st = db.prepare_cached(reads_of(entity).row);
  if (!st) return fail(fmt::format("Failed to read {} {}: {}", entity.table_name, id, st.error()));
  st->bind(1, id);
  auto found = st->step();
  if (!found) return fail(fmt::format("Failed to read {} {}: {}", entity.table_name, id, found.error()));
  if (!*found) return std::optional<WireRow>{};
  // The names kept below are views into the statement's memory, so the statement must stay as it
  // is until they have been copied into the members.
  sqlite3_stmt* h = st->handle();
  const int n = st->column_count();
  struct Column {
    std::string_view name;
    int index;
  };
  std::vector<Column> kept;
  kept.reserve(static_cast<std::size_t>(n));
  int version_at = -1, removed_at = -1;
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(h, i);
    const std::string_view column = name ? name : "";
    // Both positions are noted before the filters below, since the version and the removal flag
    // are needed even where those columns are not sent.
    if (column == "sync_version") version_at = i;
    if (column == "is_deleted") removed_at = i;
    if (sqlite3_column_type(h, i) == SQLITE_FLOAT && !std::isfinite(sqlite3_column_double(h, i))) continue;
    // The same choice as in read_broadcast_row: lot quantity columns are sent even where the merge
    // list leaves them out.
    if (entity.merge_columns && !is_replicated(entity, column) && !is_lot_quantity_column(entity.table_name, column))
      continue;
    kept.push_back({column, i});
  }
  WireRow out;
  if (version_at < 0) return general();
  // A NULL version counts as 0; a text or real one takes the general way.
  switch (sqlite3_column_type(h, version_at)) {
    case SQLITE_INTEGER:
      out.sync_version = sqlite3_column_int64(h, version_at);
      break;
    case SQLITE_NULL:
      break;
    default:
      return general();
  }
  if (removed_at >= 0) {
    // A flag of 1 gives deleted, 0 or NULL gives live, and a flag of any other type gives neither,
    // so that build_page still asks read_stored_state about it.
    const int type = sqlite3_column_type(h, removed_at);
    const bool flagged = type == SQLITE_INTEGER && sqlite3_column_int64(h, removed_at) != 0;
    out.deleted = flagged;
    out.live = type == SQLITE_NULL || (type == SQLITE_INTEGER && !flagged);
  }
  // Name order is what nlohmann's default object gives, so both ways of reading a row yield the
  // same member order.
  std::sort(kept.begin(), kept.end(), [](const Column& a, const Column& b) { return a.name < b.name; });
  out.row = json::Json::object();
  auto& members =
      static_cast<std::vector<std::pair<const std::string, json::Json>>&>(out.row.get_ref<json::Json::object_t&>());
  members.reserve(kept.size());
  for (const auto& c : kept) {
    switch (sqlite3_column_type(h, c.index)) {
      case SQLITE_INTEGER: {
        const std::int64_t v = sqlite3_column_int64(h, c.index);
        members.emplace_back(std::string(c.name), v >= 0 ? json::Json(static_cast<std::uint64_t>(v)) : json::Json(v));
        break;
      }
      case SQLITE_FLOAT:
        members.emplace_back(std::string(c.name), json::Json(sqlite3_column_double(h, c.index)));
        break;
      case SQLITE_TEXT: {
        // The text is fetched before its byte count, as SQLite may convert the value on the first
        // call; the count keeps zero bytes inside the text.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(h, c.index));
        members.emplace_back(std::string(c.name),
                             json::Json(text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(
                                                                     h, c.index)))
                                             : std::string()));
        break;
      }
      default:
        members.emplace_back(std::string(c.name), json::Json(nullptr));
        break;
    }
  }
  return std::optional<WireRow>{std::move(out)};
}

// The row's stamps of replicated members as wire_stamps gives read_entity_field_stamps, in the order
// of their names.
Result<FieldTimestamps> read_wire_stamps(db::Connection& db, const db::SyncedEntity& entity, std::string_view id) {
  auto failed = [&](const std::string& why) {
    return fail(fmt::format("Failed to read field stamps of {} {}: {}", entity.table_name, id, why));
  };
  auto st = db.prepare_cached(
      "SELECT entity_type, entity_id, field_name, updated_at, device_id\n"
      "         FROM field_timestamps\n"
      "         WHERE entity_type = ? AND entity_id = ?");
  if (!st) return failed(st.error());
  st->bind_all(entity.entity_type, id);
  FieldTimestamps out;
  for (;;) {
    auto row = st->step();
    if (!row) return failed(row.error());
    if (!*row) break;
    std::string field = st->text(2);
    // Filters as read_entity_field_stamps does, so a stamp is not sent for a column outside the
    // merge list.
    if (!is_replicated(entity, field)) continue;
    out.entries.emplace_back(std::move(field), FieldTimestamp{st->text(3), st->text(4)});
  }
  std::sort(out.entries.begin(), out.entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// start is excluded and end included: {100, 102} covers positions 101 and 102, and the next page
// can begin at 102.
struct PageBounds {
  std::int64_t start = 0;
  std::int64_t end = 0;
};

// Sends the rows as they stand in the snapshot, not as they were when logged, so many entries for
// one row become one. The same row may be in more than one list. A failing read of a row or its
// stamps fails the page, since leaving the row out would let the receiver move its cursor past it.
// The caller fills in has_more, the sender and the flags.
Result<SyncResponsePayload> build_page(const CatchUpSource& source, db::Connection& db,
                                       const SyncRequestPayload& request, PageBounds page) {
  SyncResponsePayload out;
  auto pairs = read_page_pairs(db, page.start, page.end);
  if (!pairs) return fail("Failed to read changed entities: " + pairs.error());
  const auto* changed = &pairs->changed;

  // A row logged under two spellings of its type is one row: it goes out once in each list.
  std::set<std::pair<std::string_view, std::string>> sent_changes, sent_deletions, sent_restorations;
  // Notes the row at the first asking, even when a later check then skips it, so it is judged once
  // per list.
  auto first_time = [](auto& sent, const db::SyncedEntity& entity, const std::string& id) {
    return sent.emplace(entity.entity_type, id).second;
  };
  // Rows the page read above and found not removed: the page's snapshot holds them so, and they are
  // no deletion.
  std::set<std::pair<std::string_view, std::string>> live;

  for (const auto& [type, id] : *changed) {
    const auto* entity = find_catch_up_entity(type);
    if (!entity || !passes_type_filter(request, *entity) || !first_time(sent_changes, *entity, id)) continue;
    auto shareable = row_matches_share_predicate(db, *entity, id);
    if (!shareable) return fail(shareable.error());
    if (!*shareable) continue;
    auto row = read_wire_row(source, db, *entity, id);
    if (!row) return fail(row.error());
    // The row is gone though its latest entry is no delete; the candidates below include it, and
    // it can go out as a deletion.
    if (!*row) continue;
    if ((*row)->deleted) {  // a removed row travels as a row only when a settlement set it aside
      auto set_aside = is_set_aside_row(db, entity->entity_type, id);
      if (!set_aside) return fail(set_aside.error());
      if (!*set_aside) continue;
    }
    if ((*row)->live) live.emplace(entity->entity_type, id);
    auto stamps = read_wire_stamps(db, *entity, id);
    if (!stamps) return fail(stamps.error());
    EntitySyncPayload p;
    p.entity_type = std::string(entity->entity_type);
    p.entity_id = id;
    p.entity_data = AnyJson{std::move((*row)->row)};
    p.field_timestamps = std::move(*stamps);
    p.sync_version = (*row)->sync_version;
    out.changes.push_back(std::move(p));
  }

  // Only the deleted list is moved out; changed still points into pairs and is read again just
  // below.
  std::vector<LoggedPair> candidates = std::move(pairs->deleted);
  {
    std::set<LoggedPair> seen(candidates.begin(), candidates.end());
    for (const auto& p : *changed)  // rows soft-deleted by a logged update
      if (seen.insert(p).second) candidates.push_back(p);
  }
  for (const auto& [type, id] : candidates) {
    const auto* entity = find_catch_up_entity(type);
    if (!entity || !passes_type_filter(request, *entity) || !first_time(sent_deletions, *entity, id)) continue;
    if (live.contains({entity->entity_type, id})) continue;
    auto stored = read_stored_state(db, *entity, id);
    if (!stored) return fail(fmt::format("Failed to read deleted {}: {}", entity->table_name, stored.error()));
    EntityDeletePayload d;
    d.entity_type = std::string(entity->entity_type);
    d.entity_id = id;
    if (!*stored) {
      if (entity->share_predicate) continue;  // nothing left to judge it by
      // With no row left there is no stored time, device or version: the version is left unset and
      // the time is now, unless a removal stamp below replaces it.
      d.deleted_at = now_text(source);
    } else {
      if (!(*stored)->deleted) continue;
      auto shareable = row_matches_share_predicate(db, *entity, id);
      if (!shareable) return fail(shareable.error());
      if (!*shareable) continue;
      d.deleted_at = (*stored)->updated_at;
      d.device_id = (*stored)->device_id;
      d.sync_version = (*stored)->sync_version;
    }
    auto set_aside = is_set_aside_row(db, entity->entity_type, id);
    if (!set_aside) return fail(set_aside.error());
    if (*set_aside) continue;  // travels as a change with is_deleted set
    // The removal goes out with its own stamp, so that receivers order it against restores.
    ASSIGN_OR_RETURN(auto removal, outgoing_removal_stamp(db, entity->entity_type, id));
    // Without a stamp the time and device set above stand.
    if (removal) {
      d.deleted_at = removal->updated_at;
      d.device_id = removal->device_id;
    }
    // The body lets the receiver write the removed row's last content before it applies the
    // deletion. A row that is gone has none, and the deletion goes without.
    auto body = load_entity_change(source, db, entity->entity_type, id);
    if (!body) return fail(body.error());
    d.body = std::move(*body);
    d.authority = read_removal_authority(db, entity->entity_type, id);
    out.deletions.push_back(std::move(d));
  }

  for (const auto& [type, id] : pairs->restored) {
    const auto* entity = find_catch_up_entity(type);
    if (!entity || !passes_type_filter(request, *entity) || !first_time(sent_restorations, *entity, id)) continue;
    auto stored = read_stored_state(db, *entity, id);
    if (!stored) return fail(fmt::format("Failed to read restored {}: {}", entity->table_name, stored.error()));
    // A row restored in this page but removed again since, or gone, is not announced as restored.
    if (!*stored || (*stored)->deleted) continue;
    auto shareable = row_matches_share_predicate(db, *entity, id);
    if (!shareable) return fail(shareable.error());
    if (!*shareable) continue;
    ASSIGN_OR_RETURN(auto removal, outgoing_removal_stamp(db, entity->entity_type, id));
    out.restorations.push_back(EntityRestorePayload{std::string(entity->entity_type), id,
                                                    removal ? removal->updated_at : (*stored)->updated_at,
                                                    removal ? removal->device_id : (*stored)->device_id,
                                                    (*stored)->sync_version});
  }

  // The id lets the sender of a later request show that its position belongs to this same log;
  // build_catch_up_response compares the two.
  auto end_id = changelog_id_at(db, page.end);
  if (!end_id) return fail(end_id.error());
  out.current_change_id = end_id->value_or("");
  out.current_version = page.end;
  out.since_version = page.start;
  return out;
}

// The length of the frame that carries `page` sealed with the practice's key. The length does not
// depend on the key, so a throwaway one measures it.
Result<std::size_t> sealed_frame_length(const SyncResponsePayload& page) {
  const crypto::Key32 key{};
  const std::string org_hash(16, '0');
  auto sealed = encrypt_sync_message(key.view(), org_hash, SyncMessage::make<MessageKind::SyncResponse>(page));
  if (!sealed) return fail(sealed.error());
  auto text = write_sync_message(*sealed);
  if (!text) return fail(text.error());
  return text->size();
}

}  // namespace

// Scales the span by how far the text overran the budget, but at least halves it, so the loop that
// calls it must end. Span 512 with budget 1000 and length 4000 gives 128; with length 1100 the
// quotient is 465 and the half, 256, is taken. The result is at least 1. The product is formed in
// 128 bits because budget times span could overflow 64.
std::int64_t shrunk_page_span(std::int64_t span, std::size_t budget, std::size_t length) {
  if (span <= 1 || length == 0) return 1;
  const auto q = static_cast<unsigned __int128>(budget) * static_cast<unsigned __int128>(span) / length;
  if (q == 0) return 1;
  return static_cast<std::int64_t>(std::min<unsigned __int128>(q, static_cast<unsigned __int128>(span / 2)));
}

const db::SyncedEntity* find_catch_up_entity(std::string_view name) {
  if (const auto* e = db::find_synced_entity_by_type(name)) return e;
  return db::find_synced_entity_by_table(name);
}

// Takes the nearest entry at or below the position, so gaps in the log do no harm: with entries at
// 7 and 9, position 8 gives the id of 7. Position 0 or less, or nothing found, gives an empty
// optional.
Result<std::optional<std::string>> changelog_id_at(db::Connection& db, std::int64_t position) {
  if (position <= 0) return std::optional<std::string>{};
  auto id = query_scalar<std::optional<std::string>>(db, "SELECT id FROM sync_changelog WHERE rowid <= ? ORDER BY rowid DESC LIMIT 1",
                                                     std::nullopt, position);
  if (!id) return fail(fmt::format("Failed to read the change at position {}: {}", position, id.error()));
  return *id;
}

Result<std::int64_t> read_changelog_head(db::Connection& db) {
  auto head = query_scalar<std::int64_t>(db, "SELECT COALESCE(MAX(rowid), 0) FROM sync_changelog", 0);
  if (!head) return fail("Failed to read sync cursor: " + head.error());
  return *head;
}

Result<std::vector<LoggedPair>> read_changed_entities(db::Connection& db, std::int64_t start, std::int64_t end) {
  auto pairs = read_page_pairs(db, start, end);
  if (!pairs) return fail("Failed to read changed entities: " + pairs.error());
  return std::move(pairs->changed);
}

Result<std::optional<BroadcastRow>> read_broadcast_row(const CatchUpSource& source, db::Connection& db,
                                                       std::string_view entity_type, std::string_view id) {
  const auto* entity = find_catch_up_entity(entity_type);
  if (!entity) return std::optional<BroadcastRow>{};
  auto stored = read_entity_row(db, entity->entity_type, id);
  if (!stored) return fail(stored.error());
  if (!*stored) return std::optional<BroadcastRow>{};
  BroadcastRow out;
  out.row = std::move(**stored);
  // The version as stored, taken before the row is trimmed to what replicates.
  std::optional<std::int64_t> version;
  // Tells a version that was read as NULL from one that is missing or of another type; the latter
  // is fetched by a query of its own.
  bool version_read = false;
  if (out.row.is_object())
    if (auto it = out.row.find("sync_version"); it != out.row.end()) {
      if (it->is_number_integer()) version = it->get<std::int64_t>(), version_read = true;
      else if (it->is_null()) version_read = true;
    }
  if (!version_read) {
    auto stored_version = query_scalar<std::optional<std::int64_t>>(
        db, fmt::format("SELECT sync_version FROM {} WHERE id = ?", entity->table_name), std::nullopt, id);
    if (!stored_version)
      return fail(fmt::format("Failed to read the version of {} {}: {}", entity->table_name, id,
                              stored_version.error()));
    version = *stored_version;
  }
  out.sync_version = version.value_or(0);
  if (out.row.is_object()) {
    // Read before the trimming below, which may take the flag out of the row.
    if (auto it = out.row.find("is_deleted"); it != out.row.end()) {
      if (it->is_boolean()) out.deleted = it->get<bool>();
      else if (it->is_number_integer()) out.deleted = it->get<std::int64_t>() != 0;
    }
    if (entity->merge_columns) {
      for (auto it = out.row.begin(); it != out.row.end();) {
        if (is_replicated(*entity, it.key()) || is_lot_quantity_column(entity->table_name, it.key())) ++it;
        else it = out.row.erase(it);
      }
    }
    // Shaping comes last and gets the trimmed row, so what the bridge adds is not cut off again.
    if (source.bridges)
      if (auto shaped = source.bridges->shape_outgoing(db, entity->table_name, id, out.row); !shaped)
        return fail(shaped.error());
  }
  return std::optional<BroadcastRow>{std::move(out)};
}

// Lets a removed row through only when it was set aside; a failed read, an unknown type and a
// missing row come back as read_broadcast_row gave them.
Result<std::optional<BroadcastRow>> load_entity_for_broadcast(const CatchUpSource& source, db::Connection& db,
                                                              std::string_view entity_type, std::string_view id) {
  auto row = read_broadcast_row(source, db, entity_type, id);
  if (!row || !*row || !(*row)->deleted) return row;
  auto set_aside = is_set_aside_row(db, entity_type, id);
  if (!set_aside) return fail(set_aside.error());
  if (!*set_aside) return std::optional<BroadcastRow>{};
  return row;
}

// A set-aside row is marked removed, meets its table's condition, and has no 'delete' as its
// latest delete or restore entry in the log. A row logged with updates alone therefore counts, as
// does one whose last such entry is a restore; one whose last is a delete is an ordinary removal.
// Types outside kRules give false.
Result<bool> is_set_aside_row(db::Connection& db, std::string_view entity_type, std::string_view id) {
  struct Rule {
    std::string_view singular, plural, condition;
  };
  static constexpr Rule kRules[] = {
      {"visit_completion", "visit_completions", "1 = 1"},
      {"visit_completion_line", "visit_completion_lines", "1 = 1"},
      {"inventory_transaction", "inventory_transactions",
       "t.reference_type = 'appointment' AND t.reference_id IS NOT NULL AND t.completion_id IS NOT NULL"},
      {"appointment_material_used", "appointment_materials_used", "t.completion_id IS NOT NULL"},
  };
  const Rule* rule = nullptr;
  for (const auto& r : kRules)
    if (entity_type == r.singular || entity_type == r.plural) rule = &r;
  if (!rule) return false;
  auto query = [&](std::string_view condition) {
    return fmt::format(
        "SELECT 1 FROM {} t WHERE t.id = ? AND COALESCE(t.is_deleted, 0) = 1 AND {} AND COALESCE((SELECT c.operation "
        "FROM sync_changelog c WHERE c.entity_id = t.id AND c.entity_type IN ('{}', '{}') AND c.operation IN "
        "('delete', 'restore') ORDER BY c.rowid DESC LIMIT 1), '') <> 'delete'",
        rule->plural, condition, rule->singular, rule->plural);
  };
  auto found = [&](std::string_view condition) -> Result<bool> {
    auto st = db.prepare_cached(query(condition));
    if (!st) return fail(st.error());
    st->bind(1, id);
    auto row = st->step();
    if (!row) return fail(row.error());
    return *row;
  };
  // Inventory movements have a second condition: one added by a purchase order's receipt is
  // checked first, then the appointment condition from kRules.
  if (rule->singular == "inventory_transaction") {
    auto receipt = found(
        "reference_type = 'purchase_order' AND transaction_type = 'add' AND reference_id IS NOT NULL AND receipt_id "
        "IS NOT NULL");
    if (!receipt) return fail(fmt::format("reading movement {}: {}", id, receipt.error()));
    if (*receipt) return true;
  }
  auto other = found(rule->condition);
  if (!other) return fail(fmt::format("reading {} {}: {}", entity_type, id, other.error()));
  return *other;
}

// Gives the row's content for a deletion's body, or none when the type is unknown, the row may not
// be shared, is gone or is not marked removed.
Result<std::optional<EntityDeleteBody>> load_entity_change(const CatchUpSource& source, db::Connection& db,
                                                           std::string_view entity_type, std::string_view id) {
  const auto* entity = find_catch_up_entity(entity_type);
  if (!entity) return std::optional<EntityDeleteBody>{};
  auto shareable = row_matches_share_predicate(db, *entity, id);
  if (!shareable) return fail(shareable.error());
  if (!*shareable) return std::optional<EntityDeleteBody>{};
  auto row = read_broadcast_row(source, db, entity_type, id);
  if (!row) return fail(row.error());
  if (!*row || !(*row)->deleted) return std::optional<EntityDeleteBody>{};
  auto stamps = read_entity_field_stamps(db, *entity, id);
  if (!stamps) return fail(stamps.error());
  return std::optional<EntityDeleteBody>{EntityDeleteBody{wire_row((*row)->row), wire_stamps(*stamps)}};
}

Result<StampMap> read_entity_field_stamps(db::Connection& db, const db::SyncedEntity& entity, std::string_view id) {
  auto stamps = read_field_timestamps(db, entity.entity_type, id);
  if (!stamps)
    return fail(fmt::format("Failed to read field stamps of {} {}: {}", entity.table_name, id, stamps.error()));
  if (entity.merge_columns) std::erase_if(*stamps, [&](const auto& kv) { return !is_replicated(entity, kv.first); });
  return stamps;
}

// No stamp comes back when none is held, when its time does not parse, or when it is the first
// second of 1970; build_page then uses the time and device it already has.
Result<std::optional<FieldTimestamp>> outgoing_removal_stamp(db::Connection& db, std::string_view entity_type,
                                                             std::string_view id) {
  const auto* entity = find_catch_up_entity(entity_type);
  auto held = read_removal_stamp(db, entity ? entity->entity_type : entity_type, id);
  if (!held) return fail(fmt::format("Failed to read the removal stamp of {} {}: {}", entity_type, id, held.error()));
  if (!*held || !parse_rfc3339((*held)->updated_at) || (*held)->updated_at.starts_with("1970-01-01T00:00:00"))
    return std::optional<FieldTimestamp>{};
  return *held;
}

// Three answers: true or false for a stored row, and none for an unknown type or a row that is not
// stored.
Result<std::optional<bool>> removed_here(db::Connection& db, std::string_view entity_type, std::string_view id) {
  const auto* entity = find_catch_up_entity(entity_type);
  if (!entity) return std::optional<bool>{};
  ASSIGN_OR_RETURN(auto stored, read_stored_state(db, *entity, id));
  if (!stored) return std::optional<bool>{};
  return std::optional<bool>(stored->deleted);
}

// Looks in the latest logged delete of the row, under either spelling of its type, for a JSON text
// member named authority. Other types, a failed read and unusable data all give none, so the
// deletion goes out without it.
std::optional<std::string> read_removal_authority(db::Connection& db, std::string_view entity_type,
                                                  std::string_view id) {
  if (!names_device_key_row(entity_type)) return std::nullopt;
  auto data = query_scalar<std::optional<std::string>>(
      db,
      "SELECT data FROM sync_changelog WHERE entity_type IN ('org_device_key', 'org_device_keys') AND entity_id = ? "
      "AND operation = 'delete' ORDER BY rowid DESC LIMIT 1",
      std::nullopt, id);
  if (!data || !*data) return std::nullopt;
  auto doc = nlohmann::json::parse(**data, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("authority");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<SyncResponsePayload> build_catch_up_response(const CatchUpSource& source, const SyncRequestPayload& request,
                                                    std::string_view own_device_id, std::size_t budget) {
  auto conn = source.pool->acquire();
  if (!conn) return fail("Failed to read sync cursor: " + conn.error());
  db::Connection& db = **conn;
  // One snapshot for the whole answer: its head, its pages and every row they name agree, and the
  // reads take no lock each.
  auto snapshot = db::Transaction::begin(db, db::Transaction::Kind::Deferred);
  if (!snapshot) return fail("Failed to read sync cursor: " + snapshot.error());

  std::int64_t start = request.since_version;
  bool restarted = false;
  // A position alone could fall inside a different log, so the id the asker stored must match as
  // well. On a mismatch the answer starts at 0 and says so, and the receiver resets its cursor. A
  // request without an id skips the check.
  if (start > 0 && !request.since_change_id.empty()) {
    auto held = changelog_id_at(db, start);
    if (!held) return fail(held.error());
    if (!*held || **held != request.since_change_id) {
      std::fputs(fmt::format("[LocalSync] the change asked from at position {} is not the one this log holds there "
                             "(restored from a backup?); answering from the start\n",
                             start)
                     .c_str(),
                 stderr);
      start = 0;
      restarted = true;
    }
  }
  auto head = read_changelog_head(db);
  if (!head) return fail(head.error());
  // If the asker is ahead of the log, say start 500 and head 120, the range is empty and the
  // answer ends below its start, which the receiver takes as the sign to begin again from 0.
  std::int64_t end = *head;
  if (start < *head && start <= std::numeric_limits<std::int64_t>::max() - kMaxPagePositions)
    end = std::min(*head, start + kMaxPagePositions);

  for (;;) {
    auto page = build_page(source, db, request, {start, end});
    if (!page) return fail(page.error());
    page->has_more = end < *head;
    // Longer ranges are measured and cut: from 1000 to 1512 with a text four times the budget, the
    // next try ends at 1128. has_more is worked out again on each try, so the cut-off positions
    // are announced.
    if (end - start >= 2) {
      auto text = write_record(*page);
      if (!text) return fail("Failed to measure a catch-up page: " + text.error());
      if (text->size() > budget) {
        end = start + shrunk_page_span(end - start, budget, text->size());
        continue;
      }
    } else if (end - start == 1) {
      // One position is answered whatever its size, as long as one sealed frame can carry it.
      page->sender_device_id = std::string(own_device_id);
      // The sender id is set first so that the measured frame includes it. A change too big for a
      // frame fails the answer, as no shorter range is left.
      auto sealed = sealed_frame_length(*page);
      if (!sealed) return fail("Failed to measure a catch-up page: " + sealed.error());
      if (*sealed > source.frame_limit)
        return fail(fmt::format("The change at position {} needs a frame of {} bytes, more than a frame may carry",
                                end, *sealed));
    }
    page->sender_device_id = std::string(own_device_id);
    // Echoed back, because read_catch_up_cursor on the asking side decides by it.
    page->retry_pass = request.retry_pass;
    page->restarted = restarted;
    return page;
  }
}

// Text that is no whole 64-bit number reads as 0, like a missing cursor, so the peer's log is
// asked for from the start. "+12" gives 12 and "-3" gives -3, while "12x" and "--3" give 0.
std::int64_t read_peer_cursor(db::Connection& db, std::string_view peer) {
  if (peer.empty()) return 0;
  auto value = query_scalar<std::optional<std::string>>(db, "SELECT value FROM settings WHERE key = ?", std::nullopt,
                                                        position_key(peer));
  if (!value || !*value) return 0;
  std::string_view text = **value;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '+' || text.front() == '-') return 0;
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return 0;
    // The lowest 64-bit value has no positive counterpart, so it is returned directly, not by
    // negation.
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return 0;
  return static_cast<std::int64_t>(magnitude);
}

std::int64_t read_peer_cursor(const db::PoolHandle& pool, std::string_view peer) {
  if (peer.empty()) return 0;
  auto conn = pool->acquire();
  if (!conn) return 0;
  return read_peer_cursor(**conn, peer);
}

// An empty id, whether none is stored or the read failed, makes the answering side skip its
// comparison.
std::string read_cursor_change_id(const db::PoolHandle& pool, std::string_view peer) {
  if (peer.empty()) return {};
  auto conn = pool->acquire();
  if (!conn) return {};
  auto value = query_scalar<std::optional<std::string>>(**conn, "SELECT value FROM settings WHERE key = ?", std::nullopt,
                                                        change_key(peer));
  if (!value || !*value) return {};
  return **value;
}

// Position and id go in with one statement, so they cannot come apart. The stored position is not
// compared: a lower one, such as the 0 of a reset, replaces it.
Status write_peer_cursor(db::Connection& db, const Clock& clock, std::string_view peer, std::int64_t position,
                         std::string_view change_id) {
  if (peer.empty()) return ok();
  const std::string now = utc_timestamp_now(clock);
  return db.execute(
      "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, ?), (?, ?, ?) ON CONFLICT(key) DO UPDATE SET value "
      "= excluded.value, updated_at = excluded.updated_at",
      position_key(peer), std::to_string(position), now, change_key(peer), change_id, now);
}

void write_peer_cursor(const db::PoolHandle& pool, const Clock& clock, std::string_view peer, std::int64_t position,
                       std::string_view change_id) {
  if (peer.empty()) return;
  auto conn = pool->acquire();
  if (!conn) return;
  (void)write_peer_cursor(**conn, clock, peer, position, change_id);
}

SyncRequestPayload carry_catch_up_cursor(const db::PoolHandle& pool, const Clock& clock, std::string_view host_id,
                                         std::int64_t host_head) {
  // Moves the earlier single cursor under this host's key, once. Insert and delete share a
  // transaction, so it is neither lost nor left for a second host to take over.
  if (!host_id.empty()) {
    auto carry = [&]() -> Status {
      auto conn = pool->acquire();
      if (!conn) return fail(conn.error());
      auto tx = db::Transaction::begin(**conn);
      if (!tx) return fail(tx.error());
      std::optional<std::string> old;
      {
        auto st = (*conn)->prepare("SELECT value FROM settings WHERE key = ?");
        if (!st) return fail(st.error());
        st->bind(1, kLastVersionKey);
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) return ok();
        old = st->opt_text(0);
      }
      // A cursor the host already has wins over the earlier one.
      if (auto r = (*conn)->execute(
              "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, ?) ON CONFLICT(key) DO NOTHING",
              position_key(host_id), old, utc_timestamp_now(clock));
          !r)
        return r;
      if (auto r = (*conn)->execute("DELETE FROM settings WHERE key = ?", kLastVersionKey); !r) return r;
      return tx->commit();
    };
    if (auto r = carry(); !r)
      std::fputs(fmt::format("[LocalSync] could not carry the earlier catch-up cursor over: {}\n", r.error()).c_str(),
                 stderr);
  }
  // A cursor beyond the host's head, say 900 against 300, cannot come from the log it has now; it
  // is set to 0 and the default request asks from the start.
  if (read_peer_cursor(pool, host_id) > host_head) {
    write_peer_cursor(pool, clock, host_id, 0, "");
    return SyncRequestPayload{};
  }
  return request_from_cursor(pool, host_id);
}

SyncRequestPayload request_from_cursor(const db::PoolHandle& pool, std::string_view peer) {
  SyncRequestPayload request;
  request.since_version = read_peer_cursor(pool, peer);
  request.since_change_id = read_cursor_change_id(pool, peer);
  return request;
}

// Call it after the answer is applied, as it compares the stored cursor with the page end. Example
// with pages 0 to 100, 100 to 200 and 200 to 250 and a row stuck in the second: the pages are read
// through, the cursor stays at 100, and a retry pass starts there. If the second page lands this
// time the pass goes on from 200, else it ends. None means there is nothing more to ask for now.
std::optional<SyncRequestPayload> read_catch_up_cursor(const db::PoolHandle& pool, const SyncResponsePayload& answer) {
  const std::int64_t cursor = read_peer_cursor(pool, answer.sender_device_id);
  SyncRequestPayload next;
  if (answer.current_version < answer.since_version) return next;
  if (answer.retry_pass) {
    // A retry pass goes on only while its pages land whole, which the cursor at the page end
    // shows; this keeps a row that cannot land from being asked for without end.
    if (answer.has_more && cursor == answer.current_version) {
      next.since_version = cursor;
      next.retry_pass = true;
      next.since_change_id = read_cursor_change_id(pool, answer.sender_device_id);
      return next;
    }
    return std::nullopt;
  }
  // On the first pass stuck rows do not stop the reading; the request follows the page end, not
  // the cursor.
  if (answer.has_more) {
    next.since_version = answer.current_version;
    next.since_change_id = answer.current_change_id;
    return next;
  }
  // The last page has been read but the cursor lags, so some page did not land whole: one retry
  // pass begins at the cursor.
  if (cursor < answer.current_version) {
    next.since_version = cursor;
    next.retry_pass = true;
    next.since_change_id = read_cursor_change_id(pool, answer.sender_device_id);
    return next;
  }
  return std::nullopt;
}

}  // namespace kalvoro::local_sync
