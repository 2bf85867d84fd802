#include "domains/inventory/stock_effects.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "store/record.hpp"
#include "sync/column_rules.hpp"

namespace kalvoro::db::inventory {

namespace {

// A lot holding more than this is live.
constexpr double kLotLive = 0.000000001;
constexpr double kScale = 1'000'000;
// No item holds more than this (the commands refuse larger amounts).
constexpr double kLargestQuantity = 1e9;

double to_number(Units units) { return static_cast<double>(units) / kScale; }

// Stored amounts as millionths, kept far inside the range of Units so that sums never overflow:
// nothing a device records comes near these bounds.
constexpr double kUnitsBound = 1e12;
Units units_of(double value) {
  if (!std::isfinite(value)) return 0;
  return static_cast<Units>(std::llround(std::clamp(value, -kUnitsBound, kUnitsBound) * kScale));
}

Units add_units(Units a, Units b) {
  Units out;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<Units>::max() : std::numeric_limits<Units>::min();
  return out;
}

Units sub_units(Units a, Units b) {
  Units out;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<Units>::max() : std::numeric_limits<Units>::min();
  return out;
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

Status set_item_total(Connection& db, std::string_view item_id, Units total, std::string_view now) {
  ASSIGN_OR_RETURN(auto st,
                   db.prepare_cached("UPDATE inventory_items SET quantity_in_stock = ?, updated_at = ? WHERE id = ?"));
  st.bind_all(to_number(std::max<Units>(0, total)), now, item_id);
  return st.run();
}

Result<std::optional<Units>> read_item_total(Connection& db, std::string_view item_id) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached("SELECT COALESCE(quantity_in_stock, 0) FROM inventory_items WHERE id = ?"));
  st.bind(1, item_id);
  ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return std::optional<Units>{};
  return std::optional<Units>(units_of(st.real(0)));
}

// The total a count fixes: its quantity plus what the live movements after it did.
Status recount_from(Connection& db, std::string_view item_id, const MovementStamp& count, std::string_view now) {
  ASSIGN_OR_RETURN(auto counted, query_scalar<double>(db, "SELECT COALESCE(quantity, 0) FROM inventory_transactions WHERE id = ?",
                                                      0.0, count.id));
  ASSIGN_OR_RETURN(Units later, derive_item_quantity(db, item_id, count));
  return set_item_total(db, item_id, add_units(units_of(counted), later), now);
}

// Moves the lot by `delta` (never below 0); a lot that holds something again is live again.
Status move_lot(Connection& db, std::string_view lot_id, Units delta, std::string_view now) {
  ASSIGN_OR_RETURN(auto held, query_scalar<std::optional<double>>(db, "SELECT quantity FROM inventory_lots WHERE id = ?",
                                                                  std::nullopt, lot_id));
  if (!held) return ok();
  const Units after = std::max<Units>(0, add_units(units_of(*held), delta));
  const double number = to_number(after);
  if (delta > 0) {
    ASSIGN_OR_RETURN(auto st, db.prepare_cached(
                                  "UPDATE inventory_lots SET quantity = ?1, is_deleted = CASE WHEN ?1 > ?2 THEN 0 "
                                  "ELSE is_deleted END, updated_at = ?3 WHERE id = ?4"));
    st.bind_all(number, kLotLive, now, lot_id);
    return st.run();
  }
  ASSIGN_OR_RETURN(auto st, db.prepare_cached("UPDATE inventory_lots SET quantity = ?, updated_at = ? WHERE id = ?"));
  st.bind_all(number, now, lot_id);
  return st.run();
}

}  // namespace

MovementKind classify_movement_type(std::string_view type) {
  if (type == "add" || type == "return" || type == "restock" || type == "initial") return MovementKind::Addition;
  if (type == "use" || type == "remove" || type == "waste" || type == "expired") return MovementKind::Withdrawal;
  if (type == "adjustment") return MovementKind::Adjustment;
  return MovementKind::Unknown;
}

bool movement_later(const MovementStamp& a, const MovementStamp& b) {
  return local_sync::incoming_wins(a.created_at, a.id, b.created_at, b.id);
}

Result<std::optional<MovementStamp>> latest_adjustment(Connection& db, std::string_view item_id) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(
                                "SELECT id, COALESCE(created_at, '') FROM inventory_transactions WHERE item_id = ? AND "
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

Result<Units> derive_item_quantity(Connection& db, std::string_view item_id, const MovementStamp& reference) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(
                                "SELECT id, transaction_type, quantity, COALESCE(created_at, '') FROM "
                                "inventory_transactions WHERE item_id = ? AND COALESCE(is_deleted, 0) = 0"));
  st.bind(1, item_id);
  Units sum = 0;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return sum;
    if (!movement_later(MovementStamp{st.text(0), st.text(3)}, reference)) continue;
    sum = add_units(sum, net_effect(classify_movement_type(st.text(1)), units_of(st.real(2))));
  }
}

Status apply_movement_to_stock(Connection& db, std::string_view movement_id, std::string_view now) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(
                                "SELECT item_id, transaction_type, quantity, lot_id, COALESCE(created_at, ''), "
                                "COALESCE(is_deleted, 0) FROM inventory_transactions WHERE id = ?"));
  st.bind(1, movement_id);
  ASSIGN_OR_RETURN(bool found, st.step());
  if (!found || st.int64(5) != 0) return ok();
  const std::string item_id = st.text(0);
  const std::string type = st.text(1);
  const double quantity = st.real(2);
  const auto lot_id = st.opt_text(3);
  const MovementStamp self{std::string(movement_id), st.text(4)};
  st.reset();

  const MovementKind kind = classify_movement_type(type);
  if (kind == MovementKind::Unknown) {
    // Standard output carries the headless host's replies; diagnostics go to standard error.
    std::fprintf(stderr, "[sync] unknown inventory transaction type %s; total left untouched\n", type.c_str());
    return ok();
  }
  if (!(quantity >= 0))
    return fail(fmt::format("refusing a movement of {} for item {}: a quantity is a count of things and cannot be negative",
                            quantity, item_id));
  if (quantity > kLargestQuantity)
    return fail(fmt::format("refusing a movement of {} for item {}: no item holds more than {}", quantity, item_id,
                            kLargestQuantity));
  const Units q = units_of(quantity);

  ASSIGN_OR_RETURN(auto count, latest_adjustment(db, item_id));
  // A count stamped after this movement already holds it.
  const bool counted = count && count->id != self.id && movement_later(*count, self);
  if (!counted) {
    ASSIGN_OR_RETURN(auto total, read_item_total(db, item_id));
    if (total) {
      switch (kind) {
        case MovementKind::Addition:
          RETURN_IF_ERROR(set_item_total(db, item_id, add_units(*total, q), now));
          break;
        case MovementKind::Withdrawal:
          RETURN_IF_ERROR(set_item_total(db, item_id, sub_units(*total, q), now));
          if (q > *total)
            RETURN_IF_ERROR(db.execute("UPDATE inventory_transactions SET applied_quantity = ? WHERE id = ?",
                                       to_number(std::max<Units>(0, *total)), movement_id));
          break;
        case MovementKind::Adjustment: {
          ASSIGN_OR_RETURN(Units later, derive_item_quantity(db, item_id, self));
          RETURN_IF_ERROR(set_item_total(db, item_id, add_units(q, later), now));
          break;
        }
        case MovementKind::Unknown:
          break;
      }
    }
  }
  if (lot_id && kind != MovementKind::Adjustment)
    RETURN_IF_ERROR(move_lot(db, *lot_id, net_effect(kind, q), now));
  return ok();
}

Result<bool> unwind_movement(Connection& db, std::string_view movement_id, std::string_view now) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(
                                "SELECT item_id, transaction_type, quantity, lot_id, COALESCE(is_deleted, 0), "
                                "applied_quantity FROM inventory_transactions WHERE id = ?"));
  st.bind(1, movement_id);
  ASSIGN_OR_RETURN(bool found, st.step());
  if (!found) return false;
  const std::string item_id = st.text(0);
  const std::string type = st.text(1);
  const Units quantity = units_of(st.real(2));
  const auto lot_id = st.opt_text(3);
  const bool tombstoned = st.int64(4) != 0;
  const auto applied = st.opt_real(5);
  st.reset();
  if (!tombstoned)
    return fail(fmt::format("refusing to unwind inventory movement {}: it is not tombstoned, so the surviving ledger "
                            "still contains it",
                            movement_id));
  const MovementKind kind = classify_movement_type(type);
  if (kind == MovementKind::Unknown) {
    std::fprintf(stderr, "[sync] unknown inventory transaction type %s; totals left untouched\n", type.c_str());
    return false;
  }

  bool recount = false;
  ASSIGN_OR_RETURN(auto count, latest_adjustment(db, item_id));
  if (count) {
    RETURN_IF_ERROR(recount_from(db, item_id, *count, now));
  } else if (kind == MovementKind::Adjustment) {
    recount = true;  // nothing is left to count from
  } else {
    ASSIGN_OR_RETURN(auto total, read_item_total(db, item_id));
    if (total) {
      const Units after = kind == MovementKind::Addition ? sub_units(*total, quantity)
                                                         : add_units(*total, applied ? units_of(*applied) : quantity);
      RETURN_IF_ERROR(set_item_total(db, item_id, after, now));
    }
  }
  // A withdrawal goes back to its lot whole; an addition comes off it.
  if (lot_id && kind != MovementKind::Adjustment) RETURN_IF_ERROR(move_lot(db, *lot_id, sub_units(0, net_effect(kind, quantity)), now));
  return recount;
}

Result<double> lot_quantity_from_movements(Connection& db, std::string_view lot_id, double amount) {
  auto read = [&]() -> Result<Units> {
    ASSIGN_OR_RETURN(auto st, db.prepare_cached(
                                  "SELECT transaction_type, quantity FROM inventory_transactions WHERE lot_id = ? AND "
                                  "COALESCE(is_deleted, 0) = 0"));
    st.bind(1, lot_id);
    Units net = 0;
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) return net;
      net = add_units(net, net_effect(classify_movement_type(st.text(0)), units_of(st.real(1))));
    }
  };
  auto net = read();
  if (!net) return fail(fmt::format("Failed to read the movements of batch {}: {}", lot_id, net.error()));
  const double out = to_number(std::max<Units>(0, sub_units(units_of(amount), *net)));
  return std::isfinite(out) ? out : 0.0;
}

}  // namespace kalvoro::db::inventory
