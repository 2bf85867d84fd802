// Notifications without the users key, stock locations, lots, purchase orders, images, branding
// colours, payment idempotency, reminders, tax base, fiscal fields, template cleanup, calendar
// links and invitation revocation.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "database/migrations/schema.hpp"
#include "database/migrations/steps.hpp"

namespace kalvoro::db::migrations {

namespace {

// Each column is probed first and added only when absent, so a run that stopped halfway picks up
// where it left off. With card_colors already in branding, step_53 adds just the other two. SQLite
// takes no bound parameters for names in ALTER TABLE, so table and column are pasted into the SQL
// text; pass only fixed names from code.
Status add_text_columns_bound(Connection& db, std::string_view table, std::initializer_list<std::string_view> columns) {
  for (auto column : columns) {
    auto present = has_column_bound(db, table, column);
    if (!present) return fail(present.error());
    if (*present) continue;
    if (auto r = db.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} TEXT", table, column)); !r) return r;
  }
  return ok();
}

}  // namespace

// SQLite has no ALTER TABLE form that drops a foreign key, so the table is copied into
// notifications_new without the key and then swapped in. The stored CREATE text decides whether
// there is work: once it no longer mentions FOREIGN KEY, a repeat run ends at the probe.
Status step_47(Connection& db, const StepContext&) {
  auto sql = query_text(db, "SELECT sql FROM sqlite_master WHERE type='table' AND name='notifications'");
  if (!sql) return fail(sql.error());
  // An empty result means there is no notifications table, so there is nothing to rebuild and the
  // step succeeds.
  if (!*sql) return ok();
  // sqlite_master keeps the CREATE statement as it was typed, so the text is raised to upper case
  // to match a lower-case "foreign key" too. The lambda takes unsigned char because toupper is
  // undefined for negative values.
  std::string upper = **sql;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  if (upper.find("FOREIGN KEY") == std::string::npos) return ok();

  // The leading drop clears a copy left by an interrupted run. Without it CREATE IF NOT EXISTS
  // would keep the old rows and the INSERT would collide on id. Both column lists are spelled out,
  // so the old table's column order does not matter, but a column it lacks fails the INSERT while
  // the live table is still untouched.
  if (auto r = run_all(db, {"DROP TABLE IF EXISTS notifications_new",
                            R"(CREATE TABLE IF NOT EXISTS notifications_new (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  type TEXT NOT NULL,
  title TEXT NOT NULL,
  message TEXT NOT NULL,
  entity_type TEXT,
  entity_id TEXT,
  action_url TEXT,
  is_read INTEGER DEFAULT 0,
  is_dismissed INTEGER DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  read_at TEXT,
  expires_at TEXT,
  priority TEXT DEFAULT 'normal',
  metadata TEXT
))",
                            R"(INSERT INTO notifications_new (id, user_id, type, title, message, entity_type, entity_id, action_url, is_read, is_dismissed, created_at, read_at, expires_at, priority, metadata)
SELECT id, user_id, type, title, message, entity_type, entity_id, action_url, is_read, is_dismissed, created_at, read_at, expires_at, priority, metadata
FROM notifications)"});
      !r) {
    return r;
  }
  // The indexes commit with the swap: once the key is gone a later run stops at the probe above
  // and would never come back for them.
  return in_transaction(db, [](Connection& c) {
    // The drop comes first because the rename needs the name free, and it takes the old indexes
    // with it, which is why all five are created again. If the drop were committed without the
    // rename, the next run would find no notifications table, return early and leave the rows
    // stranded in notifications_new.
    return run_all(c, {"DROP TABLE IF EXISTS notifications",
                       "ALTER TABLE notifications_new RENAME TO notifications",
                       "CREATE INDEX IF NOT EXISTS idx_notifications_created ON notifications(created_at)",
                       "CREATE INDEX IF NOT EXISTS idx_notifications_entity ON notifications(entity_type, entity_id)",
                       "CREATE INDEX IF NOT EXISTS idx_notifications_type ON notifications(type)",
                       "CREATE INDEX IF NOT EXISTS idx_notifications_unread ON notifications(user_id, is_read)",
                       "CREATE INDEX IF NOT EXISTS idx_notifications_user ON notifications(user_id)"});
  });
}

// Locations form a tree through parent_id. With foreign keys enforced, deleting a parent row turns
// its children into top-level locations instead of removing them. Setting is_deleted is an
// ordinary update and triggers none of this.
Status step_48(Connection& db, const StepContext&) {
  return run_all(db, {R"(CREATE TABLE IF NOT EXISTS inventory_locations (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'storage',
  parent_id TEXT,
  color TEXT DEFAULT '#6B7280',
  is_active INTEGER NOT NULL DEFAULT 1,
  sync_version INTEGER NOT NULL DEFAULT 1,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  last_modified_device TEXT,
  is_sample INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (parent_id) REFERENCES inventory_locations(id) ON DELETE SET NULL
))",
                      "CREATE INDEX IF NOT EXISTS idx_inventory_locations_parent ON inventory_locations(parent_id)"});
}

// There is one stock row per item and location. The UNIQUE pair does not look at is_deleted, so a
// row marked deleted still holds its place: adding the same item at the same location again has to
// reuse that row, or the insert fails. Deleting the item or the location removes the row when
// foreign keys are enforced.
Status step_49(Connection& db, const StepContext&) {
  return run_all(db, {R"(CREATE TABLE IF NOT EXISTS inventory_stock (
  id TEXT PRIMARY KEY,
  item_id TEXT NOT NULL,
  location_id TEXT NOT NULL,
  quantity REAL NOT NULL DEFAULT 0,
  reorder_point REAL,
  sync_version INTEGER NOT NULL DEFAULT 1,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  last_modified_device TEXT,
  is_sample INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (item_id) REFERENCES inventory_items(id) ON DELETE CASCADE,
  FOREIGN KEY (location_id) REFERENCES inventory_locations(id) ON DELETE CASCADE,
  UNIQUE (item_id, location_id)
))",
                      "CREATE INDEX IF NOT EXISTS idx_inventory_stock_item ON inventory_stock(item_id)",
                      "CREATE INDEX IF NOT EXISTS idx_inventory_stock_location ON inventory_stock(location_id)"});
}

// Unlike a stock row, a lot outlives its location: location_id is nullable and is set to NULL when
// the location row goes, while deleting the item removes the lot. Nothing makes lot_number unique,
// so the same number can occur more than once, even for one item.
Status step_50(Connection& db, const StepContext&) {
  if (auto r = run_all(db, {R"(CREATE TABLE IF NOT EXISTS inventory_lots (
  id TEXT PRIMARY KEY,
  item_id TEXT NOT NULL,
  location_id TEXT,
  lot_number TEXT NOT NULL,
  expiry_date TEXT,
  quantity REAL NOT NULL DEFAULT 0,
  note TEXT,
  sync_version INTEGER NOT NULL DEFAULT 1,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  last_modified_device TEXT,
  is_sample INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (item_id) REFERENCES inventory_items(id) ON DELETE CASCADE,
  FOREIGN KEY (location_id) REFERENCES inventory_locations(id) ON DELETE SET NULL
))",
                            "CREATE INDEX IF NOT EXISTS idx_inventory_lots_item ON inventory_lots(item_id)",
                            "CREATE INDEX IF NOT EXISTS idx_inventory_lots_expiry ON inventory_lots(expiry_date)"});
      !r) {
    return r;
  }
  // SQLite accepts a NOT NULL column in ADD COLUMN only with a non-null default. The 0 also
  // becomes the value of existing items, so none of them tracks lots until it is switched on.
  return add_column_if_missing(db, "inventory_items", "tracks_lots", "INTEGER NOT NULL DEFAULT 0");
}

// The order lines live as text inside the order row, starting as the empty array '[]', so there is
// no child table and an order changes as one row. The database therefore cannot check item
// references within lines, and vendor is likewise free text with no key behind it.
Status step_51(Connection& db, const StepContext&) {
  return run_all(db, {R"(CREATE TABLE IF NOT EXISTS purchase_orders (
  id TEXT PRIMARY KEY,
  vendor TEXT,
  status TEXT NOT NULL DEFAULT 'draft',
  order_date TEXT,
  expected_date TEXT,
  received_date TEXT,
  notes TEXT,
  lines TEXT NOT NULL DEFAULT '[]',
  sync_version INTEGER NOT NULL DEFAULT 1,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  last_modified_device TEXT,
  is_sample INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))",
                      "CREATE INDEX IF NOT EXISTS idx_purchase_orders_status ON purchase_orders(status)"});
}

// The first failure ends the loop. Tables already handled keep their new column and are passed
// over when the step runs again.
Status step_52(Connection& db, const StepContext&) {
  for (std::string_view table : {"inventory_items", "inventory_categories", "inventory_locations"}) {
    if (auto r = add_column_if_missing(db, table, "image_url", "TEXT"); !r) return r;
  }
  return ok();
}

Status step_53(Connection& db, const StepContext&) {
  return add_text_columns_bound(db, "branding", {"card_colors", "text_color_mode", "text_color"});
}

// The order matters: the column must exist before the UPDATE names it, and duplicates must be gone
// before the unique index is built. Say three payments share a key, rowids 5 and 8 both created at
// 10:00 and rowid 9 at 11:00: 5 keeps the key, 8 loses on rowid and 9 on time. A NULL created_at
// counts as earliest, and IS lets two NULLs tie so that rowid decides.
Status step_54(Connection& db, const StepContext&) {
  if (auto r = add_column_if_missing(db, "payments", "idempotency_key", "TEXT"); !r) return r;
  // Duplicate keys from before the index existed would make the index fail on every start and
  // lock the practice out. The earliest payment keeps its key; later ones lose theirs and stay
  // as ordinary payments.
  if (auto r = db.exec(R"(UPDATE payments SET idempotency_key = NULL
WHERE idempotency_key IS NOT NULL AND EXISTS (
  SELECT 1 FROM payments AS earlier
  WHERE earlier.idempotency_key = payments.idempotency_key
    AND (earlier.created_at < payments.created_at
         OR (earlier.created_at IS payments.created_at AND earlier.rowid < payments.rowid)
         OR (earlier.created_at IS NULL AND payments.created_at IS NOT NULL))))");
      !r) {
    return r;
  }
  // Payments without a key stay out of this partial index, so any number of them may exist. An
  // empty string is not NULL and does count as a key, so two payments with '' would collide. An
  // upsert that targets this index has to repeat its WHERE condition in the ON CONFLICT clause.
  return db.exec(
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_payments_idempotency ON payments(idempotency_key) WHERE "
      "idempotency_key IS NOT NULL");
}

Status step_55(Connection& db, const StepContext&) {
  for (std::string_view table : {"appointments", "patient_recare"}) {
    auto present = db.query_value("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = 'reminded_at'", table);
    if (!present) return fail(present.error());
    if (*present && std::holds_alternative<std::int64_t>(**present) && std::get<std::int64_t>(**present) > 0) continue;
    if (auto r = db.exec(fmt::format("ALTER TABLE {} ADD COLUMN reminded_at TEXT", table)); !r) return r;
  }
  return ok();
}

Status step_56(Connection& db, const StepContext&) { return add_column_if_missing(db, "branding", "tax_base", "TEXT"); }

// The column has no default, so invoices that already exist read NULL here and readers have to
// allow for that.
Status step_57(Connection& db, const StepContext&) { return add_column_if_missing(db, "invoices", "tax_base", "TEXT"); }

// The two tables spell the regime differently: branding has regimen_fiscal, patients has
// fiscal_regimen. Queries must use the spelling of the table they read. If the patients part
// fails, the branding columns remain and are skipped next time.
Status step_58(Connection& db, const StepContext&) {
  if (auto r = add_text_columns_bound(db, "branding", {"regimen_fiscal", "fiscal_name"}); !r) return r;
  return add_text_columns_bound(
      db, "patients", {"fiscal_rfc", "fiscal_name", "fiscal_postal_code", "fiscal_regimen", "fiscal_uso_cfdi"});
}

Status step_59(Connection& db, const StepContext&) { return add_column_if_missing(db, "branding", "acquisition_folder", "TEXT"); }

Status step_60(Connection& db, const StepContext&) {
  static constexpr std::string_view kTables[] = {
      "appointment_prescriptions", "appointment_treatment_plans", "patient_followups",
      "prescription_template_items", "prescription_templates", "treatment_plan_templates",
      "treatment_template_materials", "treatment_template_milestones",
  };
  for (auto table : kTables) {
    for (std::string_view column : {"deleted_at", "field_timestamps", "last_modified_at", "last_modified_by"}) {
      auto present = has_column_bound(db, table, column);
      if (!present) return fail(present.error());
      // SQLite refuses to drop a column that is, for example, indexed or used by a trigger. Such a
      // refusal is passed over and the column stays, so success of this step does not prove that
      // all four columns are gone. Only a failing probe stops the loop.
      if (*present) exec_ignoring_error(db, fmt::format("ALTER TABLE {} DROP COLUMN {}", table, column));
    }
  }
  return ok();
}

// An appointment has at most one link per provider, and a link marked is_deleted still occupies
// that slot. There is no foreign key to appointments, so deleting an appointment row leaves its
// link behind. external_event_id may be NULL, which lets a link exist as 'pending' before it has
// an outside event.
Status step_61(Connection& db, const StepContext&) {
  return run_all(db, {R"(CREATE TABLE IF NOT EXISTS calendar_sync_links (
  id TEXT PRIMARY KEY,
  appointment_id TEXT NOT NULL,
  provider TEXT NOT NULL DEFAULT 'microsoft',
  external_event_id TEXT,
  external_calendar_id TEXT,
  etag TEXT,
  sync_status TEXT NOT NULL DEFAULT 'pending',
  last_error TEXT,
  detail_level TEXT NOT NULL DEFAULT 'busy',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  sync_version INTEGER DEFAULT 1,
  last_modified_device TEXT,
  is_deleted INTEGER DEFAULT 0,
  is_sample INTEGER DEFAULT 0,
  UNIQUE(appointment_id, provider)
))",
                      "CREATE INDEX IF NOT EXISTS idx_cal_links_status ON calendar_sync_links(sync_status)",
                      "CREATE INDEX IF NOT EXISTS idx_cal_links_appointment ON calendar_sync_links(appointment_id)"});
}

Status step_62(Connection& db, const StepContext&) {
  auto present = has_column(db, "sync_invitations", "revoked_at");
  if (!present || !*present) {  // a failing probe counts as missing
    if (auto r = db.exec("ALTER TABLE sync_invitations ADD COLUMN revoked_at TEXT"); !r) return r;
  }
  // The index is created whether or not revoked_at was just added, since it covers a different
  // column. used_by_device must already be in the table, or the statement fails and so does the
  // step.
  return db.exec("CREATE INDEX IF NOT EXISTS idx_sync_invitations_used_by_device ON sync_invitations(used_by_device)");
}

}  // namespace kalvoro::db::migrations
