#include "domains/inventory/reservations.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_context.hpp"
#include "core/ids.hpp"
#include "core/time.hpp"

namespace kalvoro::db {

namespace {

double stored_reservation(Connection& db, std::string_view item_id) {
  auto v = db.query_value("SELECT COALESCE(reserved_quantity, 0) FROM inventory_items WHERE id = ?", item_id);
  if (!v || !*v) return 0.0;
  if (auto* d = std::get_if<double>(&**v)) return *d;
  if (auto* i = std::get_if<std::int64_t>(&**v)) return static_cast<double>(*i);
  return 0.0;
}

// The audit row records the change; a failing insert does not undo it.
void audit_reservation(WriteTransaction& tx, std::string_view action, std::string_view item_id, double before,
                       double after, const std::string& now) {
  (void)tx.audit(AuditEntry{.action = std::string(action),
                            .entity_type = "inventory_items",
                            .entity_id = std::string(item_id),
                            .old_values = nlohmann::json{{"reserved_quantity", before}}.dump(),
                            .new_values = nlohmann::json{{"reserved_quantity", after}}.dump(),
                            .created_at = now});
}

}  // namespace

Status reserve_material(WriteTransaction& tx, std::string_view item_id, double quantity) {
  if (!std::isfinite(quantity) || quantity < 0)
    return fail(fmt::format("Reserved quantity must be a finite number of zero or more (got {}).", quantity));
  Connection& db = tx.db();
  const double before = stored_reservation(db, item_id);
  const std::string now = utc_timestamp_now(*tx.context().clock);
  if (auto u = db.execute(
          "UPDATE inventory_items SET reserved_quantity = COALESCE(reserved_quantity, 0) + ?, updated_at = ? "
          "WHERE id = ?",
          quantity, now, item_id);
      !u)
    return fail("Failed to restore reservation: " + u.error());
  audit_reservation(tx, "reserve_material", item_id, before, before + quantity, now);
  return ok();
}

Status release_reservation(WriteTransaction& tx, std::string_view item_id, double quantity) {
  Connection& db = tx.db();
  const double before = stored_reservation(db, item_id);
  const std::string now = utc_timestamp_now(*tx.context().clock);
  if (auto u = db.execute(
          "UPDATE inventory_items SET reserved_quantity = MAX(0, COALESCE(reserved_quantity, 0) - ?), updated_at = ? "
          "WHERE id = ?",
          quantity, now, item_id);
      !u)
    return fail("Failed to release reservation: " + u.error());
  audit_reservation(tx, "release_reservation", item_id, before, std::max(0.0, before - quantity), now);
  return ok();
}

Result<std::vector<ReservationDrift>> reservation_drift(Connection& db) {
  ASSIGN_OR_RETURN(auto st, db.prepare(R"(WITH held AS (
  SELECT p.item_id AS item_id, MAX(0.0, SUM(p.quantity_planned) - MAX(0.0, COALESCE((
      SELECT SUM(u.quantity_used) FROM appointment_materials_used u
      WHERE u.appointment_id = p.appointment_id AND u.item_id = p.item_id AND COALESCE(u.is_deleted, 0) = 0), 0.0))) AS q
  FROM appointment_materials_planned p JOIN appointments a ON a.id = p.appointment_id
  WHERE COALESCE(p.is_deleted, 0) = 0 AND COALESCE(a.is_deleted, 0) = 0
    AND a.status NOT IN ('completed', 'cancelled', 'no-show')
  GROUP BY p.appointment_id, p.item_id)
SELECT i.id, COALESCE(i.reserved_quantity, 0.0), COALESCE((SELECT SUM(h.q) FROM held h WHERE h.item_id = i.id), 0.0)
FROM inventory_items i WHERE COALESCE(i.is_deleted, 0) = 0 ORDER BY i.id)"));
  std::vector<ReservationDrift> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    const double stored = st.real(1);
    const double recomputed = st.real(2);
    if (std::abs(stored - recomputed) > 1e-6) out.push_back(ReservationDrift{st.text(0), stored, recomputed});
  }
}

}  // namespace kalvoro::db
