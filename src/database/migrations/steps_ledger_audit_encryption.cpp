// The stock movement ledger, lot trail, audit actor, material provenance, invoice currency and
// the rebuilds that give the stock tables their non-negative checks.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "database/migrations/schema.hpp"
#include "database/migrations/steps.hpp"

namespace kalvoro::db::migrations {

namespace {

// A probe that fails counts as a missing column: the ALTER then decides.
Status add_column_probe_tolerant(Connection& db, std::string_view table, std::string_view column,
                                 std::string_view definition) {
  // The table name is formatted into the statement while the column name is bound, so callers must
  // pass a fixed table name, never outside text. The count is 1 when the column exists and 0 when
  // it does not.
  auto v = db.query_value(fmt::format("SELECT COUNT(*) FROM pragma_table_info('{}') WHERE name = ?", table), column);
  // The result is unwrapped in three layers: the query succeeded, it returned a value, and that
  // value is an integer. Failing any layer reads as "not present" and leads to the ALTER. If the
  // column does exist after all, SQLite refuses the duplicate and that error goes back to the
  // caller.
  const bool present = v && *v && std::holds_alternative<std::int64_t>(**v) && std::get<std::int64_t>(**v) > 0;
  if (present) return ok();
  return db.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, definition));
}

// Missing text contains nothing, so the answer is false both for "no such table" and for "table
// without this phrase". Callers that must tell the two apart test the optional first.
bool contains(const std::optional<std::string>& text, std::string_view needle) {
  return text && text->find(needle) != std::string::npos;
}

// Spliced into the IN lists of step 69's copy, and kept equal to the CHECK list in
// kInventoryTransactionsTableSql. A type listed only here would fail that check and stop the copy;
// a type listed only there would be rewritten as 'unknown'.
constexpr std::string_view kMovementTypes =
    "'initial', 'add', 'restock', 'return', 'remove', 'use', 'waste', 'expired', 'adjustment', 'unknown'";

// The target columns for the copies in steps 69 and 72. Their SELECT lists match these fifteen
// names by position, so a column added or moved here has to move there too. applied_quantity is
// left out, which leaves it NULL in copied rows.
constexpr std::string_view kLedgerColumns =
    "id, item_id, transaction_type, quantity, reference_type, reference_id, notes, created_at, sync_version, "
    "is_deleted, last_modified_device, is_sample, updated_at, location_id, lot_id";

// Shared by steps 69 and 72, because SQLite drops a table's indexes along with the table and both
// steps replace the ledger. An index added to the ledger by an earlier step has to be listed here
// to survive them.
const std::vector<std::string>& ledger_indexes() {
  static const std::vector<std::string> indexes = {
      "CREATE INDEX IF NOT EXISTS idx_inv_trans_date ON inventory_transactions(created_at)",
      "CREATE INDEX IF NOT EXISTS idx_inv_trans_item ON inventory_transactions(item_id)",
      "CREATE INDEX IF NOT EXISTS idx_inv_trans_item_created ON inventory_transactions(item_id, created_at)",
      "CREATE INDEX IF NOT EXISTS idx_inv_trans_lot ON inventory_transactions(lot_id)",
      "CREATE INDEX IF NOT EXISTS idx_inv_trans_type ON inventory_transactions(transaction_type)",
  };
  return indexes;
}

// The ledger still lacks the checks that step 69 adds by copying it into a new table.
Result<bool> ledger_awaits_checked_copy(Connection& db) {
  // sqlite_master keeps the CREATE text as it was written, so looking for the constraint's wording
  // shows whether the table has it. The match is exact in case and spacing. With no ledger table
  // there is no text, and the answer is false.
  ASSIGN_OR_RETURN(auto sql, query_text(db, "SELECT sql FROM sqlite_master WHERE type='table' AND name='inventory_transactions'"));
  return sql && !contains(sql, "CHECK (transaction_type IN");
}

}  // namespace

// The one current definition of the stock movement ledger.
// Switches enforcement off on this connection, runs `body` in one transaction, switches it back
// on and confirms it. A connection whose enforcement cannot be confirmed is closed, so it can
// never serve another statement with the checks off or a transaction open.
Status rebuild_with_foreign_keys_off(Connection& db, std::string_view step,
                                     const std::function<Status(Connection&)>& body) {
  if (db.in_transaction()) {
    return outside_step_transaction(db, [&](Connection& c) { return rebuild_with_foreign_keys_off(c, step, body); });
  }
  // Nothing has been opened yet, so a failure here can return directly. From the next line on,
  // errors are held in outcome instead, because enforcement has to be switched back on before
  // leaving.
  if (auto r = db.exec("PRAGMA foreign_keys = OFF"); !r) return r;
  Status outcome = db.exec("BEGIN");
  if (outcome) {
    auto rebuilt = body(db);
    if (rebuilt) {
      outcome = db.exec("COMMIT");
    } else {
      (void)db.exec("ROLLBACK");
      // The body's own error is the one reported; the result of the ROLLBACK is discarded so that
      // it cannot hide the cause.
      outcome = rebuilt;
    }
  }
  Status on = db.exec("PRAGMA foreign_keys = ON");
  auto check = db.query_value("PRAGMA foreign_keys");
  const bool restored = check && *check && std::holds_alternative<std::int64_t>(**check) &&
                        std::get<std::int64_t>(**check) == 1;
  // Closing comes before the returns below, so the connection is discarded whichever error is then
  // reported.
  if (!restored) db.close();
  // Errors are reported in the order they arose: the rebuild itself, then the switch back on, then
  // a switch that claimed success but did not take. A caller gets ok only when all three went
  // well.
  if (!outcome) return outcome;
  if (!on) return on;
  if (!restored) {
    return fail(fmt::format(
        "{} could not restore foreign key enforcement, which means its transaction is still open; the connection "
        "was discarded rather than returned to the pool",
        step));
  }
  return ok();
}


// A const at namespace scope is local to its source file in C++. This earlier extern declaration
// gives the definition below external linkage, so other source files can refer to it.
extern const std::string_view kInventoryTransactionsTableSql;
// Parts of this text are matched literally. Step 69 replaces the opening "CREATE TABLE
// inventory_transactions" to build the table under another name, and steps 69 and 72 look for
// "CHECK (transaction_type IN" and "CHECK (quantity >= 0)" in the stored schema. Changing the
// spacing of those phrases would make a finished ledger look unfinished.
const std::string_view kInventoryTransactionsTableSql = R"(CREATE TABLE inventory_transactions (
  id TEXT PRIMARY KEY,
  item_id TEXT NOT NULL,
  transaction_type TEXT NOT NULL CHECK (transaction_type IN ('initial', 'add', 'restock', 'return', 'remove', 'use', 'waste', 'expired', 'adjustment', 'unknown')),
  quantity REAL NOT NULL CHECK (quantity >= 0),
  reference_type TEXT,
  reference_id TEXT,
  notes TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  sync_version INTEGER NOT NULL DEFAULT 1,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  last_modified_device TEXT,
  is_sample INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT,
  location_id TEXT,
  lot_id TEXT,
  -- applied_quantity: how much the movement actually changed the item's total on this device
  -- when that differs from quantity (a subtraction is applied as MAX(0, total - quantity), so
  -- taking 60 from a shelf of 50 moves the total by 50 and voiding it puts back 50). Readers
  -- take COALESCE(applied_quantity, quantity); NULL on older rows keeps their behaviour.
  -- Device-local: replication never merges it from a peer.
  applied_quantity REAL,
  FOREIGN KEY (item_id) REFERENCES inventory_items(id) ON DELETE CASCADE,
  FOREIGN KEY (location_id) REFERENCES inventory_locations(id) ON DELETE SET NULL,
  FOREIGN KEY (lot_id) REFERENCES inventory_lots(id) ON DELETE SET NULL
))";

Status step_63(Connection& db, const StepContext&) {
  // SQLite adds a NOT NULL column to a filled table only with a constant default, hence the 1 and
  // 0 here. A datetime('now') default is refused in that position, so updated_at arrives nullable
  // and is filled from created_at afterwards.
  static constexpr std::string_view kColumns[][2] = {
      {"sync_version", "INTEGER NOT NULL DEFAULT 1"}, {"is_deleted", "INTEGER NOT NULL DEFAULT 0"},
      {"last_modified_device", "TEXT"},              {"is_sample", "INTEGER NOT NULL DEFAULT 0"},
      {"updated_at", "TEXT"},                        {"location_id", "TEXT"},
  };
  for (const auto& [column, definition] : kColumns) {
    // The columns are added even when step 69 will copy the ledger, because the SELECT of that
    // copy reads each of them from the old table.
    if (auto r = add_column_probe_tolerant(db, "inventory_transactions", column, definition); !r) return r;
  }
  // A ledger without its checks is copied whole by step 69 later in this same run, which fills the
  // missing stamps and builds the index after the data: rewriting every row here first would only
  // double the work.
  ASSIGN_OR_RETURN(const bool copied_later, ledger_awaits_checked_copy(db));
  if (copied_later) return ok();
  // Touches only rows without a stamp, so running it again changes nothing and a later real update
  // time is kept.
  return run_all(db, {"UPDATE inventory_transactions SET updated_at = created_at WHERE updated_at IS NULL",
                      "CREATE INDEX IF NOT EXISTS idx_inv_trans_item_created ON inventory_transactions(item_id, created_at)"});
}

// lot_id is needed on both paths, since step 69 reads t.lot_id from the old table. Only the index
// waits for the copy: built now, it would be lost when the old table is dropped.
Status step_64(Connection& db, const StepContext&) {
  if (auto r = add_column_probe_tolerant(db, "inventory_transactions", "lot_id", "TEXT"); !r) return r;
  ASSIGN_OR_RETURN(const bool copied_later, ledger_awaits_checked_copy(db));
  if (copied_later) return ok();
  return db.exec("CREATE INDEX IF NOT EXISTS idx_inv_trans_lot ON inventory_transactions(lot_id)");
}

// Audit rows already stored get NULL here, so readers must accept an entry without an actor.
Status step_65(Connection& db, const StepContext&) { return add_column_probe_tolerant(db, "audit_log", "actor_account_id", "TEXT"); }

// The table declares no foreign keys, so deleting an appointment, a planned row or an item neither
// removes nor blocks its provenance rows. The planned_id index serves the per-plan sums taken by
// step 67 and by rederive_planned_quantity.
Status step_66(Connection& db, const StepContext&) {
  return run_all(db, {R"(CREATE TABLE IF NOT EXISTS appointment_material_sources (
  id TEXT PRIMARY KEY,
  appointment_id TEXT NOT NULL,
  planned_id TEXT NOT NULL,
  item_id TEXT NOT NULL,
  source_kind TEXT NOT NULL,
  source_id TEXT NOT NULL,
  quantity REAL NOT NULL DEFAULT 0,
  sync_version INTEGER NOT NULL DEFAULT 1,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  last_modified_device TEXT,
  is_sample INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))",
                      "CREATE INDEX IF NOT EXISTS idx_apt_material_sources_source ON appointment_material_sources(source_kind, source_id)",
                      "CREATE INDEX IF NOT EXISTS idx_apt_material_sources_apt ON appointment_material_sources(appointment_id)",
                      "CREATE INDEX IF NOT EXISTS idx_apt_material_sources_planned ON appointment_material_sources(planned_id)"});
}

// Gives each live planned row a 'legacy' source for the part its live sources do not explain.
// Planned 5 with sources of 3 gets a row of 2; with sources of 5 or 6 the remainder is 0 or -1 and
// no row is added. Once filled, the remainder is 0, so a second run finds nothing to do.
Status step_67(Connection& db, const StepContext&) {
  // The id is built from the planned id alone, for example "ams-legacy-p1-p1" for p1, so the same
  // plan yields the same id on any copy of the data. With OR IGNORE, a legacy row that was later
  // marked deleted stays deleted: its quantity no longer counts, but its id is still taken.
  return db.exec(R"(INSERT OR IGNORE INTO appointment_material_sources
  (id, appointment_id, planned_id, item_id, source_kind, source_id, quantity, sync_version, is_deleted,
   last_modified_device, is_sample, created_at, updated_at)
SELECT 'ams-legacy-' || p.id || '-' || p.id, p.appointment_id, p.id, p.item_id, 'legacy', p.id,
  p.quantity_planned - COALESCE((SELECT SUM(s.quantity) FROM appointment_material_sources s
                                 WHERE s.planned_id = p.id AND (s.is_deleted = 0 OR s.is_deleted IS NULL)), 0.0),
  1, 0, NULL, COALESCE(p.is_sample, 0), COALESCE(p.created_at, datetime('now')), datetime('now')
FROM appointment_materials_planned p
WHERE (p.is_deleted = 0 OR p.is_deleted IS NULL)
  AND p.quantity_planned - COALESCE((SELECT SUM(s.quantity) FROM appointment_material_sources s
                                     WHERE s.planned_id = p.id AND (s.is_deleted = 0 OR s.is_deleted IS NULL)), 0.0) > 0
/* natural-key: every provenance row - a migration covers what the sources leave open */)");
}

// Invoices already stored keep a NULL currency; no value is filled in for them.
Status step_68(Connection& db, const StepContext&) { return add_column_if_missing(db, "invoices", "currency", "TEXT"); }

namespace {

// The new ledger refers to its items under enforced foreign keys. A movement whose item row was
// deleted outright (a peer can deliver one) gets a deleted placeholder item with the missing id, so
// the movement keeps its history and the copy goes through. Written as schema repair: no change-log
// rows, field stamps or audit entries.
Status add_missing_ledger_items(Connection& db) {
  // DISTINCT yields one placeholder per missing item however many movements name it, and a second
  // insert of the same id would break the primary key.
  auto missing = db.prepare(
      "SELECT DISTINCT t.item_id FROM inventory_transactions t WHERE t.item_id IS NOT NULL "
      "AND NOT EXISTS (SELECT 1 FROM inventory_items i WHERE i.id = t.item_id) ORDER BY t.item_id");
  if (!missing) return fail(missing.error());
  // The ids are read to the end before anything is inserted, because the query itself looks at
  // inventory_items and should not be running while rows are added there.
  std::vector<std::string> ids;
  for (;;) {
    auto row = missing->step();
    if (!row) return fail(row.error());
    // A successful step that holds false means that the rows have run out, as opposed to the error
    // handled above.
    if (!*row) break;
    ids.push_back(missing->text(0));
  }
  if (ids.empty()) return ok();
  // An item table may not have the soft-delete column, and naming it in the INSERT would then
  // fail, so the probe chooses between two statements. In both, the placeholder is inactive with
  // zero stock, and columns not named take their table defaults.
  auto soft = has_column(db, "inventory_items", "is_deleted");
  if (!soft) return fail(soft.error());
  const std::string insert =
      *soft ? "INSERT INTO inventory_items (id, name, quantity_in_stock, is_active, is_deleted) VALUES (?, 'Unknown item', 0, 0, 1)"
            : "INSERT INTO inventory_items (id, name, quantity_in_stock, is_active) VALUES (?, 'Unknown item', 0, 0)";
  for (const auto& id : ids) {
    if (auto r = db.execute(insert, id); !r) return fail("placeholder for inventory item " + id + ": " + r.error());
    std::fprintf(stderr, "[migration] v69: stock movements name inventory item %s, which no longer exists; kept them under a deleted placeholder item\n",
                 id.c_str());
  }
  return ok();
}

}  // namespace

// Builds the checked ledger beside the old one, fills it, then swaps the names and adds the
// indexes. The old table stays whole until the swap, so a failure during the copy loses no
// movement.
Status step_69(Connection& db, const StepContext&) {
  auto sql = query_text(db, "SELECT sql FROM sqlite_master WHERE type='table' AND name='inventory_transactions'");
  if (!sql) return fail(sql.error());
  // Nothing to do without a ledger, or with one that already has the type check. The rename keeps
  // the constraint text in the stored schema, so a repeated run stops here after a completed swap.
  if (!*sql || contains(*sql, "CHECK (transaction_type IN")) return ok();
  // Steps 63 and 64 leave this table's stamps and their indexes to this copy: a movement without an
  // update stamp gets its creation time, as step 63 gives it on a checked ledger.

  std::string create(kInventoryTransactionsTableSql);
  // Only this opening phrase is replaced, giving the table its temporary name; the columns, checks
  // and foreign keys stay word for word those of the shared definition.
  const std::string from = "CREATE TABLE inventory_transactions";
  create.replace(create.find(from), from.size(), "CREATE TABLE inventory_transactions_new");
  // Values that the new constraints would refuse are converted on the way. A movement of type
  // 'gift', quantity -2 and note 'x' arrives as 'unknown', 0 and 'x [unrecognised movement type:
  // gift]'. A location or lot id with no matching row becomes NULL, since the CASE has no ELSE;
  // kept as it was, it would break a foreign key and stop the copy.
  const std::string copy = fmt::format(
      R"(INSERT INTO inventory_transactions_new ({0})
SELECT t.id, t.item_id,
  CASE WHEN t.transaction_type IN ({1}) THEN t.transaction_type ELSE 'unknown' END,
  MAX(0, t.quantity), t.reference_type, t.reference_id,
  CASE WHEN t.transaction_type IN ({1}) THEN t.notes
       ELSE TRIM(COALESCE(t.notes, '') || ' [unrecognised movement type: ' || COALESCE(t.transaction_type, '') || ']') END,
  t.created_at, COALESCE(t.sync_version, 1), COALESCE(t.is_deleted, 0), t.last_modified_device,
  COALESCE(t.is_sample, 0), COALESCE(t.updated_at, t.created_at),
  CASE WHEN t.location_id IN (SELECT id FROM inventory_locations) THEN t.location_id END,
  CASE WHEN t.lot_id IN (SELECT id FROM inventory_lots) THEN t.lot_id END
FROM inventory_transactions t)",
      kLedgerColumns, kMovementTypes);
  // Has to come before the copy: a movement without its item row would fail the new table's
  // foreign key on insert.
  if (auto r = add_missing_ledger_items(db); !r) return r;
  // The first DROP clears a half-filled table left by an interrupted run, which would otherwise
  // make the CREATE fail.
  if (auto r = run_all(db, {"DROP TABLE IF EXISTS inventory_transactions_new", create, copy}); !r) return r;
  // The drop and the rename stand or fall together. Stopping between them would leave no table
  // called inventory_transactions, and the check at the top of this step would then take that for
  // a database without a ledger and skip it.
  if (auto r = in_transaction(db, [](Connection& c) {
        return run_all(c, {"DROP TABLE IF EXISTS inventory_transactions",
                           "ALTER TABLE inventory_transactions_new RENAME TO inventory_transactions"});
      });
      !r) {
    return r;
  }
  // Index names are unique in the database. Before the swap the old table could still hold these
  // names, and IF NOT EXISTS would then quietly skip them, leaving the new ledger unindexed.
  for (const auto& index : ledger_indexes()) {
    if (auto r = db.exec(index); !r) return r;
  }
  return ok();
}

// The stored text of inventory_items answers for all three tables, because they are rebuilt in one
// transaction and so change together.
Status step_70(Connection& db, const StepContext&) {
  auto sql = query_text(db, "SELECT sql FROM sqlite_master WHERE type='table' AND name='inventory_items'");
  if (!sql) return fail(sql.error());
  if (!*sql || contains(*sql, "CHECK (quantity_in_stock >= 0)")) return ok();

  // In each entry the insert columns and the select expressions pair up by position. A stock of -3
  // is copied as 0, and a NULL reserved_quantity becomes 0 first, because MAX with a NULL argument
  // gives NULL in SQLite and the column is NOT NULL. The list is static, so the lambda below can
  // use it without a capture.
  static const std::vector<TableRebuild> kRebuilds = {
      {"inventory_items",
       R"(CREATE TABLE inventory_items (
  id TEXT PRIMARY KEY,
  category_id TEXT,
  name TEXT NOT NULL,
  description TEXT,
  sku TEXT,
  unit TEXT NOT NULL DEFAULT 'unit',
  quantity_in_stock REAL NOT NULL DEFAULT 0 CHECK (quantity_in_stock >= 0),
  min_stock_alert REAL DEFAULT 10,
  cost_per_unit REAL NOT NULL DEFAULT 0,
  supplier TEXT,
  is_active INTEGER DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  sync_version INTEGER DEFAULT 1,
  is_deleted INTEGER DEFAULT 0,
  last_modified_device TEXT,
  reserved_quantity REAL NOT NULL DEFAULT 0 CHECK (reserved_quantity >= 0),
  is_sample INTEGER DEFAULT 0,
  locked_by TEXT DEFAULT NULL,
  locked_at TEXT DEFAULT NULL,
  tracks_lots INTEGER NOT NULL DEFAULT 0,
  image_url TEXT,
  FOREIGN KEY (category_id) REFERENCES inventory_categories(id) ON DELETE SET NULL
))",
       "id, category_id, name, description, sku, unit, quantity_in_stock, min_stock_alert, cost_per_unit, supplier, "
       "is_active, created_at, updated_at, sync_version, is_deleted, last_modified_device, reserved_quantity, "
       "is_sample, locked_by, locked_at, tracks_lots, image_url",
       "id, category_id, name, description, sku, unit, MAX(0, quantity_in_stock), min_stock_alert, cost_per_unit, "
       "supplier, is_active, created_at, updated_at, sync_version, is_deleted, last_modified_device, "
       "MAX(0, COALESCE(reserved_quantity, 0)), is_sample, locked_by, locked_at, tracks_lots, image_url",
       {"CREATE INDEX IF NOT EXISTS idx_inventory_active ON inventory_items(is_active)",
        "CREATE INDEX IF NOT EXISTS idx_inventory_category ON inventory_items(category_id)",
        "CREATE INDEX IF NOT EXISTS idx_inventory_items_locked_by ON inventory_items(locked_by)",
        "CREATE INDEX IF NOT EXISTS idx_inventory_sku ON inventory_items(sku)"}},
      {"inventory_lots",
       R"(CREATE TABLE inventory_lots (
  id TEXT PRIMARY KEY,
  item_id TEXT NOT NULL,
  location_id TEXT,
  lot_number TEXT NOT NULL,
  expiry_date TEXT,
  quantity REAL NOT NULL DEFAULT 0 CHECK (quantity >= 0),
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
       "id, item_id, location_id, lot_number, expiry_date, quantity, note, sync_version, is_deleted, "
       "last_modified_device, is_sample, created_at, updated_at",
       "id, item_id, location_id, lot_number, expiry_date, MAX(0, quantity), note, sync_version, is_deleted, "
       "last_modified_device, is_sample, created_at, updated_at",
       {"CREATE INDEX IF NOT EXISTS idx_inventory_lots_expiry ON inventory_lots(expiry_date)",
        "CREATE INDEX IF NOT EXISTS idx_inventory_lots_item ON inventory_lots(item_id)"}},
      {"inventory_stock",
       R"(CREATE TABLE inventory_stock (
  id TEXT PRIMARY KEY,
  item_id TEXT NOT NULL,
  location_id TEXT NOT NULL,
  quantity REAL NOT NULL DEFAULT 0 CHECK (quantity >= 0),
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
       "id, item_id, location_id, quantity, reorder_point, sync_version, is_deleted, last_modified_device, "
       "is_sample, created_at, updated_at",
       "id, item_id, location_id, MAX(0, quantity), reorder_point, sync_version, is_deleted, last_modified_device, "
       "is_sample, created_at, updated_at",
       {"CREATE INDEX IF NOT EXISTS idx_inventory_stock_item ON inventory_stock(item_id)",
        "CREATE INDEX IF NOT EXISTS idx_inventory_stock_location ON inventory_stock(location_id)"}},
  };
  // Dropping a table with enforcement on makes SQLite delete its rows first. For inventory_items
  // that would cascade into lots, stock and movements, so this rebuild runs with enforcement off.
  return rebuild_with_foreign_keys_off(db, "v70", [](Connection& c) { return rebuild_table(c, kRebuilds); });
}

Status step_71(Connection& db, const StepContext&) {
  for (std::string_view column : {"attachment_id", "sha256"}) {
    // Unlike add_column_probe_tolerant, a failed probe ends the step here. Each column has its own
    // probe, so a run that stopped after attachment_id still adds sha256.
    auto v = db.query_value("SELECT COUNT(*) FROM pragma_table_info('documents') WHERE name = ?", column);
    if (!v) return fail(v.error());
    if (*v && std::holds_alternative<std::int64_t>(**v) && std::get<std::int64_t>(**v) > 0) continue;
    if (auto r = db.exec(fmt::format("ALTER TABLE documents ADD COLUMN {} TEXT", column)); !r) return r;
  }
  return ok();
}

Status step_72(Connection& db, const StepContext&) {
  auto sql = query_text(db, "SELECT sql FROM sqlite_master WHERE type='table' AND name='inventory_transactions'");
  if (!sql) return fail(sql.error());
  auto applied = query_count(db, "SELECT COUNT(*) FROM pragma_table_info('inventory_transactions') WHERE name = 'applied_quantity'");
  if (!applied) return fail(applied.error());
  if (!*sql) return ok();
  // Both conditions are needed to skip. A ledger made by step 69 meets them at once, since it
  // comes from the same definition with the column and the check in place.
  if (*applied == 1 && contains(*sql, "CHECK (quantity >= 0)")) return ok();

  // Movement types are copied unchanged here, so this relies on step 69 having turned unlisted
  // ones into 'unknown'; one that remained would fail the check and undo the rebuild.
  const std::vector<TableRebuild> rebuilds = {
      {"inventory_transactions", std::string(kInventoryTransactionsTableSql), std::string(kLedgerColumns),
       "id, item_id, transaction_type, MAX(0, quantity), reference_type, reference_id, notes, created_at, "
       "sync_version, is_deleted, last_modified_device, is_sample, updated_at, location_id, lot_id",
       ledger_indexes()}};
  // Enforcement can stay on, unlike in step 70: the ledger refers to items, locations and lots,
  // but no table created in these steps refers to it, so dropping it cascades nowhere.
  return in_transaction(db, [&](Connection& c) { return rebuild_table(c, rebuilds); });
}

}  // namespace kalvoro::db::migrations
