/*
 * Keeps appointments, materials, services and visit completions consistent when changes arrive
 * from a peer or an import. Each factory fills an EntityBridge with the callbacks its table needs:
 * `before` notes what the merge may overwrite, `keep` answers a reason when a change is to be
 * ignored, and `derive` and `removed` bring dependent values up to date. The dependencies run from
 * provenance rows to planned quantities and from there to the reservation of the stock item, so
 * plans are derived before reservations. The import hooks repeat the visit and plan steps in bulk.
 */
#include "domains/scheduling/bridges.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "store/record.hpp"

#include "domains/inventory/inventory_ledger.hpp"
#include "domains/scheduling/material_sources.hpp"
#include "domains/scheduling/visit_completion.hpp"
#include "domains/scheduling/visit_settlement.hpp"
#include "sync/natural_key.hpp"

namespace kalvoro::db::appointments {

namespace {

using Why = std::optional<std::string>;

// The plan a provenance row feeds follows its live sources; when that moved the plan, its item
// recomputes its reservation.
Status refresh_source_plan_reservation(BridgeScope& scope, std::string_view source_id,
                                       std::optional<std::string> planned = std::nullopt) {
  // A caller that already knows the plan saves the lookup. If neither the caller nor the stored
  // row names one, there is nothing to refresh.
  if (!planned) {
    ASSIGN_OR_RETURN(planned, query_scalar<std::optional<std::string>>(
                                  scope.db, "SELECT planned_id FROM appointment_material_sources WHERE id = ?",
                                  std::nullopt, source_id));
    if (!planned) return ok();
  }
  ASSIGN_OR_RETURN(auto item, rederive_planned_quantity(scope.db, *planned));
  // No item means no reservation has to follow.
  if (!item) return ok();
  return recompute_reserved_quantity(scope.db, *item);
}

// Tells three outcomes apart: an error, no item, and an item. The table's name is put into the SQL
// as text because an identifier cannot be bound, so it must be a name fixed in code; the id is
// bound.
Result<std::optional<std::string>> item_of(BridgeScope& scope, std::string_view table, std::string_view id,
                                           std::string_view failure) {
  auto item = query_scalar<std::optional<std::string>>(scope.db, fmt::format("SELECT item_id FROM {} WHERE id = ?", table),
                                                       std::nullopt, id);
  if (!item) return fail(fmt::format("{}: {}", failure, item.error()));
  return *item;
}

// The items a material row pointed at before the peer's change and points at now each recompute their
// reservation, each once.
Status refresh_item_before_and_after(BridgeScope& scope, std::string_view table, std::string_view id,
                                     const RowChange& change) {
  ASSIGN_OR_RETURN(auto after, item_of(scope, table, id, "read the material row's item after the merge"));
  std::optional<std::string> before;
  // Takes what the `before` callback answers, an id as a string or null for none.
  if (change.before.is_string()) before = change.before.get<std::string>();
  if (after) RETURN_IF_ERROR(recompute_reserved_quantity(scope.db, *after));
  // Moving a row from item A to B recomputes B, then A; an unchanged A is done once. If the link
  // was cleared, `after` is empty and differs from A, so A still gives up what the row had
  // reserved.
  if (before && before != after) RETURN_IF_ERROR(recompute_reserved_quantity(scope.db, *before));
  return ok();
}

Status refresh_item_of(BridgeScope& scope, std::string_view table, std::string_view id) {
  ASSIGN_OR_RETURN(auto item, item_of(scope, table, id, "reading the material row's item failed"));
  if (!item) return ok();  // an other expense holds no stock
  return recompute_reserved_quantity(scope.db, *item);
}

// A merge can leave a row inconsistent with itself; these put it right.
// They run for every row a peer's change touches, so their statements stay prepared.
Status repair(BridgeScope& scope, std::string_view sql, std::string_view id, std::string_view failure) {
  // The id is bound to parameter 1, so a statement passed in must have the row's id as its only
  // placeholder. Each one names the inconsistent state in its WHERE, so a row that is already in
  // order stays unchanged.
  auto st = scope.db.prepare_cached(sql);
  if (!st) return fail(fmt::format("{}: {}", failure, st.error()));
  st->bind(1, id);
  if (auto r = st->run(); !r) return fail(fmt::format("{}: {}", failure, r.error()));
  return ok();
}

}  // namespace

EntityBridge appointment_bridge() {
  EntityBridge b;
  b.derive = [](BridgeScope& scope, std::string_view id, RowChange& change) -> Status {
    // Called for its effect on the status, not for the flag. It stands before the reservation
    // refresh so that this sees the status as derived.
    ASSIGN_OR_RETURN(bool completed, visits::derive_completed_status(scope.db, id));
    (void)completed;
    RETURN_IF_ERROR(visits::refresh_planned_item_reservations(scope.db, id));
    // A change of single fields skips the two repairs below, though status and reservations have
    // been refreshed for it. For other kinds, a reminder noted for "2024-03-01 09:30" is cleared
    // once the row's date reads 2024-03-02, and an appointment without a staff member keeps its
    // assignment fields.
    if (change.kind == PeerChange::Field) return ok();
    // An assignment accepted by someone other than the assigned member goes back to pending.
    RETURN_IF_ERROR(repair(scope,
                           "UPDATE appointments SET assignment_status = 'pending', accepted_by_staff_id = NULL WHERE "
                           "id = ? AND staff_id IS NOT NULL AND assignment_status IS NOT NULL AND assignment_status <> "
                           "'pending' AND (accepted_by_staff_id IS NULL OR accepted_by_staff_id <> staff_id)",
                           id, "repair appointment assignment"));
    // A reminder sent for a date and time the merge changed may be sent again.
    return repair(scope,
                  "UPDATE appointments SET reminded_at = NULL, reminded_for = NULL WHERE id = ? AND reminded_at IS NOT "
                  "NULL AND reminded_for IS NOT NULL AND reminded_for <> date || ' ' || start_time",
                  id, "repair appointment reminder");
  };
  b.removed = [](BridgeScope& scope, std::string_view id, RowChange& change) -> Status {
    // A tombstone leaves the reservations as they are; the other kinds of removal refresh them.
    if (change.kind == PeerChange::Tombstone) return ok();
    return visits::refresh_planned_item_reservations(scope.db, id);
  };
  return b;
}

// Serves two kinds of material rows: `used` picks the lines of a visit, and any other table name
// is treated as planned materials.
EntityBridge material_row_bridge(std::string_view table) {
  // The callbacks live on after this call, so they capture a string of their own and not the view.
  const std::string name(table);
  const bool used = name == "appointment_materials_used";
  EntityBridge b;
  b.before = [name](BridgeScope& scope, std::string_view id) -> Result<nlohmann::json> {
    ASSIGN_OR_RETURN(auto item, item_of(scope, name, id, "read the material row's item before the merge"));
    // Null stands for "no item before" and is skipped by the refresh after the merge.
    return item ? nlohmann::json(*item) : nlohmann::json();
  };
  b.derive = [name, used](BridgeScope& scope, std::string_view id, RowChange& change) -> Status {
    if (change.kind != PeerChange::Field) {
      if (used) {
        // A used line belongs to a visit's completion, so the visit is reconciled as a whole
        // rather than this row alone.
        RETURN_IF_ERROR(visits::reconcile_visit_of_synced_row(scope.db, name, id, scope.time()));
        // An other expense never points at a stock item.
        RETURN_IF_ERROR(repair(scope,
                               "UPDATE appointment_materials_used SET item_id = NULL WHERE id = ? AND is_other_expense "
                               "= 1 AND item_id IS NOT NULL",
                               id, "repair other-expense item link"));
      } else {
        // The item can be dropped here because the refresh that ends this callback recomputes the
        // row's item in any case.
        ASSIGN_OR_RETURN(auto item, rederive_planned_quantity(scope.db, id));
        (void)item;
      }
    }
    // Runs for field changes too, since the item link may be the field that changed, and after the
    // repair above: if that has just cleared a link to item A, A is still known from `before` and
    // recomputed.
    return refresh_item_before_and_after(scope, name, id, change);
  };
  // A line set aside because its visit was completed on more than one device stays removed.
  if (used)
    b.keep = [](BridgeScope& scope, std::string_view id, PeerChange kind, const nlohmann::json*) -> Result<Why> {
      if (kind != PeerChange::Restored) return Why{};
      ASSIGN_OR_RETURN(auto st, scope.db.prepare(
                                    "SELECT appointment_id, completion_id FROM appointment_materials_used WHERE id = ?"));
      st.bind(1, id);
      auto row = st.step();
      if (!row) return fail(fmt::format("reading line {}: {}", id, row.error()));
      // An unknown line, or one that belongs to no completion, has nothing to be set aside for, so
      // its restore goes through.
      if (!*row || st.is_null(1)) return Why{};
      const std::string visit = st.text(0);
      const std::string completion = st.text(1);
      // Both values are held in strings by now; the statement lets go of its row before the next
      // query runs.
      st.reset();
      ASSIGN_OR_RETURN(auto ids, visits::list_visit_completion_ids(scope.db, visit));
      auto counting = visits::counting_completion_of(ids);
      // Say a visit has completions c1 and c2 and c1 is the one that counts: restoring a line of
      // c2 is ignored, a line of c1 is accepted. With no counting completion the restore is
      // accepted as well.
      if (counting && *counting != completion) return Why(fmt::format("[sync] ignoring a restore of set-aside line {}", id));
      return Why{};
    };
  b.removed = [name, used](BridgeScope& scope, std::string_view id, RowChange& change) -> Status {
    // A tombstoned used line changes what its visit consumed, so the visit is reconciled; a
    // tombstoned planned row needs nothing here. Other removals recompute the item the row points
    // at.
    if (change.kind == PeerChange::Tombstone)
      return used ? visits::reconcile_visit_of_synced_row(scope.db, name, id, scope.time()) : ok();
    return refresh_item_of(scope, name, id);
  };
  return b;
}

EntityBridge material_source_bridge() {
  EntityBridge b;
  b.derive = [](BridgeScope& scope, std::string_view id, RowChange& change) -> Status {
    std::optional<std::string> planned;
    // Prefers the plan named in the incoming row. A field change, a missing row or an id that is
    // not a string leaves `planned` empty, and the helper then reads the stored row.
    if (change.kind != PeerChange::Field && change.incoming && change.incoming->is_object())
      if (auto it = change.incoming->find("planned_id"); it != change.incoming->end() && it->is_string())
        planned = it->get<std::string>();
    return refresh_source_plan_reservation(scope, id, planned);
  };
  // A removed provenance row keeps its place with nothing in it; the plan it fed derives again.
  b.remove = [](BridgeScope& scope, std::string_view id) {
    // Marks the row instead of deleting it, which keeps its `planned_id` readable for the
    // `removed` callback. The condition picks rows not yet removed, a NULL flag counting as live,
    // that still hold a quantity.
    return scope.mark_removed("appointment_material_sources", id, "quantity = 0.0",
                              "COALESCE(is_deleted, 0) = 0 AND quantity > 2.220446049250313e-16");
  };
  // Provenance rows are derived from the lines that feed them; a removed one is not taken in.
  b.keep = [](BridgeScope&, std::string_view, PeerChange kind, const nlohmann::json*) -> Result<Why> {
    return kind == PeerChange::Tombstone ? Why(std::string()) : Why{};
  };
  b.removed = [](BridgeScope& scope, std::string_view id, RowChange&) {
    return refresh_source_plan_reservation(scope, id);
  };
  return b;
}

// One service line can feed several plans, so they are found by the line's id under the services
// key. Field changes derive nothing here.
EntityBridge service_line_bridge() {
  EntityBridge b;
  b.derive = [](BridgeScope& scope, std::string_view id, RowChange& change) -> Status {
    if (change.kind == PeerChange::Field) return ok();
    return rederive_plans_for_source(scope.db, kAppointmentServicesKey, id);
  };
  b.keep = [](BridgeScope&, std::string_view id, PeerChange kind, const nlohmann::json*) -> Result<Why> {
    // Restores alone are turned away; a removal is accepted and its plans are derived again in
    // `removed`.
    if (kind != PeerChange::Restored) return Why{};
    return Why(fmt::format(
        "[sync] ignoring a restore of appointment_service {}: a removed service line or material entry stays removed",
        id));
  };
  b.removed = [](BridgeScope& scope, std::string_view id, RowChange&) {
    return rederive_plans_for_source(scope.db, kAppointmentServicesKey, id);
  };
  return b;
}

// Refuses both forms of removal in `keep` and therefore sets no `removed` callback. Letting a
// removal through would also call for one that reconciles the visit.
EntityBridge visit_completion_bridge() {
  EntityBridge b;
  b.derive = [](BridgeScope& scope, std::string_view id, RowChange& change) -> Status {
    if (change.kind == PeerChange::Field) return ok();
    return visits::reconcile_visit_of_synced_row(scope.db, "visit_completion", id, scope.time());
  };
  b.keep = [](BridgeScope&, std::string_view id, PeerChange kind, const nlohmann::json*) -> Result<Why> {
    if (kind == PeerChange::Deleted) return Why(fmt::format("[sync] ignoring a peer's removal of visit_completion {}", id));
    if (kind == PeerChange::Tombstone) return Why(std::string());
    return Why{};
  };
  return b;
}

// Refuses removals as the completion's bridge does, but derives nothing: a line that arrives
// triggers no reconciling from here.
EntityBridge visit_completion_line_bridge() {
  EntityBridge b;
  b.keep = [](BridgeScope&, std::string_view id, PeerChange kind, const nlohmann::json*) -> Result<Why> {
    if (kind == PeerChange::Deleted)
      return Why(fmt::format("[sync] ignoring a peer's removal of visit_completion_line {}", id));
    if (kind == PeerChange::Tombstone) return Why(std::string());
    return Why{};
  };
  return b;
}

// The same derivation as for a service line, looked up under the service materials key.
Status rederive_plans_of_service_material(BridgeScope& scope, std::string_view service_material_id) {
  return rederive_plans_for_source(scope.db, kServiceMaterialsKey, service_material_id);
}

Status place_movement(BridgeScope& scope, std::string_view movement_id) {
  return visits::set_aside_stray_completion_movements(scope.db, movement_id, scope.time());
}

ImportHooks import_hooks() {
  ImportHooks h;
  h.visits = [](ImportScope& import) -> Status {
    // A visit may be known from its completion, its used lines or its stock movements, so all
    // three are asked. UNION drops duplicates, which means each visit is reconciled once, and the
    // ordering makes the sequence repeatable.
    auto visits = query_column<std::string>(
        import.bridge.db,
        "SELECT appointment_id FROM visit_completions UNION SELECT appointment_id FROM appointment_materials_used "
        "WHERE completion_id IS NOT NULL UNION SELECT reference_id FROM inventory_transactions WHERE reference_type = "
        "'appointment' AND reference_id IS NOT NULL AND completion_id IS NOT NULL ORDER BY 1");
    if (!visits) return fail("reading the completed visits after an import: " + visits.error());
    // Read once, so that all visits of the import get the same time.
    const std::string now = import.bridge.time();
    for (const auto& id : *visits) RETURN_IF_ERROR(visits::reconcile_visit_completions(import.bridge.db, id, now));
    return ok();
  };
  h.material_plans = [](ImportScope& import) -> Status {
    auto fed = query_column<std::string>(
        import.bridge.db,
        fmt::format("SELECT DISTINCT s.planned_id FROM appointment_material_sources s WHERE {} ORDER BY s.planned_id",
                    material_source_cause_filter_sql()));
    if (!fed) return fail("Failed to read the material plans fed by service lines after import: " + fed.error());
    auto rederive = [&](const std::string& plan) -> Status {
      auto item = rederive_planned_quantity(import.bridge.db, plan);
      if (!item) return fail(fmt::format("Failed to re-derive material plan {} after import: {}", plan, item.error()));
      // Collects the item without recomputing its reservation here. The search keeps
      // `import.items` free of duplicates when several plans share an item.
      if (*item && std::find(import.items.begin(), import.items.end(), **item) == import.items.end())
        import.items.push_back(**item);
      return ok();
    };
    // Plans held before the import are included because one that lost its sources no longer shows
    // up in `fed`. With p1 and p2 held and p2 and p3 fed, p2 is derived twice, yet its item is
    // listed once.
    for (const auto& plan : import.plans_held_before) RETURN_IF_ERROR(rederive(plan));
    for (const auto& plan : *fed) RETURN_IF_ERROR(rederive(plan));
    return ok();
  };
  return h;
}

}  // namespace kalvoro::db::appointments
