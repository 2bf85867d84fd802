// The ledger's summary and lists against a plain scan of the invoices, on a
// real encrypted file after seeded random writes: invoices added, edited
// (status, currency, money, patient, removal), deleted, and their patients
// archived, restored, renamed or deleted with their invoices; payments taken,
// voided, moved and deleted. Every list shape (archived or not or either, each
// status or none, one patient) must answer what the scan answers, however the
// summary is kept, and a page's rows (kept beside their invoices) must show
// what each invoice's detail shows, page by page and after a row's key.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <random>

#include "core/json.hpp"
#include "domains/billing/billing.hpp"
#include "domains/billing/ledger_totals.hpp"
#include "support/temp_database.hpp"

namespace kalvoro::db::billing {
namespace {

using testing::TempDatabase;

// The summary as a scan of every filtered invoice works it out.
Result<LedgerSummary> scanned(Connection& db, const InvoiceFilter& f) {
  std::string where = "(i.is_deleted = 0 OR i.is_deleted IS NULL)";
  if (f.archived)
    where += *f.archived ? " AND i.patient_id IN (SELECT id FROM patients WHERE is_deleted = 1)"
                         : " AND i.patient_id NOT IN (SELECT id FROM patients WHERE is_deleted = 1)";
  if (f.status) where += " AND i.status = ?1";
  if (f.patient_id) where += " AND i.patient_id = ?2";
  ASSIGN_OR_RETURN(
      auto st,
      db.prepare(fmt::format(
          "SELECT i.currency, COUNT(*), COALESCE(SUM(i.status = 'draft'), 0), COALESCE(SUM(i.status IN ('sent', "
          "'partial')), 0), COALESCE(SUM(i.status = 'paid'), 0), SUM(CASE WHEN i.status <> 'cancelled' THEN "
          "CAST(ROUND(i.total * 100) AS INTEGER) ELSE 0 END), SUM(CAST(ROUND(COALESCE(i.amount_paid, 0) * 100) AS "
          "INTEGER)), SUM(CASE WHEN i.status <> 'cancelled' THEN MAX(CAST(ROUND((i.total - COALESCE(i.amount_paid, 0)) "
          "* 100) AS INTEGER), 0) ELSE 0 END), SUM(CASE WHEN i.status <> 'cancelled' THEN "
          "MAX(CAST(ROUND((COALESCE(i.amount_paid, 0) - i.total) * 100) AS INTEGER), 0) ELSE 0 END) FROM invoices i "
          "WHERE {} GROUP BY i.currency ORDER BY i.currency",
          where)));
  if (f.status) st.bind(1, *f.status);
  if (f.patient_id) st.bind(2, *f.patient_id);
  LedgerSummary out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    out.invoices += st.int64(1);
    out.drafts += st.int64(2);
    out.pending += st.int64(3);
    out.paid += st.int64(4);
    out.currencies.push_back(CurrencySummary{
        st.opt_text(0), static_cast<double>(st.int64(5)) / 100.0, static_cast<double>(st.int64(6)) / 100.0,
        static_cast<double>(st.int64(7)) / 100.0, static_cast<double>(st.int64(8)) / 100.0});
  }
}

std::string describe(const LedgerSummary& s) {
  std::string out =
      fmt::format("{} invoices, {} drafts, {} pending, {} paid;", s.invoices, s.drafts, s.pending, s.paid);
  for (const auto& c : s.currencies)
    out += fmt::format(" [{}: {} {} {} {}]", c.currency.value_or("<none>"), c.billed, c.collected, c.outstanding,
                       c.credit);
  return out;
}

std::string describe(const InvoiceFilter& f) {
  return fmt::format("archived {}, status {}, patient {}", f.archived ? (*f.archived ? "yes" : "no") : "either",
                     f.status.value_or("any"), f.patient_id.value_or("any"));
}

// A small practice written at random: a few patients so that archiving moves
// many invoices at once.
class LedgerSummaryKept : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(install_billing_indexes(t.db).has_value());
    for (int p = 0; p < kPatients; ++p)
      t.sql(fmt::format("INSERT INTO patients (id, first_name, last_name, is_deleted) VALUES ('p{}', 'N{}', 'L', {})",
                        p, p, pick({"0", "0", "NULL", "1"})));
  }

  template <class T>
  T pick(std::initializer_list<T> options) {
    std::uniform_int_distribution<size_t> d(0, options.size() - 1);
    return *(options.begin() + static_cast<std::ptrdiff_t>(d(rng)));
  }
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  std::string money() {
    return pick({std::string("0"), std::to_string(below(100000)) + "." + std::to_string(below(100)),
                 std::string("0.005"), std::string("1.115"), std::string("-3.5"), std::string("348")});
  }
  std::string status() { return pick({"'draft'", "'sent'", "'partial'", "'paid'", "'cancelled'", "'Paid'"}); }
  std::string currency() { return pick({"NULL", "''", "'MXN'", "'mxn'", "' USD'", "'USD'"}); }
  std::string removed() { return pick({"0", "0", "0", "1", "NULL"}); }
  std::string patient() { return "'p" + std::to_string(below(kPatients)) + "'"; }
  std::string invoice() { return "'i" + std::to_string(below(std::max(next_, 1))) + "'"; }

  // One random write of the kinds the program, a peer's replay or a clean-up
  // makes.
  // A write the file refuses (a payment of an invoice gone) changes nothing.
  void attempt(const std::string& sql) {
    auto r = t.db.exec(sql);
    if (!r) ASSERT_NE(r.error().find("FOREIGN KEY"), std::string::npos) << r.error() << "\n" << sql;
  }

  void write() {
    switch (below(19)) {
      case 13:
      case 14:
        attempt(fmt::format("INSERT INTO payments (id, invoice_id, amount, payment_date, is_deleted) VALUES ('pay{}', "
                            "{}, {}, '2026-01-02', {})",
                            next_payment_++, invoice(), pick({"10", "0.1", "0.2", "1.115", "348", "-5"}), removed()));
        return;
      case 15:
        attempt(fmt::format("UPDATE payments SET {} WHERE id = 'pay{}'",
                            pick({std::string("is_deleted = 1"), std::string("is_deleted = 0"),
                                  std::string("amount = 0.3"), "invoice_id = " + invoice()}),
                            below(std::max(next_payment_, 1))));
        return;
      case 16:
        t.sql(fmt::format("DELETE FROM payments WHERE id = 'pay{}'", below(std::max(next_payment_, 1))));
        return;
      case 17:
        // A rename, or a name left with an empty last part.
        t.sql(fmt::format("UPDATE patients SET first_name = 'R{}', last_name = {} WHERE id = {}", below(100),
                          pick({"'L'", "'M'", "''"}), patient()));
        return;
      case 18:
        // An older file's invoice whose payments were not all carried over, or a re-dated one.
        if (below(2))
          attempt(fmt::format("INSERT OR IGNORE INTO legacy_invoice_rows (invoice_id, lines_complete, "
                              "payments_complete) VALUES ({}, 1, 0)",
                              invoice()));
        else
          t.sql(fmt::format("UPDATE invoices SET created_at = '2026-0{}-01T00:00:00Z' WHERE id = {}", 1 + below(9),
                            invoice()));
        return;
      case 0:
      case 1:
      case 2:
      case 3: {
        const int n = next_++;
        t.sql(
            fmt::format("INSERT INTO invoices (id, invoice_number, patient_id, status, issue_date, total, amount_paid, "
                        "currency, is_deleted) VALUES ('i{0}', 'N-{0}', {1}, {2}, '2026-01-01', {3}, {4}, {5}, {6})",
                        n, patient(), status(), money(), pick({std::string("NULL"), money()}), currency(), removed()));
        break;
      }
      case 4:
        t.sql(fmt::format("UPDATE invoices SET status = {} WHERE id = {}", status(), invoice()));
        break;
      case 5:
        t.sql(fmt::format("UPDATE invoices SET currency = {} WHERE id = {}", currency(), invoice()));
        break;
      case 6:
        t.sql(fmt::format("UPDATE invoices SET total = {}, amount_paid = {} WHERE id = {}", money(),
                          pick({std::string("NULL"), money()}), invoice()));
        break;
      case 7:
        t.sql(fmt::format("UPDATE invoices SET is_deleted = {} WHERE id = {}", removed(), invoice()));
        break;
      case 8:
        t.sql(fmt::format("UPDATE invoices SET patient_id = {} WHERE id = {}", patient(), invoice()));
        break;
      case 9:
        t.sql(fmt::format("DELETE FROM invoices WHERE id = {}", invoice()));
        break;
      case 10:
        t.sql(
            fmt::format("UPDATE patients SET is_deleted = {} WHERE id = {}", pick({"0", "1", "NULL", "2"}), patient()));
        break;
      case 11: {
        // As a snapshot lays its rows: an invoice before its patient, archived or not, the keys
        // checked at the commit.
        const std::string id = patient();
        const int n = next_++;
        t.sql(fmt::format("DELETE FROM patients WHERE id = {}", id));
        t.sql("BEGIN; PRAGMA defer_foreign_keys = ON");
        t.sql(fmt::format("INSERT INTO invoices (id, invoice_number, patient_id, status, issue_date, total, amount_paid, "
                          "currency) VALUES ('i{0}', 'N-{0}', {1}, {2}, '2026-01-01', {3}, 0, {4})",
                          n, id, status(), money(), currency()));
        t.sql(fmt::format("INSERT INTO patients (id, first_name, last_name, is_deleted) VALUES ({}, 'N', 'L', {})", id,
                          pick({"0", "1"})));
        t.sql("COMMIT");
        break;
      }
      default: {
        // A patient deleted outright takes its invoices along; a new one takes
        // the free id.
        const std::string id = patient();
        t.sql(fmt::format("DELETE FROM patients WHERE id = {}", id));
        t.sql(fmt::format("INSERT INTO patients (id, first_name, last_name, is_deleted) VALUES ({}, 'N', 'L', {})", id,
                          pick({"0", "1"})));
      }
    }
  }

  void expect_every_shape_as_scanned(const std::string& when) {
    std::vector<InvoiceFilter> shapes;
    for (std::optional<bool> archived : {std::optional<bool>(false), std::optional<bool>(true), std::optional<bool>()})
      for (std::optional<std::string> st :
           {std::optional<std::string>(), std::optional<std::string>("draft"), std::optional<std::string>("paid"),
            std::optional<std::string>("Paid"), std::optional<std::string>("cancelled"),
            std::optional<std::string>("void")}) {
        InvoiceFilter f;
        f.archived = archived;
        f.status = st;
        shapes.push_back(f);
      }
    for (std::optional<bool> archived : {std::optional<bool>(false), std::optional<bool>()}) {
      InvoiceFilter f;
      f.archived = archived;
      f.patient_id = "p3";
      shapes.push_back(f);
    }
    for (const auto& f : shapes) {
      auto got = summarize_invoices(t.db, f);
      auto want = scanned(t.db, f);
      ASSERT_TRUE(got.has_value()) << got.error();
      ASSERT_TRUE(want.has_value()) << want.error();
      EXPECT_EQ(describe(*got), describe(*want)) << when << "; " << describe(f);
      auto counted = count_invoices(t.db, f);
      ASSERT_TRUE(counted.has_value()) << counted.error();
      EXPECT_EQ(*counted, want->invoices) << when << "; " << describe(f);
      expect_pages_as_details(f, when);
    }
  }

  // A page's rows as the ledger lists them, against each invoice's detail read whole.
  void expect_pages_as_details(const InvoiceFilter& f, const std::string& when) {
    auto details = list_invoices(t.db, f);
    ASSERT_TRUE(details.has_value()) << details.error();
    auto shown = [](const InvoiceDetail& d) {
      return fmt::format("{} | {} | {:.2f} {:.2f} {:.2f}", json::dump(json::encode(d.invoice)), d.patient_name,
                         d.balance_due, d.collected, d.held_cash);
    };
    auto row_shown = [](const LedgerRow& r) {
      return fmt::format("{} | {} | {:.2f} {:.2f} {:.2f}", json::dump(json::encode(r.invoice)), r.patient_name,
                         r.balance_due, r.collected, r.held_cash);
    };
    constexpr int kPage = 7;
    std::optional<InvoiceCursor> after;
    for (size_t first = 0;; first += kPage) {
      auto by_offset = list_ledger_rows(t.db, f, PageRequest{static_cast<std::int64_t>(first), kPage});
      auto by_key = list_ledger_rows(t.db, f, PageRequest{0, kPage, after});
      ASSERT_TRUE(by_offset.has_value()) << by_offset.error();
      ASSERT_TRUE(by_key.has_value()) << by_key.error();
      const size_t expected = first < details->size() ? std::min<size_t>(kPage, details->size() - first) : 0;
      ASSERT_EQ(by_offset->size(), expected) << when << "; " << describe(f) << "; rows from " << first;
      ASSERT_EQ(by_key->size(), expected) << when << "; " << describe(f) << "; rows after a key, from " << first;
      for (size_t k = 0; k < expected; ++k) {
        EXPECT_EQ(row_shown((*by_offset)[k]), shown((*details)[first + k])) << when << "; " << describe(f);
        EXPECT_EQ(row_shown((*by_key)[k]), shown((*details)[first + k])) << when << "; " << describe(f);
      }
      if (expected < static_cast<size_t>(kPage)) return;
      after = InvoiceCursor{by_offset->back().invoice.created_at, by_offset->back().invoice.id};
    }
  }

  static constexpr int kPatients = 8;
  int next_payment_ = 0;
  TempDatabase t;
  std::uint32_t seed = std::random_device{}();
  std::mt19937 rng{seed};
  int next_ = 0;
};

TEST_F(LedgerSummaryKept, EveryListShapeAnswersAsAScanAfterRandomWrites) {
  std::printf("ledger summary seed %u\n", seed);
  SCOPED_TRACE(fmt::format("seed {}", seed));
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 15; ++i) write();
    expect_every_shape_as_scanned(fmt::format("after round {}", round));
    if (HasFailure()) return;
  }
}

TEST_F(LedgerSummaryKept, ASummaryWhoseKeepingWasRemovedIsRebuiltAtTheNextInstall) {
  std::printf("ledger summary seed %u\n", seed);
  SCOPED_TRACE(fmt::format("seed {}", seed));
  for (int i = 0; i < 60; ++i) write();
  // As after a table rewrite that dropped one of the invoices' triggers: the writes in between are
  // missed, the next opening's install adds everything up again.
  for (const char* trigger : {"ledger_totals_update", "ledger_archived_patient_update", "ledger_rows_payment_insert",
                              "ledger_rows_patient_update"}) {
    SCOPED_TRACE(trigger);
    t.sql(fmt::format("DROP TRIGGER {}", trigger));
    for (int i = 0; i < 20; ++i) write();
    expect_every_shape_as_scanned("with a trigger missing");
    ASSERT_TRUE(install_billing_indexes(t.db).has_value());
    expect_every_shape_as_scanned("after the install following a dropped trigger");
  }
  // A table emptied by hand is filled again at the next install, and kept from then on.
  for (const char* table : {"ledger_totals", "ledger_archived_totals", "ledger_rows"}) {
    SCOPED_TRACE(table);
    t.sql("UPDATE patients SET is_deleted = 1 WHERE id = 'p1'");
    t.sql(fmt::format("INSERT INTO invoices (id, invoice_number, patient_id, status, issue_date, total) VALUES "
                      "('kept-{0}', 'K-{0}', 'p1', 'sent', '2026-01-01', 5)",
                      table));
    t.sql(fmt::format("DELETE FROM {}", table));
    ASSERT_TRUE(install_billing_indexes(t.db).has_value());
    for (int i = 0; i < 20; ++i) write();
    expect_every_shape_as_scanned("after the install following an emptied table");
  }
}

}  // namespace
}  // namespace kalvoro::db::billing
