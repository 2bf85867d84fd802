#include "domains/billing/ledger_totals.hpp"

#include <fmt/format.h>

#include "store/kept_table.hpp"

#include <array>
#include <map>
#include <string>
#include <string_view>

namespace kalvoro::db::billing {

namespace {

// Carried by the triggers' text: triggers of another form are rebuilt.
constexpr std::string_view kForm = "/* ledger totals per status and currency, in cents */";

// One invoice's share of each figure, exactly as the summary's scan adds it up;
// `r` is NEW, OLD or a table's alias. A NULL share adds nothing, as SUM skips
// it.
std::array<std::string, 7> shares(std::string_view r) {
  return {
      fmt::format("COALESCE({0}.status = 'draft', 0)", r),
      fmt::format("COALESCE({0}.status IN ('sent', 'partial'), 0)", r),
      fmt::format("COALESCE({0}.status = 'paid', 0)", r),
      fmt::format(
          "COALESCE(CASE WHEN {0}.status <> 'cancelled' THEN CAST(ROUND({0}.total * 100) AS INTEGER) ELSE 0 END, 0)",
          r),
      fmt::format("COALESCE(CAST(ROUND(COALESCE({0}.amount_paid, 0) * 100) AS INTEGER), 0)", r),
      fmt::format("COALESCE(CASE WHEN {0}.status <> 'cancelled' THEN MAX(CAST(ROUND(({0}.total - "
                  "COALESCE({0}.amount_paid, 0)) * 100) AS INTEGER), 0) ELSE 0 END, 0)",
                  r),
      fmt::format("COALESCE(CASE WHEN {0}.status <> 'cancelled' THEN MAX(CAST(ROUND((COALESCE({0}.amount_paid, 0) - "
                  "{0}.total) * 100) AS INTEGER), 0) ELSE 0 END, 0)",
                  r),
  };
}

constexpr std::array<std::string_view, 7> kFigures = {"drafts",    "pending",     "paid",  "billed",
                                                      "collected", "outstanding", "credit"};

// "pattern" filled with each figure's name and share, joined by ", ".
std::string each(std::string_view r, std::string_view pattern) {
  const auto s = shares(r);
  std::string out;
  for (size_t k = 0; k < kFigures.size(); ++k)
    out += (k ? ", " : "") + fmt::format(fmt::runtime(pattern), kFigures[k], s[k]);
  return out;
}

// The summed figures of the rows `r` of a grouped query.
std::string sums(std::string_view r) { return each(r, "SUM({1})"); }

std::string live(std::string_view r) { return fmt::format("({0}.is_deleted = 0 OR {0}.is_deleted IS NULL)", r); }

// quote() keeps NULL apart from any text, as GROUP BY does.
std::string add(std::string_view r) {
  return fmt::format(
      "INSERT INTO ledger_totals (status_key, currency_key, status, currency, invoices, {1}) SELECT quote({0}.status), "
      "quote({0}.currency), {0}.status, {0}.currency, 1, {2} WHERE {3} ON CONFLICT (status_key, currency_key) DO "
      "UPDATE SET invoices = invoices + 1, {4};",
      r, each(r, "{0}"), each(r, "{1}"), live(r), each(r, "{0} = {0} + excluded.{0}"));
}

std::string subtract(std::string_view r) {
  return fmt::format(
      "UPDATE ledger_totals SET invoices = invoices - 1, {1} WHERE status_key = quote({0}.status) AND currency_key = "
      "quote({0}.currency) AND {2}; DELETE FROM ledger_totals WHERE status_key = quote({0}.status) AND currency_key = "
      "quote({0}.currency) AND invoices <= 0;",
      r, each(r, "{0} = {0} - ({1})"), live(r));
}

const KeptTable& ledger_table() {
  static const KeptTable t = counted_by_triggers(
      KeptTable{
        "ledger_totals",
        "invoices",
        std::string(kForm),
        {},
        nullptr,
        "CREATE TABLE ledger_totals (status_key TEXT NOT NULL, currency_key TEXT NOT NULL, status TEXT, currency "
        "TEXT, invoices INTEGER NOT NULL, drafts INTEGER NOT NULL, pending INTEGER NOT NULL, paid INTEGER NOT "
        "NULL, billed INTEGER NOT NULL, collected INTEGER NOT NULL, outstanding INTEGER NOT NULL, credit INTEGER "
        "NOT NULL, PRIMARY KEY (status_key, currency_key)) WITHOUT ROWID",
        fmt::format("INSERT INTO ledger_totals (status_key, currency_key, status, currency, invoices, {}) SELECT "
                    "quote(i.status), quote(i.currency), i.status, i.currency, COUNT(*), {} FROM invoices i WHERE {} "
                    "GROUP BY 1, 2",
                    each("i", "{0}"), sums("i"), live("i")),
        // A table emptied by hand while live invoices exist is rebuilt too.
        "SELECT NOT (NOT EXISTS (SELECT 1 FROM ledger_totals) AND EXISTS (SELECT 1 FROM invoices WHERE is_deleted = 0 "
        "OR is_deleted IS NULL))",
      },
      {"ledger_totals", "is_deleted, status, currency, total, amount_paid", add, subtract});
  return t;
}

struct Figures {
  std::optional<std::string> currency;
  std::int64_t n[8] = {0, 0, 0, 0, 0, 0, 0, 0};  // invoices, then the kFigures
};

}  // namespace

Status install_ledger_totals(Connection& db) { return install_kept_table(db, ledger_table()); }

Result<std::optional<std::vector<KeptFigures>>> kept_ledger_figures(Connection& db, std::optional<bool> archived,
                                                                    const std::optional<std::string>& status) {
  using Answer = std::optional<std::vector<KeptFigures>>;
  ASSIGN_OR_RETURN(bool is_current, kept_table_current(db, ledger_table()));
  if (!is_current) return Answer{};
  // An archived patient without an id would make "not archived" hold for no
  // invoice at all (NOT IN meets a NULL): left to the scan.
  ASSIGN_OR_RETURN(auto nameless,
                   db.query_value("SELECT EXISTS (SELECT 1 FROM patients WHERE is_deleted = 1 AND id IS NULL)"));
  const auto* odd = nameless ? std::get_if<std::int64_t>(&*nameless) : nullptr;
  if (!odd || *odd != 0) return Answer{};

  const std::string of_status = status ? " AND status = ?1" : "";
  auto read = [&](const std::string& sql) -> Result<std::vector<std::pair<std::string, Figures>>> {
    ASSIGN_OR_RETURN(auto st, db.prepare_cached(sql));
    if (status) st.bind(1, *status);
    std::vector<std::pair<std::string, Figures>> out;
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) return out;
      Figures g;
      g.currency = st.opt_text(1);
      for (int k = 0; k < 8; ++k) g.n[k] = st.int64(2 + k);
      out.emplace_back(st.text(0), g);
    }
  };
  // The kept totals of every live invoice, in the scan's order of currencies.
  std::vector<std::pair<std::string, Figures>> all;
  if (archived != std::optional<bool>(true)) {
    ASSIGN_OR_RETURN(all, read(fmt::format("SELECT currency_key, currency, SUM(invoices), {} FROM ledger_totals WHERE "
                                           "1{} GROUP BY currency_key ORDER BY currency",
                                           each("", "SUM({0})"), of_status)));
  }
  // The invoices of archived patients, found through the index of their ids. The few archived
  // patients lead (CROSS JOIN) and the status is tested on their invoices (`+`: not through the
  // status index): otherwise, with no statistics, every invoice of the status is read first.
  std::vector<std::pair<std::string, Figures>> of_archived;
  if (archived) {
    ASSIGN_OR_RETURN(
        of_archived, read(fmt::format(
                      "SELECT quote(i.currency), i.currency, COUNT(*), {} FROM patients ap CROSS JOIN invoices i ON "
                      "i.patient_id = ap.id WHERE ap.is_deleted = 1 AND {}{} GROUP BY i.currency ORDER BY i.currency",
                      sums("i"), live("i"), status ? " AND +i.status = ?1" : "")));
  }
  std::vector<std::pair<std::string, Figures>> chosen;
  if (archived == std::optional<bool>(true)) {
    chosen = std::move(of_archived);
  } else {
    std::map<std::string, const Figures*> minus;
    for (const auto& [key, g] : of_archived) minus[key] = &g;
    for (auto& [key, g] : all) {
      if (auto it = minus.find(key); it != minus.end())
        for (int k = 0; k < 8; ++k) g.n[k] -= it->second->n[k];
      if (g.n[0] > 0) chosen.emplace_back(key, g);
    }
  }
  std::vector<KeptFigures> out;
  for (const auto& [key, g] : chosen)
    out.push_back(KeptFigures{g.currency, g.n[0], g.n[1], g.n[2], g.n[3], g.n[4], g.n[5], g.n[6], g.n[7]});
  return Answer{std::move(out)};
}

}  // namespace kalvoro::db::billing
