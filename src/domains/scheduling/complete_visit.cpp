#include "domains/scheduling/complete_visit.hpp"

#include <map>

#include <fmt/format.h>

#include "core/app_context.hpp"
#include "core/ids.hpp"
#include "domains/billing/billing_visits.hpp"
#include "core/text_fold.hpp"
#include "store/record.hpp"
#include "sync/write_path.hpp"
#include "domains/scheduling/visit_completion.hpp"

namespace kalvoro::db::visits {

namespace {

using appointments::Appointment;
using used::AppointmentMaterialUsed;

bool blank(std::string_view text) { return trim_unicode_space(text).empty(); }

const std::vector<CompleteVisitMaterial>& materials_of(const CompleteVisitInput& input) {
  static const std::vector<CompleteVisitMaterial> none;
  return input.materials ? *input.materials : none;
}
const std::vector<CompleteVisitExpense>& expenses_of(const CompleteVisitInput& input) {
  static const std::vector<CompleteVisitExpense> none;
  return input.other_expenses ? *input.other_expenses : none;
}

Status insert_used_material_line(Connection& db, const AppointmentMaterialUsed& line) {
  return db.execute("INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used, unit_cost, "
                    "is_other_expense, other_expense_description, notes, created_at, completion_id) VALUES (?, ?, ?, "
                    "?, ?, ?, ?, ?, ?, ?)",
                    line.id, line.appointment_id, line.item_id, line.quantity_used, line.unit_cost,
                    line.is_other_expense, line.other_expense_description, line.notes, line.created_at,
                    line.completion_id);
}

}  // namespace

Status validate_complete_visit_input(const CompleteVisitInput& input) {
  for (const auto& m : materials_of(input)) {
    RETURN_IF_ERROR(used::check_positive_quantity("Quantity used", m.quantity_used));
    if (m.unit_cost) RETURN_IF_ERROR(used::check_unit_cost(*m.unit_cost));
    if (blank(m.item_id)) return fail(std::string(used::kItemRequired));
  }
  for (const auto& e : expenses_of(input)) {
    if (blank(e.description)) return fail(std::string(kExpenseNeedsDescription));
    RETURN_IF_ERROR(used::check_unit_cost(e.amount));
  }
  return ok();
}

Result<CompleteVisitOutcome> complete_visit_tx(const AppContext& ctx, const PoolHandle& pool,
                                               const CompleteVisitInput& input, const std::string& now,
                                               std::string_view expiry_cutoff) {
  auto begun = WriteTransaction::begin(ctx, pool);
  if (!begun) return fail("Failed to start transaction: " + begun.error());
  WriteTransaction& tx = *begun;
  Connection& db = tx.db();
  const std::string& id = input.appointment_id;

  ASSIGN_OR_RETURN(auto row, appointments::get_appointment(db, id));
  if (!row) return fail(std::string(appointments::kAppointmentNotFound));
  Appointment a = std::move(*row);
  const std::string status = a.status.value_or("");
  if (status != "scheduled" && status != "confirmed")
    return fail(fmt::format("Cannot complete appointment with status '{}'. Only scheduled or confirmed appointments "
                            "can be completed.",
                            status));
  RETURN_IF_ERROR(ensure_visit_not_completed(db, id));
  RETURN_IF_ERROR(db.execute("UPDATE appointments SET status = 'completed', updated_at = ? WHERE id = ? AND status "
                             "IN ('scheduled', 'confirmed') AND COALESCE(is_deleted, 0) = 0",
                             now, id));
  if (db.changes() == 0) return fail(std::string(kNoLongerScheduled));
  a.status = "completed";
  a.updated_at = now;

  // What the plan still reserves goes back before anything is withdrawn; the visit is closed now,
  // so the withdrawals below release nothing more.
  ASSIGN_OR_RETURN(std::vector<std::string> touched, appointments::release_appointment_reservations(tx, id));

  const std::string completion_id = new_prefixed_id(ctx, "vc");
  CompleteVisitOutcome out;
  std::vector<AppointmentMaterialUsed> recorded;
  for (const auto& m : materials_of(input)) {
    ASSIGN_OR_RETURN(auto w, used::withdraw_used_material(tx, id, m.item_id, m.quantity_used, m.notes, completion_id,
                                                          now, expiry_cutoff));
    if (w.uncovered > 0) out.unattributed.push_back(used::UnattributedUsage{m.item_id, w.item_name, w.uncovered});
    touched.push_back(m.item_id);
    AppointmentMaterialUsed line;
    line.id = new_uuid_v4();
    line.appointment_id = id;
    line.item_id = m.item_id;
    line.quantity_used = m.quantity_used;
    line.unit_cost = m.unit_cost.value_or(w.item_cost);
    line.is_other_expense = 0;
    line.notes = m.notes;
    line.created_at = now;
    line.completion_id = completion_id;
    RETURN_IF_ERROR(insert_used_material_line(db, line));
    recorded.push_back(std::move(line));
  }
  for (const auto& e : expenses_of(input)) {
    AppointmentMaterialUsed line;
    line.id = new_uuid_v4();
    line.appointment_id = id;
    line.quantity_used = 1;
    line.unit_cost = e.amount;
    line.is_other_expense = 1;
    line.other_expense_description = e.description;
    line.notes = e.notes;
    line.created_at = now;
    line.completion_id = completion_id;
    RETURN_IF_ERROR(insert_used_material_line(db, line));
    recorded.push_back(std::move(line));
  }

  RETURN_IF_ERROR(tx.updated("appointments", id, json::encode(a)));
  RETURN_IF_ERROR(insert_visit_completion(tx, completion_id, id, now));
  for (const auto& item : touched) RETURN_IF_ERROR(used::restamp_inventory_item(tx, item));
  for (const auto& line : recorded)
    RETURN_IF_ERROR(tx.updated("appointment_materials_used", line.id, used::used_line_json(line)));
  for (const auto& line : recorded) RETURN_IF_ERROR(used::record_line_on_completion(tx, line, false, now));
  if (auto c = tx.commit(); !c) return fail("Failed to commit complete_visit tx: " + c.error());

  out.appointment = std::move(a);
  out.materials_recorded = static_cast<std::int64_t>(materials_of(input).size());
  out.expenses_recorded = static_cast<std::int64_t>(expenses_of(input).size());
  return out;
}

Result<CompleteVisitResult> complete_visit(const AppContext& ctx, const PoolHandle& pool,
                                           const CompleteVisitInput& input, const std::string& now) {
  RETURN_IF_ERROR(validate_complete_visit_input(input));
  ASSIGN_OR_RETURN(const std::string cutoff, used::take_expiry_cutoff(ctx, pool));
  ASSIGN_OR_RETURN(auto done, complete_visit_tx(ctx, pool, input, now, cutoff));
  CompleteVisitResult out{std::move(done.appointment), done.materials_recorded, done.expenses_recorded,
                          std::move(done.unattributed), std::nullopt, std::nullopt};
  if (input.invoice) {
    billing::AppointmentInvoiceOptions options{input.invoice->tax_base, input.invoice->tax_rate,
                                               input.invoice->currency, input.invoice->tax_rounding};
    auto invoice = billing::create_invoice_for_appointment(ctx, pool, input.appointment_id, options);
    if (invoice) out.invoice = std::move(*invoice);
    else out.invoice_error = invoice.error();
  }
  return out;
}

}  // namespace kalvoro::db::visits
