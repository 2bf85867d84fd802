#pragma once
// Dental treatment: the practice's procedure catalogue, each patient's treatment plan (items naming a
// procedure, optionally a tooth and surfaces, a status and a price), billing chosen items into one
// new draft invoice, and the practice-wide treatment summary. Every write is one transaction with its
// bookkeeping.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/record.hpp"
#include "core/result.hpp"
#include "domains/billing/billing.hpp"
#include "store/pool.hpp"
#include "store/sqlite.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db::treatment {

// A catalogue entry. `is_active` is kept as 1 or 0 and never restricts anything.
#define KALVORO_DENTAL_PROCEDURE_FIELDS(F)        \
  F(Key, std::string, id)                         \
  F(Optional, std::string, code)                  \
  F(Required, std::string, name)                  \
  F(Optional, std::string, category)              \
  F(Optional, double, default_cost)               \
  F(Optional, std::int64_t, default_duration_min) \
  F(Required, std::int64_t, is_active)            \
  F(Required, std::int64_t, sort_order)

struct DentalProcedure {
  KALVORO_ROW(DentalProcedure, "dental_procedures", KALVORO_DENTAL_PROCEDURE_FIELDS)
};

// One entry of a patient's plan. `invoice_item_id` is written by billing only.
#define KALVORO_DENTAL_TREATMENT_ITEM_FIELDS(F) \
  F(Key, std::string, id)                       \
  F(Fixed, std::string, patient_id)             \
  F(FixedOpt, std::string, procedure_id)        \
  F(FixedOpt, std::int64_t, tooth_fdi)          \
  F(FixedOpt, std::string, surface)             \
  F(Required, std::string, status)              \
  F(FixedOpt, std::int64_t, sequence)           \
  F(FixedOpt, double, cost)                     \
  F(FixedOpt, std::string, appointment_id)      \
  F(Editable, std::string, invoice_item_id)     \
  F(FixedOpt, std::string, note)

// The same entry as the plan lists it: its billed line by the billed rule rather than the raw
// column, and the name of its procedure even once that procedure left the catalogue.
#define KALVORO_DENTAL_PLAN_ITEM_FIELDS(F)   \
  KALVORO_DENTAL_TREATMENT_ITEM_FIELDS(F)    \
  F(Output, std::string, procedure_name)     \
  F(Output, bool, procedure_retired)

struct DentalTreatmentItem {
  KALVORO_ROW(DentalTreatmentItem, "dental_treatment_items", KALVORO_DENTAL_TREATMENT_ITEM_FIELDS)
};
struct DentalPlanItem {
  KALVORO_ROW(DentalPlanItem, "dental_treatment_items", KALVORO_DENTAL_PLAN_ITEM_FIELDS)
};

struct UpsertProcedureInput {
  std::optional<std::string> id;
  std::optional<std::string> code;
  std::string name;
  std::optional<std::string> category;
  std::optional<double> default_cost;
  std::optional<std::int64_t> default_duration_min;
  std::optional<bool> is_active;
  std::optional<std::int64_t> sort_order;
  KALVORO_JSON_RECORD(UpsertProcedureInput, id, code, name, category, default_cost, default_duration_min, is_active,
                      sort_order)
};

struct AddTreatmentItemInput {
  std::string patient_id;
  std::optional<std::string> procedure_id;
  std::optional<std::int64_t> tooth_fdi;
  std::optional<std::string> surface;
  std::optional<double> cost;
  std::optional<std::int64_t> sequence;
  std::optional<std::string> note;
  KALVORO_JSON_RECORD(AddTreatmentItemInput, patient_id, procedure_id, tooth_fdi, surface, cost, sequence, note)
};

struct BillTreatmentItemsInput {
  std::string patient_id;
  std::vector<std::string> item_ids;
  std::optional<std::string> due_date;
  std::optional<double> tax_rate;
  std::optional<std::string> tax_base;
  std::optional<std::string> tax_rounding;
  std::optional<std::string> currency;
  std::optional<std::string> notes;
  KALVORO_JSON_RECORD(BillTreatmentItemsInput, patient_id, item_ids, due_date, tax_rate, tax_base, tax_rounding,
                      currency, notes)
};

// A money total in one currency (none: the invoices that name no currency).
struct CurrencyAmount {
  std::optional<std::string> currency;
  double amount = 0;
  KALVORO_JSON_RECORD(CurrencyAmount, currency, amount)
};
// By currency code in byte order, the entry without a currency last.
void sort_currency_amounts(std::vector<CurrencyAmount>& amounts);

struct DentalReport {
  std::int64_t planned_count = 0;
  std::int64_t approved_count = 0;
  std::int64_t completed_count = 0;
  std::int64_t cancelled_count = 0;
  double planned_value = 0;
  double approved_value = 0;
  double completed_value = 0;
  double acceptance_rate = 0;
  std::vector<CurrencyAmount> billed_totals;
  KALVORO_JSON_RECORD(DentalReport, planned_count, approved_count, completed_count, cancelled_count, planned_value,
                      approved_value, completed_value, acceptance_rate, billed_totals)
};

// The statuses the plan gives meaning to, in the order a plan moves through them.
inline constexpr std::string_view kStatuses[] = {"planned", "approved", "completed", "cancelled"};

// The most item ids one bill may name: every id is a bound parameter beside the patient's.
inline constexpr std::size_t kMaxBillItems = 32'000;

inline constexpr std::string_view kNothingSelected = "No treatment items selected to bill.";
inline constexpr std::string_view kNothingBillable = "The selected treatment items are already billed or were not found.";
inline constexpr std::string_view kBilledMeanwhile = "A selected treatment item was billed concurrently; nothing was charged.";
inline constexpr std::string_view kChangedMeanwhile =
    "A selected treatment item was changed or removed while it was being billed; nothing was charged.";

// SQL yielding the id of the invoice line that bills the treatment item row under `alias`, or NULL:
// the earliest live dental line referring to the item on an invoice that still bills, else the
// item's own line when it is live on such an invoice, else the item's line when that line has not
// arrived on this device yet. An invoice still bills while it is live and neither cancelled nor
// withdrawn, or while it holds a live payment. Its own tables are aliased "eil_*" and "bw_p".
std::string billed_invoice_item_sql(std::string_view alias);

// The price of a line in whole cents: a fraction of a cent above a millionth goes up.
std::int64_t line_price_cents(double amount);
// "<name> (tooth <n>)", or the name alone; "Dental procedure" when the item has no procedure.
std::string line_description(const std::optional<std::string>& procedure_name, std::optional<std::int64_t> tooth);

// Catalogue.
Result<std::vector<DentalProcedure>> list_dental_procedures(Connection& db);
Result<DentalProcedure> upsert_dental_procedure(const AppContext& ctx, const PoolHandle& pool,
                                                const UpsertProcedureInput& input, std::string new_id);
Status delete_dental_procedure(const AppContext& ctx, const PoolHandle& pool, std::string_view id);

// Plan.
Result<std::vector<DentalPlanItem>> get_treatment_items(Connection& db, std::string_view patient_id);
Result<DentalTreatmentItem> add_treatment_item(const AppContext& ctx, const PoolHandle& pool,
                                               const AddTreatmentItemInput& input, std::string id);
Status update_treatment_item_status(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                    std::string_view status);
Status delete_treatment_item(const AppContext& ctx, const PoolHandle& pool, std::string_view id);

// Bills the chosen items of one patient into one new draft invoice, all or nothing. Items already
// billed, cancelled, deleted, of another patient or unknown are left out; an item billed or changed
// by another writer after it was chosen fails the whole call.
Result<billing::Invoice> bill_treatment_items(const AppContext& ctx, const PoolHandle& pool,
                                              const BillTreatmentItemsInput& input);
// An invoice line was removed: the treatment items it billed can be billed again.
Status release_invoice_line(WriteTransaction& tx, std::string_view line_id);

// Report.
Result<DentalReport> get_dental_report(Connection& db);

}  // namespace kalvoro::db::treatment
