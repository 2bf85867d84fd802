/*
 * Adds, removes and lists the service lines of an appointment, and reports lines whose fee differs
 * from the one that was kept. Each add or removal does its checks, row changes, material planning
 * and sync logging in one WriteTransaction, with the commit as the last step. Material source rows
 * carry the line id as source_id, which is how a removal finds the plans and items that the line
 * fed. Listing and conflict detection share the natural-key predicates, so both agree on which
 * lines are visible.
 */
#include "domains/scheduling/appointment_services.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/number_bounds.hpp"
#include "core/app_context.hpp"
#include "core/ids.hpp"
#include "core/time.hpp"
#include "domains/scheduling/appointment_materials.hpp"
#include "domains/inventory/inventory_ledger.hpp"
#include "domains/inventory/reservations.hpp"
#include "domains/scheduling/material_sources.hpp"
#include "sync/natural_key.hpp"
#include "store/record.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::db::appointment_services {

namespace {

namespace materials = appointment_materials;
// Smallest share still treated as unspent. legacy_release sets spent rows to 0, so its own
// quantity filter passes over them if it meets the same line again.
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
const NaturalKeySpec& kKey = kAppointmentServicesKey;

// The id prefix alone tells a natural-key line from an older one. The answer picks the release
// path in remove_service_line and sets kept_is_legacy in the conflict report.
bool is_key_line(std::string_view id) { return id.starts_with(kKey.id_prefix); }

// The line as stored, read by id.
struct LineRow {
  std::string id;
  std::string appointment_id;
  std::string service_id;
  double service_fee = 0;
  std::int32_t order_index = 0;
  std::string added_at;
  std::optional<std::string> added_by;
  static constexpr std::string_view table_name = "appointment_services";
  // Serves both as the row read by list_service_lines and as the payload logged by
  // add_service_line. The service name is left out because it belongs to the services table and is
  // looked up separately.
  KALVORO_JSON_RECORD(LineRow, id, appointment_id, service_id, service_fee, order_index, added_at, added_by)
};

// A missing service row and a NULL name both end in kUnknownService, so a line can still be shown.
// The query does not filter on is_deleted, so a line for a deleted service keeps its real name.
Result<std::string> service_name(Connection& db, std::string_view service_id) {
  ASSIGN_OR_RETURN(auto name, query_scalar<std::optional<std::string>>(db, "SELECT name FROM services WHERE id = ?",
                                                                     std::optional<std::string>{}, service_id));
  return name.value_or(std::string(kUnknownService));
}

// The values are positional and the first four are all strings, so swapping two of them would
// still compile. Keep the order in step with AppointmentService.
AppointmentService named(const LineRow& r, std::string name) {
  return {r.id, r.appointment_id, r.service_id, std::move(name), r.service_fee, r.order_index, r.added_at, r.added_by};
}

// Reads one number by id and falls back to 0.0 when the query gives no row.
Result<double> real_of(Connection& db, std::string_view sql, std::string_view id) {
  return query_scalar<double>(db, sql, 0.0, id);
}

// Spends the provenance of a line written before natural keys: each row of its share lowers its plan
// (capped by what the plan still holds), an open visit gives back the reservation that frees, and the
// row is kept at 0. Answers the number of rows spent.
Result<std::int64_t> legacy_release(WriteTransaction& tx, std::string_view line_id, const std::string& now) {
  Connection& db = tx.db();
  struct Source {
    std::string id, appointment_id, planned_id, item_id;
    double quantity;
  };
  // The rows are copied out first, so the statement is finished before the loop starts changing
  // plans and reservations.
  std::vector<Source> rows;
  {
    ASSIGN_OR_RETURN(auto st, db.prepare("SELECT id, appointment_id, planned_id, item_id, quantity FROM "
                                         "appointment_material_sources WHERE source_kind = 'service' AND source_id = ? "
                                         "AND COALESCE(is_deleted, 0) = 0 AND quantity > ? ORDER BY created_at ASC, "
                                         "id ASC"));
    st.bind_all(line_id, kEpsilon);
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      rows.push_back({st.text(0), st.text(1), st.text(2), st.text(3), st.real(4)});
    }
  }
  std::vector<std::string> spent, touched_plans, items;
  for (const auto& r : rows) {
    ASSIGN_OR_RETURN(auto status, query_scalar<std::optional<std::string>>(
                                      db, "SELECT status FROM appointments WHERE id = ?", std::optional<std::string>{},
                                      r.appointment_id));
    // A missing status counts as open. For a closed visit the plan is still lowered below, but no
    // reservation is given back.
    const bool closed = status && (*status == "completed" || *status == "cancelled" || *status == "no-show");
    ASSIGN_OR_RETURN(auto plan, query_scalar<std::optional<double>>(
                                    db,
                                    "SELECT quantity_planned FROM appointment_materials_planned WHERE id = ? AND "
                                    "COALESCE(is_deleted, 0) = 0",
                                    std::optional<double>{}, r.planned_id));
    // Recorded before the plan is checked, so a row whose plan is gone or deleted is still set to
    // 0 and counted in the result.
    spent.push_back(r.id);
    if (!plan) continue;
    // With a share of 5 and a plan holding 3, only 3 is taken. A plan at or below zero gives 0, so
    // the share never raises a plan.
    const double take = std::max(0.0, std::min(r.quantity, *plan));
    if (take > 0 && !closed) {
      // Both sums cover every live row of this item on the visit, not just the plan at hand. They
      // are read again for each source row because an earlier pass may already have lowered a plan
      // of the same item.
      ASSIGN_OR_RETURN(double planned, query_scalar<double>(db,
                                                            "SELECT COALESCE(SUM(quantity_planned), 0.0) FROM "
                                                            "appointment_materials_planned WHERE appointment_id = ? AND "
                                                            "item_id = ? AND COALESCE(is_deleted, 0) = 0",
                                                            0.0, r.appointment_id, r.item_id));
      ASSIGN_OR_RETURN(double used, query_scalar<double>(db,
                                                         "SELECT COALESCE(SUM(quantity_used), 0.0) FROM "
                                                         "appointment_materials_used WHERE appointment_id = ? AND "
                                                         "item_id = ? AND COALESCE(is_deleted, 0) = 0",
                                                         0.0, r.appointment_id, r.item_id));
      // The reservation covers what is planned but not yet used, so only the drop in that
      // remainder is released. With 10 planned, 7 used and 5 taken, the remainder falls from 3 to
      // 0 and 3 is released, not 5.
      const double before = std::max(planned - used, 0.0);
      const double after = std::max(planned - std::min(std::max(planned, 0.0), take) - used, 0.0);
      const double release = std::max(before - after, 0.0);
      if (release > 0) {
        RETURN_IF_ERROR(release_reservation(tx, r.item_id, release));
        items.push_back(r.item_id);
      }
    }
    // Must come after the sums above, which need the plan as it was before this share was taken.
    RETURN_IF_ERROR(db.execute("UPDATE appointment_materials_planned SET quantity_planned = MAX(quantity_planned - ?, "
                               "0) WHERE id = ? AND COALESCE(is_deleted, 0) = 0",
                               take, r.planned_id));
    // Several shares can feed one plan; listing it once gives it a single sync entry below.
    if (std::find(touched_plans.begin(), touched_plans.end(), r.planned_id) == touched_plans.end())
      touched_plans.push_back(r.planned_id);
  }
  for (const auto& id : spent)
    RETURN_IF_ERROR(db.execute("UPDATE appointment_material_sources SET quantity = 0, updated_at = ? WHERE id = ?", now, id));
  // Plans are read back only after the whole loop, so each logged payload carries the final
  // quantity rather than one between two shares.
  for (const auto& p : touched_plans) {
    ASSIGN_OR_RETURN(auto plan, query_record<materials::AppointmentMaterialPlanned>(
                                    db, fmt::format("SELECT {} FROM appointment_materials_planned WHERE id = ?",
                                                    record_columns<materials::AppointmentMaterialPlanned>()),
                                    p));
    if (!plan) continue;
    RETURN_IF_ERROR(tx.updated(materials::kPlannedEntity, p, materials::planned_material_to_json(*plan)));
  }
  RETURN_IF_ERROR(log_material_source_change(tx, spent));
  // std::unique drops only neighbouring repeats, hence the sort. Each item is then stamped once,
  // however many shares released it.
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  for (const auto& item : items) RETURN_IF_ERROR(stamp_inventory_item_sync(tx, item));
  return static_cast<std::int64_t>(spent.size());
}

}  // namespace

// Answers an empty optional when the pair of appointment and service already has a live line, and
// an error for everything else that stops the add. The returned line carries the order index
// chosen here; its service_name stays as the caller passed it.
Result<std::optional<AppointmentService>> add_service_line(const AppContext& ctx, const PoolHandle& pool,
                                                           AppointmentService line) {
  auto tx = WriteTransaction::begin(ctx, pool);
  if (!tx) return fail("Failed to start transaction: " + tx.error());
  Connection& db = tx->db();
  RETURN_IF_ERROR(appointments::require_live_appointment(db, line.appointment_id));
  {
    ASSIGN_OR_RETURN(auto st, db.prepare("SELECT COALESCE(is_deleted, 0), COALESCE(is_active, 1) FROM services WHERE "
                                         "id = ?"));
    st.bind(1, line.service_id);
    ASSIGN_OR_RETURN(bool found, st.step());
    // NULL flags read as not deleted and active. A service that is missing, deleted or inactive is
    // refused with the same message.
    const bool available = found && st.int64(0) == 0 && st.int64(1) == 1;
    if (!available) return fail(std::string(kServiceUnavailable));
  }
  // Set-aside lines keep their place: the next line goes after every live line.
  ASSIGN_OR_RETURN(auto highest, query_scalar<std::optional<std::int64_t>>(
                                     db,
                                     "SELECT MAX(order_index) FROM appointment_services WHERE appointment_id = ? AND "
                                     "COALESCE(is_deleted, 0) = 0",
                                     std::optional<std::int64_t>{}, line.appointment_id));
  // Gaps are not filled: live lines at 0 and 3 put the new one at 4. MAX over no live lines is
  // NULL, which starts the order at 0.
  line.order_index = highest ? static_cast<std::int32_t>(*highest + 1) : 0;
  // The duplicate check is part of the insert, so two adds can never both write a line of the pair.
  RETURN_IF_ERROR(db.execute("INSERT INTO appointment_services (id, appointment_id, service_id, service_fee, "
                             "order_index, added_at, added_by) SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7 WHERE NOT EXISTS "
                             "(SELECT 1 FROM appointment_services WHERE appointment_id = ?2 AND service_id = ?3 AND "
                             "COALESCE(is_deleted, 0) = 0)",
                             line.id, line.appointment_id, line.service_id, line.service_fee,
                             static_cast<std::int64_t>(line.order_index), line.added_at, line.added_by));
  // The change count belongs to the latest write, so it has to be read before any other statement
  // runs. Zero means the NOT EXISTS guard found a live line, and the function leaves before
  // materials are planned a second time for the same service.
  if (db.changes() == 0) return std::optional<AppointmentService>{};
  // The line id is passed as the source of the planned materials, which lets a later removal find
  // exactly this line's share. The touched plans are kept for the sync stamp further down.
  ASSIGN_OR_RETURN(auto touched, materials::plan_service_materials(*tx, line.appointment_id, line.service_id, line.id,
                                                                   line.added_at));
  const LineRow row{line.id,          line.appointment_id, line.service_id, line.service_fee,
                    line.order_index, line.added_at,       line.added_by};
  RETURN_IF_ERROR(tx->created("appointment_services", line.id, json::encode(row)));
  RETURN_IF_ERROR(materials::stamp_planned_material_sync(*tx, touched));
  if (auto c = tx->commit(); !c) return fail("Failed to commit transaction: " + c.error());
  return std::optional<AppointmentService>{std::move(line)};
}

Result<AppointmentService> add_service_to_appointment(const AppContext& ctx, const PoolHandle& pool,
                                                      const AddServiceToAppointmentInput& input,
                                                      const std::string& now) {
  // The fee is checked here because add_service_line stores whatever it is given.
  if (auto bad = check_money(input.service_fee, "Service fee")) return fail(*bad);
  AppointmentService line;
  line.id = new_prefixed_id(ctx, "sk");
  line.appointment_id = input.appointment_id;
  line.service_id = input.service_id;
  line.service_fee = input.service_fee;
  line.added_at = now;
  line.added_by = input.added_by;
  ASSIGN_OR_RETURN(auto added, add_service_line(ctx, pool, std::move(line)));
  // The empty result that add_service_line uses for a duplicate becomes an error for callers of
  // this function.
  if (!added) return fail(std::string(kAlreadyOnAppointment));
  auto conn = pool->acquire();
  if (!conn) return fail(conn.error());
  ASSIGN_OR_RETURN(added->service_name, service_name(conn->get(), added->service_id));
  return *std::move(added);
}

// Removes all live lines that share the natural key of line_id, not just that one row. The order
// matters: reservations are noted first, an older line's share is spent next, then the rows are
// removed and the plans derived again, and last the reservations are compared with the first
// reading.
Result<ServiceLineRemoval> remove_service_line(const AppContext& ctx, const PoolHandle& pool, std::string_view line_id) {
  auto tx = WriteTransaction::begin(ctx, pool);
  if (!tx) return fail("Failed to start transaction: " + tx.error());
  Connection& db = tx->db();
  const std::string now = utc_timestamp_now(*ctx.clock);
  // No live rows under the key means there is nothing left to remove, and the caller is told so
  // before anything is written.
  ASSIGN_OR_RETURN(auto key, live_rows_by_natural_key(db, kKey, line_id));
  if (!key) return fail(std::string(kAlreadyRemoved));
  const std::optional<std::string>& counting = key->survivor;
  // The survivor's provenance is the one that is counted. Without a survivor, the count falls back
  // to the id the caller gave.
  const std::string share_of = counting.value_or(std::string(line_id));

  ServiceLineRemoval out;
  ASSIGN_OR_RETURN(out.provenance_rows, query_scalar<std::int64_t>(db,
                                                                   "SELECT COUNT(*) FROM appointment_material_sources "
                                                                   "WHERE source_kind = 'service' AND source_id = ?",
                                                                   std::int64_t{0}, share_of));

  // What each item touched by these lines holds now, to tell afterwards how much came back.
  std::vector<std::pair<std::string, double>> snapshot;
  // Covers the removed lines and the survivor, since any of them may have source rows. The same
  // item can turn up under several lines, so only its first reading is kept; otherwise its release
  // would be added more than once.
  std::vector<std::string> holders = key->ids;
  if (counting) holders.push_back(*counting);
  for (const auto& id : holders) {
    ASSIGN_OR_RETURN(auto st, db.prepare("SELECT DISTINCT s.item_id, CAST(COALESCE(i.reserved_quantity, 0) AS REAL) "
                                         "FROM appointment_material_sources s JOIN inventory_items i ON i.id = "
                                         "s.item_id WHERE s.source_kind = 'service' AND s.source_id = ?"));
    st.bind(1, id);
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      std::string item = st.text(0);
      if (std::none_of(snapshot.begin(), snapshot.end(), [&](const auto& s) { return s.first == item; }))
        snapshot.emplace_back(std::move(item), st.real(1));
    }
  }

  // A key line's sources are only counted here, as its plans follow from the rederive step after
  // removal. An older line has its share spent by legacy_release instead. With no survivor neither
  // branch runs.
  if (counting && is_key_line(*counting)) {
    ASSIGN_OR_RETURN(out.sources_consumed,
                     query_scalar<std::int64_t>(db,
                                                fmt::format("SELECT COUNT(*) FROM appointment_material_sources s "
                                                            "WHERE s.source_kind = 'service' AND s.source_id = ? AND "
                                                            "COALESCE(s.is_deleted, 0) = 0 AND s.quantity > ? AND {}",
                                                            natural_key_source_predicate()),
                                                std::int64_t{0}, *counting, kEpsilon));
  } else if (counting) {
    // Must run before the removal below, while the line's source rows and plans are still as they
    // were.
    ASSIGN_OR_RETURN(out.sources_consumed, legacy_release(*tx, *counting, now));
  }

  // The plans these lines fed, to stamp once their quantities follow what still counts.
  std::vector<std::pair<std::string, std::string>> fed;
  // Gathers the pairs of plan and item across all removed lines, skipping repeats, so a plan fed
  // by two lines is stamped once.
  for (const auto& id : key->ids) {
    ASSIGN_OR_RETURN(auto st, db.prepare("SELECT DISTINCT planned_id, item_id FROM appointment_material_sources WHERE "
                                         "source_kind = 'service' AND source_id = ? ORDER BY planned_id"));
    st.bind(1, id);
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      std::pair<std::string, std::string> entry{st.text(0), st.text(1)};
      if (std::find(fed.begin(), fed.end(), entry) == fed.end()) fed.push_back(std::move(entry));
    }
  }

  ASSIGN_OR_RETURN(auto removed, remove_by_natural_key(db, ctx, kKey, key->ids, counting));
  (void)removed;
  // Runs after the removal so that the plans are derived from the sources that still count, and
  // before the reservations are read again, so that its effect shows in quantity_released.
  RETURN_IF_ERROR(rederive_plans_for_source(db, kKey, line_id));

  for (const auto& [item, before] : snapshot) {
    ASSIGN_OR_RETURN(double now_held, real_of(db,
                                              "SELECT CAST(COALESCE(reserved_quantity, 0) AS REAL) FROM "
                                              "inventory_items WHERE id = ?",
                                              item));
    // Each item is floored at 0 on its own, so a rise in one cannot hide a release in another: 5
    // to 3 and 2 to 4 add up to 2, not 0.
    out.quantity_released += std::max(0.0, before - now_held);
  }
  RETURN_IF_ERROR(materials::stamp_planned_material_sync(*tx, materials::Touched{fed, {}}));
  if (auto c = tx->commit(); !c) return fail("Failed to commit transaction: " + c.error());
  return out;
}

// Set-aside duplicates are filtered out by the visibility predicate, whose alias must match the
// one in the query. The id breaks ties between equal order indexes, which keeps the order stable
// from one read to the next.
Result<std::vector<AppointmentService>> list_service_lines(Connection& db, std::string_view appointment_id) {
  ASSIGN_OR_RETURN(auto rows, query_records<LineRow>(
                                  db,
                                  fmt::format("SELECT {} FROM appointment_services aps WHERE aps.appointment_id = ? "
                                              "AND {} ORDER BY aps.order_index ASC, aps.id ASC",
                                              record_columns<LineRow>("aps"), natural_key_visible_predicate(kKey, "aps")),
                                  appointment_id));
  std::vector<AppointmentService> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    ASSIGN_OR_RETURN(auto name, service_name(db, r.service_id));
    out.push_back(named(r, std::move(name)));
  }
  return out;
}

// Works in two stages: first it finds set-aside lines whose fee matches no visible line of the
// same service, then, only if there are some, it looks for invoices whose billed services differ
// from the visible total.
Result<ServiceLineConflicts> service_line_conflicts(Connection& db, std::string_view appointment_id) {
  struct SetAside {
    std::string id, service_id;
    double fee;
    std::optional<std::string> name;
  };
  std::vector<SetAside> set_aside;
  {
    // The LEFT JOIN keeps a line whose service row is missing; its name is then empty and is
    // replaced by kUnknownService below.
    ASSIGN_OR_RETURN(auto st, db.prepare(fmt::format(
                                  "SELECT h.id, h.service_id, h.service_fee, s.name FROM appointment_services h LEFT "
                                  "JOIN services s ON s.id = h.service_id WHERE h.appointment_id = ? AND {} ORDER BY "
                                  "s.name, h.id",
                                  natural_key_duplicate_sql(kKey))));
    st.bind(1, appointment_id);
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      set_aside.push_back({st.text(0), st.text(1), st.real(2), st.opt_text(3)});
    }
  }
  ServiceLineConflicts out;
  for (const auto& h : set_aside) {
    ASSIGN_OR_RETURN(auto st, db.prepare(fmt::format("SELECT a.id, a.service_fee FROM appointment_services a WHERE "
                                                     "a.appointment_id = ? AND a.service_id = ? AND {} ORDER BY a.id",
                                                     natural_key_visible_predicate(kKey, "a"))));
    st.bind_all(appointment_id, h.service_id);
    std::vector<std::pair<std::string, double>> kept;
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      kept.emplace_back(st.text(0), st.real(1));
    }
    // With no visible line for the service there is no kept fee to compare against, so the line is
    // not reported.
    if (kept.empty()) continue;
    // One matching fee is enough: a set-aside 120 beside kept fees of 100 and 120 is no conflict.
    if (std::any_of(kept.begin(), kept.end(),
                    [&](const auto& k) { return std::fabs(k.second - h.fee) <= kMoneyTolerance; }))
      continue;
    ServiceLineConflictItem item;
    item.service_id = h.service_id;
    item.service_name = h.name.value_or(std::string(kUnknownService));
    for (const auto& k : kept) item.kept_fees.push_back(k.second);
    // The kept lines are ordered by id, and the first of them decides this flag when there are
    // several.
    item.kept_is_legacy = !is_key_line(kept.front().first);
    item.set_aside_line_id = h.id;
    item.set_aside_fee = h.fee;
    out.items.push_back(std::move(item));
  }
  // Without a fee conflict the invoices are not examined at all, even if their totals differ.
  if (out.items.empty()) return out;

  ASSIGN_OR_RETURN(double counting_total,
                   real_of(db,
                           fmt::format("SELECT CAST(COALESCE(SUM(a.service_fee), 0) AS REAL) FROM appointment_services "
                                       "a WHERE a.appointment_id = ? AND {}",
                                       natural_key_visible_predicate(kKey, "a")),
                           appointment_id));
  // A withdrawn or cancelled invoice still takes part when it has a live payment. The link to the
  // visit may come from the invoice itself or from one of its live service items, so an invoice
  // that covers several visits is found for each of them.
  ASSIGN_OR_RETURN(auto st, db.prepare(
                                "SELECT inv.id, inv.invoice_number FROM invoices inv WHERE COALESCE(inv.is_deleted, 0) "
                                "= 0 AND ((COALESCE(inv.withdrawal, 0) = 0 AND COALESCE(inv.status, '') != 'cancelled') "
                                "OR EXISTS (SELECT 1 FROM payments pay WHERE pay.invoice_id = inv.id AND "
                                "COALESCE(pay.is_deleted, 0) = 0)) AND (inv.appointment_id = ?1 OR EXISTS (SELECT 1 FROM "
                                "invoice_items it WHERE it.invoice_id = inv.id AND it.item_type = 'service' AND "
                                "it.reference_id = ?1 AND COALESCE(it.is_deleted, 0) = 0)) ORDER BY inv.id ASC"));
  st.bind(1, appointment_id);
  std::vector<std::pair<std::string, std::string>> invoices;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    invoices.emplace_back(st.text(0), st.opt_text(1).value_or(""));
  }
  for (const auto& [id, number] : invoices) {
    // Only this visit's service items are summed, so other visits on the same invoice do not
    // distort the comparison. Items of 2 at 50 and 1 at 30 bill 130; against a visible total of
    // 150, the gap of 20 is what is held to the tolerance. An invoice with no such items counts as
    // 0.
    ASSIGN_OR_RETURN(double billed, query_scalar<double>(db,
                                                         "SELECT CAST(COALESCE(SUM(quantity * unit_price), 0) AS REAL) "
                                                         "FROM invoice_items WHERE invoice_id = ? AND item_type = "
                                                         "'service' AND reference_id = ? AND (is_deleted = 0 OR "
                                                         "is_deleted IS NULL)",
                                                         0.0, id, appointment_id));
    if (std::fabs(billed - counting_total) > kMoneyTolerance) out.invoices_to_review.push_back(number);
  }
  return out;
}

}  // namespace kalvoro::db::appointment_services
