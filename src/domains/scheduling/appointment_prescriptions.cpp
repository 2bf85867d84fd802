/*
 * Issues, lists, changes and detaches prescriptions on appointments, and keeps the visit's planned
 * materials and stock reservations in step with them. Each write runs in one WriteTransaction: it
 * checks the rows, writes the prescription, moves planned quantities if the visit still holds
 * stock, then logs, stamps and commits. A Touched value travels through the stock steps and
 * collects the planned rows, items and source rows they changed, and stamp_planned_material_sync
 * consumes it just before the commit. Provenance rows, keyed by a MaterialCause, record how much
 * of a planned quantity came from a template or from a dispensed quantity, so that later changes
 * can take back that share.
 */
#include "domains/scheduling/appointment_prescriptions.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/app_context.hpp"
#include "core/ids.hpp"
#include "core/time.hpp"
#include "domains/scheduling/appointment_materials.hpp"
#include "domains/scheduling/appointments.hpp"
#include "domains/inventory/inventory.hpp"
#include "domains/inventory/inventory_ledger.hpp"
#include "domains/scheduling/material_sources.hpp"
#include "store/record.hpp"
#include "domains/inventory/reservations.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::db::appointment_prescriptions {

namespace {

using appointment_materials::Touched;

// Quantity differences at or below this count as no change. It is an absolute bound of about
// 2.2e-16, not one scaled to the size of the quantities compared.
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

// A quantity as the messages print it: plain decimal, no exponent, no trailing point-zero.
std::string quantity_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Fixed notation without a precision writes the shortest text that reads back as the same
  // double, so 2.0 prints as "2" and 0.25 as "0.25". The longest outputs, for the largest and the
  // smallest doubles, run to somewhat over 300 characters, which is why the buffer is this large.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (res.ec != std::errc()) return fmt::format("{}", value);
  return std::string(buf, res.ptr);
}

using appointments::visit_holds_stock;

// What the visit's reservation of the item holds: its planned total beyond its used total.
Result<double> outstanding_reservation(Connection& db, std::string_view appointment_id, std::string_view item_id) {
  ASSIGN_OR_RETURN(auto totals, appointments::item_planned_and_used(db, appointment_id, item_id));
  // Use beyond the plan counts as nothing outstanding, never as a negative reservation: planned 5
  // and used 2 gives 3, planned 2 and used 5 gives 0.
  return std::max(0.0, totals.planned - totals.used);
}

// One template line ready to be planned. The quantity is finite and above zero, because
// read_stock_lines drops other lines. The instructions become the notes of a new planned row and
// are not used when the quantity is added to an existing one.
struct StockLine {
  std::string item_id;
  double quantity = 0;
  std::optional<std::string> instructions;
};

// The template's live lines linked to an existing stock item with a positive quantity per dispense,
// in the template's order.
Result<std::vector<StockLine>> read_stock_lines(Connection& db, std::string_view template_id) {
  // The inner join drops template lines that have no linked stock item. The creation time and id
  // after order_index keep the order stable when lines share an index.
  ASSIGN_OR_RETURN(auto st, db.prepare("SELECT l.inventory_item_id, l.quantity_per_dispense, l.instructions FROM "
                                       "prescription_template_items l JOIN inventory_items i ON i.id = "
                                       "l.inventory_item_id WHERE l.template_id = ? AND COALESCE(l.is_deleted, 0) = 0 "
                                       "ORDER BY l.order_index, l.created_at, l.id"));
  st.bind(1, template_id);
  std::vector<StockLine> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    const auto quantity = st.opt_real(1);
    // A line with a missing, non-finite, zero or negative quantity is passed over without an
    // error, so the rest of the template can still be planned.
    if (!quantity || !std::isfinite(*quantity) || !(*quantity > 0)) continue;
    out.push_back({st.text(0), *quantity, st.opt_text(2)});
  }
}

// Plans one template line on the appointment: added to a live planned row of the item (the oldest),
// or a new row carrying the line's instructions. The reservation rises by what the visit's
// outstanding figure max(0, planned - used) gains.
Status plan_line(WriteTransaction& tx, std::string_view appointment_id, std::string_view template_id,
                 const StockLine& line, Touched& touched) {
  Connection& db = tx.db();
  const AppContext& ctx = tx.context();
  // The outstanding figure is taken before and after the planned row changes, and only the gain is
  // reserved. With planned 3 and used 5 it starts at 0; planning 4 more makes planned 7 and
  // outstanding 2, so 2 are reserved rather than 4. The two over-used units had already gone
  // beyond the plan.
  ASSIGN_OR_RETURN(double before, outstanding_reservation(db, appointment_id, line.item_id));
  ASSIGN_OR_RETURN(auto existing, query_column<std::string>(db,
                                                            "SELECT id FROM appointment_materials_planned WHERE "
                                                            "appointment_id = ? AND item_id = ? AND "
                                                            "COALESCE(is_deleted, 0) = 0 ORDER BY created_at, id LIMIT 1",
                                                            appointment_id, line.item_id));
  std::string planned_id;
  if (!existing.empty()) {
    planned_id = existing.front();
    RETURN_IF_ERROR(db.execute("UPDATE appointment_materials_planned SET quantity_planned = quantity_planned + ? "
                               "WHERE id = ? AND COALESCE(is_deleted, 0) = 0",
                               line.quantity, planned_id));
  } else {
    planned_id = new_uuid_v4();
    RETURN_IF_ERROR(db.execute("INSERT INTO appointment_materials_planned (id, appointment_id, item_id, "
                               "quantity_planned, notes, created_at) VALUES (?, ?, ?, ?, ?, ?)",
                               planned_id, appointment_id, line.item_id, line.quantity, line.instructions,
                               utc_timestamp_now(*ctx.clock)));
  }
  ASSIGN_OR_RETURN(double after, outstanding_reservation(db, appointment_id, line.item_id));
  // While recorded use still exceeds the new plan the gain is 0 and no reservation is made. The
  // planned row and its source are written all the same.
  if (after - before > 0) RETURN_IF_ERROR(reserve_material(tx, line.item_id, after - before));
  // The source records the line's full quantity, not the reserved gain, because detaching has to
  // lower the planned quantity by what the template added to it. The template id is the cause's
  // id, so the share can be found without knowing the prescription.
  ASSIGN_OR_RETURN(auto sources,
                   upsert_material_source(tx, appointment_id, planned_id, line.item_id,
                                          MaterialCause{std::string(kTemplateCause), std::string(template_id)},
                                          line.quantity));
  touched.note(planned_id, line.item_id, sources);
  return ok();
}

// The order of these columns is the index order read_prescriptions reads by, so a column added or
// moved here must be matched there. The aliases ap and t come from the FROM clause in
// query_prescriptions.
constexpr std::string_view kReadColumns =
    "ap.id, ap.appointment_id, ap.template_id, t.name, ap.dosage_override, ap.frequency_override, "
    "ap.duration_override, ap.dispensed_quantity, ap.clinician_notes, ap.issued_at, ap.created_at, ap.updated_at, "
    "(SELECT COUNT(*) FROM prescription_template_items l WHERE l.template_id = ap.template_id AND "
    "COALESCE(l.is_deleted, 0) = 0)";

// Steps the statement to its end and turns each row into an answer; no rows gives an empty list.
// The statement must select kReadColumns and have its key bound already.
Result<std::vector<AppointmentPrescription>> read_prescriptions(Statement& st) {
  std::vector<AppointmentPrescription> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    AppointmentPrescription p;
    p.id = st.text(0);
    p.appointment_id = st.text(1);
    p.template_id = st.text(2);
    p.template_name = st.text(3);
    p.dosage_override = st.opt_text(4);
    p.frequency_override = st.opt_text(5);
    p.duration_override = st.opt_text(6);
    p.dispensed_quantity = st.opt_real(7);
    // A stored quantity that is infinite or NaN is answered as none, so callers see either a
    // finite number or no number.
    if (p.dispensed_quantity && !std::isfinite(*p.dispensed_quantity)) p.dispensed_quantity.reset();
    p.clinician_notes = st.opt_text(8);
    p.issued_at = st.text(9);
    p.created_at = st.text(10);
    p.updated_at = st.text(11);
    p.item_count = st.int64(12);
    out.push_back(std::move(p));
  }
}

// The rows, joined to their templates, that `where` picks with `key` bound to its one placeholder.
Result<std::vector<AppointmentPrescription>> query_prescriptions(Connection& db, std::string_view where,
                                                                 std::string_view key) {
  // The condition becomes part of the SQL text, so it must be a fixed string from this code; only
  // the key is bound as data. The inner join leaves out a prescription whose template row is gone,
  // but keeps one whose template is merely marked deleted.
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(fmt::format("SELECT {} FROM appointment_prescriptions ap JOIN "
                                                          "prescription_templates t ON t.id = ap.template_id WHERE {}",
                                                          kReadColumns, where)));
  st.bind(1, key);
  auto rows = read_prescriptions(st);
  // The statement is cached and outlives this call, so it is reset before returning, also when
  // reading failed, since the error is still held in rows at this point. Returning early on an
  // error would leave it unreset.
  st.reset();
  return rows;
}

}  // namespace

Status check_prescription_texts(const std::optional<std::string>& dosage, const std::optional<std::string>& frequency,
                                const std::optional<std::string>& duration, const std::optional<std::string>& notes) {
  // The limit counts bytes, not characters, so text with multi-byte characters reaches it sooner.
  // A text of exactly the limit passes, and a missing one is never too long.
  const auto too_long = [](const std::optional<std::string>& text) { return text && text->size() > kMaxOverrideBytes; };
  if (too_long(dosage))
    return fail(fmt::format("Dosage is too long ({} bytes; at most {}).", dosage->size(), kMaxOverrideBytes));
  if (too_long(frequency))
    return fail(fmt::format("Frequency is too long ({} bytes; at most {}).", frequency->size(), kMaxOverrideBytes));
  if (too_long(duration))
    return fail(fmt::format("Duration is too long ({} bytes; at most {}).", duration->size(), kMaxOverrideBytes));
  if (notes && notes->size() > kMaxNotesBytes)
    return fail(fmt::format("Clinician notes are too long ({} bytes; at most {}).", notes->size(), kMaxNotesBytes));
  return ok();
}

// The order of the checks matters: NaN and infinity are turned away first, so the range
// comparisons and the rounding below work on finite numbers only.
Status check_dispensed_quantity(double value) {
  if (!std::isfinite(value))
    return fail(fmt::format("dispensed_quantity must be a finite number (got {}).", quantity_text(value)));
  if (value < 0) return fail(std::string(kNegativeDispensed));
  if (value > inventory::kMaxQuantity)
    return fail(fmt::format("dispensed_quantity must be at most {} (got {}).", quantity_text(inventory::kMaxQuantity),
                            quantity_text(value)));
  // The value is scaled to the smallest stock unit and must land within 0.001 of a whole number.
  // The tolerance absorbs binary rounding of decimals such as 0.1. At a million units to the
  // whole, 0.25 gives 250000 and passes, while 0.1234565 gives about 123456.5 and is refused.
  const double scaled = value * static_cast<double>(inventory::kUnitScale);
  if (std::abs(scaled - std::round(scaled)) > 1e-3)
    return fail(fmt::format("dispensed_quantity can have at most six decimal places (got {}).", quantity_text(value)));
  return ok();
}

// ---- Issuing ---------------------------------------------------------------------------------

namespace {

// In one transaction: checks the appointment and the template, stores the row unless a live row of
// the same appointment and template exists (then none, and nothing is written), and on an open visit
// plans and reserves the template's stock lines; the stored row, as answered, is read before the commit.
Result<std::optional<AppointmentPrescription>> attach_in_transaction(const AppContext& ctx, const PoolHandle& pool,
                                                                     const AttachPrescriptionInput& input,
                                                                     const std::string& id, const std::string& now) {
  auto tx = WriteTransaction::begin(ctx, pool);
  if (!tx) return fail(tx.error());
  Connection& db = tx->db();
  ASSIGN_OR_RETURN(auto live, db.query_value("SELECT 1 FROM appointments WHERE id = ? AND COALESCE(is_deleted, 0) = 0",
                                             input.appointment_id));
  if (!live) return fail(std::string(kAppointmentRemoved));
  // The query yields 1 only for a template that is active and not deleted. The fallback of 0 makes
  // an id without a row fail in the same way.
  ASSIGN_OR_RETURN(auto usable, query_scalar<std::int64_t>(db,
                                                           "SELECT COALESCE(is_deleted, 0) = 0 AND is_active = 1 FROM "
                                                           "prescription_templates WHERE id = ?",
                                                           std::int64_t{0}, input.template_id));
  if (usable != 1) return fail(std::string(kTemplateUnavailable));

  AppointmentPrescriptionRow row = record::from_input<AppointmentPrescriptionRow>(input);
  row.id = id;
  // The three times start out equal. Later changes move only updated_at.
  row.issued_at = row.created_at = row.updated_at = now;
  {
    // The guard and the insert are one statement: a second live row of the pair is never written here.
    static const std::string sql =
        fmt::format("INSERT INTO appointment_prescriptions ({}) SELECT {} WHERE NOT EXISTS (SELECT 1 FROM "
                    "appointment_prescriptions WHERE appointment_id = ? AND template_id = ? AND "
                    "COALESCE(is_deleted, 0) = 0)",
                    record_columns<AppointmentPrescriptionRow>(),
                    record_detail::placeholders(static_cast<std::size_t>(record_column_count<AppointmentPrescriptionRow>())));
    ASSIGN_OR_RETURN(auto st, db.prepare_cached(sql));
    // The predicate accepts each column, so the whole row is bound in the order of record_columns.
    // The returned index is the first free placeholder, where the appointment and template ids of
    // the NOT EXISTS guard follow.
    const int next = bind_record(st, row, 1, [](const auto&) { return true; });
    st.bind(next, row.appointment_id);
    st.bind(next + 1, row.template_id);
    RETURN_IF_ERROR(st.run());
    // The change count belongs to the latest write, so it must be read before another statement
    // writes. Zero means the guard found a live row of the pair, and returning here leaves the
    // transaction uncommitted and no stock planned.
    if (db.changes() == 0) return std::optional<AppointmentPrescription>{};
  }

  Touched touched;
  // A visit that no longer holds stock still gets its prescription row, but no planned materials,
  // sources or reservations.
  ASSIGN_OR_RETURN(bool open, visit_holds_stock(db, row.appointment_id));
  if (open) {
    ASSIGN_OR_RETURN(auto lines, read_stock_lines(db, row.template_id));
    for (const auto& line : lines) RETURN_IF_ERROR(plan_line(*tx, row.appointment_id, row.template_id, line, touched));
  }
  RETURN_IF_ERROR(tx->created(kTable, row.id, json::encode(row)));
  RETURN_IF_ERROR(appointment_materials::stamp_planned_material_sync(*tx, touched));
  // The answer is read back through the same join that listing uses, which adds the template's
  // name and line count. Reading before the commit means that a failed read also stops the write.
  ASSIGN_OR_RETURN(auto stored, get_appointment_prescription(db, row.id));
  if (!stored) return fail(std::string(kPrescriptionNotFound));
  RETURN_IF_ERROR(tx->commit());
  return stored;
}

}  // namespace

Result<AppointmentPrescription> attach_prescription_to_appointment(const AppContext& ctx, const PoolHandle& pool,
                                                                   const AttachPrescriptionInput& input,
                                                                   const std::string& now) {
  // The input is checked before a transaction is opened, so a bad quantity or an overlong text
  // never has to wait for the write lock.
  if (input.dispensed_quantity) RETURN_IF_ERROR(check_dispensed_quantity(*input.dispensed_quantity));
  RETURN_IF_ERROR(check_prescription_texts(input.dosage_override, input.frequency_override, input.duration_override,
                                           input.clinician_notes));
  ASSIGN_OR_RETURN(auto stored, attach_in_transaction(ctx, pool, input, new_uuid_v4(), now));
  // An empty result is not a database failure: it means the pair already has a live prescription,
  // and it becomes the user's message here.
  if (!stored) return fail(std::string(kAlreadyAttached));
  return std::move(*stored);
}

// ---- Reading ---------------------------------------------------------------------------------

Result<std::vector<AppointmentPrescription>> list_appointment_prescriptions(Connection& db,
                                                                            std::string_view appointment_id) {
  // Rows created at the same timestamp are ordered by rowid, so the list keeps a stable order.
  return query_prescriptions(db,
                             "ap.appointment_id = ? AND COALESCE(ap.is_deleted, 0) = 0 ORDER BY ap.created_at, "
                             "ap.rowid",
                             appointment_id);
}

// There is no filter on is_deleted here, unlike in the list, so a detached prescription can still
// be read by its id.
Result<std::optional<AppointmentPrescription>> get_appointment_prescription(Connection& db, std::string_view id) {
  ASSIGN_OR_RETURN(auto rows, query_prescriptions(db, "ap.id = ?", id));
  if (rows.empty()) return std::optional<AppointmentPrescription>{};
  return std::optional<AppointmentPrescription>{std::move(rows.front())};
}

// ---- Detaching -------------------------------------------------------------------------------

Status detach_prescription_from_appointment(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                            const std::string& now) {
  auto tx = WriteTransaction::begin(ctx, pool);
  if (!tx) return fail("Failed to start transaction: " + tx.error());
  Connection& db = tx->db();
  // The row is read inside the transaction: a detach that another writer committed first is seen, and
  // its share is never lowered twice.
  ASSIGN_OR_RETURN(auto st, db.prepare("SELECT appointment_id, template_id FROM appointment_prescriptions WHERE id = ? "
                                       "AND COALESCE(is_deleted, 0) = 0"));
  st.bind(1, id);
  ASSIGN_OR_RETURN(bool live, st.step());
  Touched touched;
  if (live) {
    // Both ids are copied out before the reset, because the statement's current row is gone after
    // it. The reset ends the read before the stock writes begin.
    const std::string appointment_id = st.text(0);
    const std::string template_id = st.text(1);
    st.reset();
    ASSIGN_OR_RETURN(bool open, visit_holds_stock(db, appointment_id));
    // What the template's cause holds on the visit goes, also on a line the template no longer lists.
    if (open)
      RETURN_IF_ERROR(appointment_materials::withdraw_cause_share(
          *tx, appointment_id, MaterialCause{std::string(kTemplateCause), template_id}, true, now, touched));
  }
  // A detach of a row removed meanwhile, or never known here, is still logged as a delete.
  if (auto removed = tx->deleted(kTable, id); !removed) {
    if (!removed.error().is(ErrorKind::NotFound)) return fail(removed.error());
    RETURN_IF_ERROR(tx->log_delete(kTable, id));
  }
  RETURN_IF_ERROR(appointment_materials::stamp_planned_material_sync(*tx, touched));
  if (auto c = tx->commit(); !c) return fail("Failed to commit transaction: " + c.error());
  return ok();
}

// ---- Changing --------------------------------------------------------------------------------

namespace {

// A pending move of planned stock, worked out before the prescription row is written and applied
// after it. The delta is signed: above zero raises the planned quantity, below zero lowers it.
// prepare_replan returns one only when the delta is finite and larger in size than kEpsilon.
struct Replan {
  std::string appointment_id;
  std::string item_id;
  std::string template_id;
  double delta = 0;
};

// What a change of the quantity handed out moves, if anything: only for a live prescription on an
// open visit whose template has exactly one live line, linked to a live stock item.
Result<std::optional<Replan>> prepare_replan(Connection& db, std::string_view id, const json::Field<double>& given) {
  ASSIGN_OR_RETURN(auto st, db.prepare("SELECT appointment_id, template_id, dispensed_quantity, "
                                       "COALESCE(is_deleted, 0) FROM appointment_prescriptions WHERE id = ?"));
  st.bind(1, id);
  ASSIGN_OR_RETURN(bool found, st.step());
  if (!found) return fail(std::string(kPrescriptionNotFound));
  Replan plan{st.text(0), {}, st.text(1), 0};
  const auto stored = st.opt_real(2);
  const bool detached = st.int64(3) != 0;
  st.reset();
  if (detached) return std::optional<Replan>{};
  ASSIGN_OR_RETURN(bool open, visit_holds_stock(db, plan.appointment_id));
  if (!open) return std::optional<Replan>{};
  // The left join keeps lines without a stock item, so that they count as lines too: one stock
  // line beside one unlinked line makes two, and nothing is moved. Lines of deleted items are left
  // out. Two rows are enough to tell one line from several, hence the limit.
  ASSIGN_OR_RETURN(auto lines, db.prepare("SELECT l.inventory_item_id, l.quantity_per_dispense FROM "
                                          "prescription_template_items l LEFT JOIN inventory_items i ON i.id = "
                                          "l.inventory_item_id WHERE l.template_id = ? AND COALESCE(l.is_deleted, 0) "
                                          "= 0 AND (i.id IS NULL OR COALESCE(i.is_deleted, 0) = 0) LIMIT 2"));
  lines.bind(1, plan.template_id);
  std::vector<std::pair<std::optional<std::string>, double>> read;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, lines.step());
    if (!row) break;
    read.emplace_back(lines.opt_text(0), lines.opt_real(1).value_or(0));
  }
  if (read.size() != 1 || !read.front().first) return std::optional<Replan>{};
  plan.item_id = *read.front().first;
  const double per_dispense = read.front().second;
  // A missing quantity stands for the line's quantity per dispense, on the old side and the new.
  // With 10 per dispense, going from null to 25 gives a delta of 15, and going from 4 to null
  // gives 10 - 4 = 6. Going from null to 10 gives 0, so no stock moves although the column
  // changes.
  const double old_quantity = stored && std::isfinite(*stored) ? *stored : per_dispense;
  const double new_quantity = given.has_value() ? given.value() : per_dispense;
  plan.delta = new_quantity - old_quantity;
  if (!std::isfinite(plan.delta) || !(std::abs(plan.delta) > kEpsilon)) return std::optional<Replan>{};
  return std::optional<Replan>{std::move(plan)};
}

// Moves the planned quantity of the item by the change, as the prescription's own share: a rise goes
// to the row holding most of the prescription's share (else the largest row of the item); a fall is
// taken from the prescription's shares first, then from the target row's other causes except
// service lines under natural keys, never below 0. The reservation is derived again afterwards.
Status apply_replan(WriteTransaction& tx, std::string_view id, const Replan& plan, const std::string& now,
                    Touched& touched) {
  Connection& db = tx.db();
  // The positions matter: entry 0 is the prescription's own dispense cause, which a rise is
  // recorded under, and entry 1 is the share planned when the template was attached. The query
  // below binds them in this order.
  const std::vector<MaterialCause> causes{{std::string(kDispenseCause), std::string(id)},
                                          {std::string(kTemplateCause), plan.template_id}};
  // Finds the item's live planned rows in which either cause holds a share, the largest combined
  // share first and the lower id on a tie. The placeholders are numbered because the causes appear
  // in the SQL before the appointment and the item.
  ASSIGN_OR_RETURN(auto holding, query_column<std::string>(
                                     db,
                                     "SELECT p.id FROM appointment_materials_planned p JOIN appointment_material_sources "
                                     "s ON s.planned_id = p.id AND COALESCE(s.is_deleted, 0) = 0 AND ((s.source_kind = "
                                     "?3 AND s.source_id = ?4) OR (s.source_kind = ?5 AND s.source_id = ?6)) WHERE "
                                     "p.appointment_id = ?1 AND p.item_id = ?2 AND COALESCE(p.is_deleted, 0) = 0 "
                                     "GROUP BY p.id ORDER BY SUM(s.quantity) DESC, p.id ASC",
                                     plan.appointment_id, plan.item_id, causes[0].kind, causes[0].id, causes[1].kind,
                                     causes[1].id));
  std::optional<std::string> target;
  if (!holding.empty()) {
    target = holding.front();
  } else {
    ASSIGN_OR_RETURN(auto largest, query_column<std::string>(db,
                                                             "SELECT id FROM appointment_materials_planned WHERE "
                                                             "appointment_id = ? AND item_id = ? AND "
                                                             "COALESCE(is_deleted, 0) = 0 ORDER BY quantity_planned "
                                                             "DESC, id ASC LIMIT 1",
                                                             plan.appointment_id, plan.item_id));
    if (!largest.empty()) target = largest.front();
  }
  // Releases up to the given amount from a row's sources and lowers its planned quantity by what
  // was really released, so sources and quantity fall together. The result tells the caller how
  // much is still to be taken.
  auto lower = [&](const std::string& planned_id, double amount, bool other_causes) -> Result<double> {
    ASSIGN_OR_RETURN(auto released, release_material_sources(tx, planned_id, causes, amount, other_causes));
    if (released.released > 0) {
      RETURN_IF_ERROR(db.execute("UPDATE appointment_materials_planned SET quantity_planned = MAX(0, "
                                 "quantity_planned - ?), updated_at = ? WHERE id = ?",
                                 released.released, now, planned_id));
      touched.note(planned_id, plan.item_id, released.ids);
    }
    return released.released;
  };
  // Without a live planned row of the item there is no target: neither branch runs, and only the
  // reservation is derived again below.
  if (target && plan.delta > 0) {
    ASSIGN_OR_RETURN(auto sources,
                     upsert_material_source(tx, plan.appointment_id, *target, plan.item_id, causes[0], plan.delta));
    RETURN_IF_ERROR(db.execute("UPDATE appointment_materials_planned SET quantity_planned = quantity_planned + ?, "
                               "updated_at = ? WHERE id = ? AND COALESCE(is_deleted, 0) = 0",
                               plan.delta, now, *target));
    touched.note(*target, plan.item_id, sources);
  } else if (target) {
    // The fall is spread over the rows in holding order. For a delta of -5 where two rows release
    // 3 and 1 from these causes, 1 remains, and the second pass asks the target row for it with
    // other causes allowed. What cannot be released even then is dropped without an error.
    double remaining = -plan.delta;
    for (const auto& planned_id : holding) {
      if (!(remaining > kEpsilon)) break;
      ASSIGN_OR_RETURN(double r, lower(planned_id, remaining, false));
      remaining -= r;
    }
    if (remaining > kEpsilon) {
      ASSIGN_OR_RETURN(double r, lower(*target, remaining, true));
      remaining -= r;
    }
  }
  // This must follow the planned quantity changes, because the reservation is computed from the
  // stored rows rather than adjusted by the delta.
  RETURN_IF_ERROR(recompute_reserved_quantity(db, plan.item_id));
  // A moved planned row stamps its item with it; otherwise the item alone carries the new figure.
  if (touched.planned.empty()) return stamp_inventory_item_sync(tx, plan.item_id);
  return ok();
}

}  // namespace

Status update_appointment_prescription_tx(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                          const UpdateAppointmentPrescriptionInput& input, const std::string& now) {
  // Only a supplied value is checked; an absent key and an explicit null both pass, since neither
  // carries a number.
  if (input.dispensed_quantity.has_value()) RETURN_IF_ERROR(check_dispensed_quantity(input.dispensed_quantity.value()));
  RETURN_IF_ERROR(check_prescription_texts(input.dosage_override.value_or_none(),
                                           input.frequency_override.value_or_none(),
                                           input.duration_override.value_or_none(),
                                           input.clinician_notes.value_or_none()));
  auto tx = WriteTransaction::begin(ctx, pool);
  if (!tx) return fail(tx.error());
  Connection& db = tx->db();
  // A detached prescription is accepted as well: its columns can be changed, while prepare_replan
  // returns no stock move for it.
  ASSIGN_OR_RETURN(auto exists, db.query_value("SELECT 1 FROM appointment_prescriptions WHERE id = ?", id));
  if (!exists) return fail(std::string(kPrescriptionNotFound));
  std::optional<Replan> replan;
  if (!input.dispensed_quantity.absent()) {
    // This has to run before the columns are written, because it reads the stored dispensed
    // quantity as the old value. After the write, old and new would be equal and the delta would
    // be 0.
    ASSIGN_OR_RETURN(replan, prepare_replan(db, id, input.dispensed_quantity));
  }

  // Writes one column if its key was supplied; a null field binds no value and so clears the
  // column. The column name goes into the SQL text, so it must be one of the literals passed
  // below.
  const auto write = [&](std::string_view column, const auto& field) -> Status {
    if (field.absent()) return ok();
    return db.execute(fmt::format("UPDATE appointment_prescriptions SET {} = ? WHERE id = ?", column),
                      field.value_or_none(), id);
  };
  RETURN_IF_ERROR(write("dosage_override", input.dosage_override));
  RETURN_IF_ERROR(write("frequency_override", input.frequency_override));
  RETURN_IF_ERROR(write("duration_override", input.duration_override));
  RETURN_IF_ERROR(write("dispensed_quantity", input.dispensed_quantity));
  RETURN_IF_ERROR(write("clinician_notes", input.clinician_notes));

  Touched touched;
  if (replan) RETURN_IF_ERROR(apply_replan(*tx, id, *replan, now, touched));
  // The time is stamped even when the input carries no keys, and before the change is logged.
  RETURN_IF_ERROR(db.execute("UPDATE appointment_prescriptions SET updated_at = ? WHERE id = ?", now, id));
  RETURN_IF_ERROR(tx->updated(kTable, id, record::supplied_fields(input)));
  RETURN_IF_ERROR(appointment_materials::stamp_planned_material_sync(*tx, touched));
  return tx->commit();
}

}  // namespace kalvoro::db::appointment_prescriptions
