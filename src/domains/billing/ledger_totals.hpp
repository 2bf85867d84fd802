#pragma once
// The money of every live invoice per status and currency, kept as invoices are written so that a
// ledger page does not add up the whole ledger again. A table outside the versioned schema, moved by
// triggers on `invoices` in whole cents (exact integer sums); rebuilt (one scan) whenever it or one
// of its triggers is missing or of another form. Lists filtered by patient, text, dates or payment
// method still add up their own invoices.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "store/sqlite.hpp"

namespace kalvoro::db::billing {

// Creates or rebuilds the tables and their triggers when they are not current; writes nothing otherwise.
Status install_ledger_totals(Connection& db);

// What a ledger row shows beside its invoice, kept by triggers on the invoices, their patients and
// payments in `ledger_rows`, keyed as the ledger is ordered (created_at, id) so that a page's rows
// are one range: the patient's name, whether the patient is archived (the archived patients' rows
// have an index of their own in the same order) and the live payments' sum in cents. Whether it is
// in place.
Result<bool> ledger_rows_current(Connection& db);
// An amount in whole cents, as the kept figures hold it.
std::string ledger_cents(std::string_view amount);
// The live reading of a ledger row's kept columns for the invoice `r`: its patient's name (NULL when
// the patient is missing) and the sum of its live payments in cents.
std::string ledger_row_name(std::string_view r);
std::string ledger_row_held(std::string_view r);

// One currency's figures of a list: its invoice count, drafts, pending and paid, and its money in cents.
struct KeptFigures {
  std::optional<std::string> currency;
  std::int64_t invoices = 0, drafts = 0, pending = 0, paid = 0;
  std::int64_t billed = 0, collected = 0, outstanding = 0, credit = 0;
};

// The figures per currency (in the order of the currencies' values) of the live invoices of archived
// patients (`archived` true), of the others (false) or of all (none), of one status when given: from
// the kept totals and the invoices of archived patients. None when the totals are not installed.
Result<std::optional<std::vector<KeptFigures>>> kept_ledger_figures(Connection& db, std::optional<bool> archived,
                                                                    const std::optional<std::string>& status);

}  // namespace kalvoro::db::billing
