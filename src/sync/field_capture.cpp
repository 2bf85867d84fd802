/*
 * Gives the fields of a synchronised row their own write stamps in field_timestamps. Triggers on
 * the replicated tables note in sync_field_capture which columns a write really changed;
 * capture_field_changes then consumes the row's note, compares the given values with the stored
 * hashes and stamps what differs. So install_capture_triggers comes first, then the write of the
 * row, then capture_field_changes on a connection that sees that write. Without a note, the stored
 * hashes alone decide. read_capture_mark and discard_captures_after bracket writes whose notes are
 * to be thrown away.
 */
#include "sync/field_capture.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/app_context.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "store/record.hpp"
#include "sync/registry.hpp"
#include "sync/column_rules.hpp"

namespace kalvoro::db {

namespace {

// AUTOINCREMENT keeps a seq from being used again after its row is deleted. With a mark of 7 and
// row 7 consumed, a plain rowid could hand out 7 again, and discard_captures_after would miss it.
// The UNIQUE pair is the conflict target the triggers name; without it their inserts fail.
constexpr std::string_view kCreateCaptureTable =
    "CREATE TABLE IF NOT EXISTS sync_field_capture (seq INTEGER PRIMARY KEY AUTOINCREMENT, entity_type TEXT NOT "
    "NULL, entity_id TEXT NOT NULL, tracked TEXT NOT NULL, changed TEXT NOT NULL, UNIQUE (entity_type, "
    "entity_id))";

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Result<bool> capture_table_exists(Connection& db) { return db.has_table("sync_field_capture"); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Texts under which an unchanged value may have been stamped: 5 and 5.0, 1 and true, 0 and false.
std::vector<std::string> alternative_texts(const nlohmann::json& v) {
  std::vector<std::string> out;
  if (v.is_boolean()) {
    out.push_back(v.get<bool>() ? "1" : "0");
  } else if (v.is_number()) {
    // Whole numbers below 2^53 are exact as doubles, so the cast to int64 neither overflows nor
    // rounds. The finite test keeps NaN and infinity away from it.
    double d = v.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) {
      // For 1 the texts are 1, 1.0 and true; for 0 they are 0, 0.0 and false; for 5 just 5 and
      // 5.0. A fraction such as 2.5 has none.
      out.push_back(std::to_string(static_cast<std::int64_t>(d)));
      out.push_back(canonical_json(nlohmann::json(d)));
      if (d == 0) out.push_back("false");
      if (d == 1) out.push_back("true");
    }
  }
  return out;
}

// `field` and `stamp` are views: the key inside the caller's data and the stamp's text must both
// outlive write_stamps. Only the hash is owned.
struct PendingStamp {
  std::string_view field;
  std::string_view stamp;
  std::string hash;
};

// The stamps of one row, a statement per up to kStampsPerStatement of them (each count's text kept
// prepared): the row's type, id and device bound once, then field, stamp and hash per stamp.
constexpr std::size_t kStampsPerStatement = 32;

const std::string& stamps_statement(std::size_t count) {
  // Built once, on first use, and indexed by the number of stamps, so slot 0 stays empty and
  // `count` must be 1 to kStampsPerStatement. The texts never change afterwards, so the returned
  // reference stays valid.
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out(kStampsPerStatement + 1);
    for (std::size_t n = 1; n <= kStampsPerStatement; ++n) {
      std::string sql =
          "INSERT OR REPLACE INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id, "
          "value_hash) VALUES ";
      for (std::size_t i = 0; i < n; ++i) {
        // Parameters 1 to 3 are shared by the whole statement and each stamp takes the next three.
        // Two stamps give (?1, ?2, ?4, ?5, ?3, ?6), (?1, ?2, ?7, ?8, ?3, ?9); 32 stamps end at
        // ?99. write_stamps computes the same positions when binding, so change both together.
        const std::size_t at = 4 + 3 * i;
        sql += (i ? ", " : "") + std::string("(?1, ?2, ?") + std::to_string(at) + ", ?" + std::to_string(at + 1) +
               ", ?3, ?" + std::to_string(at + 2) + ")";
      }
      out[n] = std::move(sql);
    }
    return out;
  }();
  return texts[count];
}

Status write_stamps(Connection& db, std::string_view type, std::string_view id, std::string_view device,
                    const std::vector<PendingStamp>& stamps) {
  for (std::size_t from = 0; from < stamps.size(); from += kStampsPerStatement) {
    // 70 stamps go out as 32, 32 and 6. An empty list never enters the loop and succeeds without a
    // statement.
    const std::size_t n = std::min(kStampsPerStatement, stamps.size() - from);
    auto st = db.prepare_cached(stamps_statement(n));
    if (!st) return fail(st.error());
    st->bind(1, type).bind(2, id).bind(3, device);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& s = stamps[from + i];
      const int at = static_cast<int>(4 + 3 * i);
      st->bind(at, s.field).bind(at + 1, s.stamp).bind(at + 2, s.hash);
    }
    RETURN_IF_ERROR(st->run());
  }
  return ok();
}

}  // namespace

std::string quote_sql_identifier(std::string_view name) { return quote_identifier(name); }

// Compact text with members sorted by name; bytes that are not valid UTF-8 become the replacement
// character instead of throwing. Stored hashes are taken over this text, so any change to its form
// makes unchanged values look edited.
std::string canonical_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string canonical_json(const nlohmann::ordered_json& value) {
  // Re-reading into the sorted form orders the members by name at every level.
  return canonical_json(nlohmann::json::parse(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
}

// The JSON type counts: the text "5" is hashed with its quotes and differs from the number 5, and
// a null value hashes the word null.
std::string value_hash(const nlohmann::json& value) { return sha256_hex(canonical_json(value)); }

Result<std::vector<CaptureTrigger>> wanted_capture_triggers(Connection& db) {
  std::vector<CaptureTrigger> wanted;
  auto cols = db.prepare("SELECT name FROM pragma_table_info(?) ORDER BY cid");
  if (!cols) return fail(cols.error());
  for (const auto& e : synced_entities()) {
    // One prepared statement serves every table, so it has to be reset before the next name is
    // bound.
    cols->reset();
    cols->bind(1, e.table_name);
    std::vector<std::string> names;
    for (;;) {
      auto row = cols->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      names.push_back(cols->text(0));
    }
    // The triggers read NEW.id, so a table without that column gets none. A table the database
    // does not have yields no column names and drops out here as well.
    if (std::none_of(names.begin(), names.end(), [](const std::string& n) { return ascii_lower(n) == "id"; }))
      continue;
    std::vector<std::string> tracked;
    for (const auto& n : names)
      if (local_sync::is_column_accepted(e.table_name, n) && !local_sync::is_sync_metadata_column(n))
        tracked.push_back(n);
    // With no column to track, the trigger's UPDATE OF list would be empty, which is not valid
    // SQL.
    if (tracked.empty()) continue;

    const std::string table(e.table_name), type(e.entity_type);
    std::vector<std::string> quoted, changes;
    for (const auto& c : tracked) {
      quoted.push_back(quote_sql_identifier(c));
      // IS NOT treats NULL as a value: NULL to NULL is no change, NULL to 5 is one. With <> both
      // would give NULL and the second would be lost.
      changes.push_back("CASE WHEN OLD." + quote_sql_identifier(c) + " IS NOT NEW." + quote_sql_identifier(c) +
                        " THEN '" + c + ",' ELSE '' END");
    }
    // Commas at both ends let a search for ",name," match whole column names only, never the tail
    // of "first_name".
    const std::string tracked_text = "," + join(tracked, ",") + ",";
    // `changed` starts as a comma followed by each changed name and its comma. A first update of a
    // gives ",a,"; a second one changing b arrives as ",b,", loses its leading comma through
    // substr and makes ",a,b,". An update that sets a tracked column to the value it had still
    // leaves a note, just ",". A '*' from an insert stays, since every column of a new row counts
    // as written.
    wanted.push_back(
        {"sync_capture_update_" + table,
         "CREATE TRIGGER sync_capture_update_" + table + " AFTER UPDATE OF " + join(quoted, ", ") + " ON " +
             quote_sql_identifier(table) +
             " WHEN NEW.id IS NOT NULL BEGIN INSERT INTO sync_field_capture (entity_type, entity_id, tracked, "
             "changed) VALUES ('" + type + "', NEW.id, '" + tracked_text + "', ',' || " + join(changes, " || ") +
             ") ON CONFLICT (entity_type, entity_id) DO UPDATE SET changed = CASE WHEN changed = '*' THEN '*' "
             "ELSE changed || substr(excluded.changed, 2) END; END"});
    wanted.push_back({"sync_capture_insert_" + table,
                      "CREATE TRIGGER sync_capture_insert_" + table + " AFTER INSERT ON " +
                          quote_sql_identifier(table) +
                          " WHEN NEW.id IS NOT NULL BEGIN INSERT INTO sync_field_capture (entity_type, entity_id, "
                          "tracked, changed) VALUES ('" + type + "', NEW.id, '" + tracked_text +
                          "', '*') ON CONFLICT (entity_type, entity_id) DO UPDATE SET changed = '*'; END"});
  }
  return wanted;
}

Status install_capture_triggers(Connection& db) {
  auto exists = capture_table_exists(db);
  if (!exists) return fail(exists.error());
  auto wanted = wanted_capture_triggers(db);
  if (!wanted) return fail(wanted.error());

  struct Existing {
    std::string name;
    std::optional<std::string> sql;
  };
  std::vector<Existing> existing;
  {
    // In GLOB the underscore is an ordinary character, whereas LIKE would take it as a wildcard.
    // The enclosing block ends the statement before any trigger is dropped.
    auto st = db.prepare("SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND name GLOB ?");
    if (!st) return fail(st.error());
    st->bind(1, "sync_capture_*");
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      existing.push_back({st->text(0), st->opt_text(1)});
    }
  }
  // Notes left over from earlier writes would be taken for part of the next edit of the same row,
  // so their presence alone is enough to go through the transaction below.
  bool pending = false;
  if (*exists) {
    auto n = db.query_value("SELECT COUNT(*) FROM sync_field_capture");
    if (!n) return fail(n.error());
    pending = *n && std::get<std::int64_t>(**n) > 0;
  }
  std::vector<std::string> to_drop;
  for (const auto& e : existing) {
    // Name and full text must both match. A trigger whose table or column list has changed, or
    // that is no longer wanted at all, is therefore dropped, and rewording the SQL in
    // wanted_capture_triggers replaces every installed trigger.
    bool kept = e.sql && std::any_of(wanted->begin(), wanted->end(), [&](const CaptureTrigger& w) {
                  return w.name == e.name && w.sql == *e.sql;
                });
    if (!kept) to_drop.push_back(e.name);
  }
  std::vector<const CaptureTrigger*> to_create;
  for (const auto& w : *wanted) {
    bool present = std::any_of(existing.begin(), existing.end(),
                               [&](const Existing& e) { return e.name == w.name && e.sql && *e.sql == w.sql; });
    if (!present) to_create.push_back(&w);
  }
  // When the table and triggers are already as wanted and no note is waiting, no write transaction
  // is opened.
  if (*exists && to_drop.empty() && to_create.empty() && !pending) return ok();

  auto tx = Transaction::begin(db);
  if (!tx) return fail(tx.error());
  if (auto r = db.exec(kCreateCaptureTable); !r) return r;
  // Drops come before creates: a trigger whose text changed is in both lists under one name, and
  // creating it while the old one stands would fail.
  for (const auto& name : to_drop)
    if (auto r = db.exec("DROP TRIGGER IF EXISTS " + quote_sql_identifier(name)); !r) return r;
  for (const auto* w : to_create)
    if (auto r = db.exec(w->sql); !r) return r;
  if (auto r = db.exec("DELETE FROM sync_field_capture"); !r) return r;
  return tx->commit();
}

Status install_capture_triggers(const PoolHandle& pool) {
  auto conn = pool->acquire();
  if (!conn) return fail(conn.error());
  return install_capture_triggers(conn->get());
}

Status drop_capture_triggers(Connection& db) {
  // The names are gathered first so that no read of sqlite_master is open while triggers are
  // dropped. The sync_field_capture table and its notes stay; the next install_capture_triggers
  // clears them.
  std::vector<std::string> names;
  {
    auto st = db.prepare("SELECT name FROM sqlite_master WHERE type = 'trigger' AND name GLOB ?");
    if (!st) return fail(st.error());
    st->bind(1, "sync_capture_*");
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      names.push_back(st->text(0));
    }
  }
  for (const auto& n : names)
    if (auto r = db.exec("DROP TRIGGER IF EXISTS " + quote_sql_identifier(n)); !r) return r;
  return ok();
}

Status capture_field_changes(Connection& db, const AppContext& ctx, std::string_view entity_type,
                             std::string_view entity_id, const nlohmann::json& data, std::string_view device_id) {
  // Taken once, so fields edited together share a stamp unless one has to be moved past a later
  // stored one.
  const std::string stamp = next_write_stamp(ctx);

  auto exists = capture_table_exists(db);
  if (!exists) return fail(exists.error());
  std::optional<std::string> tracked, changed;
  if (*exists) {
    // Reads and consumes the note in one statement, so it cannot influence a later edit.
    // `entity_type` must be spelled as in the registry, since the triggers store that spelling.
    auto st = db.prepare_cached(
        "DELETE FROM sync_field_capture WHERE entity_type = ? AND entity_id = ? RETURNING tracked, changed");
    if (!st) return fail(st.error());
    st->bind_all(entity_type, entity_id);
    auto row = st->step();
    if (!row) return fail(row.error());
    if (*row) {
      tracked = ascii_lower(st->text(0));
      changed = st->text(1);
    }
    if (*row) {
      // Let the statement finish so the delete is complete.
      auto more = st->step();
      if (!more) return fail(more.error());
    }
  }
  // Comes after the note was consumed, so data without fields still clears it.
  if (!data.is_object()) return ok();

  // The row's stamps in one read: the loop below writes only its own fields, each once, so what it
  // finds for one field never depends on what it wrote for another.
  struct Stored {
    std::optional<std::string> hash;
    std::string updated_at;
  };
  std::unordered_map<std::string, Stored> stored_stamps;
  {
    auto st = db.prepare_cached(
        "SELECT field_name, value_hash, updated_at FROM field_timestamps WHERE entity_type = ? AND entity_id = ?");
    if (!st) return fail(st.error());
    st->bind_all(entity_type, entity_id);
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      stored_stamps.emplace(st->text(0), Stored{st->opt_text(1), st->is_null(2) ? std::string() : st->text(2)});
    }
  }
  std::vector<PendingStamp> pending;
  pending.reserve(data.size());
  // Stamps moved past a stored one that is not earlier (a peer's clock ahead of this one): the edit
  // made here is the later one. Kept apart so the views in `pending` stay valid.
  std::vector<std::string> moved;
  // The reserve is required: `pending` holds views into these strings, and growing the vector
  // could move them. At most one is added per field, so the capacity is never exceeded.
  moved.reserve(data.size());
  for (const auto& [field, value] : data.items()) {
    std::string hash = value_hash(value);
    std::string_view use = stamp;
    if (auto found = stored_stamps.find(field); found != stored_stamps.end()) {
      if (const auto& stored = found->second.hash) {
        // An unchanged value keeps its old stamp and device; stamping it again would let it beat a
        // real edit made elsewhere in the meantime. A stored stamp without a hash cannot be
        // compared and is written anew.
        if (*stored == hash) continue;
        auto alts = alternative_texts(value);
        if (std::any_of(alts.begin(), alts.end(), [&](const std::string& t) { return sha256_hex(t) == *stored; }))
          continue;
      }
      if (std::string after = stamp_after(stamp, found->second.updated_at); after != stamp) {
        moved.push_back(std::move(after));
        use = moved.back();
      }
    } else if (changed && *changed != "*") {
      // The field has no stamp yet and the note tells whether this write touched it. With tracked
      // ",name,phone,", changed ",phone," and both in the data, phone gets this write's stamp and
      // name gets kEpochStamp, so an untouched value does not pass for a fresh edit. A field the
      // triggers do not track gets this write's stamp, as does every unstamped field after an
      // insert ('*') or without a note.
      const std::string key = "," + ascii_lower(field) + ",";
      if (tracked->find(key) != std::string::npos && ascii_lower(*changed).find(key) == std::string::npos)
        use = kEpochStamp;
    }
    pending.push_back({field, use, std::move(hash)});
  }
  RETURN_IF_ERROR(write_stamps(db, entity_type, entity_id, device_id, pending));

  // The accepted staff member always travels with the assignment status, under the same stamp.
  if (entity_type == "appointment" && data.contains("assignment_status")) {
    // Read back after write_stamps, so this is the stamp just written or, when the status was
    // unchanged, the older one still standing, whose device may be another than `device_id`.
    std::string at, device;
    {
      auto st = db.prepare(
          "SELECT updated_at, device_id FROM field_timestamps WHERE entity_type = 'appointment' AND entity_id = ? "
          "AND field_name = 'assignment_status'");
      if (!st) return fail(st.error());
      st->bind(1, entity_id);
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) return ok();
      at = st->text(0);
      device = st->text(1);
    }
    // The value comes from the appointments row, not from `data`, which may lack it. With nobody
    // accepted it stays null and the hash of null is stored. The insert below replaces any stamp
    // the loop gave this field.
    nlohmann::json accepted;
    {
      auto st = db.prepare("SELECT accepted_by_staff_id FROM appointments WHERE id = ?");
      if (!st) return fail(st.error());
      st->bind(1, entity_id);
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) return ok();
      if (!st->is_null(0)) accepted = st->text(0);
    }
    auto st = db.prepare(
        "INSERT OR REPLACE INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id, "
        "value_hash) VALUES ('appointment', ?, 'accepted_by_staff_id', ?, ?, ?)");
    if (!st) return fail(st.error());
    st->bind_all(entity_id, at, device, value_hash(accepted));
    if (auto r = st->run(); !r) return r;
  }
  return ok();
}

Status stamp_removal(Connection& db, const AppContext& ctx, std::string_view entity_type, std::string_view entity_id,
                     int removed, std::string_view device_id) {
  const std::string stamp = next_write_stamp(ctx);
  // Unlike capture_field_changes, this compares no hash: each call writes a new stamp for
  // is_deleted, moved past the held one where needed, even if the flag already had this value.
  auto held = query_scalar<std::optional<std::string>>(
      db, "SELECT updated_at FROM field_timestamps WHERE entity_type = ? AND entity_id = ? AND field_name = 'is_deleted'",
      std::nullopt, entity_type, entity_id);
  if (!held) return fail(held.error());
  const std::string use = stamp_after(stamp, *held ? std::optional<std::string_view>(**held) : std::nullopt);
  auto st = db.prepare_cached(
      "INSERT OR REPLACE INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id, value_hash) "
      "VALUES (?, ?, 'is_deleted', ?, ?, ?)");
  if (!st) return fail(st.error());
  // The flag is hashed as a number, so 1 gives the hash of the text 1. A later `true` for
  // is_deleted still counts as unchanged, because alternative_texts offers 1 for it.
  st->bind_all(entity_type, entity_id, use, device_id, value_hash(nlohmann::json(removed)));
  return st->run();
}

// Take the mark before the writes whose notes are to be dropped. It is the highest seq present, or
// 0 when the table is missing or empty; 0 makes discard_captures_after remove every note.
Result<std::int64_t> read_capture_mark(Connection& db) {
  auto exists = capture_table_exists(db);
  if (!exists) return fail(exists.error());
  if (!*exists) return 0;
  auto st = db.prepare_cached("SELECT COALESCE(MAX(seq), 0) FROM sync_field_capture");
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  return *row ? st->int64(0) : 0;
}

Status discard_captures_after(Connection& db, std::int64_t mark) {
  auto exists = capture_table_exists(db);
  if (!exists) return fail(exists.error());
  if (!*exists) return ok();
  // Strictly greater, so the note at the mark itself survives: with a mark of 7, notes 8 and 9 go
  // and those up to 7 still wait for capture_field_changes.
  auto st = db.prepare_cached("DELETE FROM sync_field_capture WHERE seq > ?");
  if (!st) return fail(st.error());
  st->bind(1, mark);
  return st->run();
}

}  // namespace kalvoro::db
