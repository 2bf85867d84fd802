#pragma once
// Invoices and payments. Money arithmetic in whole cents (amounts are read from their shortest
// decimal text, so binary floating point never decides a cent), the invoice, line and payment
// rows, numbering and creation, the derivation of an invoice's figures and status from its live
// rows, payments (recorded once per idempotency key), header edits, line corrections, finalizing,
// withdrawal, and the readers of the ledger.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/record.hpp"
#include "core/result.hpp"
#include "store/pool.hpp"
#include "store/sqlite.hpp"
#include "store/substring_search.hpp"
#include "sync/write_path.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db {

using Int128 = __int128;

// The exact value of a double: mantissa / 10^scale.
struct ExactDecimal {
  Int128 mantissa = 0;
  std::uint32_t scale = 0;
};

enum class TaxRounding { Up, Down, Nearest };

// Exact and case-sensitive: "up", "down"; anything else is Nearest.
TaxRounding parse_tax_rounding(std::optional<std::string_view> text);
std::string_view tax_rounding_name(TaxRounding mode);

// From the shortest decimal text that reads back as the same double; nothing for NaN, infinities
// and more than 36 digits.
std::optional<ExactDecimal> parse_f64_decimal(double amount);
// n / d rounded under the mode, d > 0; a remainder within a millionth of a unit counts as none.
std::optional<Int128> divide_rounded(Int128 n, Int128 d, TaxRounding mode);
// amount × multiplier × 100 / 10^scale in cents.
std::optional<std::int64_t> round_to_cents_exact(double amount, Int128 multiplier, std::uint32_t scale,
                                                 TaxRounding mode);
std::int64_t to_cents(TaxRounding mode, double amount);
std::int64_t line_total_cents(double quantity, double unit_price);

struct TaxAndTotal {
  double tax = 0;
  double total = 0;
};
TaxAndTotal compute_tax_amount(const std::optional<std::string>& tax_base, const std::optional<std::string>& tax_rounding,
                               double subtotal, double rate, double discount);
// The rate of a stored invoice: a set, non-zero rate as stored, else the tax amount over its base.
double effective_tax_rate(std::optional<double> tax_rate, std::optional<double> tax_amount,
                          const std::optional<std::string>& tax_base, double subtotal, double discount);

// The figures of an invoice that the derivations read.
struct InvoiceFigures {
  std::string id;
  std::optional<double> subtotal, tax_rate, tax_amount, discount_amount, total, amount_paid;
  std::optional<std::string> tax_base, tax_rounding;
};
// The tax and total of an invoice after its subtotal changed, under its own stored settings.
TaxAndTotal invoice_tax_and_total(const InvoiceFigures& invoice, double new_subtotal);

// round(x × 100) / 100, halves away from zero.
double cent_round(double x);

// Withdrawn invoices: status follows the withdrawal level and a deleted one stays live exactly
// while it holds a live payment. Returns whether the invoice is deleted afterwards, or nothing
// when its liveness did not change.
Result<std::optional<bool>> apply_invoice_withdrawal(Connection& db, std::string_view invoice_id);

// Judges once, for every old invoice not judged yet, whether its live lines and payments account
// for its stored figures, and records the answer in legacy_invoice_rows.
Status judge_underived_invoices(Connection& db);

// Three upper-case letters after trimming and upper-casing ASCII letters, else none.
std::optional<std::string> normalize_currency_code(const std::optional<std::string>& text);
// The shortest decimal text of a double ("NaN", "inf", "-inf" for the others).
std::string shortest_decimal(double value);

namespace billing {

#define KALVORO_INVOICE_FIELDS(F)           \
  F(Key, std::string, id)                   \
  F(Fixed, std::string, invoice_number)     \
  F(Fixed, std::string, patient_id)         \
  F(FixedOpt, std::string, appointment_id)  \
  F(Required, std::string, status)          \
  F(Required, std::string, issue_date)      \
  F(Optional, std::string, due_date)        \
  F(Required, double, subtotal)             \
  F(Optional, double, tax_rate)             \
  F(Optional, double, tax_amount)           \
  F(Optional, double, discount_amount)      \
  F(Required, double, total)                \
  F(Optional, double, amount_paid)          \
  F(Optional, std::string, notes)           \
  F(Optional, std::string, tax_base)        \
  F(Optional, std::string, currency)        \
  F(Optional, std::string, tax_rounding)    \
  F(Created, std::string, created_at)       \
  F(Stamp, std::string, updated_at)

#define KALVORO_INVOICE_ITEM_FIELDS(F)     \
  F(Key, std::string, id)                  \
  F(Fixed, std::string, invoice_id)        \
  F(Required, std::string, description)    \
  F(Required, double, quantity)            \
  F(Required, double, unit_price)          \
  F(Required, double, total)               \
  F(Optional, std::string, item_type)      \
  F(Optional, std::string, reference_id)   \
  F(Created, std::string, created_at)

#define KALVORO_PAYMENT_FIELDS(F)              \
  F(Key, std::string, id)                      \
  F(Fixed, std::string, invoice_id)            \
  F(Required, double, amount)                  \
  F(Required, std::string, payment_method)     \
  F(Required, std::string, payment_date)       \
  F(Optional, std::string, reference_number)   \
  F(Optional, std::string, notes)              \
  F(Created, std::string, created_at)          \
  F(Optional, std::string, idempotency_key)

struct Invoice {
  KALVORO_ROW(Invoice, "invoices", KALVORO_INVOICE_FIELDS)
};
struct InvoiceItem {
  KALVORO_ROW(InvoiceItem, "invoice_items", KALVORO_INVOICE_ITEM_FIELDS)
};
struct Payment {
  KALVORO_ROW(Payment, "payments", KALVORO_PAYMENT_FIELDS)
};

InvoiceFigures figures_of(const Invoice& invoice);

struct CreateInvoiceItemInput {
  std::string description;
  double quantity = 0;
  double unit_price = 0;
  std::optional<std::string> item_type;
  std::optional<std::string> reference_id;
  KALVORO_JSON_RECORD(CreateInvoiceItemInput, description, quantity, unit_price, item_type, reference_id)
};

struct CreateInvoiceInput {
  std::string patient_id;
  std::optional<std::string> appointment_id;
  std::optional<std::string> issue_date;
  std::optional<std::string> due_date;
  std::optional<double> tax_rate;
  std::optional<std::string> tax_base;
  std::optional<std::string> tax_rounding;
  std::optional<std::string> currency;
  std::optional<double> discount_amount;
  std::optional<std::string> notes;
  std::vector<CreateInvoiceItemInput> items;
  KALVORO_JSON_RECORD(CreateInvoiceInput, patient_id, appointment_id, issue_date, due_date, tax_rate, tax_base,
                      tax_rounding, currency, discount_amount, notes, items)
};

struct UpdateInvoiceInput {
  std::optional<std::string> status;
  std::optional<std::string> due_date;
  std::optional<double> tax_rate;
  std::optional<double> discount_amount;
  std::optional<std::string> notes;
  std::optional<std::string> tax_base;
  KALVORO_JSON_RECORD(UpdateInvoiceInput, status, due_date, tax_rate, discount_amount, notes, tax_base)
};

struct AddPaymentInput {
  std::string invoice_id;
  double amount = 0;
  std::string payment_method;
  std::optional<std::string> payment_date;
  std::optional<std::string> reference_number;
  std::optional<std::string> notes;
  std::optional<std::string> idempotency_key;
  KALVORO_JSON_RECORD(AddPaymentInput, invoice_id, amount, payment_method, payment_date, reference_number, notes,
                      idempotency_key)
};

struct VoidPaymentResult {
  bool invoice_removed = false;
  KALVORO_JSON_RECORD(VoidPaymentResult, invoice_removed)
};

struct InvoiceDetail {
  Invoice invoice;
  std::string patient_name;
  std::vector<InvoiceItem> items;
  std::vector<Payment> payments;
  double balance_due = 0;
  bool materials_diverged = false;
  double collected = 0;
  double held_cash = 0;
  KALVORO_JSON_RECORD(InvoiceDetail, invoice, patient_name, items, payments, balance_due, materials_diverged,
                      collected, held_cash)
};

// A ledger page's row: the invoice and what the ledger shows beside it (its patient's name, its
// balance, the money it collected and the live payments' sum); its lines and payments are the
// detail's (get_invoice).
struct LedgerRow {
  Invoice invoice;
  std::string patient_name;
  double balance_due = 0;
  double collected = 0;
  double held_cash = 0;
  KALVORO_JSON_RECORD(LedgerRow, invoice, patient_name, balance_due, collected, held_cash)
};

inline constexpr std::string_view kInvoiceNotFound = "Invoice not found";
inline constexpr std::string_view kKnownStatuses[] = {"draft", "sent", "partial", "paid", "overdue", "cancelled"};

// SQL condition: the invoice under `alias` still bills what it lists (live, and either not
// withdrawn nor cancelled, or holding a live payment).
std::string billing_invoice_predicate(std::string_view alias);

// Practice defaults from the branding row.
std::optional<std::string> read_tax_base_setting(Connection& db);
Result<std::string> read_tax_rounding_setting(const std::optional<std::string>& explicit_value, Connection& db);
std::optional<std::string> read_default_currency(Connection& db);

// Nothing when both are finite, not negative and within their bounds (a count, an amount of money,
// and their product an amount too), else the message of the first bad one.
std::optional<std::string> validate_line_amounts(double quantity, double unit_price);
// Every line, their sum and the discount, before anything is read or written.
std::optional<std::string> validate_invoice_amounts(const std::vector<CreateInvoiceItemInput>& items,
                                                    const std::optional<double>& discount);
// A discount given: finite and within the money bound either way (the sign is judged in cents).
std::optional<std::string> validate_discount(const std::optional<double>& discount);
// Above zero, within the money bound, at most two decimals.
std::optional<std::string> validate_payment_amount(double amount);
// "INV-<yyyymm>-<device>-<seq>" for this device and month; `offset` skips numbers found taken.
Result<std::string> next_invoice_number(Connection& db, const AppContext& ctx, std::uint32_t offset);
// Inserts the invoice row on the caller's open transaction under the next free number of this
// device's monthly series, trying up to 100 further numbers when one is already taken.
Status insert_numbered_invoice(Connection& db, const AppContext& ctx, Invoice& inv);
struct NewInvoice {
  Invoice invoice;
  std::vector<InvoiceItem> lines;
};
// Every invoice of the program is made here, on the caller's write transaction: the lines and the
// discount are checked, the practice's tax settings read, the invoice numbered and the draft and its
// lines recorded.
Result<NewInvoice> insert_invoice(WriteTransaction& tx, const CreateInvoiceInput& input);
// A draft invoice with its lines, in one transaction; nothing is written when it fails.
Result<Invoice> create_invoice_record(const AppContext& ctx, const PoolHandle& pool, const CreateInvoiceInput& input);
// The same, with a check run first inside the creating transaction (a refusal writes nothing).
using InvoiceGuard = std::function<Status(Connection&)>;
Result<Invoice> create_invoice_record(const AppContext& ctx, const PoolHandle& pool, const CreateInvoiceInput& input,
                                      const InvoiceGuard& guard);

// What other domains do inside billing's transactions; their modules fill it in.
struct BillingHooks {
  // A line left its invoice: whatever pointed at it lets go of it.
  std::vector<std::function<Status(WriteTransaction&, std::string_view line_id)>> line_removed;
};

// Derivation, on the caller's open transaction.
struct RowCoverage {
  bool lines_complete = true;
  bool payments_complete = true;
};
struct InvoiceRowGaps {
  std::optional<double> lines_gap;
  std::optional<double> payments_gap;
};
Result<std::optional<RowCoverage>> read_invoice_derivation(Connection& db, std::string_view invoice_id);
Result<InvoiceRowGaps> read_invoice_figures(Connection& db, std::string_view invoice_id);
Status recompute_invoice_totals(Connection& db, const AppContext& ctx, std::string_view invoice_id, double lines_gap);
Status recompute_invoice_payment_status(Connection& db, std::string_view invoice_id, double payments_gap);
Result<RowCoverage> judge_invoice_rows(Connection& db, const InvoiceFigures& invoice);
Status keep_invoice_row_coverage(Connection& db, std::string_view invoice_id, const RowCoverage& coverage);
// Returns the invoice's new liveness when the withdrawal rule changed it.
Result<std::optional<bool>> rederive_invoice(Connection& db, const AppContext& ctx, std::string_view invoice_id,
                                             const std::optional<InvoiceRowGaps>& gaps = std::nullopt);

// Commands.
Result<Payment> add_payment(const AppContext& ctx, const PoolHandle& pool, const AddPaymentInput& input);
Result<VoidPaymentResult> void_payment(const AppContext& ctx, const PoolHandle& pool, std::string_view payment_id);
Result<std::vector<Payment>> get_payments_by_invoice(Connection& db, std::string_view invoice_id);
Result<Invoice> update_invoice(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                               const UpdateInvoiceInput& input);
Result<InvoiceItem> add_invoice_item(const AppContext& ctx, const PoolHandle& pool, std::string_view invoice_id,
                                     const CreateInvoiceItemInput& input);
Status remove_invoice_item(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                           std::string_view invoice_id, const BillingHooks& hooks = {});
Result<Invoice> finalize_invoice(const AppContext& ctx, const PoolHandle& pool, std::string_view id);
Status delete_invoice(const AppContext& ctx, const PoolHandle& pool, std::string_view id);

// (recorded total, invoiced total) of the appointment's used materials and of the invoice's material
// lines for it, each rounded to the cent.
Result<std::pair<double, double>> compare_invoice_materials(Connection& db, std::string_view invoice_id,
                                                            std::string_view appointment_id);
// Two money figures diverge when they differ by half a cent or more.
bool money_diverges(double a, double b);

// Readers.
Result<InvoiceDetail> build_invoice_detail(Connection& db, Invoice invoice);
Result<InvoiceDetail> get_invoice(Connection& db, std::string_view id);

// Which live invoices a ledger list holds. `archived`: only the invoices of archived patients
// (true), only the others (false), or all (none).
struct InvoiceFilter {
  std::optional<bool> archived = false;
  std::optional<std::string> status;
  std::optional<std::string> patient_id;
  std::optional<std::string> search;  // invoice number or patient name, case-insensitive
  std::optional<std::string> from;    // issue date not before
  std::optional<std::string> to;      // issue date not after
  std::optional<std::string> payment_method;  // some live payment used it
};
// The sort key of a ledger row, in the row's own field names: a page can continue after it
// without counting off every row before it.
struct InvoiceCursor {
  std::string created_at;
  std::string id;
  KALVORO_JSON_RECORD(InvoiceCursor, created_at, id)
};
// Part of a list: `limit` rows after skipping `offset`, or, given `after`, the `limit` rows that
// follow that sort key in the list's order (newest first; the offset is then left aside).
struct PageRequest {
  std::int64_t offset = 0;
  std::int64_t limit = 25;
  std::optional<InvoiceCursor> after = std::nullopt;
};
inline constexpr std::int64_t kMaxPageLimit = 500;
Result<std::vector<InvoiceDetail>> list_invoices(Connection& db, const InvoiceFilter& filter,
                                                 const std::optional<PageRequest>& page = std::nullopt);
Result<std::int64_t> count_invoices(Connection& db, const InvoiceFilter& filter);
// A page of a ledger list as its rows show it: the rows in the list's order with the fields kept
// beside each invoice (`ledger_rows`), so that a page is one range of the ledger's order; read live
// from the patients and payments when the kept rows are not in place.
Result<std::vector<LedgerRow>> list_ledger_rows(Connection& db, const InvoiceFilter& filter, const PageRequest& page);

// A search of a ledger list: `query` as a lower-case substring of the invoice number or the status,
// or a status among `statuses` (those whose label in the interface's language holds the query). The
// list's matches in its order, at most `limit` when given.
struct InvoiceSearch {
  std::string query;
  std::vector<std::string> statuses;
};
Result<std::vector<InvoiceDetail>> search_invoices(Connection& db, const InvoiceFilter& filter,
                                                   const InvoiceSearch& search, std::optional<std::int64_t> limit);
const search::IndexDef& invoice_search_index();

// The money of a ledger's filtered invoices per currency as stored (none for no currency), in
// whole cents added up exactly: billed and outstanding count invoices that are not cancelled;
// outstanding adds positive balances and credit the overpaid amounts; collected is what was paid.
struct CurrencySummary {
  std::optional<std::string> currency;
  double billed = 0;
  double collected = 0;
  double outstanding = 0;
  double credit = 0;
  KALVORO_JSON_RECORD(CurrencySummary, currency, billed, collected, outstanding, credit)
};
struct LedgerSummary {
  std::int64_t invoices = 0;
  std::int64_t drafts = 0;
  std::int64_t pending = 0;
  std::int64_t paid = 0;
  std::vector<CurrencySummary> currencies;
  KALVORO_JSON_RECORD(LedgerSummary, invoices, drafts, pending, paid, currencies)
};
Result<LedgerSummary> summarize_invoices(Connection& db, const InvoiceFilter& filter);

// A completed visit of a patient that no invoice bills yet, with its fee and priced materials.
struct PendingBillingRow {
  std::string appointment_id;
  std::string date;
  std::string appointment_type;
  std::optional<std::string> service_name;
  double service_fee = 0;
  double materials_total = 0;
  KALVORO_JSON_RECORD(PendingBillingRow, appointment_id, date, appointment_type, service_name, service_fee,
                      materials_total)
};
Result<std::vector<PendingBillingRow>> get_pending_billing_for_patient(Connection& db, std::string_view patient_id);

// Indexes and kept totals the ledger is served by, beyond the versioned schema; created when missing.
Status install_billing_indexes(Connection& db);

}  // namespace billing

}  // namespace kalvoro::db
