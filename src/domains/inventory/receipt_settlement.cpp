/*
 * Corrects an item's stock when receipts of one order compete or when movements are taken out of
 * its history. Both routes work alike: read the live movements, order them by position, replay
 * them once as the stock stands and once as it should stand, then move the stored figures by the
 * difference between the two end levels. An arriving receipt movement goes through
 * settle_purchase_order_receipts, which picks the receipt that counts and leaves the stock work to
 * replace_receipt; settle_set_aside_movements withdraws given movements. The rows of
 * po_receipt_baselines supply a replay's starting stock and are themselves shifted for orders
 * placed later.
 */
#include "domains/inventory/receipt_settlement.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "core/json.hpp"
#include "domains/inventory/inventory.hpp"
#include "domains/inventory/purchase_orders.hpp"
#include "domains/inventory/stock_effects.hpp"
#include "store/record.hpp"

namespace kalvoro::db::inventory {

namespace {

// As thresholds for write_replayed_item these are the two extremes: the lowest lets every
// withdrawal be rewritten, the highest leaves the recorded figures alone.
constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kHighest = std::numeric_limits<std::int64_t>::max();
// Lot quantities are written from whole millionths, so the smallest stock above zero, 0.000001,
// exceeds this bound and zero does not.
constexpr double kLotLive = 0.000000001;

// Drops a trailing ".0" so that whole counts read as such: "12.0" becomes "12", while "2.5" stays
// as it is.
std::string number_in_line(double value) {
  auto text = json::format_double_plain(value);
  if (text.size() > 2 && text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

// One receipt movement of an order for one item, live or set aside. The quantity stays a raw
// double so that a bad value can be refused before it is turned into Units.
struct ReceiptRow {
  std::string id;
  std::string receipt_id;
  bool set_aside = false;
  std::string created_at;
  double quantity = 0;
  std::optional<std::string> lot_id;
};

// Finds the level recorded at exactly this position, or null when the replay noted none. The
// pointer refers into the given vector and is good only while that vector is unchanged.
const LevelPoint* level_at(const std::vector<LevelPoint>& levels, std::int64_t position) {
  for (const auto& p : levels)
    if (p.instant == position) return &p;
  return nullptr;
}

// Sums additions less withdrawals without clamping; any other kind of movement adds nothing. An
// addition of 5 and a withdrawal of 2 give 3.
Units net_of(const std::vector<ReplayMovement>& movements) {
  Units net = 0;
  for (const auto& m : movements) {
    if (m.kind == MovementKind::Addition) net += m.quantity;
    else if (m.kind == MovementKind::Withdrawal) net -= m.quantity;
  }
  return net;
}


// The item's stored total, or none when the item row is gone.
Result<std::optional<Units>> read_item_total(Connection& db, std::string_view item_id) {
  auto current = query_scalar<std::optional<double>>(
      db, "SELECT COALESCE(quantity_in_stock, 0) FROM inventory_items WHERE id = ?", std::nullopt, item_id);
  if (!current) return fail(fmt::format("reading item {}: {}", item_id, current.error()));
  if (!*current) return std::optional<Units>{};
  return std::optional<Units>{stored_units(**current)};
}

// Moves the item's total by what replaying its history under the new state gives against the old,
// and records what each movement took. Without a known starting stock, movements before the new
// state's first applied reset keep what they recorded; with one, every movement is rewritten and the
// later orders' baselines shift with it.
Status settle_item_total(Connection& db, std::string_view item_id, Units stored, bool has_start,
                         const ItemReplay& old_state, const ItemReplay& new_state,
                         const std::vector<ReplayMovement>& movements, const std::vector<OrderPlacement>& later,
                         const AppliedQuantities& applied, std::string_view now, std::string_view doing) {
  // Moving by the difference, rather than storing the new level outright, keeps any gap between
  // the stored total and the old replay. With 7 stored and replays ending at 10 before and 6
  // after, the total becomes 3; if the new replay ended at 1 it would be -2 and is held at 0.
  const Units total = std::max<Units>(0, stored + new_state.final_level - old_state.final_level);
  // Without a known start the callers replay from an assumed zero, so what the replay says was
  // taken means something only from an applied reset on. With no reset either, no recorded figure
  // is replaced.
  const std::int64_t threshold = has_start                 ? kLowest
                                 : new_state.reset_applied ? new_state.first_reset_position
                                                           : kHighest;
  RETURN_IF_ERROR(write_replayed_item(db, item_id, total, new_state, movements, threshold, applied, now, doing));
  // Levels replayed from an assumed zero are no ground for moving other orders' baselines, so the
  // work ends here.
  if (!has_start) return ok();
  return shift_receipt_baseline(db, later, item_id, "", old_state.points, new_state.points);
}

// None means the lot row does not exist, whereas a row with a null quantity reads as 0. Callers
// skip the first case and settle the second.
Result<std::optional<Units>> read_lot_quantity(Connection& db, std::string_view lot_id) {
  auto current = query_scalar<std::optional<double>>(db, "SELECT COALESCE(quantity, 0) FROM inventory_lots WHERE id = ?",
                                                     std::nullopt, lot_id);
  if (!current) return fail(fmt::format("reading batch {}: {}", lot_id, current.error()));
  if (!*current) return std::optional<Units>{};
  return std::optional<Units>{stored_units(**current)};
}

// A batch moves like its item: by the new state's replay against the old; a batch given stock again
// is live again, and the later orders' baselines of the batch shift with it.
Status settle_lot_quantity(Connection& db, std::string_view item_id, std::string_view lot_id, Units stored,
                           const StockLevels& old_state, const StockLevels& new_state,
                           const std::vector<OrderPlacement>& later, std::string_view now, std::string_view doing) {
  const double quantity = to_number(std::max<Units>(0, stored + new_state.final_level - old_state.final_level));
  // The flag is only ever cleared here: a lot that ends at zero keeps whatever is_deleted it had.
  if (auto r = db.execute("UPDATE inventory_lots SET quantity = ?1, is_deleted = CASE WHEN ?1 > ?2 THEN 0 ELSE "
                          "is_deleted END, updated_at = ?3 WHERE id = ?4",
                          quantity, kLotLive, now, lot_id);
      !r)
    return fail(fmt::format("{} batch {}: {}", doing, lot_id, r.error()));
  return shift_receipt_baseline(db, later, item_id, lot_id, old_state.points, new_state.points);
}

// Places the counting receipt: the stock now reflects `held`, it must reflect `counted`, both standing
// at the order's placement in the item's history.
Status replace_receipt(Connection& db, std::string_view order_id, std::string_view item_id,
                       const std::vector<ReceiptRow>& held, const std::vector<ReceiptRow>& counted, std::string_view now) {
  // Placements count set-aside rows too, so the order keeps its place even though the caller has
  // just set its stale receipt aside.
  ASSIGN_OR_RETURN(auto placements, read_receipt_placements(db, item_id));
  auto own = placements.find(order_id);
  if (own == placements.end()) return fail(fmt::format("no receipt of order {} is held for item {}", order_id, item_id));
  const std::int64_t placement = own->second;

  ASSIGN_OR_RETURN(auto rows, read_item_history(db, item_id));
  // The order's own receipts leave the history because they enter both replays as pending
  // additions; left in, they would be counted twice.
  std::erase_if(rows, [&](const HistoryRow& r) { return r.is_receipt() && r.reference_id == order_id; });
  std::vector<std::pair<std::int64_t, const HistoryRow*>> ordered;
  AppliedQuantities applied;
  for (const auto& r : rows) {
    // The list holds pointers into rows, so rows must not be changed or resized from here on.
    ordered.emplace_back(history_position(r, placements), &r);
    applied[r.id] = r.applied_quantity;
  }
  // Receipt movements of one order share a single position, and the row number settles their order
  // so that the replay is the same each time.
  std::sort(ordered.begin(), ordered.end(),
            [](const auto& a, const auto& b) { return std::pair(a.first, a.second->rowid) < std::pair(b.first, b.second->rowid); });
  std::vector<ReplayMovement> before, after;
  // Splits the history at the order's placement. With the placement at 12, a withdrawal in row 9
  // goes before and one in row 15 goes after; another order's receipt in row 14 goes before if
  // that order was first received at row 8.
  for (const auto& [position, r] : ordered) (position < placement ? before : after).push_back(replay_movement_of(*r, position));

  std::vector<OrderPlacement> later;
  std::vector<std::int64_t> instants;
  // Only orders placed after this one can have found a different stock because of it. Their
  // positions are the instants at which the replays note a level, which shift_receipt_baseline
  // then looks up.
  for (const auto& [order, position] : placements) {
    if (order == order_id || position <= placement) continue;
    later.emplace_back(order, position);
    instants.push_back(position);
  }

  // Converts receipt rows into the additions that the replay inserts at the order's placement,
  // with quantities in Units.
  auto pending_of = [](const std::vector<ReceiptRow>& list) {
    std::vector<PendingAddition> out;
    for (const auto& r : list) out.push_back({r.id, r.created_at, stored_units(r.quantity)});
    return out;
  };
  const auto held_pending = pending_of(held);
  const auto counted_pending = pending_of(counted);

  // The item's total.
  ASSIGN_OR_RETURN(auto current, read_item_total(db, item_id));
  // A missing item row skips only the total; the lots below are still settled.
  if (current) {
    const Units stored = *current;
    auto baseline_read = read_receipt_baseline(db, order_id, item_id, "");
    if (!baseline_read) return fail(baseline_read.error());
    std::optional<Units> baseline;
    if (*baseline_read) {
      // With no baseline on record, the starting stock is worked out from the history, with the
      // held receipts as part of what led to the stored total.
      baseline = stored_units(**baseline_read);
    } else if (auto derived = derive_starting_stock(before, after, applied, held_pending, stored)) {
      // The derived figure is stored, so when another row of the same receipt arrives later, the
      // replay begins from the same stock.
      RETURN_IF_ERROR(insert_receipt_baseline(db, order_id, item_id, "", to_number(*derived)));
      baseline = *derived;
    }
    const Units start = baseline.value_or(0);
    // The two replays differ only in the pending additions, so the gap between their end levels is
    // the effect of swapping the held receipt for the counted one.
    const auto with_held = replay_item_history(before, after, held_pending, start, instants);
    const auto with_counted = replay_item_history(before, after, counted_pending, start, instants);
    RETURN_IF_ERROR(settle_item_total(db, item_id, stored, baseline.has_value(), with_held, with_counted, after, later,
                                      applied, now, "placing the receipt on"));
  }

  // Its lots.
  std::vector<std::string> lots;
  // Lots are gathered from both sides: one known only to the held receipt must lose its stock, one
  // known only to the counted receipt must gain it.
  for (const auto* list : {&held, &counted})
    for (const auto& r : *list)
      if (r.lot_id) lots.push_back(*r.lot_id);
  std::sort(lots.begin(), lots.end());
  // Each lot has to appear once, since a second pass would apply the same difference again.
  lots.erase(std::unique(lots.begin(), lots.end()), lots.end());
  for (const auto& lot : lots) {
    ASSIGN_OR_RETURN(auto lot_current, read_lot_quantity(db, lot));
    if (!lot_current) continue;
    const Units stored = *lot_current;
    // Only movements placed after the order matter for the lot, because its baseline already
    // covers what came earlier.
    std::vector<ReplayMovement> part;
    for (const auto& m : after)
      if (m.batch_id == lot) part.push_back(m);
    // A receipt may have several rows for one lot, so their quantities are added up on each side.
    Units held_sum = 0, counted_sum = 0;
    for (const auto& r : held)
      if (r.lot_id == lot) held_sum += stored_units(r.quantity);
    for (const auto& r : counted)
      if (r.lot_id == lot) counted_sum += stored_units(r.quantity);

    auto baseline_read = read_receipt_baseline(db, order_id, item_id, lot);
    if (!baseline_read) return fail(baseline_read.error());
    Units baseline;
    if (*baseline_read) {
      baseline = stored_units(**baseline_read);
    } else {
      // Works back from the stored quantity by undoing the receipt and all that followed. With 7
      // stored, 10 held and 5 withdrawn since, the lot had 7 - 10 + 5 = 2 before the order. A
      // negative result counts as 0.
      baseline = std::max<Units>(0, stored - held_sum - net_of(part));
      RETURN_IF_ERROR(insert_receipt_baseline(db, order_id, item_id, lot, to_number(baseline)));
    }
    const auto with_held = replay_stock_levels(part, instants, baseline, held_sum);
    const auto with_counted = replay_stock_levels(part, instants, baseline, counted_sum);
    RETURN_IF_ERROR(settle_lot_quantity(db, item_id, lot, stored, with_held, with_counted, later, now,
                                        "placing the receipt on"));
  }
  return ok();
}

}  // namespace

// Puts the item's total in place and records what each replayed withdrawal took, from `threshold` on
// (without a known start, a count governs: only withdrawals from the first count that took effect
// on are known to take what the replay says). `doing` names the work in the error texts.
Status write_replayed_item(Connection& db, std::string_view item_id, Units total, const ItemReplay& replay,
                           const std::vector<ReplayMovement>& movements, std::int64_t threshold,
                           const AppliedQuantities& applied, std::string_view now, std::string_view doing) {
  // An update that matches no row still succeeds, so callers first make sure through
  // read_item_total that the item exists.
  if (auto r = db.execute("UPDATE inventory_items SET quantity_in_stock = ?, updated_at = ? WHERE id = ?",
                          to_number(total), now, item_id);
      !r)
    return fail(fmt::format("{} item {}: {}", doing, item_id, r.error()));
  for (const auto& outcome : replay.withdrawals) {
    // A withdrawal that is not among the given movements keeps this lowest position and is passed
    // over, unless the threshold is the lowest value as well.
    std::int64_t position = kLowest;
    for (const auto& m : movements)
      if (m.id == outcome.movement_id) {
        position = m.position;
        break;
      }
    if (position < threshold) continue;
    auto it = applied.find(outcome.movement_id);
    // An id missing from the map is treated like a movement with no recorded figure.
    const std::optional<Units> recorded = it == applied.end() ? std::nullopt : it->second;
    // Two absent figures also compare equal, so only rows whose figure really changes are written.
    if (recorded == outcome.taken) continue;
    // When the replay has no figure for the withdrawal, the column goes back to NULL, which
    // differs from a recorded 0.
    auto r = outcome.taken ? db.execute("UPDATE inventory_transactions SET applied_quantity = ? WHERE id = ?",
                                        to_number(*outcome.taken), outcome.movement_id)
                           : db.execute("UPDATE inventory_transactions SET applied_quantity = NULL WHERE id = ?",
                                        outcome.movement_id);
    if (!r) return fail(fmt::format("recording what movement {} took: {}", outcome.movement_id, r.error()));
  }
  return ok();
}

// Must select the same rows as kReceiptMovement. If the two drifted apart, a row could count as a
// receipt in the replay yet have no placement, or the reverse. A true result also guarantees that
// reference_id is set.
bool HistoryRow::is_receipt() const {
  return reference_type == "purchase_order" && transaction_type == "add" && reference_id && receipt_id;
}

// Including set-aside rows keeps a placement steady: if an order's rows are 12 and 31 and row 12
// is set aside, the order still stands at 12. The transparent comparator lets callers look up by
// string_view.
Result<std::map<std::string, std::int64_t, std::less<>>> read_receipt_placements(Connection& db,
                                                                                std::string_view item_id) {
  std::map<std::string, std::int64_t, std::less<>> out;
  auto st = db.prepare(fmt::format("SELECT reference_id, MIN(rowid) FROM inventory_transactions WHERE item_id = ? AND "
                                   "{} GROUP BY reference_id",
                                   kReceiptMovement));
  if (!st) return fail(fmt::format("reading the receipt positions of item {}: {}", item_id, st.error()));
  st->bind(1, item_id);
  for (;;) {
    auto row = st->step();
    if (!row) return fail(fmt::format("reading the receipt positions of item {}: {}", item_id, row.error()));
    if (!*row) break;
    out[st->text(0)] = st->int64(1);
  }
  return out;
}

Result<std::vector<HistoryRow>> read_item_history(Connection& db, std::string_view item_id) {
  std::vector<HistoryRow> out;
  // The lot, reference, receipt and applied columns are read without a default because their
  // absence has meaning: is_receipt tests for it, and an empty applied quantity means that none
  // was recorded.
  auto st = db.prepare(
      "SELECT rowid, id, COALESCE(created_at, ''), COALESCE(transaction_type, ''), COALESCE(quantity, 0), lot_id, "
      "reference_type, reference_id, receipt_id, applied_quantity FROM inventory_transactions WHERE item_id = ? AND "
      "COALESCE(is_deleted, 0) = 0");
  if (!st) return fail(fmt::format("reading the history of item {}: {}", item_id, st.error()));
  st->bind(1, item_id);
  for (;;) {
    auto row = st->step();
    if (!row) return fail(fmt::format("reading the history of item {}: {}", item_id, row.error()));
    if (!*row) break;
    HistoryRow r;
    r.rowid = st->int64(0);
    r.id = st->text(1);
    r.created_at = st->text(2);
    r.transaction_type = st->text(3);
    r.quantity = stored_units(st->real(4));
    r.lot_id = st->opt_text(5);
    r.reference_type = st->opt_text(6);
    r.reference_id = st->opt_text(7);
    r.receipt_id = st->opt_text(8);
    if (auto a = st->opt_real(9)) r.applied_quantity = stored_units(*a);
    out.push_back(std::move(r));
  }
  return out;
}

// A receipt row that arrives late is moved back to its order's place: row 31 of an order first
// received at row 12 sorts ahead of a withdrawal in row 20. A receipt whose order is not in the
// map falls back to its own row number.
std::int64_t history_position(const HistoryRow& row,
                              const std::map<std::string, std::int64_t, std::less<>>& placements) {
  if (row.is_receipt())
    if (auto it = placements.find(*row.reference_id); it != placements.end()) return it->second;
  return row.rowid;
}

// The values are given by position, so their order must follow the fields of ReplayMovement. The
// type text is classified here, and the replay sees only the resulting kind.
ReplayMovement replay_movement_of(const HistoryRow& row, std::int64_t position) {
  return {row.id, row.created_at, row.lot_id, position, row.quantity, classify_movement_type(row.transaction_type)};
}

// Changes the flag alone and no stock; the caller has to settle totals and lots. A movement
// already set aside matches no row, keeps its timestamp and still gives success.
Status set_aside_movement(Connection& db, std::string_view movement_id, std::string_view now) {
  if (auto r = db.execute("UPDATE inventory_transactions SET is_deleted = 1, updated_at = ? WHERE id = ? AND "
                          "COALESCE(is_deleted, 0) = 0",
                          now, movement_id);
      !r)
    return fail(fmt::format("setting aside movement {}: {}", movement_id, r.error()));
  return ok();
}

// An insert that would break a uniqueness constraint is silently dropped and reported as success,
// so this does not serve to change an existing baseline.
Status insert_receipt_baseline(Connection& db, std::string_view order_id, std::string_view item_id,
                               std::string_view lot_id, double value) {
  if (auto r = db.execute("INSERT OR IGNORE INTO po_receipt_baselines (purchase_order_id, item_id, lot_id, "
                          "value_before) VALUES (?, ?, ?, ?)",
                          order_id, item_id, lot_id, value);
      !r)
    return fail(fmt::format("recording the stock before order {}: {}", order_id, r.error()));
  return ok();
}

// No row gives none, which sends replace_receipt off to derive a figure; a stored 0 is a real
// starting stock and is used as such.
Result<std::optional<double>> read_receipt_baseline(Connection& db, std::string_view order_id,
                                                    std::string_view item_id, std::string_view lot_id) {
  auto v = query_scalar<std::optional<double>>(
      db, "SELECT value_before FROM po_receipt_baselines WHERE purchase_order_id = ? AND item_id = ? AND lot_id = ?",
      std::nullopt, order_id, item_id, lot_id);
  if (!v) return fail(fmt::format("reading the stock before order {}: {}", order_id, v.error()));
  return *v;
}

// The argument order sets the sign: callers pass the old replay's levels first and the new one's
// second, and swapping them would move the baselines the wrong way. If a later order's level was
// 10 and is now 4, its baseline of 10 moves by -6 to 4, and it is held at 0 from below.
Status shift_receipt_baseline(Connection& db, const std::vector<OrderPlacement>& later_orders,
                              std::string_view item_id, std::string_view lot_id,
                              const std::vector<LevelPoint>& levels_with, const std::vector<LevelPoint>& levels_without) {
  for (const auto& [order, position] : later_orders) {
    const auto* with = level_at(levels_with, position);
    const auto* without = level_at(levels_without, position);
    // Levels are whole millionths, so any difference is far above the smallest one that counts.
    if (!with || !without || with->level == without->level) continue;
    if (auto r = db.execute("UPDATE po_receipt_baselines SET value_before = MAX(0, value_before + ?) WHERE "
                            "purchase_order_id = ? AND item_id = ? AND lot_id = ?",
                            to_number(without->level - with->level), order, item_id, lot_id);
        !r)
      return fail(fmt::format("moving the stock before order {}: {}", order, r.error()));
  }
  return ok();
}

Result<bool> settle_purchase_order_receipts(Connection& db, std::string_view movement_id, std::string_view now) {
  std::string order_id, item_id;
  {
    auto st = db.prepare(fmt::format("SELECT reference_id, item_id FROM inventory_transactions WHERE id = ? AND "
                                     "COALESCE(is_deleted, 0) = 0 AND {}",
                                     kReceiptMovement));
    if (!st) return fail(fmt::format("reading movement {}: {}", movement_id, st.error()));
    st->bind(1, movement_id);
    auto row = st->step();
    if (!row) return fail(fmt::format("reading movement {}: {}", movement_id, row.error()));
    if (!*row) return false;
    order_id = st->text(0);
    item_id = st->text(1);
  }

  // Set-aside rows are read as well, because their receipt ids still take part in choosing which
  // receipt counts.
  std::vector<ReceiptRow> rows;
  {
    auto st = db.prepare(fmt::format("SELECT id, receipt_id, COALESCE(is_deleted, 0), COALESCE(created_at, ''), "
                                     "COALESCE(quantity, 0), lot_id FROM inventory_transactions WHERE reference_id = ? "
                                     "AND item_id = ? AND {} ORDER BY rowid",
                                     kReceiptMovement));
    if (!st) return fail(fmt::format("reading the receipts of order {}: {}", order_id, st.error()));
    st->bind_all(order_id, item_id);
    for (;;) {
      auto row = st->step();
      if (!row) return fail(fmt::format("reading the receipts of order {}: {}", order_id, row.error()));
      if (!*row) break;
      rows.push_back({st->text(0), st->text(1), st->int64(2) != 0, st->text(3), st->real(4), st->opt_text(5)});
    }
  }

  auto own = std::find_if(rows.begin(), rows.end(), [&](const ReceiptRow& r) { return r.id == movement_id; });
  if (own == rows.end()) return fail(fmt::format("movement {} vanished while it was being settled", movement_id));
  // Written as a negated comparison so that NaN is refused along with negative numbers; zero
  // passes.
  if (!(own->quantity >= 0))
    return fail(fmt::format("refusing a movement of {} for item {}: a quantity is a count of things and cannot be "
                            "negative",
                            own->quantity, item_id));

  // A lone row has no rival and needs no replay. The baselines are recorded first, since once the
  // movement is applied the stock would already include the receipt.
  if (rows.size() == 1) {
    RETURN_IF_ERROR(purchasing::record_receipt_baselines(db, order_id, item_id));
    RETURN_IF_ERROR(apply_movement_to_stock(db, movement_id, now));
    return true;
  }

  // The smallest id as text wins, whatever order the rows arrived in: of receipts a1 and b7, a1
  // counts. Devices that hold the same rows therefore choose the same receipt.
  std::string counting = rows.front().receipt_id;
  for (const auto& r : rows) counting = std::min(counting, r.receipt_id);
  if (own->receipt_id != counting) {
    // Its receipt does not count; its effect was never applied.
    RETURN_IF_ERROR(set_aside_movement(db, movement_id, now));
    return true;
  }

  // Held is what the stock reflects now, stale the part of it that must go, counted what the stock
  // should reflect. If b7 is held with 10 and a row of a1 with 6 arrives, held and stale are both
  // b7's 10 and counted is a1's 6. When a1's second row of 4 arrives, held is 6, stale is empty
  // and counted is 6 and 4.
  std::vector<ReceiptRow> held, stale, counted;
  for (const auto& r : rows) {
    // Rows already set aside have no share in the stock, so they belong to none of the three
    // lists.
    if (r.set_aside) continue;
    if (r.id != movement_id) {
      held.push_back(r);
      if (r.receipt_id != counting) stale.push_back(r);
    }
    if (r.receipt_id == counting) counted.push_back(r);
  }
  // Only the flags in the database change here; the copies in held keep their quantities, which
  // replace_receipt needs to replay the old state.
  for (const auto& r : stale) RETURN_IF_ERROR(set_aside_movement(db, r.id, now));
  RETURN_IF_ERROR(replace_receipt(db, order_id, item_id, held, counted, now));

  // A further row of the receipt that already counts displaces nothing and is settled without a
  // message.
  if (!stale.empty()) {
    double stale_sum = 0, counted_sum = 0;
    for (const auto& r : stale) stale_sum += r.quantity;
    for (const auto& r : counted) counted_sum += r.quantity;
    // Standard output carries the headless host's replies; diagnostics go to standard error.
    auto line = fmt::format("[sync] purchase order {}: receipt {} counts, {} row(s) of an earlier-held receipt set aside "
                            "({} set aside, {} counted)\n",
                            order_id, counting, stale.size(), number_in_line(stale_sum), number_in_line(counted_sum));
    std::fputs(line.c_str(), stderr);
  }
  return true;
}

// Takes the set-aside movements out of one item's history: the total and the lots move by what those
// movements changed (clamped as the real history clamped), the withdrawals after them take what they
// would have taken without them, and the orders received after them start from the level they would
// have found.
Status settle_set_aside_movements(Connection& db, std::string_view item_id, const std::vector<std::string>& set_aside_ids,
                   std::optional<std::string_view> excluded, std::string_view now) {
  ASSIGN_OR_RETURN(auto placements, read_receipt_placements(db, item_id));
  ASSIGN_OR_RETURN(auto rows, read_item_history(db, item_id));
  // The excluded movement has not reached the stored total yet, so replaying it would credit the
  // stock with something it does not contain.
  if (excluded) std::erase_if(rows, [&](const HistoryRow& r) { return r.id == *excluded; });
  AppliedQuantities applied;
  std::vector<std::pair<std::int64_t, const HistoryRow*>> ordered;
  for (const auto& r : rows) {
    ordered.emplace_back(history_position(r, placements), &r);
    applied[r.id] = r.applied_quantity;
  }
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    return std::pair(a.first, a.second->rowid) < std::pair(b.first, b.second->rowid);
  });
  auto is_set_aside = [&](std::string_view id) {
    return std::find(set_aside_ids.begin(), set_aside_ids.end(), id) != set_aside_ids.end();
  };

  // The earliest position among the movements to withdraw; nothing before it can change, so it
  // marks where the two replays part.
  std::optional<std::int64_t> first;
  std::vector<std::string> batches;
  std::vector<std::string> history_ids;  // the set-aside ones, in history order
  for (const auto& [position, r] : ordered) {
    if (!is_set_aside(r->id)) continue;
    if (!first || position < *first) first = position;
    if (r->lot_id) batches.push_back(*r->lot_id);
    history_ids.push_back(r->id);
  }
  // Ids that are unknown, already set aside, excluded or of another item find no match, and with
  // none left nothing is written.
  if (!first) return ok();
  std::sort(batches.begin(), batches.end());
  batches.erase(std::unique(batches.begin(), batches.end()), batches.end());

  // The first list is common to both replays. The second holds everything from the first withdrawn
  // movement on, the third the same without the withdrawn ones.
  std::vector<ReplayMovement> before, from, from_kept;
  for (const auto& [position, r] : ordered) {
    auto m = replay_movement_of(*r, position);
    if (position < *first) {
      before.push_back(std::move(m));
    } else {
      // The copy has to come before the move below, which leaves m emptied.
      if (!is_set_aside(r->id)) from_kept.push_back(m);
      from.push_back(std::move(m));
    }
  }
  std::vector<OrderPlacement> later;
  std::vector<std::int64_t> instants;
  for (const auto& [order, position] : placements)
    if (position > *first) {
      // An order standing exactly at the first position is left out: its baseline is the stock
      // before its own receipt, which the withdrawal does not alter.
      later.emplace_back(order, position);
      instants.push_back(position);
    }

  ASSIGN_OR_RETURN(auto stored_total, read_item_total(db, item_id));
  if (stored_total) {
    const Units stored = *stored_total;
    // No additions are pending here, since every movement that shaped the total is already in the
    // history.
    auto derived = derive_starting_stock(before, from, applied, {}, stored);
    const Units start = derived.value_or(0);
    const auto with = replay_item_history(before, from, {}, start, instants);
    const auto without = replay_item_history(before, from_kept, {}, start, instants);
    RETURN_IF_ERROR(settle_item_total(db, item_id, stored, derived.has_value(), with, without, from_kept, later,
                                      applied, now, "withdrawing set-aside stock from"));
  }

  for (const auto& batch : batches) {
    ASSIGN_OR_RETURN(auto stored_lot, read_lot_quantity(db, batch));
    if (!stored_lot) continue;
    const Units stored = *stored_lot;
    std::vector<ReplayMovement> lot_from, lot_kept;
    for (const auto& m : from)
      if (m.batch_id == batch) lot_from.push_back(m);
    for (const auto& m : from_kept)
      if (m.batch_id == batch) lot_kept.push_back(m);
    // Undoes the later movements to find the lot's earlier stock. With 3 stored after an addition
    // of 5 and a withdrawal of 4, the start is 2. Taking the addition out replays 2 - 4, clamped
    // to 0, so the lot drops from 3 to 0.
    const Units start = std::max<Units>(0, stored - net_of(lot_from));
    const auto with = replay_stock_levels(lot_from, instants, start, 0);
    const auto without = replay_stock_levels(lot_kept, instants, start, 0);
    RETURN_IF_ERROR(settle_lot_quantity(db, item_id, batch, stored, with, without, later, now,
                                        "withdrawing set-aside stock from"));
  }

  // Once flagged, these rows no longer appear in read_item_history, so a repeated call with the
  // same ids stops early and does not take their stock out twice.
  for (const auto& id : history_ids) RETURN_IF_ERROR(set_aside_movement(db, id, now));
  return ok();
}

}  // namespace kalvoro::db::inventory
