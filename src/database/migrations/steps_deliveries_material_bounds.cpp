// Delivery links of old purchase-order receipts and the non-negative material tables of visits.
#include <vector>

#include <fmt/format.h>

#include "database/migrations/steps_material_ledger.hpp"
#include "database/migrations/schema.hpp"
#include "database/migrations/steps.hpp"

namespace kalvoro::db::migrations {

// Brings old stock and visit data in line with stricter links and bounds, through two steps that
// report failure as a Status. The first ties a receipt movement to its purchase order when the
// note and the order lines single out exactly one. The second rebuilds three material tables so
// that a negative quantity can no longer be stored, then recalculates the plans that had rested on
// such rows. Its order matters: the affected plan ids are read before the rebuild, because
// clamping to zero erases the only sign of them.
Status rebuild_with_foreign_keys_off(Connection& db, std::string_view step,
                                     const std::function<Status(Connection&)>& body);

// Rebuilds the note text from each received order and compares it with the movement's note. With
// vendor 'X' the expected note is 'Received PO (X)'; with a NULL vendor the concatenation is NULL,
// COALESCE turns it into an empty string, and the expected note is 'Received PO'. Only rows whose
// reference_type is NULL are touched, so a repeated run keeps links already set.
Status step_73(Connection& db, const StepContext&) {
  // EXISTS yields 0 or 1, so a database with no live received order leaves here without scanning
  // the movements.
  auto any = query_count(
      db, "SELECT EXISTS (SELECT 1 FROM purchase_orders WHERE status = 'received' AND COALESCE(is_deleted, 0) = 0)");
  if (!any) return fail(any.error());
  if (*any == 0) return ok();
  // Only a note that begins as a receipt's can match one: the prefix test spares the other movements
  // a pass over every received order.
  constexpr std::string_view kMatching = R"(SELECT po.id FROM purchase_orders po
    WHERE po.status = 'received' AND COALESCE(po.is_deleted, 0) = 0
      AND t.notes = 'Received PO' || COALESCE(' (' || po.vendor || ')', '')
      AND po.lines LIKE '%"' || t.item_id || '"%')";
  // The subquery goes in twice through {0}: once to count the matches and once to supply the id.
  // Two orders from the same vendor holding the same item give a count of 2, and the movement
  // stays unlinked rather than taking one of them by chance. The prefix 'Received PO' is 11
  // characters long, which is the length given to substr.
  return db.exec(fmt::format(R"(UPDATE inventory_transactions AS t
SET reference_type = 'purchase_order', reference_id = ({0})
WHERE t.transaction_type = 'add' AND t.reference_type IS NULL AND t.notes IS NOT NULL
  AND substr(t.notes, 1, 11) = 'Received PO'
  AND (SELECT COUNT(*) FROM ({0})) = 1)",
                             kMatching));
}

Status step_74(Connection& db, const StepContext&) {
  // In each entry the column list and the select list must agree position by position, since the
  // copy pairs them by order. The two-argument MAX is SQLite's scalar form: -3 is copied as 0 and
  // 2.5 stays 2.5, so old rows pass the new CHECK. Static storage lets the captureless lambda
  // below use the list.
  static const std::vector<TableRebuild> kRebuilds = {
      {"appointment_material_sources",
       R"(CREATE TABLE appointment_material_sources (
  id TEXT PRIMARY KEY,
  appointment_id TEXT NOT NULL,
  planned_id TEXT NOT NULL,
  item_id TEXT NOT NULL,
  source_kind TEXT NOT NULL,
  source_id TEXT NOT NULL,
  quantity REAL NOT NULL DEFAULT 0 CHECK (quantity >= 0),
  sync_version INTEGER NOT NULL DEFAULT 1,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  last_modified_device TEXT,
  is_sample INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))",
       "id, appointment_id, planned_id, item_id, source_kind, source_id, quantity, sync_version, is_deleted, "
       "last_modified_device, is_sample, created_at, updated_at",
       "id, appointment_id, planned_id, item_id, source_kind, source_id, MAX(0, quantity), sync_version, is_deleted, "
       "last_modified_device, is_sample, created_at, updated_at",
       {"CREATE INDEX IF NOT EXISTS idx_apt_material_sources_source ON appointment_material_sources(source_kind, source_id)",
        "CREATE INDEX IF NOT EXISTS idx_apt_material_sources_apt ON appointment_material_sources(appointment_id)",
        "CREATE INDEX IF NOT EXISTS idx_apt_material_sources_planned ON appointment_material_sources(planned_id)"}},
      {"appointment_materials_planned",
       R"(CREATE TABLE appointment_materials_planned (
  id TEXT PRIMARY KEY,
  appointment_id TEXT NOT NULL,
  item_id TEXT NOT NULL,
  quantity_planned REAL NOT NULL DEFAULT 1 CHECK (quantity_planned >= 0),
  notes TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  is_sample INTEGER DEFAULT 0,
  updated_at TEXT,
  sync_version INTEGER DEFAULT 1,
  is_deleted INTEGER DEFAULT 0,
  last_modified_device TEXT,
  FOREIGN KEY (appointment_id) REFERENCES appointments(id) ON DELETE CASCADE,
  FOREIGN KEY (item_id) REFERENCES inventory_items(id) ON DELETE CASCADE
))",
       "id, appointment_id, item_id, quantity_planned, notes, created_at, is_sample, updated_at, sync_version, "
       "is_deleted, last_modified_device",
       "id, appointment_id, item_id, MAX(0, quantity_planned), notes, created_at, is_sample, updated_at, sync_version, "
       "is_deleted, last_modified_device",
       {"CREATE INDEX IF NOT EXISTS idx_apt_materials_planned_apt ON appointment_materials_planned(appointment_id)",
        "CREATE INDEX IF NOT EXISTS idx_apt_materials_planned_item ON appointment_materials_planned(item_id)"}},
      {"appointment_materials_used",
       R"(CREATE TABLE appointment_materials_used (
  id TEXT PRIMARY KEY,
  appointment_id TEXT NOT NULL,
  item_id TEXT,
  quantity_used REAL NOT NULL DEFAULT 1 CHECK (quantity_used >= 0),
  unit_cost REAL NOT NULL DEFAULT 0,
  is_other_expense INTEGER DEFAULT 0,
  other_expense_description TEXT,
  notes TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  is_sample INTEGER DEFAULT 0,
  updated_at TEXT,
  sync_version INTEGER DEFAULT 1,
  is_deleted INTEGER DEFAULT 0,
  last_modified_device TEXT,
  FOREIGN KEY (appointment_id) REFERENCES appointments(id) ON DELETE CASCADE,
  FOREIGN KEY (item_id) REFERENCES inventory_items(id) ON DELETE SET NULL
))",
       "id, appointment_id, item_id, quantity_used, unit_cost, is_other_expense, other_expense_description, notes, "
       "created_at, is_sample, updated_at, sync_version, is_deleted, last_modified_device",
       "id, appointment_id, item_id, MAX(0, quantity_used), unit_cost, is_other_expense, other_expense_description, "
       "notes, created_at, is_sample, updated_at, sync_version, is_deleted, last_modified_device",
       {"CREATE INDEX IF NOT EXISTS idx_apt_materials_used_apt ON appointment_materials_used(appointment_id)",
        "CREATE INDEX IF NOT EXISTS idx_apt_materials_used_item ON appointment_materials_used(item_id)"}},
  };
  // Runs parallel to kRebuilds by index, so a table added or moved there needs the same change
  // here. The text must equal the CHECK in the CREATE statement to the letter, because it is
  // searched for as a plain substring.
  static constexpr std::string_view kChecks[] = {"CHECK (quantity >= 0)", "CHECK (quantity_planned >= 0)",
                                                 "CHECK (quantity_used >= 0)"};
  bool needed = false;
  for (std::size_t i = 0; i < kRebuilds.size(); ++i) {
    // SQLite keeps the text of the CREATE statement in sqlite_master, which is how an existing
    // constraint is recognised.
    auto v = db.query_value("SELECT sql FROM sqlite_master WHERE type='table' AND name = ?", kRebuilds[i].table);
    if (!v) return fail(v.error());
    // One absent table ends the whole step with success, before anything has been changed.
    if (!*v || !std::holds_alternative<std::string>(**v)) return ok();
    // A single table without its CHECK is enough to have all three rebuilt.
    if (std::get<std::string>(**v).find(kChecks[i]) == std::string::npos) needed = true;
  }
  if (!needed) return ok();

  std::vector<std::string> planned_ids;
  {
    // The block ends the statement's scope before the rebuild, as SQLite can refuse to drop a
    // table that a statement is still reading.
    auto st = db.prepare(
        "SELECT DISTINCT planned_id FROM appointment_material_sources WHERE quantity < 0 /* natural-key: every "
        "provenance row - the repair finds every plan holding a negative row, whatever fed it */");
    if (!st) return fail(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      planned_ids.push_back(st->text(0));
    }
  }
  if (auto r = rebuild_with_foreign_keys_off(db, "v74", [](Connection& c) { return rebuild_table(c, kRebuilds); }); !r)
    return r;
  // Runs after the rebuild, so the new totals are drawn from clamped rows.
  for (const auto& id : planned_ids) {
    auto item = frozen::rederive_planned_quantity(db, id);
    if (!item) return fail("v74 plan re-derivation: " + item.error());
    // An empty result names no item, so there is no reservation to recompute for this plan.
    if (!*item) continue;
    if (auto r = frozen::recompute_reserved_quantity(db, **item); !r)
      return fail("v74 reservation re-derivation: " + r.error());
  }
  return ok();
}

}  // namespace kalvoro::db::migrations
