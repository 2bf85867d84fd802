#include "domains/inventory/stock_effects.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/time.hpp"
#include "store/record.hpp"

namespace kalvoro::db::inventory {

MovementKind classify_movement_type(std::string_view type) {
  if (type == "add" || type == "return" || type == "restock" || type == "initial") return MovementKind::Addition;
  if (type == "use" || type == "remove" || type == "waste" || type == "expired") return MovementKind::Withdrawal;
  if (type == "adjustment") return MovementKind::Adjustment;
  return MovementKind::Unknown;
}

namespace {

// Quantities as exact millionths of a unit, the same scale as the inventory's own arithmetic.
using Units = std::int64_t;
Units stored_units(double value) { return std::isfinite(value) ? static_cast<Units>(std::llround(value * 1e6)) : 0; }
double to_number(Units units) { return static_cast<double>(units) / 1e6; }

// -1, 0 or 1 as stamp a is earlier than, as late as, or later than stamp b.
int compare_stamps(std::string_view a, std::string_view b) {
  auto ta = parse_rfc3339(a);
  auto tb = parse_rfc3339(b);
  if (ta && tb) {
    if (ta->unix_seconds != tb->unix_seconds) return ta->unix_seconds < tb->unix_seconds ? -1 : 1;
    if (ta->nanos != tb->nanos) return ta->nanos < tb->nanos ? -1 : 1;
    return 0;
  }
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

Units net_effect(MovementKind kind, Units quantity) {
  switch (kind) {
    case MovementKind::Addition:
      return quantity;
    case MovementKind::Withdrawal:
      return -quantity;
    default:
      return 0;
  }
}

}  // namespace

bool movement_later(const MovementStamp& a, const MovementStamp& b) {
  if (const int c = compare_stamps(a.created_at, b.created_at); c != 0) return c > 0;
  return a.id > b.id;
}

Result<std::optional<MovementStamp>> latest_adjustment(Connection& db, std::string_view item_id) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(
                                "SELECT id, created_at FROM inventory_transactions WHERE item_id = ? AND "
                                "transaction_type = 'adjustment' AND COALESCE(is_deleted, 0) = 0"));
  st.bind(1, item_id);
  std::optional<MovementStamp> best;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return best;
    MovementStamp m{st.text(0), st.text(1)};
    if (!best || movement_later(m, *best)) best = std::move(m);
  }
}

Result<std::int64_t> derive_item_quantity(Connection& db, std::string_view item_id, const MovementStamp& reference) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(
                                "SELECT id, transaction_type, quantity, created_at FROM inventory_transactions WHERE "
                                "item_id = ? AND COALESCE(is_deleted, 0) = 0"));
  st.bind(1, item_id);
  Units sum = 0;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return sum;
    if (!movement_later(MovementStamp{st.text(0), st.text(3)}, reference)) continue;
    sum += net_effect(classify_movement_type(st.text(1)), stored_units(st.real(2)));
  }
}

Result<bool> unwind_movement(Connection& db, std::string_view movement_id, std::string_view now) {
  ASSIGN_OR_RETURN(auto st, db.prepare(
                                "SELECT item_id, transaction_type, quantity, lot_id, COALESCE(is_deleted, 0), "
                                "applied_quantity FROM inventory_transactions WHERE id = ?"));
  st.bind(1, movement_id);
  ASSIGN_OR_RETURN(bool found, st.step());
  if (!found) return false;
  const std::string item_id = st.text(0);
  const std::string type = st.text(1);
  const Units quantity = stored_units(st.real(2));
  const auto lot_id = st.opt_text(3);
  const bool tombstoned = st.int64(4) != 0;
  const auto applied = st.opt_real(5);
  st.reset();
  if (!tombstoned)
    return fail("refusing to unwind inventory movement " + std::string(movement_id) +
                ": it is not tombstoned, so the surviving ledger still contains it");
  const MovementKind kind = classify_movement_type(type);
  if (kind == MovementKind::Unknown) {
    // Standard output belongs to the headless host's replies.
    std::fprintf(stderr, "[sync] unknown inventory transaction type %s; totals left untouched\n", type.c_str());
    return false;
  }

  bool recount = false;
  ASSIGN_OR_RETURN(auto count, latest_adjustment(db, item_id));
  if (count) {
    ASSIGN_OR_RETURN(auto counted, query_scalar<double>(db, "SELECT COALESCE(quantity, 0) FROM inventory_transactions WHERE id = ?",
                                                        0.0, count->id));
    ASSIGN_OR_RETURN(Units later, derive_item_quantity(db, item_id, *count));
    RETURN_IF_ERROR(db.execute("UPDATE inventory_items SET quantity_in_stock = ?, updated_at = ? WHERE id = ?",
                               to_number(std::max<Units>(0, stored_units(counted) + later)), now, item_id));
  } else if (kind == MovementKind::Adjustment) {
    recount = true;  // nothing is left to count from
  } else {
    ASSIGN_OR_RETURN(auto stock, query_scalar<double>(
                                     db, "SELECT COALESCE(quantity_in_stock, 0) FROM inventory_items WHERE id = ?", 0.0, item_id));
    const Units held = stored_units(stock);
    const Units after = kind == MovementKind::Addition ? std::max<Units>(0, held - quantity)
                                                       : held + (applied ? stored_units(*applied) : quantity);
    RETURN_IF_ERROR(db.execute("UPDATE inventory_items SET quantity_in_stock = ?, updated_at = ? WHERE id = ?",
                               to_number(after), now, item_id));
  }

  if (lot_id && kind != MovementKind::Adjustment) {
    ASSIGN_OR_RETURN(auto held_value, query_scalar<std::optional<double>>(
                                          db, "SELECT quantity FROM inventory_lots WHERE id = ?", std::nullopt, *lot_id));
    if (held_value) {
      const Units held = stored_units(*held_value);
      if (kind == MovementKind::Addition) {
        RETURN_IF_ERROR(db.execute("UPDATE inventory_lots SET quantity = ?, updated_at = ? WHERE id = ?",
                                   to_number(std::max<Units>(0, held - quantity)), now, *lot_id));
      } else {
        // A withdrawal is given back whole; a lot holding something again is live again.
        const Units after = held + quantity;
        RETURN_IF_ERROR(db.execute(
            "UPDATE inventory_lots SET quantity = ?1, is_deleted = CASE WHEN ?2 THEN 0 ELSE is_deleted END, "
            "updated_at = ?3 WHERE id = ?4",
            to_number(after), after > 0 ? 1 : 0, now, *lot_id));
      }
    }
  }
  return recount;
}

}  // namespace kalvoro::db::inventory
