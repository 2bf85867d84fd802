/*
 * Recalculates two stored stock figures from the rows beneath them: a planned material's quantity
 * and an item's reserved quantity. The second is summed from the first, so when both are needed
 * the plan is corrected first, and the item id it returns tells the caller whose reservation to
 * recompute. Neither function opens a transaction, so a caller that wants both changes to stand or
 * fall together has to provide one.
 */
#include "database/migrations/steps_material_ledger.hpp"

#include <chrono>
#include <limits>

#include "core/time.hpp"

namespace kalvoro::db::migrations::frozen {

namespace {

// Over the alias s of appointment_material_sources: false when s names an appointment service line
// ("sk-" id) that another live line of the same appointment and service hides.
constexpr std::string_view kCountingSource =
    "(NOT (s.source_kind = 'service' AND substr(s.source_id, 1, 3) = 'sk-' AND EXISTS (SELECT 1 FROM "
    "appointment_services nk_j WHERE nk_j.id = s.source_id AND NOT (COALESCE(nk_j.is_deleted, 0) = 0 AND (NOT "
    "substr(nk_j.id, 1, 3) = 'sk-' OR NOT EXISTS (SELECT 1 FROM appointment_services nk_o_nk_j WHERE "
    "nk_o_nk_j.appointment_id = nk_j.appointment_id AND nk_o_nk_j.service_id = nk_j.service_id AND "
    "COALESCE(nk_o_nk_j.is_deleted, 0) = 0 AND (NOT substr(nk_o_nk_j.id, 1, 3) = 'sk-' OR nk_o_nk_j.id < "
    "nk_j.id)))))))";

}  // namespace

Result<std::optional<std::string>> rederive_planned_quantity(Connection& db, std::string_view planned_id) {
  const std::string live_sources =
      "FROM appointment_material_sources s WHERE s.planned_id = p.id AND COALESCE(s.is_deleted, 0) = 0 AND " +
      std::string(kCountingSource);
  // A plan of 5 whose counting sources add up to 2 is set to 2 and its item returned. A plan that
  // already agrees is not written, and one with no live source at all keeps its quantity.
  auto st = db.prepare(
      "UPDATE appointment_materials_planned AS p SET quantity_planned = COALESCE((SELECT SUM(s.quantity) " +
      live_sources +
      "), 0.0) WHERE p.id = ?1 AND COALESCE(p.is_deleted, 0) = 0 AND EXISTS (SELECT 1 FROM "
      "appointment_material_sources s0 WHERE s0.planned_id = p.id AND COALESCE(s0.is_deleted, 0) = 0) "
      "AND ABS(p.quantity_planned - COALESCE((SELECT SUM(s.quantity) " +
      live_sources + "), 0.0)) > ?2 RETURNING item_id");
  if (!st) return fail(st.error());
  st->bind_all(planned_id, std::numeric_limits<double>::epsilon());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>{};
  std::optional<std::string> item = st->opt_text(0);
  // Finishes the statement after its one possible row; the item was copied out beforehand.
  if (auto done = st->run(); !done) return fail(done.error());
  return item;
}

// With 5 planned and 2 used, one visit reserves 3; another with 1 planned and 4 used reserves 0,
// not -3, so overuse in one visit never reduces another's reservation.
Status recompute_reserved_quantity(Connection& db, std::string_view item_id) {
  return db.execute(
      R"(UPDATE inventory_items SET reserved_quantity = (
  SELECT COALESCE(SUM(MAX(0.0, planned - MAX(0.0, used))), 0.0) FROM (
    SELECT
      (SELECT COALESCE(SUM(p.quantity_planned), 0.0) FROM appointment_materials_planned p
        WHERE p.appointment_id = a.id AND p.item_id = ?1 AND COALESCE(p.is_deleted, 0) = 0) AS planned,
      (SELECT COALESCE(SUM(u.quantity_used), 0.0) FROM appointment_materials_used u
        WHERE u.appointment_id = a.id AND u.item_id = ?1 AND COALESCE(u.is_deleted, 0) = 0) AS used
    FROM appointments a
    WHERE COALESCE(a.is_deleted, 0) = 0 AND a.status NOT IN ('completed', 'cancelled', 'no-show')
      AND EXISTS (SELECT 1 FROM appointment_materials_planned p2
                  WHERE p2.appointment_id = a.id AND p2.item_id = ?1 AND COALESCE(p2.is_deleted, 0) = 0))),
  updated_at = ?2
WHERE id = ?1)",
      item_id, format_utc_timestamp(std::chrono::system_clock::now()));
}

}  // namespace kalvoro::db::migrations::frozen
