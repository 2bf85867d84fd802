/*
 * Binds billing command names to handlers: each lambda takes a filled argument struct and returns
 * what the billing call, or the helper here, gives back. Reading commands receive a Connection;
 * changing commands receive a Writer and hand its app context and pool on. The listing commands
 * share one path: arguments become an InvoiceFilter, ledger() chooses between search and listing,
 * and list() chooses between the whole array and one page with totals.
 */
#include "domains/billing/billing_commands.hpp"

#include <variant>

#include "domains/billing/billing.hpp"
#include "gateway/common.hpp"

namespace kalvoro::main {
namespace {

namespace billing = db::billing;
using billing::InvoiceDetail;

// Without `page` a list answers the whole array of details; with it, {"invoices": [...], "total": n,
// "summary": {...}}: one page of the filtered invoices as the ledger's rows show them (the lines and
// payments are the detail's), their count and their money.
struct InvoicePage {
  std::vector<billing::LedgerRow> invoices;
  std::int64_t total = 0;
  billing::LedgerSummary summary;
  KALVORO_JSON_RECORD(InvoicePage, invoices, total, summary)
};
using InvoiceList = std::variant<std::vector<InvoiceDetail>, InvoicePage>;

// Shared by get_invoices and get_deleted_patient_invoices, which differ only in the archived flag
// they give ledger_filter().
struct LedgerArgs {
  std::optional<std::string> status;
  std::optional<std::string> patient_id;
  std::optional<std::string> search;
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<std::string> payment_method;
  std::optional<PageArg> page;
  // With `page`: the page continues after that row's sort key (the last row of the page before)
  // instead of counting off `page.offset` rows; the total is the whole list's as ever.
  std::optional<billing::InvoiceCursor> after;
  // `query` (with `statuses`, the statuses whose labels hold it) narrows the list to its matches, at
  // most `limit`.
  std::optional<std::string> query;
  // Goes through check_search together with the presence of `page` and `statuses`, and is used
  // only on the search branch of ledger().
  std::optional<std::int64_t> limit;
  std::optional<std::vector<std::string>> statuses;
  KALVORO_ARGS(LedgerArgs, status, patient_id, search, from, to, payment_method, page, after, query, limit, statuses)
};
struct StatusArgs {
  std::string status;
  std::optional<PageArg> page;
  // Has an effect only together with `page`: list() returns the whole array before it looks at the
  // cursor.
  std::optional<billing::InvoiceCursor> after;
  KALVORO_ARGS(StatusArgs, status, page, after)
};
struct PatientArgs {
  std::string patient_id;
  std::optional<PageArg> page;
  std::optional<billing::InvoiceCursor> after;
  KALVORO_ARGS(PatientArgs, patient_id, page, after)
};
struct PatientIdArgs {
  std::string patient_id;
  KALVORO_ARGS(PatientIdArgs, patient_id)
};
struct InvoiceIdArgs {
  std::string invoice_id;
  KALVORO_ARGS(InvoiceIdArgs, invoice_id)
};
struct CreateArgs {
  billing::CreateInvoiceInput input;
  KALVORO_ARGS(CreateArgs, input)
};
struct UpdateArgs {
  std::string id;
  billing::UpdateInvoiceInput input;
  KALVORO_ARGS(UpdateArgs, id, input)
};
struct AddItemArgs {
  std::string invoice_id;
  billing::CreateInvoiceItemInput input;
  KALVORO_ARGS(AddItemArgs, invoice_id, input)
};
struct RemoveItemArgs {
  std::string id;
  std::string invoice_id;
  KALVORO_ARGS(RemoveItemArgs, id, invoice_id)
};
struct PaymentArgs {
  billing::AddPaymentInput input;
  KALVORO_ARGS(PaymentArgs, input)
};
struct VoidArgs {
  std::string payment_id;
  KALVORO_ARGS(VoidArgs, payment_id)
};

// A search of blanks only filters nothing.
std::optional<std::string> trimmed(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  // If a non-blank character exists here, the search from the end finds one too, so the length
  // cannot underflow. For " ab " b is 1 and e is 2, and substr(1, 2) gives "ab".
  const auto b = s->find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::nullopt;
  const auto e = s->find_last_not_of(" \t\r\n");
  return s->substr(b, e - b + 1);
}

Result<InvoiceList> list(db::Connection& db, const billing::InvoiceFilter& filter, const std::optional<PageArg>& page,
                         const std::optional<billing::InvoiceCursor>& after = std::nullopt) {
  if (!page) {
    ASSIGN_OR_RETURN(auto rows, billing::list_invoices(db, filter));
    return InvoiceList{std::move(rows)};
  }
  // The page is checked against kMaxPageLimit before its offset and limit reach the query.
  RETURN_IF_ERROR(check_page(*page, billing::kMaxPageLimit));
  ASSIGN_OR_RETURN(auto rows,
                   billing::list_ledger_rows(db, filter, billing::PageRequest{page->offset, page->limit, after}));
  // The summary gets the same filter but no page or cursor, so it covers the full match. With 120
  // matching invoices and a limit of 50, the page holds at most 50 rows while the total is 120.
  // Changing the filter for one call and not the other would make rows and totals disagree.
  ASSIGN_OR_RETURN(auto summary, billing::summarize_invoices(db, filter));
  const auto total = summary.invoices;
  return InvoiceList{InvoicePage{std::move(rows), total, std::move(summary)}};
}

// Validates the combination of search arguments first, so both branches start from checked input.
// Without a query it is a plain listing; with one, the page and cursor are not passed on, and
// absent statuses become an empty vector.
Result<InvoiceList> ledger(db::Connection& db, const LedgerArgs& a, const billing::InvoiceFilter& filter) {
  RETURN_IF_ERROR(check_search(a.query, a.limit, a.page.has_value(), a.statuses.has_value()));
  if (!a.query) return list(db, filter, a.page, a.after);
  ASSIGN_OR_RETURN(auto found, billing::search_invoices(
                                   db, filter, {*a.query, a.statuses.value_or(std::vector<std::string>{})}, a.limit));
  return InvoiceList{std::move(found)};
}

// Status and patient id are copied as given, while the other text fields are trimmed. A search of
// two spaces therefore becomes no filter, but a blank status stays set.
billing::InvoiceFilter ledger_filter(const LedgerArgs& a, bool archived) {
  billing::InvoiceFilter f;
  f.archived = archived;
  f.status = a.status;
  f.patient_id = a.patient_id;
  f.search = trimmed(a.search);
  f.from = trimmed(a.from);
  f.to = trimmed(a.to);
  f.payment_method = trimmed(a.payment_method);
  return f;
}

}  // namespace

// `hooks` must not be null, since remove_invoice_item dereferences it without a check. That
// handler holds its own shared_ptr and reads the hooks when the command runs, so entries added
// after registration are still seen.
void register_billing_commands(CommandRegistry& registry, std::shared_ptr<const db::billing::BillingHooks> hooks) {
  registry.command("get_invoice", [](db::Connection& db, IdArgs a) { return billing::get_invoice(db, a.id); });
  registry.command("get_invoices",
                   [](db::Connection& db, LedgerArgs a) { return ledger(db, a, ledger_filter(a, false)); });
  registry.command("get_deleted_patient_invoices",
                   [](db::Connection& db, LedgerArgs a) { return ledger(db, a, ledger_filter(a, true)); });
  // These two do not look at the patient: an archived patient's invoices are listed too.
  registry.command("get_invoices_by_status", [](db::Connection& db, StatusArgs a) {
    billing::InvoiceFilter f;
    // The third state beside the false and true that ledger_filter() passes: no condition on
    // archiving.
    f.archived = std::nullopt;
    f.status = a.status;
    return list(db, f, a.page, a.after);
  });
  registry.command("get_invoices_by_patient", [](db::Connection& db, PatientArgs a) {
    billing::InvoiceFilter f;
    f.archived = std::nullopt;
    f.patient_id = a.patient_id;
    return list(db, f, a.page, a.after);
  });
  registry.command("get_pending_billing_for_patient", [](db::Connection& db, PatientIdArgs a) {
    return billing::get_pending_billing_for_patient(db, a.patient_id);
  });
  registry.command("get_payments_by_invoice",
                   [](db::Connection& db, InvoiceIdArgs a) { return billing::get_payments_by_invoice(db, a.invoice_id); });

  // Calls create_invoice_record without the extra check that create_invoice_for_appointment
  // supplies for a visit.
  registry.command("create_invoice",
                   [](Writer& w, CreateArgs a) { return billing::create_invoice_record(w.app(), w.pool, a.input); });
  registry.command("update_invoice",
                   [](Writer& w, UpdateArgs a) { return billing::update_invoice(w.app(), w.pool, a.id, a.input); });
  registry.command("finalize_invoice", [](Writer& w, IdArgs a) { return billing::finalize_invoice(w.app(), w.pool, a.id); });
  registry.command("delete_invoice", [](Writer& w, IdArgs a) { return billing::delete_invoice(w.app(), w.pool, a.id); });
  registry.command("add_invoice_item", [](Writer& w, AddItemArgs a) {
    return billing::add_invoice_item(w.app(), w.pool, a.invoice_id, a.input);
  });
  registry.command("remove_invoice_item", [hooks](Writer& w, RemoveItemArgs a) {
    // The line's id comes before the invoice's. Both are strings, so swapping them would still
    // compile.
    return billing::remove_invoice_item(w.app(), w.pool, a.id, a.invoice_id, *hooks);
  });
  registry.command("add_payment", [](Writer& w, PaymentArgs a) { return billing::add_payment(w.app(), w.pool, a.input); });
  registry.command("void_payment",
                   [](Writer& w, VoidArgs a) { return billing::void_payment(w.app(), w.pool, a.payment_id); });
}

}  // namespace kalvoro::main
