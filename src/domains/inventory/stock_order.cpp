#include "domains/inventory/stock_order.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "domains/inventory/inventory.hpp"
#include "domains/inventory/receipt_settlement.hpp"
#include "domains/inventory/stock_effects.hpp"
#include "domains/inventory/stock_replay.hpp"
#include "store/record.hpp"

namespace kalvoro::db::inventory {

namespace {

constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kHighest = std::numeric_limits<std::int64_t>::max();

struct Placed {
  std::string item_id;
  MovementKind kind = MovementKind::Unknown;
  MovementStamp stamp;
  bool live = false;
  bool ran_short = false;  // a withdrawal that took less than its quantity here
};

Result<std::optional<Placed>> read_placed(Connection& db, std::string_view movement_id) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(
                                "SELECT item_id, transaction_type, COALESCE(created_at, ''), COALESCE(is_deleted, 0), "
                                "COALESCE(quantity, 0), applied_quantity FROM inventory_transactions WHERE id = ?"));
  st.bind(1, movement_id);
  ASSIGN_OR_RETURN(bool row, st.step());
  if (!row || st.is_null(0)) return std::optional<Placed>{};
  Placed p;
  p.item_id = st.text(0);
  p.kind = classify_movement_type(st.text(1));
  p.stamp = MovementStamp{std::string(movement_id), st.text(2)};
  p.live = st.int64(3) == 0;
  const auto applied = st.opt_real(5);
  p.ran_short = p.kind == MovementKind::Withdrawal && applied && stored_units(*applied) < stored_units(st.real(4));
  return std::optional<Placed>(std::move(p));
}

// Whether a live movement of the item comes after `self` in the shared order. Stamps of one second
// and later are read (the index on item and creation time serves it), and ordered exactly here.
Result<bool> later_movement_held(Connection& db, std::string_view item_id, const MovementStamp& self) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(
                                "SELECT id, COALESCE(created_at, '') FROM inventory_transactions WHERE item_id = ? AND "
                                "COALESCE(is_deleted, 0) = 0 AND id <> ? AND created_at >= ?"));
  st.bind_all(item_id, self.id, self.created_at.substr(0, std::min<std::size_t>(self.created_at.size(), 19)));
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return false;
    if (movement_later(MovementStamp{st.text(0), st.text(1)}, self)) return true;
  }
}

Result<bool> withdrawal_ran_short(Connection& db, std::string_view item_id) {
  ASSIGN_OR_RETURN(auto found, query_scalar<std::int64_t>(
                                   db,
                                   "SELECT COUNT(*) FROM (SELECT 1 FROM inventory_transactions WHERE item_id = ? AND "
                                   "COALESCE(is_deleted, 0) = 0 AND applied_quantity IS NOT NULL AND applied_quantity < "
                                   "quantity - 0.0000005 LIMIT 1)",
                                   0, item_id));
  return found > 0;
}

}  // namespace

Status settle_item_in_shared_order(Connection& db, std::string_view item_id, std::string_view now) {
  ASSIGN_OR_RETURN(auto stored, query_scalar<std::optional<double>>(
                                    db, "SELECT COALESCE(quantity_in_stock, 0) FROM inventory_items WHERE id = ?",
                                    std::nullopt, item_id));
  if (!stored) return ok();
  ASSIGN_OR_RETURN(auto rows, read_item_history(db, item_id));
  if (rows.empty()) return ok();

  // The stock before the first movement, from this device's history as it was applied here.
  std::sort(rows.begin(), rows.end(), [](const HistoryRow& a, const HistoryRow& b) { return a.rowid < b.rowid; });
  std::vector<ReplayMovement> as_applied;
  AppliedQuantities applied;
  for (const auto& r : rows) {
    as_applied.push_back(replay_movement_of(r, r.rowid));
    applied[r.id] = r.applied_quantity;
  }
  const auto start = derive_starting_stock({}, as_applied, applied, {}, stored_units(*stored));

  std::sort(rows.begin(), rows.end(), [](const HistoryRow& a, const HistoryRow& b) {
    return movement_later(MovementStamp{b.id, b.created_at}, MovementStamp{a.id, a.created_at});
  });
  std::vector<ReplayMovement> shared;
  for (std::size_t i = 0; i < rows.size(); ++i) shared.push_back(replay_movement_of(rows[i], static_cast<std::int64_t>(i)));
  const ItemReplay replay = replay_item_history({}, shared, {}, start.value_or(0), {});
  // Without a known start a count governs: withdrawals before the first one keep what they took.
  const std::int64_t threshold = start ? kLowest : replay.reset_applied ? replay.first_reset_position : kHighest;

  bool differs = replay.final_level != stored_units(*stored);
  for (const auto& outcome : replay.withdrawals) {
    const auto m = std::find_if(shared.begin(), shared.end(),
                                [&](const ReplayMovement& x) { return x.id == outcome.movement_id; });
    if (m == shared.end() || m->position < threshold) continue;
    differs = differs || applied[outcome.movement_id] != outcome.taken;
  }
  if (!differs) return ok();
  return write_replayed_item(db, item_id, replay.final_level, replay, shared, threshold, applied, now,
                             "settling the stock history of");
}

Status settle_after_arrival(Connection& db, std::string_view movement_id, std::string_view now) {
  ASSIGN_OR_RETURN(auto placed, read_placed(db, movement_id));
  if (!placed || !placed->live || placed->kind == MovementKind::Unknown) return ok();
  bool settle = placed->ran_short;
  if (!settle) {
    ASSIGN_OR_RETURN(settle, later_movement_held(db, placed->item_id, placed->stamp));
  }
  if (!settle) return ok();
  if (auto r = settle_item_in_shared_order(db, placed->item_id, now); !r)
    return fail(fmt::format("settling item {} after movement {}: {}", placed->item_id, movement_id, r.error()));
  return ok();
}

Status settle_after_removal(Connection& db, std::string_view movement_id, std::string_view now) {
  ASSIGN_OR_RETURN(auto placed, read_placed(db, movement_id));
  if (!placed || placed->kind == MovementKind::Unknown) return ok();
  bool settle = placed->kind == MovementKind::Addition;
  if (!settle) {
    ASSIGN_OR_RETURN(settle, withdrawal_ran_short(db, placed->item_id));
  }
  if (!settle) return ok();
  if (auto r = settle_item_in_shared_order(db, placed->item_id, now); !r)
    return fail(fmt::format("settling item {} after removing movement {}: {}", placed->item_id, movement_id, r.error()));
  return ok();
}

}  // namespace kalvoro::db::inventory
