/*
 * Keeps the procedure catalogue and the patients' treatment plans, turns chosen plan items into an
 * invoice and reports on the results. Whether an item is billed is not read from its
 * invoice_item_id column alone: billed_invoice_item_sql works it out from the invoice lines, and
 * both the plan list and billing use that same expression. Billing reads and prices the items
 * first, then checks them again inside the write transaction before it creates the invoice and
 * links the items to its lines. When billing removes a line, release_invoice_line clears the link
 * within the caller's transaction.
 */
#include "domains/dental/treatment.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/currency_order.hpp"
#include "core/number_bounds.hpp"
#include "core/app_context.hpp"
#include "core/ids.hpp"
#include "core/time.hpp"
#include "store/record.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::db::treatment {

namespace {

constexpr std::string_view kProcedures = "dental_procedures";
constexpr std::string_view kItems = "dental_treatment_items";

// An invoice under `a` still bills its lines: live, and neither cancelled nor withdrawn unless it
// holds a live payment.
std::string invoice_bills(std::string_view a) {
  // A cancelled invoice with a live payment still counts as billing its lines; once that payment
  // is deleted, its items become billable again. The bw_p alias is inside the text, so a caller's
  // query should not use that name for the table it passes.
  return fmt::format(
      "(COALESCE({0}.is_deleted, 0) = 0 AND ((COALESCE({0}.withdrawal, 0) = 0 AND {0}.status <> 'cancelled') OR "
      "EXISTS (SELECT 1 FROM payments bw_p WHERE bw_p.invoice_id = {0}.id AND COALESCE(bw_p.is_deleted, 0) = 0)))",
      a);
}

// Deleted rows are returned too. The upsert depends on this: it must see a deleted entry as
// existing, and it reads that entry back after the write.
Result<std::optional<DentalProcedure>> read_procedure(Connection& db, std::string_view id) {
  return query_record<DentalProcedure>(
      db, fmt::format("SELECT {} FROM dental_procedures WHERE id = ?", record_columns<DentalProcedure>()), id);
}

Result<std::optional<DentalTreatmentItem>> read_item(Connection& db, std::string_view id) {
  return query_record<DentalTreatmentItem>(
      db, fmt::format("SELECT {} FROM dental_treatment_items WHERE id = ?", record_columns<DentalTreatmentItem>()), id);
}

// One billable row of the candidate query, priced and described.
struct Candidate {
  std::string id;
  std::optional<std::int64_t> tooth;
  // Empty means the procedure's default applies, while a stored 0 is a real price of zero.
  std::optional<double> cost;
  std::optional<std::string> proc_name;
  std::optional<double> proc_default_cost;
  std::int64_t cents = 0;
};

}  // namespace

// Builds an SQL expression that gives the id of the invoice line billing the item, or NULL when it
// is free to bill. The argument is pasted in as text and must be the alias of
// dental_treatment_items in the surrounding query. The expression holds no bind placeholders, so
// callers can number their own parameters without regard to it.
std::string billed_invoice_item_sql(std::string_view x) {
  // The first non-NULL of three answers wins. First comes the earliest live line that refers to
  // the item, then the live line its own invoice_item_id names, each only if the invoice still
  // bills or has no row. Last, a link whose line has no row at all still counts as billed, whereas
  // a link to a deleted line does not. Sorting by julianday first puts 2024-05-01T08:00:00Z before
  // 2024-05-01 09:00:00, which plain text order would reverse; the id settles ties.
  return fmt::format(
      "COALESCE("
      "(SELECT eil_l.id FROM invoice_items eil_l LEFT JOIN invoices eil_i ON eil_i.id = eil_l.invoice_id "
      "WHERE eil_l.reference_id = {0}.id AND eil_l.item_type = 'dental_treatment' AND COALESCE(eil_l.is_deleted, 0) = 0 "
      "AND (eil_i.id IS NULL OR {1}) "
      "ORDER BY julianday(eil_l.created_at), eil_l.created_at, eil_l.id LIMIT 1), "
      "(SELECT eil_o.id FROM invoice_items eil_o LEFT JOIN invoices eil_oi ON eil_oi.id = eil_o.invoice_id "
      "WHERE eil_o.id = {0}.invoice_item_id AND COALESCE(eil_o.is_deleted, 0) = 0 AND (eil_oi.id IS NULL OR {2})), "
      "CASE WHEN {0}.invoice_item_id IS NOT NULL AND NOT EXISTS "
      "(SELECT 1 FROM invoice_items eil_n WHERE eil_n.id = {0}.invoice_item_id) THEN {0}.invoice_item_id END)",
      x, invoice_bills("eil_i"), invoice_bills("eil_oi"));
}

void sort_currency_amounts(std::vector<CurrencyAmount>& amounts) { sort_by_currency(amounts); }

// A quantity of one goes through the shared line total function, so an item is rounded to cents by
// the same rule as an invoice line.
std::int64_t line_price_cents(double amount) { return line_total_cents(1.0, amount); }

// Composite filling on tooth 11 becomes "Composite filling (tooth 11)"; without a tooth the name
// stands alone. The generic name replaces only a missing one, not an empty one.
std::string line_description(const std::optional<std::string>& procedure_name, std::optional<std::int64_t> tooth) {
  const std::string name = procedure_name.value_or("Dental procedure");
  if (!tooth) return name;
  return fmt::format("{} (tooth {})", name, *tooth);
}

// ---- Catalogue --------------------------------------------------------------------------------

Result<std::vector<DentalProcedure>> list_dental_procedures(Connection& db) {
  return query_records<DentalProcedure>(
      db, fmt::format("SELECT {} FROM dental_procedures WHERE is_deleted = 0 ORDER BY sort_order, name",
                      record_columns<DentalProcedure>()));
}

Result<DentalProcedure> upsert_dental_procedure(const AppContext& ctx, const PoolHandle& pool,
                                                const UpsertProcedureInput& in, std::string new_id) {
  // An amount that fails the check is refused before any transaction opens.
  if (auto bad = check_money(in.default_cost, "Default cost")) return fail(*bad);
  DentalProcedure row;
  row.id = in.id ? *in.id : std::move(new_id);
  row.code = in.code;
  row.name = in.name;
  row.category = in.category;
  row.default_cost = in.default_cost;
  row.default_duration_min = in.default_duration_min;
  // These defaults apply to updates as well. Renaming an inactive entry at position 5 without
  // sending flag and position makes it active at position 0, so a caller must send the full entry.
  row.is_active = in.is_active.value_or(true) ? 1 : 0;
  row.sort_order = in.sort_order.value_or(0);

  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  // Has to be read before the upsert, since afterwards the row exists either way and nothing would
  // tell a new entry from a changed one for the change record.
  ASSIGN_OR_RETURN(auto before, read_procedure(tx.db(), row.id));
  // An update replaces every field; a deleted entry stays deleted (the upsert never revives it).
  RETURN_IF_ERROR(tx.db().execute(
      "INSERT INTO dental_procedures (id, code, name, category, default_cost, default_duration_min, is_active, "
      "sort_order) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET code = excluded.code, "
      "name = excluded.name, category = excluded.category, default_cost = excluded.default_cost, "
      "default_duration_min = excluded.default_duration_min, is_active = excluded.is_active, "
      "sort_order = excluded.sort_order, updated_at = datetime('now')",
      row.id, row.code, row.name, row.category, row.default_cost, row.default_duration_min, row.is_active,
      row.sort_order));
  ASSIGN_OR_RETURN(auto stored, read_procedure(tx.db(), row.id));
  if (!stored) return fail(std::string(kNoRowsError), ErrorKind::NotFound);
  const auto data = json::encode(*stored);
  if (before) {
    ASSIGN_OR_RETURN(auto v, tx.updated(kProcedures, stored->id, data));
    (void)v;
  } else {
    ASSIGN_OR_RETURN(auto v, tx.created(kProcedures, stored->id, data));
    (void)v;
  }
  RETURN_IF_ERROR(tx.commit());
  return std::move(*stored);
}

// Plan items keep pointing at the deleted procedure. Their joins do not filter it out, so its name
// and default cost still serve the plan list and billing.
Status delete_dental_procedure(const AppContext& ctx, const PoolHandle& pool, std::string_view id) {
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  ASSIGN_OR_RETURN(auto v, tx.deleted(kProcedures, id));
  (void)v;
  return tx.commit();
}

// ---- Plan -------------------------------------------------------------------------------------

Result<std::vector<DentalPlanItem>> get_treatment_items(Connection& db, std::string_view patient_id) {
  // The invoice_item_id listed here is the computed billing line, not the stored column. The join
  // keeps items without a procedure, and those are not reported as retired, because that flag
  // needs a procedure row that exists and is deleted.
  const std::string sql = fmt::format(
      "SELECT i.id, i.patient_id, i.procedure_id, i.tooth_fdi, i.surface, i.status, i.sequence, i.cost, "
      "i.appointment_id, {} AS invoice_item_id, i.note, p.name AS procedure_name, "
      "(p.id IS NOT NULL AND COALESCE(p.is_deleted, 0) != 0) AS procedure_retired "
      "FROM dental_treatment_items i LEFT JOIN dental_procedures p ON p.id = i.procedure_id "
      "WHERE i.patient_id = ? AND i.is_deleted = 0 ORDER BY i.sequence, i.created_at",
      billed_invoice_item_sql("i"));
  ASSIGN_OR_RETURN(auto st, db.prepare(sql));
  st.bind(1, patient_id);
  std::vector<DentalPlanItem> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool more, st.step());
    if (!more) break;
    ASSIGN_OR_RETURN(auto item, read_record<DentalPlanItem>(st));
    // Columns 0 to 10 belong to the record and these two follow by position, so a column added to
    // the SELECT before them means changing both numbers.
    item.procedure_name = st.opt_text(11);
    item.procedure_retired = st.int64(12) != 0;
    out.push_back(std::move(item));
  }
  return out;
}

Result<DentalTreatmentItem> add_treatment_item(const AppContext& ctx, const PoolHandle& pool,
                                               const AddTreatmentItemInput& in, std::string id) {
  if (auto bad = check_money(in.cost, "Cost")) return fail(*bad);
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  // No status is given, so the table supplies it; the row is read back to return and log what was
  // really stored.
  RETURN_IF_ERROR(tx.db().execute(
      "INSERT INTO dental_treatment_items (id, patient_id, procedure_id, tooth_fdi, surface, cost, sequence, note) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      id, in.patient_id, in.procedure_id, in.tooth_fdi, in.surface, in.cost, in.sequence, in.note));
  ASSIGN_OR_RETURN(auto stored, read_item(tx.db(), id));
  if (!stored) return fail(std::string(kNoRowsError), ErrorKind::NotFound);
  ASSIGN_OR_RETURN(auto v, tx.created(kItems, id, json::encode(*stored)));
  (void)v;
  RETURN_IF_ERROR(tx.commit());
  return std::move(*stored);
}

// The status is stored as sent, but other code here acts on certain words: "cancelled" keeps an
// item from being billed, and the report counts only planned, approved, completed and cancelled.
// The change record carries the status alone.
Status update_treatment_item_status(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                    std::string_view status) {
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  RETURN_IF_ERROR(tx.db().execute(
      "UPDATE dental_treatment_items SET status = ?, updated_at = datetime('now') WHERE id = ?", status, id));
  ASSIGN_OR_RETURN(auto v, tx.updated(kItems, id, nlohmann::json{{"status", status}}));
  (void)v;
  return tx.commit();
}

Status delete_treatment_item(const AppContext& ctx, const PoolHandle& pool, std::string_view id) {
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  ASSIGN_OR_RETURN(auto v, tx.deleted(kItems, id));
  (void)v;
  return tx.commit();
}

// ---- Billing ----------------------------------------------------------------------------------

Result<billing::Invoice> bill_treatment_items(const AppContext& ctx, const PoolHandle& pool,
                                              const BillTreatmentItemsInput& in) {
  if (in.item_ids.empty()) return fail(std::string(kNothingSelected));
  // The limit applies to the list as sent, before repeated ids are dropped.
  if (in.item_ids.size() > kMaxBillItems)
    return fail(fmt::format("At most {} treatment items can be billed at once (got {}).", kMaxBillItems,
                            in.item_ids.size()));
  // Each id once, in the order the caller chose them; the lines follow that order.
  std::vector<std::string> ids;
  {
    // The views point into the input's own strings, which outlive this block, so nothing is copied
    // just to spot repeats.
    std::set<std::string_view> seen;
    for (const auto& id : in.item_ids)
      if (seen.insert(id).second) ids.push_back(id);
  }

  std::vector<Candidate> rows;
  {
    // The scope ends the statement and gives the reading connection back before the write
    // transaction is opened.
    auto conn = pool->acquire();
    if (!conn) return fail(conn.error());
    Connection& db = conn->get();
    std::string marks;
    // Three ids give "?,?,?", one placeholder for each.
    for (std::size_t i = 0; i < ids.size(); ++i) marks += i ? ",?" : "?";
    ASSIGN_OR_RETURN(auto st, db.prepare(fmt::format(
                                  "SELECT ti.id, ti.tooth_fdi, ti.cost, {} AS invoice_item_id, p.name AS proc_name, "
                                  "p.default_cost AS proc_default_cost FROM dental_treatment_items ti "
                                  "LEFT JOIN dental_procedures p ON p.id = ti.procedure_id "
                                  "WHERE ti.patient_id = ? AND ti.is_deleted = 0 AND ti.status != 'cancelled' "
                                  "AND ti.id IN ({})",
                                  billed_invoice_item_sql("ti"), marks)));
    st.bind(1, in.patient_id);
    // Parameter 1 is the patient, so the first id binds at 2.
    for (std::size_t i = 0; i < ids.size(); ++i) st.bind(static_cast<int>(i) + 2, ids[i]);
    // The query returns rows in no promised order, so they are collected by id and then picked in
    // the caller's order.
    std::map<std::string, Candidate> found;
    for (;;) {
      ASSIGN_OR_RETURN(bool more, st.step());
      if (!more) break;
      if (!st.is_null(3)) continue;  // billed already
      Candidate c;
      c.id = st.text(0);
      if (!st.is_null(1)) c.tooth = st.int64(1);
      if (!st.is_null(2)) c.cost = st.real(2);
      c.proc_name = st.opt_text(4);
      if (!st.is_null(5)) c.proc_default_cost = st.real(5);
      found.emplace(c.id, std::move(c));
    }
    // Ids that belong to another patient, or are deleted, cancelled or already billed, drop out
    // here without an error. If two of five are billed, the other three go on; only an empty rest
    // is refused.
    for (const auto& id : ids)
      if (auto it = found.find(id); it != found.end()) rows.push_back(std::move(it->second));
    if (rows.empty()) return fail(std::string(kNothingBillable));
  }

  billing::CreateInvoiceInput bill;
  bill.patient_id = in.patient_id;
  bill.due_date = in.due_date;
  bill.tax_rate = in.tax_rate;
  bill.tax_base = in.tax_base;
  bill.tax_rounding = in.tax_rounding;
  bill.currency = in.currency;
  bill.notes = in.notes;
  for (auto& c : rows) {
    // The item's own cost goes first, then the procedure's default, then zero. An item with cost 0
    // and a default of 120 is billed at 0.
    const double amount = c.cost ? *c.cost : c.proc_default_cost ? *c.proc_default_cost : 0.0;
    // Rounded to whole cents before validation, so the price that is checked is exactly the price
    // put on the line.
    const double price = static_cast<double>(line_price_cents(amount)) / 100.0;
    if (auto bad = billing::validate_line_amounts(1.0, price)) return fail(*bad);
    // The item's id travels as the line's reference. It is what links the created lines back to
    // their items below, and what billed_invoice_item_sql searches for together with the type
    // "dental_treatment".
    bill.items.push_back({line_description(c.proc_name, c.tooth), 1.0, price, "dental_treatment", c.id});
  }

  auto began = WriteTransaction::begin(ctx, pool);
  if (!began) return fail(fmt::format("Failed to start tx: {}", began.error()));
  WriteTransaction& tx = *began;
  Connection& db = tx.db();
  // Under the write lock now: every billing committed before this point is visible, so an item
  // billed, cancelled, removed or moved to another patient since it was chosen stops the whole bill.
  const std::string recheck = fmt::format(
      "SELECT {} AS invoice_item_id, t.patient_id, t.is_deleted, t.status FROM dental_treatment_items t WHERE t.id = ?",
      billed_invoice_item_sql("t"));
  // The first read was made outside this transaction and may be stale. Here a changed item is not
  // skipped as before, because the bill would then differ from the one already priced.
  for (const auto& c : rows) {
    auto st = db.prepare_cached(recheck);
    if (!st) return fail(fmt::format("reading whether treatment {} is billed: {}", c.id, st.error()));
    st->bind(1, c.id);
    auto found = st->step();
    if (!found) return fail(fmt::format("reading whether treatment {} is billed: {}", c.id, found.error()));
    if (!*found) return fail(std::string(kChangedMeanwhile));
    // If two users bill the same item at once, the first to commit wins; the second finds the new
    // line's id here and stops, so the item is not invoiced twice.
    if (!st->is_null(0)) return fail(std::string(kBilledMeanwhile));
    if (st->text(1) != in.patient_id || st->int64(2) != 0 || st->text(3) == "cancelled")
      return fail(std::string(kChangedMeanwhile));
  }
  // The invoice is written through this same transaction, so it and the links on the items are
  // committed together or not at all.
  ASSIGN_OR_RETURN(auto made, billing::insert_invoice(tx, bill));
  // Lines are matched by reference and not by position. Dereferencing it relies on every line
  // having been built above with an item id.
  for (const auto& line : made.lines) {
    RETURN_IF_ERROR(db.execute(
        "UPDATE dental_treatment_items SET invoice_item_id = ?, updated_at = datetime('now') WHERE id = ?", line.id,
        *line.reference_id));
    RETURN_IF_ERROR(tx.updated(kItems, *line.reference_id, nlohmann::json{{"invoice_item_id", line.id}}));
  }
  if (auto r = tx.commit(); !r) return fail(fmt::format("Failed to commit bill_treatment_items tx: {}", r.error()));
  return std::move(made.invoice);
}

// Runs inside the transaction of whoever removes the line and leaves the commit to that caller. A
// line that no live item links to is a success without changes.
Status release_invoice_line(WriteTransaction& tx, std::string_view line_id) {
  const std::string stamp = utc_timestamp_now(*tx.context().clock);
  // The ids are collected before any update, because clearing invoice_item_id removes the very
  // value this query matches on, and each item needs its own change record. Deleted items keep
  // their link.
  ASSIGN_OR_RETURN(auto items, query_column<std::string>(tx.db(),
                                                         "SELECT id FROM dental_treatment_items WHERE invoice_item_id = "
                                                         "? AND COALESCE(is_deleted, 0) = 0",
                                                         line_id));
  for (const auto& item : items) {
    RETURN_IF_ERROR(tx.db().execute("UPDATE dental_treatment_items SET invoice_item_id = NULL, updated_at = ? WHERE id = ?",
                                    stamp, item));
    RETURN_IF_ERROR(tx.updated(kItems, item, nlohmann::json{{"invoice_item_id", nullptr}}));
  }
  return ok();
}

// ---- Report -----------------------------------------------------------------------------------

Result<DentalReport> get_dental_report(Connection& db) {
  DentalReport report;
  {
    // Items of deleted patients are left out. SUM skips empty costs, so an item without its own
    // cost adds to the count but nothing to the value, even if its procedure has a default cost.
    ASSIGN_OR_RETURN(auto st, db.prepare(
                                  "SELECT dti.status AS status, COUNT(*) AS cnt, "
                                  "CAST(COALESCE(SUM(dti.cost), 0) AS REAL) AS val FROM dental_treatment_items dti "
                                  "JOIN patients p ON p.id = dti.patient_id WHERE dti.is_deleted = 0 AND "
                                  "(p.is_deleted = 0 OR p.is_deleted IS NULL) GROUP BY dti.status"));
    for (;;) {
      ASSIGN_OR_RETURN(bool more, st.step());
      if (!more) break;
      const std::string status = st.opt_text(0).value_or("");
      const std::int64_t n = st.int64(1);
      const double value = st.real(2);
      // A status outside these four is in no figure, and cancelled items are counted without a
      // value.
      if (status == "planned") report.planned_count = n, report.planned_value = value;
      else if (status == "approved") report.approved_count = n, report.approved_value = value;
      else if (status == "completed") report.completed_count = n, report.completed_value = value;
      else if (status == "cancelled") report.cancelled_count = n;
    }
  }
  // With 4 planned, 3 approved and 3 completed items, 6 of 10 are accepted and the rate is 0.6.
  // Cancelled items are on neither side, and with nothing proposed the rate is 0 instead of a
  // division by zero.
  const std::int64_t accepted = report.approved_count + report.completed_count;
  const std::int64_t proposed = accepted + report.planned_count;
  report.acceptance_rate = proposed > 0 ? static_cast<double>(accepted) / static_cast<double>(proposed) : 0.0;

  // Amounts are added per currency and never across currencies. " usd" and "USD" share one bucket,
  // and blank or missing codes share the NULL one. A cancelled or withdrawn invoice is left out
  // even if it holds a live payment, which is stricter than invoice_bills.
  ASSIGN_OR_RETURN(auto st, db.prepare(
                                "SELECT NULLIF(TRIM(UPPER(i.currency)), '') AS bucket, "
                                "CAST(COALESCE(SUM(ii.total), 0) AS REAL) AS amount FROM invoice_items ii "
                                "JOIN invoices i ON i.id = ii.invoice_id WHERE ii.item_type = 'dental_treatment' "
                                "AND (ii.is_deleted = 0 OR ii.is_deleted IS NULL) AND COALESCE(i.is_deleted, 0) = 0 "
                                "AND COALESCE(i.withdrawal, 0) = 0 AND i.status <> 'cancelled' GROUP BY bucket"));
  for (;;) {
    ASSIGN_OR_RETURN(bool more, st.step());
    if (!more) break;
    report.billed_totals.push_back(CurrencyAmount{st.opt_text(0), st.real(1)});
  }
  // The query sets no order of its own, so the totals are put in currency order here.
  sort_currency_amounts(report.billed_totals);
  return report;
}

}  // namespace kalvoro::db::treatment
