/*
 * Turns a visit into an invoice, and later brings that invoice's material lines back in step with
 * the materials recorded for the visit. Creation reads the visit on a pooled connection, collects
 * service and material lines, and hands them to create_invoice_record with a repeated
 * already-billed test. Reconciliation first compares two money totals and opens a write
 * transaction only if they differ; there it swaps the lines, derives the invoice again and logs
 * the changes before committing. Both paths build material lines through
 * used_material_invoice_lines, and both let go of the reading connection before they start to
 * write.
 */
#include "domains/billing/billing_visits.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/app_context.hpp"
#include "core/ids.hpp"
#include "core/time.hpp"
#include "sync/intent.hpp"
#include "sync/natural_key.hpp"
#include "store/record.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::db::billing {

namespace {

// A NULL flag counts as live. The parentheses keep the OR together when this is pasted after an
// AND. The column has no table alias, so the text suits only queries where is_deleted is
// unambiguous.
constexpr std::string_view kLive = "(is_deleted = 0 OR is_deleted IS NULL)";

// An appointment counts as billed if an invoice that passes billing_invoice_predicate names it
// directly, or has a live service or material line whose reference_id is the appointment. The
// second route catches invoices whose own appointment_id is empty or different. ?1 appears twice
// but is bound once.
Result<bool> appointment_billed(Connection& db, std::string_view appointment_id) {
  ASSIGN_OR_RETURN(auto v, query_scalar<std::int64_t>(
                               db,
                               fmt::format("SELECT EXISTS (SELECT 1 FROM invoices inv WHERE {} AND (inv.appointment_id = "
                                           "?1 OR EXISTS (SELECT 1 FROM invoice_items ii WHERE ii.invoice_id = inv.id AND "
                                           "(ii.is_deleted = 0 OR ii.is_deleted IS NULL) AND ii.item_type IN ('service', "
                                           "'material') AND ii.reference_id = ?1)))",
                                           billing_invoice_predicate("inv")),
                               std::int64_t{0}, appointment_id));
  return v != 0;
}

// The material lines of the invoice for the appointment: its live "material" lines that point at
// the appointment or at nothing.
constexpr std::string_view kMaterialLines =
    "invoice_id = ?2 AND item_type = 'material' AND (is_deleted = 0 OR is_deleted IS NULL) AND (reference_id = ?1 OR "
    "reference_id IS NULL)";

}  // namespace

// The threshold is half a cent: a real difference of one cent (0.01) counts, while floating-point
// residue, as between 0.1 + 0.2 and 0.3, does not.
bool money_diverges(double a, double b) { return std::abs(a - b) >= 0.005; }

// Returns the recorded total first and the invoiced total second; callers unpack the pair by
// position. Missing quantities, costs and line totals count as zero.
Result<std::pair<double, double>> compare_invoice_materials(Connection& db, std::string_view invoice_id,
                                                            std::string_view appointment_id) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(
                                "SELECT CAST(COALESCE(quantity_used, 0) AS REAL), CAST(COALESCE(unit_cost, 0) AS REAL) "
                                "FROM appointment_materials_used WHERE appointment_id = ? AND (is_deleted = 0 OR "
                                "is_deleted IS NULL)"));
  st.bind(1, appointment_id);
  double recorded = 0;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    // Each row is turned into cents before adding, as reconcile_invoice_material_lines does for
    // the lines it inserts, so both sides round alike. If three rows of 0.333 × 1.00 give 33 cents
    // each, the sum is 0.99, where rounding only at the end would give 1.00.
    recorded += static_cast<double>(line_total_cents(st.real(0), st.real(1))) / 100.0;
  }
  // Lets go of the finished statement before the next query runs on the same connection.
  st = Statement();
  // The bound values follow the numbering in kMaterialLines: ?1 is the appointment and ?2 the
  // invoice, the reverse of this function's parameter order.
  ASSIGN_OR_RETURN(auto invoiced,
                   query_scalar<double>(db,
                                        fmt::format("SELECT CAST(COALESCE(SUM(COALESCE(total, 0)), 0) AS REAL) FROM "
                                                    "invoice_items WHERE {}",
                                                    kMaterialLines),
                                        0.0, appointment_id, invoice_id));
  return std::pair{cent_round(recorded), cent_round(invoiced)};
}

// Builds one invoice line for each live material row of the visit, ordered by creation time and
// then id so that repeated calls list them in the same order. The LEFT JOIN keeps rows that have
// no matching inventory item.
Result<std::vector<CreateInvoiceItemInput>> used_material_invoice_lines(Connection& db,
                                                                        std::string_view appointment_id) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(
                                "SELECT i.name, CAST(m.quantity_used AS REAL), CAST(m.unit_cost AS REAL), "
                                "m.other_expense_description FROM appointment_materials_used m LEFT JOIN inventory_items "
                                "i ON i.id = m.item_id WHERE m.appointment_id = ? AND (m.is_deleted = 0 OR m.is_deleted "
                                "IS NULL) ORDER BY m.created_at, m.id"));
  st.bind(1, appointment_id);
  std::vector<CreateInvoiceItemInput> out;
  // Lines refer to the appointment, not to the material row; appointment_billed and kMaterialLines
  // both look for that id.
  const std::string reference(appointment_id);
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    // The inventory name wins, then the row's own expense description, then the fixed text.
    std::string description = st.opt_text(0).value_or(st.opt_text(3).value_or("Other expense"));
    out.push_back(CreateInvoiceItemInput{std::move(description), st.real(1), st.real(2), std::string("material"),
                                         reference});
  }
  return out;
}

// Fails if the visit is already billed, is missing or deleted, or has a service line without a
// fee. The inner block limits how long the connection is held, so none is kept here while
// create_invoice_record uses the pool.
Result<Invoice> create_invoice_for_appointment(const AppContext& ctx, const PoolHandle& pool,
                                               std::string_view appointment_id,
                                               const AppointmentInvoiceOptions& options) {
  CreateInvoiceInput input;
  {
    auto conn = pool->acquire();
    if (!conn) return fail(conn.error());
    Connection& db = conn->get();
    // Turns away a billed visit before any lines are gathered; the callback at the end repeats the
    // test.
    ASSIGN_OR_RETURN(bool billed, appointment_billed(db, appointment_id));
    if (billed) return fail(std::string(kAppointmentAlreadyBilled));

    ASSIGN_OR_RETURN(auto ap, db.prepare(fmt::format("SELECT patient_id, appointment_type, CAST(service_fee AS REAL), "
                                                     "date FROM appointments WHERE id = ? AND {}",
                                                     kLive)));
    ap.bind(1, appointment_id);
    ASSIGN_OR_RETURN(bool found, ap.step());
    if (!found) return fail(std::string("Appointment not found"));
    input.patient_id = ap.text(0);
    const std::string type = ap.text(1);
    // Keeps a missing fee apart from a fee of zero, though neither produces a fallback line below.
    const std::optional<double> fee = ap.is_null(2) ? std::nullopt : std::optional<double>(ap.real(2));
    const std::string date = ap.text(3);
    ap = Statement();

    ASSIGN_OR_RETURN(auto sl, db.prepare(fmt::format(
                                  "SELECT s.name, aps.service_fee FROM appointment_services aps JOIN services s ON s.id "
                                  "= aps.service_id WHERE aps.appointment_id = ? AND {} ORDER BY aps.order_index, "
                                  "aps.added_at, aps.id",
                                  natural_key_visible_predicate(kAppointmentServicesKey, "aps"))));
    sl.bind(1, appointment_id);
    for (;;) {
      ASSIGN_OR_RETURN(bool row, sl.step());
      if (!row) break;
      // A missing fee stops the whole invoice instead of being billed as zero. A fee of exactly 0
      // is not NULL and passes.
      if (sl.is_null(1))
        return fail(fmt::format("The service line \"{}\" of this visit has no fee. Set its fee before billing the visit.",
                                sl.text(0)));
      input.items.push_back(CreateInvoiceItemInput{fmt::format("{} - {}", sl.text(0), date), 1.0, sl.real(1),
                                                   std::string("service"), std::string(appointment_id)});
    }
    sl = Statement();
    // The visit's own fee is a fallback for visits without service lines: with one service at 80
    // and a visit fee of 100, only 80 is billed. This must run before the materials are added, or
    // a visit with materials alone would no longer look empty and its fee would be dropped.
    if (input.items.empty() && fee && *fee > 0)
      input.items.push_back(CreateInvoiceItemInput{fmt::format("{} - {}", type, date), 1.0, *fee, std::string("service"),
                                                   std::string(appointment_id)});
    ASSIGN_OR_RETURN(auto materials, used_material_invoice_lines(db, appointment_id));
    for (auto& m : materials) input.items.push_back(std::move(m));
  }
  input.appointment_id = std::string(appointment_id);
  input.tax_rate = options.tax_rate;
  input.tax_base = options.tax_base;
  input.tax_rounding = options.tax_rounding;
  input.currency = options.currency;
  // The callback captures an owned copy, so it does not depend on the buffer behind the caller's
  // string_view.
  const std::string id(appointment_id);
  // Another invoice for this visit may have appeared since the reading block ended, so the test
  // runs again on the connection that create_invoice_record passes in.
  return create_invoice_record(ctx, pool, input, [id](Connection& db) -> Status {
    ASSIGN_OR_RETURN(bool billed, appointment_billed(db, id));
    if (billed) return fail(std::string(kAppointmentAlreadyBilled));
    return ok();
  });
}

// The first flag says the totals differed, the second that lines were replaced. The invoiced sum
// is given twice because the amounts after and before are the same here.
MaterialReconciliation reconciliation_unchanged(std::string invoice_id, double recorded, double invoiced) {
  return MaterialReconciliation{std::move(invoice_id), false, false, recorded, invoiced, invoiced, std::nullopt};
}

// The totals differ but the lines stay as they were; `reason` carries a short code such as "paid"
// or "cancelled".
MaterialReconciliation reconciliation_blocked(std::string invoice_id, double recorded, double invoiced,
                                              std::string reason) {
  return MaterialReconciliation{std::move(invoice_id), true, false, recorded, invoiced, invoiced, std::move(reason)};
}

// Replaces the invoice's material lines with ones built from the visit's current records. A
// blocked or unchanged outcome is a successful Result, so callers must read the flags and the
// reason; errors are kept for a missing invoice, invalid line amounts and failed database work.
Result<MaterialReconciliation> reconcile_invoice_material_lines(const AppContext& ctx, const PoolHandle& pool,
                                                                std::string_view invoice_id) {
  const std::string id(invoice_id);
  std::string appointment;
  double recorded = 0, invoiced = 0;
  {
    auto conn = pool->acquire();
    if (!conn) return fail(conn.error());
    Connection& db = conn->get();
    ASSIGN_OR_RETURN(auto inv, query_record<Invoice>(db,
                                                     fmt::format("SELECT {} FROM invoices WHERE id = ? AND {}",
                                                                 record_columns<Invoice>(), kLive),
                                                     id));
    if (!inv) return fail(std::string(kInvoiceNotFound));
    // Without a linked visit there is nothing to compare, so the amounts are reported as zero.
    if (!inv->appointment_id) return MaterialReconciliation{id, false, false, 0, 0, 0, std::nullopt};
    appointment = *inv->appointment_id;
    ASSIGN_OR_RETURN(auto sides, compare_invoice_materials(db, id, appointment));
    std::tie(recorded, invoiced) = sides;
    // Only totals are compared: recorded materials of 2 × 5.00 against a single line of 10.00
    // count as unchanged, and no write transaction is opened.
    if (!money_diverges(recorded, invoiced)) return reconciliation_unchanged(id, recorded, invoiced);
  }

  const std::string now = utc_timestamp_now(*ctx.clock);
  auto began = WriteTransaction::begin(ctx, pool);
  if (!began) return fail("Failed to start reconcile_invoice_materials tx: " + began.error());
  WriteTransaction tx = std::move(*began);
  Connection& db = tx.db();

  // Status and payments are read inside the transaction because they may have changed since the
  // first read. Nothing has been written at this point, so the early returns below leave the rows
  // as they are.
  ASSIGN_OR_RETURN(auto head, db.prepare(fmt::format(
                                  "SELECT status, CAST(COALESCE(amount_paid, 0) AS REAL) FROM invoices WHERE id = ? AND {}",
                                  kLive)));
  head.bind(1, id);
  ASSIGN_OR_RETURN(bool found, head.step());
  if (!found) return fail(std::string(kInvoiceNotFound));
  const std::string status = head.text(0);
  const double paid = head.real(1);
  head = Statement();
  if (status == "cancelled") return reconciliation_blocked(id, recorded, invoiced, "cancelled");
  if (paid > 0) return reconciliation_blocked(id, recorded, invoiced, "paid");

  // Selects the same lines that kMaterialLines sums, but with the numbers the other way round: ?1
  // is the invoice here.
  ASSIGN_OR_RETURN(auto old_lines,
                   query_column<std::string>(db,
                                             fmt::format("SELECT id FROM invoice_items WHERE invoice_id = ?1 AND item_type = "
                                                         "'material' AND (is_deleted = 0 OR is_deleted IS NULL) AND "
                                                         "(reference_id = ?2 OR reference_id IS NULL) ORDER BY created_at, id"),
                                             id, appointment));
  ASSIGN_OR_RETURN(auto live_count, query_scalar<std::int64_t>(
                                        db, "SELECT COUNT(*) FROM invoice_items WHERE invoice_id = ? AND COALESCE(is_deleted, 0) = 0",
                                        std::int64_t{0}, id));
  ASSIGN_OR_RETURN(auto new_lines, used_material_invoice_lines(db, appointment));
  // Counts the lines that would remain. One service line and two old materials with no new ones
  // leave 0 + 3 - 2 = 1, which goes ahead; two old materials alone leave 0 + 2 - 2 = 0, which is
  // blocked.
  if (static_cast<std::int64_t>(new_lines.size()) + live_count - static_cast<std::int64_t>(old_lines.size()) <= 0)
    return reconciliation_blocked(id, recorded, invoiced, "would_empty_invoice");
  // Checks the amounts of all new lines before the first old one is removed.
  for (const auto& line : new_lines)
    if (auto bad = validate_line_amounts(line.quantity, line.unit_price)) return fail(*bad);

  // Read while the old lines are still in place, then handed to rederive_invoice once the new ones
  // are in. Moving this below the swap would take the figures from the changed lines.
  ASSIGN_OR_RETURN(auto gaps, read_invoice_figures(db, id));
  // Each old line is removed with its change-log row and audit row, in this transaction.
  for (const auto& line : old_lines) RETURN_IF_ERROR(tx.deleted("invoice_items", line));
  std::vector<InvoiceItem> inserted;
  for (const auto& line : new_lines) {
    // The values are positional and must follow the field order of InvoiceItem. The total uses the
    // same cent rounding as compare_invoice_materials. Each new line carries the appointment id,
    // even where it takes the place of a line that had no reference.
    InvoiceItem item{new_uuid_v4(),
                     id,
                     line.description,
                     line.quantity,
                     line.unit_price,
                     static_cast<double>(line_total_cents(line.quantity, line.unit_price)) / 100.0,
                     std::string("material"),
                     appointment,
                     now};
    RETURN_IF_ERROR(insert_record(db, item));
    inserted.push_back(std::move(item));
  }
  RETURN_IF_ERROR(raise_intent(db, "invoice", id, "derivation", 1));
  RETURN_IF_ERROR(rederive_invoice(db, ctx, id, gaps));
  // Written before the invoice is read back, so the logged JSON holds the new timestamp along with
  // the derived figures.
  RETURN_IF_ERROR(db.execute("UPDATE invoices SET updated_at = ? WHERE id = ?", now, id));
  ASSIGN_OR_RETURN(auto after, query_record<Invoice>(db,
                                                     fmt::format("SELECT {} FROM invoices WHERE id = ?",
                                                                 record_columns<Invoice>()),
                                                     id));
  if (after) RETURN_IF_ERROR(tx.updated("invoices", id, json::encode(*after)));
  // Logs the new lines from the copies kept during insertion, still ahead of the commit so that
  // rows and log entries belong to the same transaction.
  for (const auto& item : inserted) RETURN_IF_ERROR(tx.created("invoice_items", item.id, json::encode(item)));
  if (auto r = tx.commit(); !r) return fail("Failed to commit reconcile_invoice_materials tx: " + r.error());

  // The change is already committed, so an error from here on does not undo it. The totals are
  // measured again from the stored rows, and `invoiced` still holds the sum from before the swap,
  // which goes last in the result.
  auto conn = pool->acquire();
  if (!conn) return fail(conn.error());
  ASSIGN_OR_RETURN(auto sides, compare_invoice_materials(conn->get(), id, appointment));
  return MaterialReconciliation{id, true, true, sides.first, sides.second, invoiced, std::nullopt};
}

}  // namespace kalvoro::db::billing
