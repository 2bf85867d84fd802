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

Status recompute_reserved_quantity(Connection& db, std::string_view item_id) {
  return db.execute(
      R"(UPDATE inventory_items SET reserved_quantity = derived.reserved, updated_at = ?2 FROM (
  SELECT COALESCE(SUM(MAX(0.0, planned - MAX(0.0, used))), 0.0) AS reserved FROM (
    SELECT
      (SELECT COALESCE(SUM(p.quantity_planned), 0.0) FROM appointment_materials_planned p
        WHERE p.appointment_id = a.id AND p.item_id = ?1 AND COALESCE(p.is_deleted, 0) = 0) AS planned,
      (SELECT COALESCE(SUM(u.quantity_used), 0.0) FROM appointment_materials_used u
        WHERE u.appointment_id = a.id AND u.item_id = ?1 AND COALESCE(u.is_deleted, 0) = 0) AS used
    FROM appointments a
    WHERE COALESCE(a.is_deleted, 0) = 0 AND a.status NOT IN ('completed', 'cancelled', 'no-show')
      AND EXISTS (SELECT 1 FROM appointment_materials_planned p2
                  WHERE p2.appointment_id = a.id AND p2.item_id = ?1 AND COALESCE(p2.is_deleted, 0) = 0))) AS derived
WHERE id = ?1 AND reserved_quantity IS NOT derived.reserved)",
      item_id, format_utc_timestamp(std::chrono::system_clock::now()));
}

Status stamp_inventory_item_sync(WriteTransaction& tx, std::string_view item_id) {
  Connection& db = tx.db();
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
  if (auto b = tx.updated("inventory_items", item_id, data); !b)
    return fail("Failed to stamp inventory_items sync metadata: " + b.error());
  return ok();
}

}  // namespace kalvoro::db
