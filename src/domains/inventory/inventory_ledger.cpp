#include "domains/inventory/inventory_ledger.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/app_context.hpp"
#include "core/ids.hpp"
#include "core/time.hpp"
#include "sync/natural_key.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::db {

Result<std::optional<std::string>> rederive_planned_quantity(Connection& db, std::string_view planned_id) {
  const std::string live_sources = fmt::format(
      // Provenance rows that name a hidden duplicate service line do not count.
      "FROM appointment_material_sources s WHERE s.planned_id = p.id AND COALESCE(s.is_deleted, 0) = 0 AND {}",
      natural_key_source_predicate());
  auto st = db.prepare(fmt::format(
      "UPDATE appointment_materials_planned AS p SET quantity_planned = COALESCE((SELECT SUM(s.quantity) {0}), 0.0) "
      // A plan with provenance rows follows them even when none of them counts any more (its only
      // service line was removed); a plan without any predates provenance and is left as it is.
      "WHERE p.id = ?1 AND COALESCE(p.is_deleted, 0) = 0 AND EXISTS (SELECT 1 FROM appointment_material_sources s0 "
      "WHERE s0.planned_id = p.id AND COALESCE(s0.is_deleted, 0) = 0) "
      "AND ABS(p.quantity_planned - COALESCE((SELECT SUM(s.quantity) {0}), 0.0)) > ?2 RETURNING item_id",
      live_sources));
  if (!st) return fail(st.error());
  st->bind_all(planned_id, std::numeric_limits<double>::epsilon());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>{};
  std::optional<std::string> item = st->opt_text(0);
  if (auto done = st->run(); !done) return fail(done.error());
  return item;
}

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

Status release_reservation(Connection& db, const AppContext& ctx, std::string_view item_id, double quantity) {
  double before = 0.0;
  if (auto v = db.query_value("SELECT COALESCE(reserved_quantity, 0) FROM inventory_items WHERE id = ?", item_id);
      v && *v) {
    if (auto* d = std::get_if<double>(&**v)) before = *d;
    else if (auto* i = std::get_if<std::int64_t>(&**v)) before = static_cast<double>(*i);
  }
  if (auto u = db.execute(
          "UPDATE inventory_items SET reserved_quantity = MAX(0, COALESCE(reserved_quantity, 0) - ?), updated_at = ? "
          "WHERE id = ?",
          quantity, utc_timestamp_now(*ctx.clock), item_id);
      !u)
    return fail("Failed to release reservation: " + u.error());
  const double after = std::max(0.0, before - quantity);
  // The audit row is a record of the change, not part of it: a failing insert does not undo the release.
  std::optional<std::string> actor = ctx.active_actor ? ctx.active_actor->get() : std::nullopt;
  (void)db.execute(
      "INSERT INTO audit_log (id, actor_account_id, action, entity_type, entity_id, old_values, new_values, "
      "created_at) VALUES (?, ?, 'release_reservation', 'inventory_items', ?, ?, ?, ?)",
      "audit-" + new_uuid_v4(), actor, item_id, nlohmann::json{{"reserved_quantity", before}}.dump(),
      nlohmann::json{{"reserved_quantity", after}}.dump(), utc_timestamp_now(*ctx.clock));
  return ok();
}

Status stamp_inventory_item_sync(Connection& db, const AppContext& ctx, std::string_view item_id) {
  auto st = db.prepare("SELECT * FROM inventory_items WHERE id = ?");
  if (!st) return fail("Failed to re-fetch inventory item for sync stamp: " + st.error());
  st->bind(1, item_id);
  auto row = st->step();
  if (!row) return fail("Failed to re-fetch inventory item for sync stamp: " + row.error());
  if (!*row) return fail("Failed to re-fetch inventory item for sync stamp: " + std::string(kNoRowsError));
  nlohmann::json data = nlohmann::json::object();
  for (int i = 0; i < st->column_count(); ++i) {
    const std::string name = st->column_name(i);
    if (name == "sync_version" || name == "last_modified_device") continue;  // stamps, not data
    auto v = st->value(i);
    if (auto* s = std::get_if<std::string>(&v)) data[name] = *s;
    else if (auto* n = std::get_if<std::int64_t>(&v)) data[name] = *n;
    else if (auto* d = std::get_if<double>(&v)) data[name] = *d;
    else data[name] = nullptr;  // NULL; an item row holds no blobs
  }
  st->reset();
  if (auto b = bump_sync_version(db, ctx, "inventory_items", item_id, data); !b)
    return fail("Failed to stamp inventory_items sync metadata: " + b.error());
  return ok();
}

}  // namespace kalvoro::db
