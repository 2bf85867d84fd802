// Inventory: the indexes behind the paged item lists and movement histories, lot expiry kept as a
// calendar date, and movements kept append-only.
#include "database/migrations/steps.hpp"

namespace kalvoro::db::migrations {

Status step_99(Connection& db, const StepContext&) {
  static constexpr std::string_view kStatements[] = {
      // The item lists walk these in name order, so a page never sorts the table.
      "CREATE INDEX IF NOT EXISTS idx_inventory_items_list ON inventory_items(is_active, name, id)",
      "CREATE INDEX IF NOT EXISTS idx_inventory_items_category_list ON inventory_items(category_id, is_active, name, "
      "id)",
      // An item's history, newest first, a page at a time.
      "CREATE INDEX IF NOT EXISTS idx_inv_trans_item_history ON inventory_transactions(item_id, created_at, id)",
      // A lot expiry is a calendar date or nothing: any other text stored earlier moves into the note.
      "UPDATE inventory_lots SET note = TRIM(COALESCE(note, '') || ' [expiry as entered: ' || expiry_date || ']'), "
      "expiry_date = NULL WHERE expiry_date IS NOT NULL AND (date(expiry_date) IS NULL OR date(expiry_date) <> "
      "expiry_date)",
      // A movement is a fact: it is voided, never rewritten.
      "DROP TRIGGER IF EXISTS inventory_movements_append_only",
      "CREATE TRIGGER inventory_movements_append_only BEFORE UPDATE OF item_id, transaction_type, quantity, created_at "
      "ON inventory_transactions WHEN OLD.item_id IS NOT NEW.item_id OR OLD.transaction_type IS NOT "
      "NEW.transaction_type OR OLD.quantity IS NOT NEW.quantity OR OLD.created_at IS NOT NEW.created_at BEGIN "
      "SELECT RAISE(ABORT, 'A stock movement cannot be changed; void it and record a new one.'); END",
  };
  for (auto sql : kStatements) {
    if (auto r = db.exec(sql); !r) return r;
  }
  return ok();
}

}  // namespace kalvoro::db::migrations
