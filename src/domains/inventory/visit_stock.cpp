#include "domains/inventory/visit_stock.hpp"

#include <algorithm>

#include "core/app_context.hpp"
#include "core/ids.hpp"
#include "core/text_fold.hpp"

namespace kalvoro::db::inventory {

namespace {

struct Movement {
  std::string id;
  Units quantity = 0;
  std::optional<std::string> lot_id;
  std::optional<std::string> notes;
};

bool blank(const std::optional<std::string>& s) { return !s || trim_unicode_space(*s).empty(); }

// One movement per row, all at one write stamp, each logged as created.
Result<std::vector<std::string>> insert_movements(WriteTransaction& tx, std::string_view type,
                                                  const VisitStockMove& move, const std::vector<Movement>& rows) {
  const std::string stamp = next_write_stamp(tx.context());
  ASSIGN_OR_RETURN(auto st, tx.db().prepare_cached(
                                "INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, "
                                "reference_type, reference_id, notes, created_at, lot_id, completion_id) VALUES (?, ?, "
                                "?, ?, 'appointment', ?, ?, ?, ?, ?)"));
  for (const auto& m : rows) {
    st.reset();
    st.bind_all(m.id, move.item_id, type, to_number(m.quantity), move.appointment_id, m.notes, stamp, m.lot_id,
                move.completion_id);
    RETURN_IF_ERROR(st.run());
  }
  std::vector<std::string> ids;
  for (const auto& m : rows) {
    RETURN_IF_ERROR(tx.log_change("inventory_transactions", m.id, "create"));
    ids.push_back(m.id);
  }
  return ids;
}

}  // namespace

Result<bool> is_lot_tracked_item(Connection& db, std::string_view item_id) {
  ASSIGN_OR_RETURN(auto v, query_scalar<std::int64_t>(
                               db,
                               "SELECT CASE WHEN COALESCE((SELECT tracks_lots FROM inventory_items WHERE id = ?1), 0) "
                               "<> 0 THEN 1 WHEN EXISTS (SELECT 1 FROM inventory_lots WHERE item_id = ?1 AND "
                               "COALESCE(is_deleted, 0) = 0) THEN 1 ELSE 0 END",
                               std::int64_t{0}, item_id));
  return v != 0;
}

Result<VisitStockMoved> withdraw_for_visit(WriteTransaction& tx, const VisitStockMove& move) {
  Connection& db = tx.db();
  ASSIGN_OR_RETURN(const double stock,
                   query_scalar<double>(db, "SELECT CAST(COALESCE(quantity_in_stock, 0) AS REAL) FROM inventory_items "
                                            "WHERE id = ?",
                                        0.0, move.item_id));
  RETURN_IF_ERROR(db.execute("UPDATE inventory_items SET quantity_in_stock = ?, updated_at = ? WHERE id = ?",
                             to_number(std::max<Units>(0, stored_units(stock) - move.quantity)), move.now,
                             move.item_id));
  VisitStockMoved out;
  ASSIGN_OR_RETURN(out.tracked, is_lot_tracked_item(db, move.item_id));
  ASSIGN_OR_RETURN(auto draws, withdraw_from_lots(db, move.item_id, move.quantity, move.expiry_cutoff, move.now));
  std::vector<Movement> rows;
  for (const auto& d : draws.draws) rows.push_back(Movement{new_uuid_v4(), d.quantity, d.lot_id, move.notes});
  if (draws.remainder > 0) {
    std::optional<std::string> rest_notes = move.notes;
    if (out.tracked)
      rest_notes = blank(move.notes) ? std::string(kNoUnexpiredLot) : *move.notes + " - " + std::string(kNoUnexpiredLot);
    rows.push_back(Movement{new_uuid_v4(), draws.remainder, std::nullopt, rest_notes});
  }
  if (rows.empty()) rows.push_back(Movement{new_uuid_v4(), move.quantity, std::nullopt, move.notes});
  ASSIGN_OR_RETURN(out.movement_ids, insert_movements(tx, "use", move, rows));
  out.uncovered = draws.remainder;
  return out;
}

Result<VisitStockMoved> return_for_visit(WriteTransaction& tx, const VisitStockMove& move) {
  Connection& db = tx.db();
  RETURN_IF_ERROR(db.execute("UPDATE inventory_items SET quantity_in_stock = COALESCE(quantity_in_stock, 0) + ?, "
                             "updated_at = ? WHERE id = ?",
                             to_number(move.quantity), move.now, move.item_id));
  VisitStockMoved out;
  ASSIGN_OR_RETURN(out.tracked, is_lot_tracked_item(db, move.item_id));
  ASSIGN_OR_RETURN(auto put, return_to_lot(db, move.item_id, move.quantity, move.expiry_cutoff, move.now));
  const std::string removed_note = "Material usage removed";
  std::vector<Movement> rows;
  for (const auto& d : put.draws) rows.push_back(Movement{new_uuid_v4(), d.quantity, d.lot_id, removed_note});
  if (put.remainder > 0)
    rows.push_back(Movement{new_uuid_v4(), put.remainder, std::nullopt,
                            out.tracked ? removed_note + " - " + std::string(kNoUnexpiredLot) : removed_note});
  if (rows.empty()) rows.push_back(Movement{new_uuid_v4(), move.quantity, std::nullopt, removed_note});
  ASSIGN_OR_RETURN(out.movement_ids, insert_movements(tx, "return", move, rows));
  out.uncovered = put.remainder;
  return out;
}

}  // namespace kalvoro::db::inventory
