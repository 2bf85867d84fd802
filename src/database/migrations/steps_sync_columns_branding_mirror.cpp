// Treatment-plan link, sample flags, reservation trigger, record locks, the sync column set, the
// branding singleton, the service-material rebuild, backup settings and the member mirror.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "database/migrations/schema.hpp"
#include "database/migrations/steps.hpp"

namespace kalvoro::db::migrations {

namespace {

// Works on its own copy, so the caller's string is unchanged. The unsigned char parameter keeps
// toupper defined for bytes above 127.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// Adds whatever replication columns `table` lacks; `backfill_from` names the column whose value
// a newly added updated_at starts with. Every error is passed over: a missing table simply gains
// nothing.
void apply_sync_column_set(Connection& db, std::string_view table, std::string_view backfill_from) {
  // A failed probe counts as missing. The worst outcome is an ALTER for a column that is already
  // there, whose error is then ignored.
  auto missing = [&](std::string_view column) {
    auto present = has_column(db, table, column);
    return !present || !*present;
  };
  // An empty backfill_from means updated_at is not added at all, not merely left unfilled.
  if (!backfill_from.empty() && missing("updated_at")) {
    // ADD COLUMN cannot give existing rows a computed value such as datetime('now'), so the column
    // starts as NULL and is filled by a separate UPDATE. backfill_from has to be a real column of
    // the table; otherwise the UPDATE fails silently and the NULLs remain.
    exec_ignoring_error(db, fmt::format("ALTER TABLE {} ADD COLUMN updated_at TEXT", table));
    exec_ignoring_error(db, fmt::format("UPDATE {} SET updated_at = {} WHERE updated_at IS NULL", table, backfill_from));
  }
  // Each column has its own probe, so a table that holds only some of them gains just the rest.
  // The constant defaults also apply to existing rows, which become version 1, not deleted and not
  // sample data.
  if (missing("sync_version"))
    exec_ignoring_error(db, fmt::format("ALTER TABLE {} ADD COLUMN sync_version INTEGER DEFAULT 1", table));
  if (missing("is_deleted"))
    exec_ignoring_error(db, fmt::format("ALTER TABLE {} ADD COLUMN is_deleted INTEGER DEFAULT 0", table));
  if (missing("last_modified_device"))
    exec_ignoring_error(db, fmt::format("ALTER TABLE {} ADD COLUMN last_modified_device TEXT", table));
  if (missing("is_sample"))
    exec_ignoring_error(db, fmt::format("ALTER TABLE {} ADD COLUMN is_sample INTEGER DEFAULT 0", table));
}

}  // namespace

// Only a failing probe is reported. An error from the ALTER is dropped, so success does not
// guarantee that the column exists.
Status step_16(Connection& db, const StepContext&) {
  auto present = has_column(db, "appointments", "treatment_plan_id");
  if (!present) return fail(present.error());
  if (!*present) exec_ignoring_error(db, "ALTER TABLE appointments ADD COLUMN treatment_plan_id TEXT");
  return ok();
}

// Existing rows get 0 and so count as real data, not samples. Several of these tables pass through
// apply_sync_column_set in later steps, which then finds is_sample in place and leaves it alone.
Status step_17(Connection& db, const StepContext&) {
  static constexpr std::string_view kTables[] = {
      "patients",
      "appointments",
      "inventory_items",
      "inventory_categories",
      "services",
      "service_categories",
      "treatment_plans",
      "staff",
      "records",
      "prescriptions",
      "invoices",
      "treatment_plan_materials",
      "appointment_materials_planned",
      "appointment_materials_used",
      "appointment_services",
      "service_materials",
  };
  for (auto table : kTables) {
    auto present = has_column(db, table, "is_sample");
    if (!present) return fail(present.error());
    if (!*present) exec_ignoring_error(db, fmt::format("ALTER TABLE {} ADD COLUMN is_sample INTEGER DEFAULT 0", table));
  }
  return ok();
}

Status step_18(Connection& db, const StepContext&) {
  auto n = query_count(
      db, "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name='inventory_reservation_update_trigger'");
  if (!n) return fail(n.error());
  if (*n > 0) return ok();
  // The trigger fires when an UPDATE names reserved_quantity, and WHEN lets through only a real
  // change: going from 2 to 5 takes sync_version from 7 to 8, and a NULL version becomes 1. A
  // change to or from NULL does not pass, because != then yields NULL. The inner UPDATE does not
  // name reserved_quantity, so it cannot fire the trigger again.
  return exec(db, R"(CREATE TRIGGER inventory_reservation_update_trigger
AFTER UPDATE OF reserved_quantity ON inventory_items
FOR EACH ROW
WHEN NEW.reserved_quantity != OLD.reserved_quantity
BEGIN
  UPDATE inventory_items SET sync_version = COALESCE(sync_version, 0) + 1, updated_at = datetime('now') WHERE id = NEW.id;
END)");
}

Status step_19(Connection& db, const StepContext&) {
  for (std::string_view table : {"inventory_items", "services"}) {
    for (std::string_view column : {"locked_by", "locked_at"}) {
      auto present = has_column(db, table, column);
      if (!present) return fail(present.error());
      if (!*present)
        exec_ignoring_error(db, fmt::format("ALTER TABLE {} ADD COLUMN {} TEXT DEFAULT NULL", table, column));
    }
    // For the services table this gives idx_services_locked_by. The index comes after the column
    // loop because it needs locked_by; if that column could not be added, the index fails quietly
    // as well and a repeat run tries both again.
    const std::string index = fmt::format("idx_{}_locked_by", table);
    auto n = query_count(db, fmt::format("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name='{}'", index));
    if (!n) return fail(n.error());
    if (*n == 0) exec_ignoring_error(db, fmt::format("CREATE INDEX {} ON {}(locked_by)", index, table));
  }
  return ok();
}

// users and branding pass an empty backfill, so they get no updated_at here. The columns added now
// are read by later steps: step_21 selects the sync columns of branding by name, and step_25 does
// the same for service_materials.
Status step_20(Connection& db, const StepContext&) {
  apply_sync_column_set(db, "users", "");
  apply_sync_column_set(db, "branding", "");
  apply_sync_column_set(db, "service_materials", "created_at");

  auto scope = has_column(db, "settings", "scope");
  if (!scope || !*scope) {
    // The NOT NULL default marks every existing setting as belonging to the device. The index is
    // created only together with the column, so a database that already has scope does not get it
    // here.
    exec_ignoring_error(db, "ALTER TABLE settings ADD COLUMN scope TEXT NOT NULL DEFAULT 'device'");
    exec_ignoring_error(db, "CREATE INDEX IF NOT EXISTS idx_settings_scope ON settings(scope)");
  }
  auto version = has_column(db, "settings", "sync_version");
  // sync_version stands for all three columns: when it is present, is_deleted and
  // last_modified_device are not checked.
  if (!version || !*version) {
    exec_ignoring_error(db, "ALTER TABLE settings ADD COLUMN sync_version INTEGER DEFAULT 1");
    exec_ignoring_error(db, "ALTER TABLE settings ADD COLUMN is_deleted INTEGER DEFAULT 0");
    exec_ignoring_error(db, "ALTER TABLE settings ADD COLUMN last_modified_device TEXT");
  }
  return ok();
}

// SQLite cannot change a column's type in place, so branding is rebuilt with a TEXT id and its one
// row stored under 'singleton'. A table whose id is already TEXT is left alone. When there is no
// branding table the probe returns no row, the copy is skipped and the step ends with an empty
// table.
Status step_21(Connection& db, const StepContext&) {
  auto id_type = query_text(db, "SELECT type FROM pragma_table_info('branding') WHERE name = 'id'");
  if (!id_type) return fail(id_type.error());
  if (*id_type && upper(**id_type) == "TEXT") return ok();

  if (auto r = exec(db, "DROP TABLE IF EXISTS branding_new"); !r) return r;
  if (auto r = exec(db, R"(CREATE TABLE IF NOT EXISTS branding_new (
  id TEXT PRIMARY KEY,
  practice_name TEXT NOT NULL DEFAULT 'My Practice',
  tagline TEXT,
  logo_path TEXT,
  primary_color TEXT NOT NULL DEFAULT '#0066CC',
  secondary_color TEXT,
  accent_color TEXT,
  contact_email TEXT,
  contact_phone TEXT,
  address TEXT,
  city TEXT,
  state TEXT,
  postal_code TEXT,
  country TEXT,
  phone TEXT,
  email TEXT,
  website TEXT,
  tax_id TEXT,
  invoice_footer TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  sync_version INTEGER DEFAULT 1,
  is_deleted INTEGER DEFAULT 0,
  last_modified_device TEXT,
  is_sample INTEGER DEFAULT 0
))");
      !r) {
    return r;
  }
  auto n = query_count(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'branding'");
  if (!n) return fail(n.error());
  if (*n >= 1) {
    // Defaults apply only to columns left out of an INSERT, so the NOT NULL columns need COALESCE.
    // A NULL practice_name would otherwise break the constraint, and OR IGNORE would skip the row
    // without an error just before the old table is dropped. Columns of the new table that are not
    // listed, such as city, start at their default or NULL.
    if (auto r = exec(db, R"(INSERT OR IGNORE INTO branding_new (id, practice_name, tagline, logo_path, primary_color, secondary_color, address, phone, email, website, tax_id, invoice_footer, updated_at, sync_version, is_deleted, last_modified_device, is_sample)
SELECT 'singleton', COALESCE(practice_name, 'My Practice'), tagline, logo_path, COALESCE(primary_color, '#0066CC'), secondary_color, address, phone, email, website, tax_id, invoice_footer, COALESCE(updated_at, datetime('now')), COALESCE(sync_version, 1), COALESCE(is_deleted, 0), last_modified_device, COALESCE(is_sample, 0)
FROM branding LIMIT 1)");
        !r) {
      return r;
    }
  }
  // Sync history recorded under the old id '1' is moved to the new id so it still belongs to this
  // row. Errors are ignored, so a database without these tables can go on. Repeating the updates
  // is harmless, as no '1' rows are left to match.
  exec_ignoring_error(db, "UPDATE field_timestamps SET entity_id = 'singleton' WHERE entity_type = 'branding' AND entity_id = '1'");
  exec_ignoring_error(db, "UPDATE sync_changelog SET entity_id = 'singleton' WHERE entity_type = 'branding' AND entity_id = '1'");
  // Drop and rename must commit together. If only the drop survived, the next run would find no
  // branding, delete branding_new with the only copy of the data and create an empty table.
  return in_transaction(db, [](Connection& c) -> Status {
    if (auto r = c.exec("DROP TABLE IF EXISTS branding"); !r) return r;
    return c.exec("ALTER TABLE branding_new RENAME TO branding");
  });
}

Status step_22(Connection& db, const StepContext&) {
  apply_sync_column_set(db, "invoice_items", "created_at");
  apply_sync_column_set(db, "payments", "created_at");
  return ok();
}

// Documents take their first updated_at from uploaded_at.
Status step_23(Connection& db, const StepContext&) {
  apply_sync_column_set(db, "documents", "uploaded_at");
  return ok();
}

// Each pair is a table and the column that seeds its updated_at, which is added_at for some and
// created_at for others. service_materials was already handled in step_20; going through again
// adds only what is still missing.
Status step_24(Connection& db, const StepContext&) {
  static constexpr std::string_view kTables[][2] = {
      {"appointment_services", "added_at"},
      {"appointment_materials_planned", "created_at"},
      {"appointment_materials_used", "created_at"},
      {"treatment_plan_materials", "added_at"},
      {"service_materials", "created_at"},
      {"medications", "created_at"},
      {"prescription_items", "created_at"},
  };
  for (const auto& t : kTables) apply_sync_column_set(db, t[0], t[1]);
  return ok();
}

// A UNIQUE constraint written into CREATE TABLE cannot be dropped in SQLite, so the table is
// rebuilt without it and the same service and item may then appear in several rows. The search
// finds the word anywhere in the stored SQL, so putting UNIQUE into the new definition would make
// every run rebuild the table.
Status step_25(Connection& db, const StepContext&) {
  auto sql = query_text(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'service_materials'");
  if (!sql) return fail(sql.error());
  if (!*sql || upper(**sql).find("UNIQUE") == std::string::npos) return ok();

  if (auto r = exec(db, "DROP TABLE IF EXISTS service_materials_new"); !r) return r;
  if (auto r = exec(db, R"(CREATE TABLE IF NOT EXISTS service_materials_new (
  id TEXT PRIMARY KEY,
  service_id TEXT NOT NULL,
  item_id TEXT NOT NULL,
  quantity_needed REAL NOT NULL DEFAULT 1,
  notes TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT,
  sync_version INTEGER DEFAULT 1,
  is_deleted INTEGER DEFAULT 0,
  last_modified_device TEXT,
  is_sample INTEGER DEFAULT 0,
  FOREIGN KEY (service_id) REFERENCES services(id) ON DELETE CASCADE,
  FOREIGN KEY (item_id) REFERENCES inventory_items(id) ON DELETE CASCADE
))");
      !r) {
    return r;
  }
  // This copy has neither OR IGNORE nor COALESCE: a NULL created_at or a missing sync column stops
  // the step with an error while the old table is still whole.
  if (auto r = exec(db, R"(INSERT INTO service_materials_new (id, service_id, item_id, quantity_needed, notes, created_at, updated_at, sync_version, is_deleted, last_modified_device, is_sample)
SELECT id, service_id, item_id, quantity_needed, notes, created_at, updated_at, sync_version, is_deleted, last_modified_device, is_sample
FROM service_materials /* natural-key: every live row - a migration copies rows */)");
      !r) {
    return r;
  }
  // The indexes go in the same transaction as the swap: the rebuilt table no longer says UNIQUE,
  // so a later run would never come back to create them.
  return in_transaction(db, [](Connection& c) -> Status {
    if (auto r = c.exec("DROP TABLE IF EXISTS service_materials"); !r) return r;
    if (auto r = c.exec("ALTER TABLE service_materials_new RENAME TO service_materials"); !r) return r;
    if (auto r = c.exec("CREATE INDEX IF NOT EXISTS idx_service_materials_service ON service_materials(service_id)"); !r)
      return r;
    return c.exec("CREATE INDEX IF NOT EXISTS idx_service_materials_item ON service_materials(item_id)");
  });
}

// Removes the trigger made by step_18. From here on, a change to reserved_quantity no longer
// raises sync_version or updated_at by itself.
Status step_26(Connection& db, const StepContext&) { return exec(db, "DROP TRIGGER IF EXISTS inventory_reservation_update_trigger"); }

Status step_27(Connection& db, const StepContext&) {
  if (auto r = exec(db, R"(CREATE TABLE IF NOT EXISTS backup_settings (
  id TEXT PRIMARY KEY,
  enabled INTEGER NOT NULL DEFAULT 0,
  destination_path TEXT NOT NULL DEFAULT '',
  schedule_kind TEXT NOT NULL DEFAULT 'daily',
  schedule_hour INTEGER NOT NULL DEFAULT 2,
  schedule_minute INTEGER NOT NULL DEFAULT 0,
  schedule_day_of_week INTEGER,
  schedule_day_of_month INTEGER,
  retention_count INTEGER NOT NULL DEFAULT 7,
  last_backup_at TEXT,
  last_attempt_at TEXT,
  last_backup_path TEXT,
  last_backup_size_bytes INTEGER,
  last_backup_result TEXT,
  last_backup_error TEXT,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))");
      !r) {
    return r;
  }
  // CREATE TABLE IF NOT EXISTS leaves an existing backup_settings as it is, so a table made
  // without last_attempt_at gets the column here.
  if (auto r = add_column_if_missing(db, "backup_settings", "last_attempt_at", "TEXT"); !r) return r;
  // The settings are a single row whose other columns come from the defaults: backups off, daily
  // at 02:00, seven kept. OR IGNORE leaves a row that already exists, and the user's choices in
  // it, unchanged.
  return exec(db, "INSERT OR IGNORE INTO backup_settings (id) VALUES ('singleton')");
}

Status step_28(Connection& db, const StepContext&) { return add_column_if_missing(db, "sync_invitations", "auth_secret_b64", "TEXT"); }

// The default of 1 marks every existing staff row as local only, and also any later insert that
// leaves the column out. No foreign key ties staff.qv_user_id to the mirror, so either side can
// hold an id the other lacks.
Status step_29(Connection& db, const StepContext&) {
  if (auto r = add_column_if_missing(db, "staff", "qv_user_id", "TEXT"); !r) return r;
  if (auto r = add_column_if_missing(db, "staff", "is_legacy_local_only", "INTEGER NOT NULL DEFAULT 1"); !r) return r;
  // Table and index are two statements in one string, so this depends on exec running the whole
  // text and not just the first statement.
  return exec(db, R"(CREATE TABLE IF NOT EXISTS org_member_mirror (
  qv_user_id TEXT PRIMARY KEY,
  email TEXT NOT NULL,
  display_name TEXT NOT NULL,
  role TEXT NOT NULL,
  status TEXT NOT NULL,
  sponsored INTEGER NOT NULL DEFAULT 0,
  is_vip INTEGER NOT NULL DEFAULT 0,
  last_synced_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_org_member_mirror_status ON org_member_mirror(status);)");
}

}  // namespace kalvoro::db::migrations
