#pragma once
// The money of every live invoice per status and currency, kept as invoices are written so that a
// ledger page does not add up the whole ledger again. A table outside the versioned schema, moved by
// triggers on `invoices` in whole cents (exact integer sums); rebuilt (one scan) whenever it or one
// of its triggers is missing or of another form. Lists filtered by patient, text, dates or payment
// method still add up their own invoices.
#include <optional>

#include "core/result.hpp"
#include "domains/billing/billing.hpp"
#include "store/sqlite.hpp"

namespace kalvoro::db::billing {

// Creates or rebuilds the table and its triggers when they are not current; writes nothing otherwise.
Status install_ledger_totals(Connection& db);

// The summary of a list that only narrows by archived patients and status, from the kept totals and
// the invoices of archived patients; none for other lists or when the totals are not installed.
Result<std::optional<LedgerSummary>> kept_ledger_summary(Connection& db, const InvoiceFilter& filter);

}  // namespace kalvoro::db::billing
