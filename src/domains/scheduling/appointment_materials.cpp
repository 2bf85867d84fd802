/*
 * Plans inventory items on appointments, lowers or removes those plans, and keeps three records in
 * step: the planned row, the source rows that say which cause asked for how much, and the item's
 * reservation. Planning from a service or template and withdrawing a cause's share run in the
 * caller's transaction and collect what they touched in a Touched, which
 * stamp_planned_material_sync turns into replication changes before the caller commits. Adding or
 * removing a row by hand opens, logs and commits its own transaction. A reservation follows max(0,
 * planned - used) per item and visit, so each change to it is worked out before the planned rows
 * change.
 */
#include "domains/scheduling/appointment_materials.hpp"

#include "domains/billing/billing.hpp"

#include <algorithm>
#include <tuple>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/number_bounds.hpp"
#include "core/app_context.hpp"
#include "core/ids.hpp"
#include "core/time.hpp"
#include "domains/inventory/inventory_ledger.hpp"
#include "domains/scheduling/material_sources.hpp"
#include "sync/natural_key.hpp"
#include "store/record.hpp"
#include "domains/inventory/reservations.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::db::appointment_materials {

namespace {

// A NULL flag counts as live. The column has no table prefix, so queries that use an alias spell
// the condition out themselves.
constexpr std::string_view kLive = "COALESCE(is_deleted, 0) = 0";
// Quantities at or below this count as nothing held, which keeps rounding residue from being
// treated as a share or a planned amount.
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

// Stock is held only for visits still to happen: the recount of reservations counts open, live
// appointments alone, so planning on a closed or removed visit records the plan and reserves nothing.
using appointments::visit_holds_stock;

// What planning `quantity` more of the item on the appointment adds to its reservation: the
// outstanding plan max(0, planned - used) after, less the one before. A visit that already used
// more than it planned holds less than the whole quantity.
Result<double> reservation_rise(Connection& db, std::string_view appointment_id, std::string_view item_id,
                                double quantity) {
  ASSIGN_OR_RETURN(auto totals, appointments::item_planned_and_used(db, appointment_id, item_id));
  const auto [planned, used] = totals;
  // With 2 planned, 5 used and 4 more asked for, before is max(0, 2 - 5) = 0 and after is max(0, 6
  // - 5) = 1, so the reservation rises by 1 and not by 4. A negative used total counts as 0, so it
  // cannot inflate the outstanding plan.
  const double before = std::max(0.0, planned - std::max(0.0, used));
  const double after = std::max(0.0, planned + quantity - std::max(0.0, used));
  return std::max(0.0, after - before);
}

// Plans `quantity` of the item on the appointment: added to its live planned row, or a new row.
// The item's reservation rises by what that adds to the outstanding plan while the visit holds stock.
Result<std::string> merge_planned(WriteTransaction& tx, std::string_view appointment_id, std::string_view item_id,
                                  double quantity, const std::optional<std::string>& notes, const std::string& now,
                                  bool reserve) {
  Connection& db = tx.db();
  // An item may have several live rows on one visit, because add_planned_material always inserts
  // its own; the share is then added to one of them.
  ASSIGN_OR_RETURN(auto found, db.query_value(fmt::format("SELECT id FROM appointment_materials_planned WHERE "
                                                          "appointment_id = ? AND item_id = ? AND {} LIMIT 1",
                                                          kLive),
                                              appointment_id, item_id));
  double rise = 0;
  // Must come before the update or insert below: reservation_rise adds the quantity to the stored
  // total itself, so a row already written would count it twice.
  if (reserve) {
    ASSIGN_OR_RETURN(rise, reservation_rise(db, appointment_id, item_id, quantity));
  }
  std::string planned_id;
  if (found && std::holds_alternative<std::string>(*found)) {
    planned_id = std::get<std::string>(*found);
    // Only the quantity is raised. The row keeps the notes it was created with, and the notes
    // passed in are used by the insert branch alone.
    RETURN_IF_ERROR(db.execute(fmt::format("UPDATE appointment_materials_planned SET quantity_planned = "
                                           "quantity_planned + ? WHERE id = ? AND {}",
                                           kLive),
                               quantity, planned_id));
  } else {
    planned_id = new_uuid_v4();
    RETURN_IF_ERROR(db.execute("INSERT INTO appointment_materials_planned (id, appointment_id, item_id, "
                               "quantity_planned, notes, created_at) VALUES (?, ?, ?, ?, ?, ?)",
                               planned_id, appointment_id, item_id, quantity, notes, now));
  }
  // Nothing is reserved when the visit holds no stock, or when recorded use still covers the
  // larger plan.
  if (rise > 0) RETURN_IF_ERROR(reserve_material(tx, item_id, rise));
  return planned_id;
}

// Common shape for service and template materials, so that both planning routines can share one
// reader.
struct Material {
  std::string item;
  double quantity;
  std::optional<std::string> notes;
};

// The query must take the owner as its single parameter and select item id, quantity and notes in
// that order, since the columns are read by position. An owner without materials gives an empty
// list, not an error.
Result<std::vector<Material>> read_materials(Connection& db, std::string_view sql, std::string_view owner) {
  ASSIGN_OR_RETURN(auto st, db.prepare(sql));
  st.bind(1, owner);
  std::vector<Material> rows;
  for (;;) {
    ASSIGN_OR_RETURN(bool more, st.step());
    if (!more) return rows;
    rows.push_back({st.text(0), st.real(1), st.opt_text(2)});
  }
}

}  // namespace

// One encoding serves both the created and the updated change, so the two carry the same fields.
nlohmann::ordered_json planned_material_to_json(const AppointmentMaterialPlanned& row) {
  return json::encode(row);
}

Result<Touched> plan_service_materials(WriteTransaction& tx, std::string_view appointment_id, std::string_view service_id,
                                       std::string_view line_id, const std::string& now) {
  Connection& db = tx.db();
  // The order by id decides which material creates the planned row when a service lists an item
  // twice. With quantities 1 and 2, the first inserts a row of 1 with its notes, and the second
  // raises that row to 3.
  ASSIGN_OR_RETURN(auto rows,
                   read_materials(db,
                                  fmt::format("SELECT sm.item_id, sm.quantity_needed, sm.notes FROM service_materials "
                                              "sm WHERE sm.service_id = ? AND {} ORDER BY sm.id",
                                              natural_key_visible_predicate(kServiceMaterialsKey, "sm")),
                                  service_id));
  // Read once for the whole loop, as planning materials does not change whether the visit is open.
  ASSIGN_OR_RETURN(bool reserve, visit_holds_stock(db, appointment_id));
  Touched touched;
  for (const auto& m : rows) {
    ASSIGN_OR_RETURN(auto planned_id, merge_planned(tx, appointment_id, m.item, m.quantity, m.notes, now, reserve));
    const std::string source_id = new_uuid_v4();
    // Each material gets a fresh source row holding its full quantity, even if little or nothing
    // was reserved for it. Two lines of the same service therefore share a planned row but keep
    // separate shares under their own line ids.
    RETURN_IF_ERROR(db.execute(
        "INSERT INTO appointment_material_sources (id, appointment_id, planned_id, item_id, source_kind, source_id, "
        "quantity, is_deleted, created_at, updated_at) VALUES (?, ?, ?, ?, 'service', ?, ?, 0, ?, ?)",
        source_id, appointment_id, planned_id, m.item, line_id, m.quantity, now, now));
    touched.planned.emplace_back(planned_id, m.item);
    touched.sources.push_back(source_id);
  }
  return touched;
}

Result<Touched> plan_template_materials(WriteTransaction& tx, std::string_view appointment_id,
                                        std::string_view template_id, const std::string& now) {
  Connection& db = tx.db();
  ASSIGN_OR_RETURN(auto rows, read_materials(db,
                                             fmt::format("SELECT inventory_item_id, planned_quantity, notes FROM "
                                                         "treatment_template_materials WHERE template_id = ? AND {}",
                                                         kLive),
                                             template_id));
  ASSIGN_OR_RETURN(bool reserve, visit_holds_stock(db, appointment_id));
  Touched touched;
  // The template itself is the cause, so withdraw_cause_share finds these shares again when given
  // the same kind and template id.
  const MaterialCause cause{"treatment_template", std::string(template_id)};
  for (const auto& t : rows) {
    ASSIGN_OR_RETURN(auto planned_id, merge_planned(tx, appointment_id, t.item, t.quantity, t.notes, now, reserve));
    // Needs the planned id from merge_planned, because the share hangs on that row. It is passed
    // only this material's quantity, not the row's new total.
    ASSIGN_OR_RETURN(auto ids, upsert_material_source(tx, appointment_id, planned_id, t.item, cause, t.quantity));
    touched.planned.emplace_back(planned_id, t.item);
    for (auto& id : ids) touched.sources.push_back(std::move(id));
  }
  return touched;
}

// A linear search that keeps the order of first mention. It lets several withdrawals fill the same
// Touched without a row being stamped once for every cause that lowered it.
void Touched::note(const std::string& planned_id, const std::string& item_id,
                   const std::vector<std::string>& source_ids) {
  const std::pair<std::string, std::string> entry{planned_id, item_id};
  if (std::find(planned.begin(), planned.end(), entry) == planned.end()) planned.push_back(entry);
  for (const auto& s : source_ids)
    if (std::find(sources.begin(), sources.end(), s) == sources.end()) sources.push_back(s);
}

// The caller may pass one Touched through several calls and stamp once at the end; the planned
// rows and items lowered here are not stamped by this method. If nothing holds a share for the
// cause, it succeeds without changing anything.
Status withdraw_cause_share(WriteTransaction& tx, std::string_view appointment_id, const MaterialCause& cause,
                            bool give_back, const std::string& now, Touched& touched) {
  Connection& db = tx.db();
  // Rows are chosen by the shares recorded in the source table, not by the template's present
  // materials, so a template edited since planning still gives back what it put in.
  ASSIGN_OR_RETURN(auto st, db.prepare("SELECT p.id, p.item_id, p.quantity_planned FROM appointment_materials_planned p "
                                       "WHERE p.appointment_id = ? AND COALESCE(p.is_deleted, 0) = 0 AND EXISTS "
                                       "(SELECT 1 FROM appointment_material_sources s WHERE s.planned_id = p.id AND "
                                       "s.source_kind = ? AND s.source_id = ? AND COALESCE(s.is_deleted, 0) = 0 AND "
                                       "s.quantity > ?) ORDER BY p.id"));
  st.bind_all(appointment_id, cause.kind, cause.id, kEpsilon);
  std::vector<std::tuple<std::string, std::string, std::optional<double>>> rows;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    rows.emplace_back(st.text(0), st.text(1), st.opt_real(2));
  }
  // The rows were copied out first and the select is finished here, because the loop below updates
  // the same tables it reads.
  st.reset();
  for (const auto& [planned_id, item_id, planned] : rows) {
    ASSIGN_OR_RETURN(double held, sum_material_source_quantity(db, planned_id, cause));
    // The share is capped by what the row still plans: with 5 held and 3 planned, 3 is taken. A
    // negative plan caps it at 0, and the row is then skipped. A NULL plan sets no cap, and the
    // update below leaves it NULL, since SQLite's two-argument MAX returns NULL if either argument
    // is.
    const double take = planned && !std::isnan(*planned) ? std::min(held, std::max(*planned, 0.0)) : held;
    // Written as a negated comparison so that a NaN is skipped as well; a skipped row is not noted
    // in touched.
    if (!(take > kEpsilon)) continue;
    double release = 0;
    if (give_back) {
      // Computed before the row is lowered: what the visit holds beyond its use of the item.
      ASSIGN_OR_RETURN(release, appointments::sum_item_planned_and_used(db, appointment_id, item_id, take));
    }
    ASSIGN_OR_RETURN(auto lowered, release_material_sources(tx, planned_id, {cause}, take, false));
    // The row stays live even when it drops to 0; list_planned_material_views leaves it out by its
    // quantity.
    RETURN_IF_ERROR(db.execute("UPDATE appointment_materials_planned SET quantity_planned = MAX(quantity_planned - ?, "
                               "0), updated_at = ? WHERE id = ? AND COALESCE(is_deleted, 0) = 0",
                               take, now, planned_id));
    if (release > 0) RETURN_IF_ERROR(release_reservation(tx, item_id, release));
    touched.note(planned_id, item_id, lowered.ids);
  }
  return ok();
}

Status stamp_planned_material_sync(WriteTransaction& tx, const Touched& touched) {
  Connection& db = tx.db();
  for (const auto& [planned_id, item] : touched.planned) {
    // Reads the row back so that the change carries the quantity after all merges and withdrawals.
    // The query does not filter on is_deleted, and if no row is found the item is still stamped.
    ASSIGN_OR_RETURN(auto row, query_record<AppointmentMaterialPlanned>(
                                   db, fmt::format("SELECT {} FROM appointment_materials_planned WHERE id = ?",
                                                   record_columns<AppointmentMaterialPlanned>()),
                                   planned_id));
    if (row) RETURN_IF_ERROR(tx.updated(kPlannedEntity, planned_id, planned_material_to_json(*row)));
    RETURN_IF_ERROR(stamp_inventory_item_sync(tx, item));
  }
  return log_material_source_change(tx, touched.sources);
}

// Unlike merge_planned, this never adds to an existing row. The checks run in order: the quantity,
// the appointment, the item, then its free stock, and a failure in any of them returns before
// anything is written.
Result<AppointmentMaterialPlanned> add_planned_material(const AppContext& ctx, const PoolHandle& pool,
                                                        const AddPlannedMaterialInput& input, const std::string& now) {
  // The finite check is needed for NaN, which would pass the comparison with 0.
  if (!std::isfinite(input.quantity_planned) || input.quantity_planned <= 0)
    return fail(fmt::format("Quantity planned must be a finite, positive number (got {}).",
                            shortest_decimal(input.quantity_planned)));
  if (auto big = above_bound(input.quantity_planned, kMaxCount, "Quantity planned")) return fail(*big);
  AppointmentMaterialPlanned row{new_uuid_v4(), input.appointment_id, input.item_id, input.quantity_planned,
                                 input.notes, now};
  auto tx = WriteTransaction::begin(ctx, pool);
  if (!tx) return fail("Transaction start failed: " + tx.error());
  Connection& db = tx->db();
  RETURN_IF_ERROR(appointments::require_live_appointment(db, row.appointment_id));
  {
    ASSIGN_OR_RETURN(auto st, db.prepare("SELECT COALESCE(quantity_in_stock, 0), COALESCE(reserved_quantity, 0), "
                                         "COALESCE(unit, '') FROM inventory_items WHERE id = ?"));
    st.bind(1, row.item_id);
    ASSIGN_OR_RETURN(bool found, st.step());
    if (!found) return fail(std::string(kItemNotFound));
    const double stock = st.real(0), reserved = st.real(1);
    // With 10 in stock and 7 reserved, 3 are available: a request for 3 passes and one for 4 is
    // refused. The whole quantity is compared, even where the reservation would rise by less or
    // the visit is closed.
    const double available = stock - reserved;
    if (row.quantity_planned > available)
      return fail(fmt::format("Insufficient available stock. Available: {} {} (Total: {}, Reserved: {}), Requested: {}",
                              shortest_decimal(available), st.text(2), shortest_decimal(stock),
                              shortest_decimal(reserved), shortest_decimal(row.quantity_planned)));
  }
  ASSIGN_OR_RETURN(bool open, visit_holds_stock(db, row.appointment_id));
  double rise = 0;
  // Computed before the insert, for the same reason as in merge_planned: the new row must not yet
  // be in the stored total.
  if (open) {
    ASSIGN_OR_RETURN(rise, reservation_rise(db, row.appointment_id, row.item_id, row.quantity_planned));
  }
  RETURN_IF_ERROR(insert_record(db, row));
  if (rise > 0) RETURN_IF_ERROR(reserve_material(*tx, row.item_id, rise));
  // A row entered by hand is its own cause, so the source id is the planned row's id.
  ASSIGN_OR_RETURN(auto sources, upsert_material_source(*tx, row.appointment_id, row.id, row.item_id,
                                                        MaterialCause{"manual", row.id}, row.quantity_planned));
  // The change records are written in the same transaction as the data, so both are committed
  // together. The item is stamped after its reservation was raised.
  RETURN_IF_ERROR(tx->created("appointment_materials_planned", row.id, planned_material_to_json(row)));
  RETURN_IF_ERROR(log_material_source_change(*tx, sources));
  RETURN_IF_ERROR(stamp_inventory_item_sync(*tx, row.item_id));
  if (auto c = tx->commit(); !c) return fail("Transaction commit failed: " + c.error());
  return row;
}

Result<std::vector<PlannedMaterialView>> list_planned_material_views(Connection& db, std::string_view appointment_id) {
  // The inner join drops rows whose item no longer exists, and the quantity condition hides rows
  // lowered to 0 or holding NULL. A missing cost reads as 0, which makes the line cost 0 as well.
  ASSIGN_OR_RETURN(auto st, db.prepare(fmt::format(
                                "SELECT p.id, p.appointment_id, p.item_id, COALESCE(i.name, ''), i.unit, "
                                "COALESCE(i.cost_per_unit, 0), COALESCE(i.quantity_in_stock, 0), p.quantity_planned, "
                                "p.notes FROM appointment_materials_planned p JOIN inventory_items i ON i.id = p.item_id "
                                "WHERE p.appointment_id = ? AND COALESCE(p.is_deleted, 0) = 0 AND p.quantity_planned > "
                                "? ORDER BY p.created_at, p.id")));
  st.bind_all(appointment_id, kEpsilon);
  std::vector<PlannedMaterialView> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    PlannedMaterialView v;
    v.id = st.text(0);
    v.appointment_id = st.text(1);
    v.item_id = st.text(2);
    v.item_name = st.text(3);
    v.item_unit = st.opt_text(4);
    v.item_cost_per_unit = st.real(5);
    v.item_quantity_in_stock = st.real(6);
    v.quantity_planned = st.real(7);
    v.line_cost = v.item_cost_per_unit * v.quantity_planned;
    v.notes = st.opt_text(8);
    out.push_back(std::move(v));
  }
}

namespace {

// One planned row leaves in a transaction of its own. The row is read again inside it: a row removed
// meanwhile (by another window, or a clear running twice) gives nothing back a second time.
Status remove_planned_row(const AppContext& ctx, const PoolHandle& pool, const std::string& id) {
  auto tx = WriteTransaction::begin(ctx, pool);
  if (!tx) return fail("Failed to start transaction: " + tx.error());
  Connection& db = tx->db();
  ASSIGN_OR_RETURN(auto row, query_record<AppointmentMaterialPlanned>(
                                 db, fmt::format("SELECT {} FROM appointment_materials_planned WHERE id = ? AND {}",
                                                 record_columns<AppointmentMaterialPlanned>(), kLive),
                                 id));
  // The NotFound kind matters: clear_planned_materials relies on it to tell a row already gone
  // from a real failure.
  if (!row) return fail(std::string(kPlannedNotFound), ErrorKind::NotFound);
  ASSIGN_OR_RETURN(bool open, visit_holds_stock(db, row->appointment_id));
  double release = 0;
  if (open) {
    // The reservation held before the row leaves, less the one held after.
    ASSIGN_OR_RETURN(double planned, query_scalar<double>(db,
                                                          "SELECT COALESCE(SUM(quantity_planned), 0.0) FROM "
                                                          "appointment_materials_planned WHERE appointment_id = ? AND "
                                                          "item_id = ? AND COALESCE(is_deleted, 0) = 0",
                                                          0.0, row->appointment_id, row->item_id));
    ASSIGN_OR_RETURN(double used, query_scalar<double>(db,
                                                       "SELECT COALESCE(SUM(quantity_used), 0.0) FROM "
                                                       "appointment_materials_used WHERE appointment_id = ? AND "
                                                       "item_id = ? AND COALESCE(is_deleted, 0) = 0",
                                                       0.0, row->appointment_id, row->item_id));
    // Both totals cover all live rows of the item on this visit, since use is recorded per item
    // and not per planned row. With 5 planned in total, 4 used and a row of 3 leaving, the
    // outstanding plan goes from max(0, 5 - 4) = 1 to max(0, 5 - 3 - 4) = 0, so 1 is released and
    // not 3.
    const double leaving = std::min(std::max(planned, 0.0), std::max(row->quantity_planned, 0.0));
    release = std::max(0.0, std::max(0.0, planned - used) - std::max(0.0, planned - leaving - used));
  }
  // Comes after the sums above, which have to include the row that is leaving.
  ASSIGN_OR_RETURN(auto v, tx->deleted("appointment_materials_planned", id));
  (void)v;
  const std::string now = utc_timestamp_now(*ctx.clock);
  // The ids are collected before the update because the same list is logged afterwards; once the
  // quantities are 0 this query would no longer find them. Sources already at 0 are neither
  // rewritten nor logged.
  ASSIGN_OR_RETURN(auto zeroed,
                   query_column<std::string>(db,
                                             fmt::format("SELECT s.id FROM appointment_material_sources s WHERE "
                                                         "s.planned_id = ? AND COALESCE(s.is_deleted, 0) = 0 AND "
                                                         "s.quantity > ? AND NOT {} ORDER BY s.id",
                                                         material_source_cause_filter_sql()),
                                             id, kEpsilon));
  for (const auto& s : zeroed)
    RETURN_IF_ERROR(db.execute("UPDATE appointment_material_sources SET quantity = 0, updated_at = ? WHERE id = ?", now, s));
  if (release > 0) RETURN_IF_ERROR(release_reservation(*tx, row->item_id, release));
  RETURN_IF_ERROR(log_material_source_change(*tx, zeroed));
  RETURN_IF_ERROR(stamp_inventory_item_sync(*tx, row->item_id));
  if (auto c = tx->commit(); !c) return fail("Failed to commit transaction: " + c.error());
  return ok();
}

}  // namespace

// A row that is already gone comes back to the caller as NotFound, whereas the clear below passes
// over it.
Status remove_planned_material(const AppContext& ctx, const PoolHandle& pool, std::string_view id) {
  return remove_planned_row(ctx, pool, std::string(id));
}

// Removals made before a failure stay committed, so a repeated call goes on with the rows that are
// left.
Status clear_planned_materials(const AppContext& ctx, const PoolHandle& pool, std::string_view appointment_id) {
  std::vector<std::string> ids;
  {
    // The connection is held only for this block and goes back before remove_planned_row asks the
    // same pool for its own. Rows planned after the ids are read are not removed.
    auto conn = pool->acquire();
    if (!conn) return fail(conn.error());
    ASSIGN_OR_RETURN(ids, query_column<std::string>(conn->get(),
                                                    "SELECT id FROM appointment_materials_planned WHERE appointment_id "
                                                    "= ? AND COALESCE(is_deleted, 0) = 0 ORDER BY created_at, id",
                                                    appointment_id));
  }
  for (const auto& id : ids) {
    auto r = remove_planned_row(ctx, pool, id);
    // A row another writer removed in between is already gone: nothing more to do for it.
    if (!r && !r.error().is(ErrorKind::NotFound)) return r;
  }
  return ok();
}

}  // namespace kalvoro::db::appointment_materials
