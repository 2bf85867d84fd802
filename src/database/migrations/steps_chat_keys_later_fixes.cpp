// Clinical, branding and practice columns, team chat, the device key directory, credentials,
// calendar link identity, stamped backfills, other-expense links, stuck changes, purchase-order
// receipts, the change capture table, tax rounding and visit completions.
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "database/migrations/schema.hpp"
#include "database/migrations/steps.hpp"
#include "database/migrations/steps_material_ledger.hpp"

namespace kalvoro::db::migrations {

namespace {

// One stamp to be written: the record's id, the text to fingerprint, and the time and device taken
// over from an existing stamp.
struct StampSource {
  std::string id, value, updated_at, device_id;
};

// Reads by position, so a query passed here must select id, value, updated_at and device_id in
// that order; steps 89 and 90 both do. The rows are copied out in full, which lets the callers
// write to field_timestamps after the read has finished.
Result<std::vector<StampSource>> read_stamp_sources(Statement& st) {
  std::vector<StampSource> out;
  for (;;) {
    auto row = st.step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    out.push_back({st.text(0), st.text(1), st.text(2), st.text(3)});
  }
}

// The last parenthesis before the quote ends the raw string and is not part of the SQL. The
// fragment is therefore balanced and leaves the CREATE TABLE open.
constexpr std::string_view kSyncColumns = R"(
  sync_version INTEGER NOT NULL DEFAULT 1,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  last_modified_device TEXT,
  is_sample INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')))";

// The head must stop after its last column with no comma and with the table's parenthesis still
// open; the comma and the closing parenthesis are added here.
std::string table_with_sync_columns(std::string_view head) { return fmt::format("{},{}\n)", head, kSyncColumns); }

// The fingerprint a field stamp keeps of a text value, as field stamps were written when steps 89
// and 90 were: SHA-256 of the value's compact JSON text.
std::string text_value_hash(const std::string& value) {
  // The quotes and escapes of the JSON text are hashed too, so abc is hashed as "abc" with its
  // quotes. Non-ASCII characters stay as UTF-8, and invalid bytes are replaced instead of
  // throwing. Changing any of these arguments could give a different fingerprint for the same
  // value.
  return sha256_hex(nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

Status step_75(Connection& db, const StepContext&) { return add_column_if_missing(db, "dental_conditions", "indication", "TEXT"); }
Status step_76(Connection& db, const StepContext&) { return add_column_if_missing(db, "branding", "invoice_thank_you", "TEXT"); }
Status step_77(Connection& db, const StepContext&) { return add_column_if_missing(db, "practice_profile", "dental_image_types", "TEXT"); }
Status step_78(Connection& db, const StepContext&) { return add_column_if_missing(db, "practice_profile", "document_categories", "TEXT"); }
Status step_79(Connection& db, const StepContext&) {
  // The column is nullable with no default, which SQLite requires when a column with REFERENCES is
  // added while foreign keys are enforced. Deleting a treatment item clears the link and keeps the
  // condition.
  return add_column_if_missing(db, "dental_conditions", "treatment_item_id",
                               "TEXT\n    REFERENCES dental_treatment_items(id) ON DELETE SET NULL");
}

// Creates the four chat tables and their indexes. The room_id columns carry no REFERENCES, so the
// schema accepts a member, message or read mark whose room is not stored yet, and deleting a room
// row removes nothing else by itself.
Status step_80(Connection& db, const StepContext&) {
  const std::string rooms = table_with_sync_columns(R"(CREATE TABLE IF NOT EXISTS chat_rooms (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  title TEXT,
  created_by TEXT)");
  const std::string members = table_with_sync_columns(R"(CREATE TABLE IF NOT EXISTS chat_room_members (
  id TEXT PRIMARY KEY,
  room_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  role TEXT NOT NULL DEFAULT 'member',
  left_at TEXT)");
  // Everything from attachment_id down is nullable, as is body, so one table can hold both plain
  // text messages and messages with a file.
  const std::string messages = table_with_sync_columns(R"(CREATE TABLE IF NOT EXISTS chat_messages (
  id TEXT PRIMARY KEY,
  room_id TEXT NOT NULL,
  sender_user_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  body TEXT,
  sent_at TEXT NOT NULL,
  attachment_id TEXT,
  file_name TEXT,
  mime TEXT,
  byte_size INTEGER,
  sha256 TEXT,
  duration_ms INTEGER)");
  const std::string read_state = table_with_sync_columns(R"(CREATE TABLE IF NOT EXISTS chat_read_state (
  id TEXT PRIMARY KEY,
  room_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  last_read_at TEXT NOT NULL)");
  // The statements are listed with each table ahead of its indexes. The index on room and sent_at
  // lets one room's messages be read in time order without a sort.
  return run_all(db, {rooms, members, "CREATE INDEX IF NOT EXISTS idx_chat_members_room ON chat_room_members(room_id)",
                      "CREATE INDEX IF NOT EXISTS idx_chat_members_user ON chat_room_members(user_id)", messages,
                      "CREATE INDEX IF NOT EXISTS idx_chat_messages_room_sent ON chat_messages(room_id, sent_at)",
                      read_state, "CREATE INDEX IF NOT EXISTS idx_chat_read_state_user ON chat_read_state(user_id)"});
}

Status step_81(Connection& db, const StepContext&) {
  // SQLite accepts a NOT NULL column on a table that may hold rows only with a non-null default,
  // so both key_epoch columns start at 0. The two time columns stay NULL on existing messages.
  static constexpr std::string_view kColumns[][3] = {
      {"chat_rooms", "key_epoch", "INTEGER NOT NULL DEFAULT 0"},
      {"chat_messages", "edited_at", "TEXT"},
      {"chat_messages", "deleted_at", "TEXT"},
      {"chat_messages", "key_epoch", "INTEGER NOT NULL DEFAULT 0"},
  };
  for (const auto& [table, column, definition] : kColumns) {
    if (auto r = add_column_if_missing_bound(db, table, column, definition); !r) return r;
  }
  const std::string reactions = table_with_sync_columns(R"(CREATE TABLE IF NOT EXISTS chat_message_reactions (
  id TEXT PRIMARY KEY,
  message_id TEXT NOT NULL,
  room_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  emoji TEXT NOT NULL)");
  // The outbox and the delivery queue are built without the shared sync columns, so their rows
  // have no version or deleted flag. The queue's index on target and seq serves reading one
  // device's envelopes in sequence; the outbox is indexed by message instead.
  return run_all(db, {reactions,
                      "CREATE INDEX IF NOT EXISTS idx_chat_reactions_message ON chat_message_reactions(message_id)",
                      R"(CREATE TABLE IF NOT EXISTS chat_outbox (
  id TEXT PRIMARY KEY,
  message_id TEXT NOT NULL,
  room_id TEXT NOT NULL,
  target_device_id TEXT NOT NULL,
  sealed_envelope BLOB NOT NULL,
  queued_at TEXT NOT NULL DEFAULT (datetime('now')),
  attempts INTEGER NOT NULL DEFAULT 0
))",
                      "CREATE INDEX IF NOT EXISTS idx_chat_outbox_message ON chat_outbox(message_id)",
                      R"(CREATE TABLE IF NOT EXISTS chat_delivery_queue (
  id TEXT PRIMARY KEY,
  target_device_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  sealed_envelope BLOB NOT NULL,
  queued_at TEXT NOT NULL DEFAULT (datetime('now'))
))",
                      "CREATE INDEX IF NOT EXISTS idx_chat_delivery_queue_target ON chat_delivery_queue(target_device_id, seq)"});
}

Status step_82(Connection& db, const StepContext&) {
  const std::string keys = table_with_sync_columns(R"(CREATE TABLE IF NOT EXISTS org_device_keys (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  public_key_b64 TEXT NOT NULL)");
  // The key is the row id, so one user can have several device keys; the index finds them by user.
  return run_all(db, {keys, "CREATE INDEX IF NOT EXISTS idx_org_device_keys_user ON org_device_keys(user_id)"});
}

Status step_83(Connection& db, const StepContext&) {
  // UNINDEXED columns are stored and returned but not searched, so a match comes from body or
  // sender_user_id. The tokenizer folds case and strips accents, so a search for muller also finds
  // Müller. The step creates the index empty and copies no existing messages into it.
  return db.exec(
      "CREATE VIRTUAL TABLE IF NOT EXISTS chat_messages_fts USING fts5(message_id UNINDEXED, room_id UNINDEXED, "
      "sent_at UNINDEXED, sender_user_id, body, tokenize = 'unicode61 remove_diacritics 2')");
}

Status step_84(Connection& db, const StepContext&) {
  if (auto r = add_column_if_missing_bound(db, "org_device_keys", "identity_assertion", "TEXT"); !r) return r;
  // Keys already in the table get 0 here and no assertion.
  return add_column_if_missing_bound(db, "org_device_keys", "identity_verified", "INTEGER NOT NULL DEFAULT 0");
}

// Queues sealed room keys per device, in seq order. The unique index allows one queued key for a
// given device, room and epoch, so an insert that repeats those three conflicts even under a new
// id. The index can be made without a check for duplicates because a newly created table is empty.
Status step_85(Connection& db, const StepContext&) {
  return run_all(db, {R"(CREATE TABLE IF NOT EXISTS chat_room_key_queue (
  id TEXT PRIMARY KEY,
  for_device_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  room_id TEXT NOT NULL,
  key_epoch INTEGER NOT NULL,
  sealed_key_b64 TEXT NOT NULL,
  queued_at TEXT NOT NULL DEFAULT (datetime('now'))
))",
                      "CREATE INDEX IF NOT EXISTS idx_chat_room_key_queue_target ON chat_room_key_queue(for_device_id, seq)",
                      "CREATE UNIQUE INDEX IF NOT EXISTS idx_chat_room_key_queue_natural ON chat_room_key_queue(for_device_id, room_id, key_epoch)"});
}

Status step_86(Connection& db, const StepContext&) { return add_column_if_missing(db, "member_specialties", "license_number", "TEXT"); }

// Gives calendar links an id built from their content: appointment a1 with provider google becomes
// cal-a1-google. Links that already have that form are left out, so a second run changes nothing.
Status step_87(Connection& db, const StepContext&) {
  return in_transaction(db, [](Connection& c) -> Status {
    // Stamps and change log entries are moved before the links themselves. They find their new id
    // by looking up the link under its old one, and once the links are renamed that lookup would
    // match nothing. The shared transaction keeps a failure from leaving them pointing at ids no
    // link has.
    for (std::string_view table : {"field_timestamps", "sync_changelog"}) {
      auto r = c.execute(
          fmt::format("UPDATE {0} SET entity_id = ( SELECT 'cal-' || l.appointment_id || '-' || l.provider FROM "
                      "calendar_sync_links l WHERE l.id = {0}.entity_id ) WHERE entity_type = ? AND entity_id IN ( "
                      "SELECT id FROM calendar_sync_links WHERE id <> 'cal-' || appointment_id || '-' || provider )",
                      table),
          "calendar_sync_link");
      if (!r) return r;
    }
    return c.exec(
        "UPDATE calendar_sync_links SET id = 'cal-' || appointment_id || '-' || provider WHERE id <> 'cal-' || "
        "appointment_id || '-' || provider");
  });
}

Status step_88(Connection& db, const StepContext&) {
  // Deleted rows become live rows with quantity 0. Both columns change in one statement, so no row
  // comes back with its old quantity.
  return db.exec(
      "UPDATE appointment_material_sources SET quantity = 0, is_deleted = 0 WHERE is_deleted = 1 "
      "/* natural-key: every provenance row - a migration normalises spent shares */");
}

Status step_89(Connection& db, const StepContext&) {
  if (auto r = add_column_if_missing(db, "appointments", "accepted_by_staff_id", "TEXT"); !r) return r;
  // An assignment that has a status other than pending is taken as accepted by the staff member it
  // names. Rows with a value already set, no staff or no status are left alone.
  if (auto r = db.exec(
          "UPDATE appointments SET accepted_by_staff_id = staff_id WHERE accepted_by_staff_id IS NULL AND staff_id "
          "IS NOT NULL AND assignment_status IS NOT NULL AND assignment_status <> 'pending'");
      !r) {
    return r;
  }
  // The new field takes its time and device from the stamp on assignment_status. Two databases
  // holding the same appointment and stamp therefore derive the same row, which the time of the
  // migration would not give. Appointments without that stamp get none, and those already stamped
  // for the new field are skipped.
  auto st = db.prepare(R"(SELECT a.id, a.accepted_by_staff_id, f.updated_at, f.device_id
FROM appointments a JOIN field_timestamps f
  ON f.entity_type = 'appointment' AND f.entity_id = a.id AND f.field_name = 'assignment_status'
WHERE a.accepted_by_staff_id IS NOT NULL
  AND NOT EXISTS (SELECT 1 FROM field_timestamps x WHERE x.entity_type = 'appointment' AND x.entity_id = a.id
                  AND x.field_name = 'accepted_by_staff_id'))");
  if (!st) return fail(st.error());
  auto rows = read_stamp_sources(*st);
  if (!rows) return fail(rows.error());
  return in_transaction(db, [&](Connection& c) -> Status {
    for (const auto& r : *rows) {
      // The staff id is hashed as the field's value, in the same form as other text stamps. OR
      // IGNORE leaves an existing stamp in place if the insert would conflict with it.
      auto ins = c.execute(
          "INSERT OR IGNORE INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id, "
          "value_hash) VALUES ('appointment', ?, 'accepted_by_staff_id', ?, ?, ?)",
          r.id, r.updated_at, r.device_id, text_value_hash(r.value));
      if (!ins) return ins;
    }
    return ok();
  });
}

Status step_90(Connection& db, const StepContext&) {
  // The second entry is an SQL expression, not a column name. For appointments it joins date and
  // start time with a space, and a NULL in either leaves reminded_for NULL. For recare, COALESCE
  // keeps a missing due date from giving NULL, which the stamp query below would skip.
  static constexpr std::string_view kTables[][3] = {
      {"appointments", "date || ' ' || start_time", "appointment"},
      {"patient_recare", "COALESCE(next_due_at, '')", "patient_recare"},
  };
  for (const auto& [table, slot, entity_type] : kTables) {
    if (auto r = add_column_if_missing_bound(db, table, "reminded_for", "TEXT"); !r) return r;
    // Table and expression are formatted into the text because SQLite cannot bind them as
    // parameters; both come from the constant list above. Rows that were never reminded keep NULL.
    if (auto r = db.exec(fmt::format(
            "UPDATE {} SET reminded_for = {} WHERE reminded_for IS NULL AND reminded_at IS NOT NULL", table, slot));
        !r) {
      return r;
    }
    auto st = db.prepare(fmt::format(R"(SELECT t.id, t.reminded_for, f.updated_at, f.device_id
FROM {} t JOIN field_timestamps f ON f.entity_type = ? AND f.entity_id = t.id AND f.field_name = 'reminded_at'
WHERE t.reminded_for IS NOT NULL
  AND NOT EXISTS (SELECT 1 FROM field_timestamps x WHERE x.entity_type = ? AND x.entity_id = t.id
                  AND x.field_name = 'reminded_for'))",
                                     table));
    if (!st) return fail(st.error());
    // The query has two placeholders for the same entity type, one for the source stamp and one
    // for the check that no stamp exists yet.
    st->bind_all(entity_type, entity_type);
    auto rows = read_stamp_sources(*st);
    if (!rows) return fail(rows.error());
    const std::string type(entity_type);
    // Each table's stamps are written in their own transaction, before the next table is started.
    // On a repeated run the filters on reminded_for and on existing stamps pass over what is
    // already done.
    if (auto r = in_transaction(db, [&](Connection& c) -> Status {
          for (const auto& row : *rows) {
            auto ins = c.execute(
                "INSERT OR IGNORE INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id, "
                "value_hash) VALUES (?, ?, 'reminded_for', ?, ?, ?)",
                type, row.id, row.updated_at, row.device_id, text_value_hash(row.value));
            if (!ins) return ins;
          }
          return ok();
        });
        !r) {
      return r;
    }
  }
  return ok();
}

Status step_91(Connection& db, const StepContext&) {
  return in_transaction(db, [](Connection& c) -> Status {
    // The item ids have to be noted before the links are cleared, since afterwards no row tells
    // which items the other expenses pointed to. DISTINCT means an item used in several rows is
    // recomputed once.
    std::vector<std::string> items;
    {
      auto st = c.prepare(
          "SELECT DISTINCT item_id FROM appointment_materials_used WHERE is_other_expense = 1 AND item_id IS NOT NULL");
      if (!st) return fail(st.error());
      for (;;) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        items.push_back(st->text(0));
      }
    }
    if (auto r = c.exec("UPDATE appointment_materials_used SET item_id = NULL WHERE is_other_expense = 1 AND item_id IS NOT NULL");
        !r) {
      return r;
    }
    // Reservations are worked out again after the update, so the calculation sees the expense rows
    // without their item. An error here fails the whole transaction and the links come back.
    for (const auto& item : items) {
      if (auto r = frozen::recompute_reserved_quantity(c, item); !r) return fail("v91 reservation re-derivation: " + r.error());
    }
    return ok();
  });
}

// Nullable, so keys queued before this column existed stay valid with no sender recorded.
Status step_92(Connection& db, const StepContext&) { return add_column_if_missing(db, "chat_room_key_queue", "sender_device_id", "TEXT"); }

Status step_93(Connection& db, const StepContext&) {
  // The first table holds one row per record and peer, so the same record can be stuck for one
  // device and not for another, with its own count and times. The second holds a single row per
  // entity type.
  return run_all(db, {R"(CREATE TABLE IF NOT EXISTS sync_stuck_changes (
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  peer_device_id TEXT NOT NULL,
  failed_passes INTEGER NOT NULL,
  first_failed_at TEXT NOT NULL,
  last_failed_at TEXT NOT NULL,
  PRIMARY KEY (entity_type, entity_id, peer_device_id)
))",
                      R"(CREATE TABLE IF NOT EXISTS sync_undelivered_report (
  entity_type TEXT PRIMARY KEY,
  records INTEGER NOT NULL,
  reported_at TEXT NOT NULL
))"});
}

Status step_95(Connection& db, const StepContext&) {
  static constexpr std::string_view kColumns[][3] = {
      {"inventory_transactions", "receipt_id", "ALTER TABLE inventory_transactions ADD COLUMN receipt_id TEXT"},
      {"purchase_orders", "withdrawal", "ALTER TABLE purchase_orders ADD COLUMN withdrawal INTEGER NOT NULL DEFAULT 0"},
  };
  for (const auto& [table, column, alter] : kColumns) {
    // The table name is formatted in and the column name is bound. A count above 0 means the
    // column exists and the ALTER, which would fail on a duplicate, is skipped.
    auto v = db.query_value(fmt::format("SELECT COUNT(*) FROM pragma_table_info('{}') WHERE name = ?", table), column);
    if (!v) return fail(v.error());
    if (*v && std::holds_alternative<std::int64_t>(**v) && std::get<std::int64_t>(**v) > 0) continue;
    if (auto r = db.exec(alter); !r) return r;
  }
  // lot_id is NOT NULL because SQLite treats NULLs in a key as distinct: with NULL for stock
  // without a lot, the same order and item could be stored twice.
  if (auto r = run_all(db, {"CREATE TABLE IF NOT EXISTS po_receipt_baselines (purchase_order_id TEXT NOT NULL, item_id "
                            "TEXT NOT NULL, lot_id TEXT NOT NULL DEFAULT '', value_before REAL NOT NULL, PRIMARY KEY "
                            "(purchase_order_id, item_id, lot_id))",
                            "CREATE INDEX IF NOT EXISTS idx_inv_trans_reference ON inventory_transactions(reference_id)"});
      !r) {
    return r;
  }
  const std::string table = "purchase_orders";
  // Two tests that differ on deleted deliveries. Bringing a deleted order back takes a delivery
  // that is still live, while the received status also counts deliveries that were deleted later.
  const std::string live_delivery =
      "EXISTS (SELECT 1 FROM inventory_transactions d WHERE d.reference_type = 'purchase_order' AND d.reference_id = " +
      table + ".id AND d.transaction_type = 'add' AND COALESCE(d.is_deleted, 0) = 0)";
  const std::string any_delivery =
      "EXISTS (SELECT 1 FROM inventory_transactions d WHERE d.reference_type = 'purchase_order' AND d.reference_id = " +
      table + ".id AND d.transaction_type = 'add')";
  // Withdrawal is tested first, so a cancelled order stays cancelled even with goods delivered. An
  // order at level 0 whose one delivery was deleted becomes received, and one without deliveries
  // keeps its status.
  const std::string derived =
      "CASE WHEN withdrawal >= 1 THEN 'cancelled' WHEN " + any_delivery + " THEN 'received' ELSE status END";
  return in_transaction(db, [&](Connection& c) {
    // The order matters: the revival looks for level 2 and the status expression reads the level,
    // so both levels are set first. A deleted order with a live delivery ends at level 2, no
    // longer deleted, with status cancelled. The last condition avoids rewriting rows whose status
    // is already right.
    return run_all(
        c, {"UPDATE purchase_orders SET withdrawal = 2 WHERE COALESCE(is_deleted, 0) = 1 AND withdrawal < 2",
            "UPDATE purchase_orders SET withdrawal = 1 WHERE COALESCE(is_deleted, 0) = 0 AND status = 'cancelled' AND "
            "withdrawal = 0",
            "UPDATE purchase_orders SET is_deleted = 0 WHERE withdrawal = 2 AND COALESCE(is_deleted, 0) = 1 AND " +
                live_delivery,
            "UPDATE purchase_orders SET status = " + derived + " WHERE status <> " + derived});
  });
}

Status step_96(Connection& db, const StepContext&) {
  // The unique pair allows one row per record, so a further change to a captured record has to
  // update or replace its row. AUTOINCREMENT keeps a seq from being used again after its row is
  // deleted.
  return db.exec(R"(CREATE TABLE IF NOT EXISTS sync_field_capture (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  tracked TEXT NOT NULL,
  changed TEXT NOT NULL,
  UNIQUE (entity_type, entity_id)
))");
}

Status step_97(Connection& db, const StepContext&) {
  // Step 94 already adds the invoices column, because its check of old rows reads it; asking again
  // leaves an existing column as it is.
  if (auto r = ensure_tax_rounding_column(db, "branding"); !r) return r;
  return ensure_tax_rounding_column(db, "invoices");
}

Status step_98(Connection& db, const StepContext&) {
  return in_transaction(db, [](Connection& c) -> Status {
    // The columns come before the statements below because two of the indexes name completion_id.
    // Existing rows get NULL there, which means no completion is recorded for them.
    for (std::string_view table : {"appointment_materials_used", "inventory_transactions"}) {
      auto v = c.query_value(fmt::format("SELECT COUNT(*) FROM pragma_table_info('{}') WHERE name = ?", table),
                             "completion_id");
      if (!v) return fail(v.error());
      if (*v && std::holds_alternative<std::int64_t>(**v) && std::get<std::int64_t>(**v) > 0) continue;
      if (auto r = c.exec(fmt::format("ALTER TABLE {} ADD COLUMN completion_id TEXT", table)); !r) return r;
    }
    // A line repeats the appointment id, so the index on appointment, completion and used_id can
    // find a visit's lines without joining visit_completions. item_id is nullable because an
    // other-expense line may have no item, as step 91 leaves them in appointment_materials_used.
    return run_all(
        c, {"CREATE TABLE IF NOT EXISTS visit_completions (id TEXT PRIMARY KEY, appointment_id TEXT NOT NULL, "
            "created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT, sync_version INTEGER DEFAULT 1, "
            "is_deleted INTEGER DEFAULT 0, last_modified_device TEXT)",
            "CREATE TABLE IF NOT EXISTS visit_completion_lines (id TEXT PRIMARY KEY, completion_id TEXT NOT NULL, "
            "appointment_id TEXT NOT NULL, used_id TEXT NOT NULL, item_id TEXT, quantity_used REAL NOT NULL, "
            "unit_cost REAL NOT NULL, is_other_expense INTEGER NOT NULL DEFAULT 0, other_expense_description TEXT, "
            "removed INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at "
            "TEXT, sync_version INTEGER DEFAULT 1, is_deleted INTEGER DEFAULT 0, last_modified_device TEXT)",
            "CREATE INDEX IF NOT EXISTS idx_visit_completions_apt ON visit_completions(appointment_id)",
            "CREATE INDEX IF NOT EXISTS idx_visit_completion_lines_apt ON visit_completion_lines(appointment_id, "
            "completion_id, used_id)",
            "CREATE INDEX IF NOT EXISTS idx_apt_materials_used_completion ON appointment_materials_used(appointment_id, "
            "completion_id)",
            "CREATE INDEX IF NOT EXISTS idx_inv_trans_ref_completion ON inventory_transactions(reference_type, "
            "reference_id, completion_id)"});
  });
}

}  // namespace kalvoro::db::migrations
