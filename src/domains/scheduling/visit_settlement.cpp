#include "domains/scheduling/visit_settlement.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "domains/inventory/inventory_ledger.hpp"
#include "domains/inventory/stock_effects.hpp"
#include "domains/scheduling/visit_completion.hpp"
#include "store/record.hpp"
#include "sync/peer_writes.hpp"

namespace kalvoro::db::visits {

Status refresh_planned_item_reservations(Connection& db, std::string_view appointment_id) {
  ASSIGN_OR_RETURN(auto items, query_column<std::string>(
                                   db, "SELECT DISTINCT item_id FROM appointment_materials_planned WHERE appointment_id = ?",
                                   appointment_id));
  for (const auto& item : items) RETURN_IF_ERROR(recompute_reserved_quantity(db, item));
  return ok();
}

Result<bool> derive_completed_status(Connection& db, std::string_view appointment_id) {
  auto done = db.execute(
      "UPDATE appointments SET status = 'completed' WHERE id = ?1 AND status IN ('scheduled', 'confirmed') AND ("
      "EXISTS (SELECT 1 FROM visit_completions WHERE appointment_id = ?1) OR "
      "EXISTS (SELECT 1 FROM appointment_materials_used WHERE appointment_id = ?1 AND completion_id IS NOT NULL) OR "
      "EXISTS (SELECT 1 FROM inventory_transactions WHERE reference_type = 'appointment' AND reference_id = ?1 AND "
      "completion_id IS NOT NULL))",
      appointment_id);
  if (!done) return fail(fmt::format("completing visit {}: {}", appointment_id, done.error()));
  if (db.changes() == 0) return false;
  if (auto r = rehash_field_stamp(db, "appointment", appointment_id, "status", nlohmann::json("completed")); !r)
    return fail(fmt::format("recording the derived status of visit {}: {}", appointment_id, r.error()));
  return true;
}

Status reconcile_visit_completions(Connection& db, std::string_view appointment_id) {
  ASSIGN_OR_RETURN(auto ids, list_visit_completion_ids(db, appointment_id));
  if (ids.empty()) return ok();
  ASSIGN_OR_RETURN(bool changed, derive_completed_status(db, appointment_id));
  if (changed) RETURN_IF_ERROR(refresh_planned_item_reservations(db, appointment_id));
  return ok();
}

Status reconcile_visit_of_synced_row(Connection& db, std::string_view kind, std::string_view row_id) {
  std::string_view sql;
  if (kind == "visit_completion" || kind == "visit_completions")
    sql = "SELECT appointment_id FROM visit_completions WHERE id = ?";
  else if (kind == "appointment_material_used" || kind == "appointment_materials_used")
    sql = "SELECT appointment_id FROM appointment_materials_used WHERE id = ? AND completion_id IS NOT NULL";
  else
    return ok();
  auto visit = query_scalar<std::optional<std::string>>(db, sql, std::nullopt, row_id);
  if (!visit) return fail(fmt::format("reading the visit of {} {}: {}", kind, row_id, visit.error()));
  if (!*visit) return ok();
  return reconcile_visit_completions(db, **visit);
}

Status set_aside_stray_completion_movements(Connection& db, std::string_view movement_id, std::string_view now) {
  return inventory::apply_movement_to_stock(db, movement_id, now);
}

}  // namespace kalvoro::db::visits
