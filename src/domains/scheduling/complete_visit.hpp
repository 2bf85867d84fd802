#pragma once
// Completing a visit in one transaction: the status, the release of what the plan still reserves,
// the materials used (withdrawn first expiry first out), the other expenses, the completion record
// with one journal line per recorded line, and every stamp replication needs. Either all of it is
// committed or nothing is. Completing an appointment without materials is the same transaction
// with empty lists.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "domains/scheduling/appointments.hpp"
#include "domains/billing/billing.hpp"
#include "store/pool.hpp"
#include "domains/scheduling/used_materials.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db::visits {

struct CompleteVisitMaterial {
  std::string item_id;
  double quantity_used = 0;
  std::optional<double> unit_cost;
  std::optional<std::string> notes;
  KALVORO_JSON_RECORD(CompleteVisitMaterial, item_id, quantity_used, unit_cost, notes)
};

struct CompleteVisitExpense {
  std::string description;
  double amount = 0;
  std::optional<std::string> notes;
  KALVORO_JSON_RECORD(CompleteVisitExpense, description, amount, notes)
};

struct CompleteVisitInvoiceRequest {
  std::optional<std::string> tax_base;
  std::optional<double> tax_rate;
  std::optional<std::string> currency;
  std::optional<std::string> tax_rounding;
  KALVORO_JSON_RECORD(CompleteVisitInvoiceRequest, tax_base, tax_rate, currency, tax_rounding)
};

struct CompleteVisitInput {
  std::string appointment_id;
  std::optional<std::vector<CompleteVisitMaterial>> materials;
  std::optional<std::vector<CompleteVisitExpense>> other_expenses;
  std::optional<CompleteVisitInvoiceRequest> invoice;
  KALVORO_JSON_RECORD(CompleteVisitInput, appointment_id, materials, other_expenses, invoice)
};

struct CompleteVisitOutcome {
  appointments::Appointment appointment;
  std::vector<used::UnattributedUsage> unattributed;
  std::int64_t materials_recorded = 0;
  std::int64_t expenses_recorded = 0;
};

struct CompleteVisitResult {
  appointments::Appointment appointment;
  std::int64_t materials_recorded = 0;
  std::int64_t expenses_recorded = 0;
  std::vector<used::UnattributedUsage> unattributed;
  std::optional<billing::Invoice> invoice;
  std::optional<std::string> invoice_error;
  KALVORO_JSON_RECORD(CompleteVisitResult, appointment, materials_recorded, expenses_recorded, unattributed, invoice,
                      invoice_error)
};

inline constexpr std::string_view kExpenseNeedsDescription = "Every other expense needs a description";
inline constexpr std::string_view kNoLongerScheduled =
    "Appointment is no longer in 'scheduled' status (already completed or modified by another session).";

// The first failing line's message: materials first, then expenses, each in input order. Reads
// and writes nothing.
Status validate_complete_visit_input(const CompleteVisitInput& input);

// Runs the completion in one BEGIN IMMEDIATE transaction. Expects a validated input; `now` stamps
// the completion and `expiry_cutoff` is the date against which lot expiry is judged.
Result<CompleteVisitOutcome> complete_visit_tx(const AppContext& ctx, const PoolHandle& pool,
                                               const CompleteVisitInput& input, const std::string& now,
                                               std::string_view expiry_cutoff);

// The whole command short of the calendar hand-off: validation, the expiry cut-off, the
// transaction, then the invoice when one was asked for (its failure is reported, not returned).
Result<CompleteVisitResult> complete_visit(const AppContext& ctx, const PoolHandle& pool,
                                           const CompleteVisitInput& input, const std::string& now);

}  // namespace kalvoro::db::visits
