/*
 * Brings a visit's status, used lines, stock and reservations into line with the completions known
 * for it. Work enters through reconcile_visit_of_synced_row for completion rows and used lines,
 * and through set_aside_stray_completion_movements for stock movements. Both derive the status
 * first and, with two or more completions, call settle_visit_completions for the ones that do not
 * count. The counting id is worked out afresh on each run, so a smaller id that arrives later
 * takes over and the former one is set aside. No transaction is opened here, so the caller must
 * hold one for the steps to stand or fall together.
 */
#include "domains/scheduling/visit_settlement.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>

#include "domains/inventory/inventory.hpp"
#include "domains/inventory/inventory_ledger.hpp"
#include "domains/inventory/receipt_settlement.hpp"
#include "domains/inventory/stock_effects.hpp"
#include "domains/inventory/stock_replay.hpp"
#include "domains/scheduling/visit_completion.hpp"
#include "store/record.hpp"
#include "sync/peer_writes.hpp"

namespace kalvoro::db::visits {

namespace {

namespace inv = kalvoro::db::inventory;

}  // namespace

// Both run for every appointment a peer's change touches, so their statements stay prepared.
Status refresh_planned_item_reservations(Connection& db, std::string_view appointment_id) {
  // The items are collected first so that the cached statement is finished with before the
  // recomputation starts. Deleted planned lines are not filtered out, so their items are
  // recomputed too.
  std::vector<std::string> items;
  {
    ASSIGN_OR_RETURN(auto st, db.prepare_cached(
                                  "SELECT DISTINCT item_id FROM appointment_materials_planned WHERE appointment_id = ?"));
    st.bind(1, appointment_id);
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      std::string item;
      RETURN_IF_ERROR(read_column(st, 0, item));
      items.push_back(std::move(item));
    }
  }
  for (const auto& item : items) RETURN_IF_ERROR(recompute_reserved_quantity(db, item));
  return ok();
}

// Returns true only when this call changed the status. Visits in another state, such as cancelled,
// keep it, and a second run finds nothing to update. The three EXISTS tests match the sources of
// list_visit_completion_ids and must change together with them.
Result<bool> derive_completed_status(Connection& db, std::string_view appointment_id) {
  auto done = [&]() -> Status {
    ASSIGN_OR_RETURN(auto st, db.prepare_cached(
        "UPDATE appointments SET status = 'completed' WHERE id = ?1 AND status IN ('scheduled', 'confirmed') AND ("
        "EXISTS (SELECT 1 FROM visit_completions WHERE appointment_id = ?1) OR "
        "EXISTS (SELECT 1 FROM appointment_materials_used WHERE appointment_id = ?1 AND completion_id IS NOT NULL) OR "
        "EXISTS (SELECT 1 FROM inventory_transactions WHERE reference_type = 'appointment' AND reference_id = ?1 AND "
        "completion_id IS NOT NULL))"));
    st.bind(1, appointment_id);
    return st.run();
  }();
  if (!done) return fail(fmt::format("completing visit {}: {}", appointment_id, done.error()));
  // changes() reports the last write on the connection, so it has to be read before the next
  // statement that writes.
  if (db.changes() == 0) return false;
  if (auto r = rehash_field_stamp(db, "appointment", appointment_id, "status", nlohmann::json("completed")); !r)
    return fail(fmt::format("recording the derived status of visit {}: {}", appointment_id, r.error()));
  return true;
}

Status reconcile_visit_completions(Connection& db, std::string_view appointment_id, std::string_view now) {
  ASSIGN_OR_RETURN(auto ids, list_visit_completion_ids(db, appointment_id));
  if (ids.empty()) return ok();
  ASSIGN_OR_RETURN(bool changed, derive_completed_status(db, appointment_id));
  // A completed visit holds no stock, so its planned items need new reserved quantities, but only
  // when the status has just moved.
  if (changed) RETURN_IF_ERROR(refresh_planned_item_reservations(db, appointment_id));
  if (ids.size() < 2) return ok();
  // The dereference is valid because ids is not empty here. With c2 and c1, c1 counts and the
  // records of c2 are set aside.
  return settle_visit_completions(db, appointment_id, *counting_completion_of(ids), std::nullopt, now);
}

// Sets aside the live movements and used lines of every completion except counting. excluded names
// a movement the caller handles itself; it is left out of the list and also passed on to
// settle_set_aside_movements.
Status settle_visit_completions(Connection& db, std::string_view appointment_id, std::string_view counting,
                                std::optional<std::string_view> excluded, std::string_view now) {
  std::vector<std::pair<std::string, std::string>> movements;  // (item, movement) by item, then row
  {
    auto st = db.prepare(
        "SELECT item_id, id FROM inventory_transactions WHERE reference_type = 'appointment' AND reference_id = ? AND "
        "completion_id IS NOT NULL AND completion_id <> ? AND id <> ? AND COALESCE(is_deleted, 0) = 0 ORDER BY "
        "item_id, rowid");
    if (!st) return fail(fmt::format("reading the set-aside movements of visit {}: {}", appointment_id, st.error()));
    // An empty view may bind as NULL, which would match no row at all.
    st->bind_all(appointment_id, counting, std::string(excluded.value_or("")));
    for (;;) {
      auto row = st->step();
      if (!row) return fail(fmt::format("reading the set-aside movements of visit {}: {}", appointment_id, row.error()));
      if (!*row) break;
      movements.emplace_back(st->text(0), st->text(1));
    }
  }
  std::vector<std::string> items;
  // The rows are sorted by item, so comparing with the last entry is enough: A, A, B gives A, B.
  for (const auto& [item, _] : movements)
    if (items.empty() || items.back() != item) items.push_back(item);
  for (const auto& item : items) {
    std::vector<std::string> ids;
    for (const auto& [i, id] : movements)
      if (i == item) ids.push_back(id);
    RETURN_IF_ERROR(inv::settle_set_aside_movements(db, item, ids, excluded, now));
  }

  // These items must be read before the update below, which marks the same lines deleted and would
  // leave this query with no rows.
  auto line_items = query_column<std::string>(
      db,
      "SELECT DISTINCT item_id FROM appointment_materials_used WHERE appointment_id = ? AND completion_id IS NOT NULL "
      "AND completion_id <> ? AND item_id IS NOT NULL AND COALESCE(is_deleted, 0) = 0 ORDER BY item_id",
      appointment_id, counting);
  if (!line_items) return fail(fmt::format("reading the set-aside lines of visit {}: {}", appointment_id, line_items.error()));
  if (auto r = db.execute("UPDATE appointment_materials_used SET is_deleted = 1 WHERE appointment_id = ? AND "
                          "completion_id IS NOT NULL AND completion_id <> ? AND COALESCE(is_deleted, 0) = 0",
                          appointment_id, counting);
      !r)
    return fail(fmt::format("setting aside the lines of visit {}: {}", appointment_id, r.error()));
  const auto lines = db.changes();

  // Reservations come last, once movements and lines are in their final state. An item in both
  // lists is done once: with A, B from movements and B, C from lines, the second loop adds only C.
  for (const auto& item : items) RETURN_IF_ERROR(recompute_reserved_quantity(db, item));
  for (const auto& item : *line_items)
    if (std::find(items.begin(), items.end(), item) == items.end()) RETURN_IF_ERROR(recompute_reserved_quantity(db, item));

  if (lines > 0 || !movements.empty()) {
    auto text = fmt::format("[sync] visit {}: completion {} counts; {} line(s) and {} movement(s) of a later completion "
                            "set aside\n",
                            appointment_id, counting, lines, movements.size());
    std::fputs(text.c_str(), stderr);
  }
  return ok();
}

// Each table is accepted under its singular and plural name; another kind is ignored. A used line
// without a completion id, or a row that is not found, gives no visit and ends in success.
Status reconcile_visit_of_synced_row(Connection& db, std::string_view kind, std::string_view row_id,
                                     std::string_view now) {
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
  return reconcile_visit_completions(db, **visit, now);
}

Status set_aside_stray_completion_movements(Connection& db, std::string_view movement_id, std::string_view now) {
  // Purchase order receipts get the first look. When the movement is settled as one, nothing
  // further may be done with it here.
  ASSIGN_OR_RETURN(bool receipt, inv::settle_purchase_order_receipts(db, movement_id, now));
  if (receipt) return ok();

  std::optional<std::pair<std::string, std::string>> visit;  // (appointment, completion)
  {
    auto st = db.prepare(
        "SELECT reference_id, completion_id FROM inventory_transactions WHERE id = ? AND COALESCE(is_deleted, 0) = 0 "
        "AND reference_type = 'appointment' AND reference_id IS NOT NULL AND completion_id IS NOT NULL");
    if (!st) return fail(fmt::format("reading movement {}: {}", movement_id, st.error()));
    st->bind(1, movement_id);
    auto row = st->step();
    if (!row) return fail(fmt::format("reading movement {}: {}", movement_id, row.error()));
    if (*row) visit.emplace(st->text(0), st->text(1));
  }
  // A movement that is not a live one of a visit's completion takes the ordinary path to the
  // stock.
  if (!visit) return inv::apply_movement_to_stock(db, movement_id, now);
  const auto& [appointment_id, completion_id] = *visit;

  ASSIGN_OR_RETURN(auto ids, list_visit_completion_ids(db, appointment_id));
  const std::string counting = counting_completion_of(ids).value_or(completion_id);
  ASSIGN_OR_RETURN(bool changed, derive_completed_status(db, appointment_id));
  if (changed) RETURN_IF_ERROR(refresh_planned_item_reservations(db, appointment_id));

  // The movement belongs to the completion that counts, so the later completions are set aside
  // before it is applied. If c2 was alone until a movement of c1 arrives, c2's movements are
  // settled first and then c1's reaches the stock.
  if (completion_id == counting) {
    if (ids.size() >= 2) RETURN_IF_ERROR(settle_visit_completions(db, appointment_id, counting, movement_id, now));
    return inv::apply_movement_to_stock(db, movement_id, now);
  }
  // A later completion's movement: it never touches the stock.
  RETURN_IF_ERROR(inv::set_aside_movement(db, movement_id, now));
  // The movement was dealt with just above, so it is passed as excluded to keep it from being
  // settled twice. The call is still needed for the other movements and the used lines of later
  // completions.
  return settle_visit_completions(db, appointment_id, counting, movement_id, now);
}

}  // namespace kalvoro::db::visits
