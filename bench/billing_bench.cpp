// The invoice ledger of the shared ten-year practice (200,000 patients, 3 % archived, 200,000 invoices
// with 600,000 lines and 300,000 payments, opened as the program opens it; bench/support/ten_year.hpp).
// Each case is the page's commands through the gateway (JSON arguments, gate, pooled connection,
// records, JSON answer) against the best plain SQL for the same answers on a raw SQLCipher handle of
// the same file and schema: the page's rows by the same index with what the program keeps beside
// each invoice (`ledger_rows`: its patient's name and its live payments' sum, in the ledger's order;
// the archived patients' rows through their own index of it),
// the list's money from the same kept totals (the live invoices' per status and currency, less the
// archived patients'), and one invoice's detail (its patient's name, lines and live payments) by its
// keys. Warm rounds read through warm
// caches; cold rounds open a fresh pool and handle and drop the file's cached pages first. Medians
// of interleaved rounds.
//
//   billing_bench [--rounds=N]   (default 7)
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "store/connect.hpp"
#include "support/gateway_host.hpp"
#include "support/side_by_side.hpp"
#include "support/ten_year_host.hpp"

namespace {

using namespace kalvoro;
namespace bench = kalvoro::bench;

// The figures of the list's summary, as the kept totals give them.
constexpr const char* kFigures =
    "SUM(invoices), SUM(drafts), SUM(pending), SUM(paid), SUM(billed), SUM(collected), SUM(outstanding), SUM(credit)";

struct Raw {
  db::Connection* c = nullptr;

  void drain(const std::string& sql, const std::vector<std::string>& binds) {
    auto st = testing::or_exit(c->prepare_cached(sql));
    for (size_t i = 0; i < binds.size(); ++i) st.bind(static_cast<int>(i + 1), binds[i]);
    testing::or_exit(testing::drain(st));
  }

  // One invoice's detail rows: the invoice, its patient's name, its lines and live payments.
  void detail(const std::string& id) {
    drain("SELECT * FROM invoices WHERE id = ?", {id});
    drain("SELECT first_name || ' ' || last_name FROM patients WHERE id = (SELECT patient_id FROM invoices WHERE id = "
          "?)",
          {id});
    drain("SELECT * FROM invoice_items WHERE invoice_id = ? AND COALESCE(is_deleted, 0) = 0 ORDER BY created_at, rowid",
          {id});
    drain("SELECT * FROM payments WHERE invoice_id = ? AND COALESCE(is_deleted, 0) = 0 ORDER BY payment_date DESC",
          {id});
  }

  // The kept totals of the live invoices less the archived patients' (`archived`: those alone).
  void figures(bool archived, const std::optional<std::string>& status) {
    const std::string where = status ? " WHERE status = ?" : "";
    const std::vector<std::string> binds = status ? std::vector<std::string>{*status} : std::vector<std::string>{};
    if (!archived)
      drain(fmt::format("SELECT currency_key, currency, {} FROM ledger_totals{} GROUP BY currency_key ORDER BY currency",
                        kFigures, where),
            binds);
    drain(fmt::format("SELECT currency_key, currency, {} FROM ledger_archived_totals{} GROUP BY currency_key ORDER BY "
                      "currency",
                      kFigures, where),
          binds);
  }

  // A page's rows in the list's order (by `offset`, or after the key) as the ledger shows them: each
  // invoice with its kept row beside it (patient name, payments held) and what an older file's
  // invoice collected.
  void rows(const std::string& where, std::vector<std::string> binds, int limit, int offset,
            const std::optional<std::pair<std::string, std::string>>& after, bool archived = false) {
    // The archived patients' rows lead through their own index of the kept rows, in the same order.
    const std::string o = archived ? "r" : "i";
    std::string w = where;
    if (after) {
      w += fmt::format(" AND ({0}.created_at, {0}.id) < (?, ?)", o);
      binds.push_back(after->first);
      binds.push_back(after->second);
    }
    drain(fmt::format("SELECT i.*, r.patient_name, r.held_cents, (SELECT CAST(COALESCE(i.amount_paid, 0) AS REAL) FROM "
                      "legacy_invoice_rows l WHERE l.invoice_id = i.id AND COALESCE(i.derivation, 0) < 2 AND "
                      "l.payments_complete = 0) FROM {} WHERE (i.is_deleted = 0 OR i.is_deleted IS NULL) AND {} ORDER "
                      "BY {}.created_at DESC, {}.id DESC LIMIT {} OFFSET {}",
                      archived ? "ledger_rows r INDEXED BY idx_ledger_rows_archived CROSS JOIN invoices i ON i.id = "
                                 "r.id AND i.created_at = r.created_at"
                               : "invoices i CROSS JOIN ledger_rows r ON r.created_at = i.created_at AND r.id = i.id",
                      w, o, o, limit, after ? 0 : offset),
          binds);
  }

  // A page and the list's money.
  void page(bool archived, const std::optional<std::string>& status, int limit, int offset = 0,
            const std::optional<std::pair<std::string, std::string>>& after = std::nullopt) {
    std::string where =
        archived ? "r.archived = 1" : "i.patient_id NOT IN (SELECT id FROM patients WHERE is_deleted = 1)";
    std::vector<std::string> binds;
    if (status) {
      where += " AND i.status = ?";
      binds.push_back(*status);
    }
    rows(where, binds, limit, offset, after, archived);
    figures(archived, status);
  }

  // What the billing page asks for to show a page: the page, the whole ledger's money (a page of one)
  // and the archived patients' money (a page of one of theirs).
  void ledger_view(const std::optional<std::string>& status, int offset = 0,
                   const std::optional<std::pair<std::string, std::string>>& after = std::nullopt) {
    page(false, status, 25, offset, after);
    page(false, std::nullopt, 1);
    page(true, status, 1);
  }
};

std::string page_args(const std::string& extra, int offset, int limit) {
  return fmt::format(R"({{{}"page":{{"offset":{},"limit":{}}}}})", extra, offset, limit);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(5, std::atoi(argv[i] + 9));
  const auto started = bench::Steady::now();
  bench::TenYearHost host("kalvoro-billing-bench");
  db::Connection warm = testing::or_exit(db::open_connection(host.options()));
  Raw raw{&warm};
  auto text = [&](const std::string& sql) {
    auto v = testing::or_exit(warm.query_value(sql));
    return v ? std::get<std::string>(*v) : std::string();
  };
  const std::string patient = text(
      "SELECT i.patient_id FROM invoices i JOIN patients p ON p.id = i.patient_id WHERE p.is_deleted = 0 GROUP BY "
      "i.patient_id HAVING COUNT(*) = 1 LIMIT 1");
  const std::string invoice = text("SELECT id FROM invoices WHERE rowid = 123456");
  // The key of the last row of the page before the one at 80 %.
  constexpr int kFar = 150'000;
  auto key = testing::or_exit(warm.prepare(fmt::format(
      "SELECT i.created_at, i.id FROM invoices i WHERE (i.is_deleted = 0 OR i.is_deleted IS NULL) AND i.patient_id NOT "
      "IN (SELECT id FROM patients WHERE is_deleted = 1) ORDER BY i.created_at DESC, i.id DESC LIMIT 1 OFFSET {}",
      kFar - 1)));
  testing::or_exit(key.step());
  const std::pair<std::string, std::string> far_key{key.text(0), key.text(1)};
  key = db::Statement();
  const std::string after = fmt::format(R"("after":{{"created_at":"{}","id":"{}"}},)", far_key.first, far_key.second);
  std::cout << fmt::format("ten-year practice opened as the program opens it in {:.0f} s; {} rounds, medians in ms\n",
                           bench::ms_since(started) / 1000, rounds);

  // The page's three calls, as BillingPage sends them for a page.
  auto view = [&](const std::string& filter, int offset, const std::string& key_arg = "") {
    host.call("get_invoices", page_args(filter + key_arg, offset, 25));
    host.call("get_invoices", page_args("", 0, 1));
    host.call("get_deleted_patient_invoices", page_args(filter, 0, 1));
  };
  struct Case {
    std::string name;
    std::function<void()> gateway;
    std::function<void(Raw&)> raw;
  };
  const std::vector<Case> cases = {
      {"ledger as the page reads it: first page", [&] { view("", 0); }, [](Raw& r) { r.ledger_view(std::nullopt); }},
      {"ledger first page, partial", [&] { view(R"("status":"partial",)", 0); },
       [](Raw& r) { r.ledger_view(std::string("partial")); }},
      {"ledger page at 80 % by offset", [&] { view("", kFar); }, [](Raw& r) { r.ledger_view(std::nullopt, kFar); }},
      {"ledger page at 80 % after the previous row", [&] { view("", kFar, after); },
       [&](Raw& r) { r.ledger_view(std::nullopt, kFar, far_key); }},
      {"a patient's invoices (one)",
       [&] { host.call("get_invoices_by_patient", R"({"patientId":")" + patient + R"(","page":{"offset":0,"limit":25}})"); },
       [&](Raw& r) {
         r.rows("i.patient_id = ?", {patient}, 25, 0, std::nullopt);
         r.drain("SELECT currency, COUNT(*), SUM(total), SUM(amount_paid) FROM invoices WHERE patient_id = ? AND "
                 "(is_deleted = 0 OR is_deleted IS NULL) GROUP BY currency ORDER BY currency",
                 {patient});
       }},
      {"one invoice's detail", [&] { host.call("get_invoice", R"({"id":")" + invoice + R"("})"); },
       [&](Raw& r) { r.detail(invoice); }},
  };
  std::cout << "\nwarm\n";
  bench::print_table_head("case");
  for (const auto& c : cases) {
    const auto m = bench::time_warm(rounds, {.gateway = c.gateway, .raw = [&] { c.raw(raw); }});
    bench::print_row(c.name, m);
  }
  std::cout << "\ncold (a fresh pool and handle, the file's cached pages dropped)\n";
  bench::print_table_head("case");
  double cold_first = 0;
  for (const auto& c : cases) {
    const auto m = bench::time_cold(rounds, [&] { host.reopen(); }, host.options(), c.gateway, [&](db::Connection& fresh) {
      Raw r{&fresh};
      c.raw(r);
    });
    if (c.name == cases.front().name) cold_first = m.gateway;
    bench::print_row(c.name, m);
  }
  std::cout << fmt::format("\nledger first page cold: {:.1f} ms (goal under 100: {})\n", cold_first,
                           cold_first < 100 ? "met" : "not met");
  return 0;
}
