// The invoice ledger of a ten-year practice: 200,000 patients (3 % archived), 200,000 invoices with
// 600,000 lines and 300,000 payments, and the bookkeeping the program's writes leave beside them
// (field stamps of every patient and invoice field, change-log rows, one audit row per invoice).
// Each case is the command through the gateway (JSON arguments, gate, pooled connection, records,
// JSON answer) against the best plain SQL for the same answer on a raw SQLCipher handle of the same
// file, both sides in every round; medians of the rounds and their ratio. A page's plain answer is
// its rows, each invoice's detail rows and the list's money added up over every filtered invoice,
// as plain SQL has no kept totals.
//
//   billing_bench [--rounds=N]   (default 7)
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/modules.hpp"
#include "domains/billing/billing.hpp"
#include "store/connect.hpp"
#include "support/gateway_host.hpp"
#include "support/side_by_side.hpp"

namespace {

using namespace kalvoro;
namespace bench = kalvoro::bench;

const std::string kKey = "\"x'" + std::string(64, '6') + "'\"";

constexpr const char* kGenerate = R"(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000)
INSERT INTO patients (id, first_name, last_name, is_deleted, created_at, updated_at)
SELECT printf('%08x-pat0-4000-8000-%012d', i * 2654435761 % 4294967296, i),
  CASE i % 4 WHEN 0 THEN 'Ana' WHEN 1 THEN 'Luis' WHEN 2 THEN 'Eva' ELSE 'Marco' END, 'Apellido' || i,
  CASE WHEN i % 33 = 0 THEN 1 ELSE 0 END, '2017-01-01T00:00:00+00:00', '2017-01-01T00:00:00+00:00' FROM n;
CREATE TEMP TABLE pid (n INTEGER PRIMARY KEY, id TEXT);
INSERT INTO pid SELECT rowid, id FROM patients;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000)
INSERT INTO invoices (id, invoice_number, patient_id, status, issue_date, subtotal, tax_rate, tax_amount,
  discount_amount, total, amount_paid, tax_base, currency, tax_rounding, created_at, updated_at, derivation)
SELECT printf('%08x-inv0-4000-8000-%012d', i * 2246822519 % 4294967296, i), printf('INV-201701-BENC-%06d', i),
  (SELECT id FROM pid WHERE n = i % 199999 + 1),
  CASE i % 5 WHEN 0 THEN 'draft' WHEN 1 THEN 'sent' WHEN 2 THEN 'partial' WHEN 3 THEN 'paid' ELSE 'cancelled' END,
  date('2017-01-01', '+' || (i * 3650 / 200000) || ' days'), 300, 16, 48, 0, 348,
  CASE WHEN i % 2 = 0 THEN 100 ELSE 0 END, 'pre_discount', CASE WHEN i % 10 = 0 THEN 'USD' ELSE 'MXN' END, 'nearest',
  strftime('%Y-%m-%dT%H:%M:%S+00:00', '2017-01-01', '+' || (i * 1577) || ' seconds'),
  strftime('%Y-%m-%dT%H:%M:%S+00:00', '2017-01-01', '+' || (i * 1577) || ' seconds'), 2
FROM n;
CREATE TEMP TABLE iid (n INTEGER PRIMARY KEY, id TEXT);
INSERT INTO iid SELECT rowid, id FROM invoices;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600000)
INSERT INTO invoice_items (id, invoice_id, description, quantity, unit_price, total, item_type, created_at)
SELECT 'l' || i, (SELECT id FROM iid WHERE n = (i - 1) / 3 + 1), 'Line ' || i, 1, 100, 100, 'service',
  '2017-01-01T00:00:00+00:00' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300000)
INSERT INTO payments (id, invoice_id, amount, payment_method, payment_date, created_at)
SELECT 'y' || i, (SELECT id FROM iid WHERE n = ((i - 1) % 100000 + 1) * 2), CASE WHEN i <= 100000 THEN 50 ELSE 25 END,
  'cash', date('2017-01-01', '+' || (i * 3650 / 300000) || ' days'), '2017-01-01T00:00:00+00:00' FROM n;
INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id, value_hash)
SELECT 'patient', p.id, f.name, '2017-01-01T00:00:00.000000000Z', 'd0', lower(hex(randomblob(32))) FROM patients p,
  (SELECT 'first_name' AS name UNION ALL SELECT 'last_name' UNION ALL SELECT 'email' UNION ALL SELECT 'phone'
   UNION ALL SELECT 'date_of_birth' UNION ALL SELECT 'address' UNION ALL SELECT 'notes' UNION ALL SELECT 'is_active') f;
INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id, value_hash)
SELECT 'invoice', i.id, f.name, '2017-01-01T00:00:00.000000000Z', 'd0', lower(hex(randomblob(32))) FROM invoices i,
  (SELECT 'status' AS name UNION ALL SELECT 'total' UNION ALL SELECT 'amount_paid' UNION ALL SELECT 'subtotal'
   UNION ALL SELECT 'issue_date' UNION ALL SELECT 'notes') f;
INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, sync_version, device_id, created_at, is_synced)
SELECT 'c' || rowid, 'invoice', id, 'create', '{"status":"' || status || '","total":348}', 1, 'd0', created_at, 1
FROM invoices;
INSERT INTO audit_log (id, action, entity_type, entity_id, created_at)
SELECT 'audit-' || rowid, 'create', 'invoice', id, created_at FROM invoices;
)";

struct Bench {
  std::unique_ptr<testing::GatewayHost> host = testing::or_exit(testing::GatewayHost::create({.key = kKey}), "gateway");
  db::Connection raw;
  std::string single_patient;  // a live patient with one invoice
  std::string some_invoice;

  Bench() {
    {
      auto c = testing::or_exit(host->pool()->acquire());
      testing::or_exit(c.get().exec("BEGIN"));
      testing::or_exit(c.get().exec(kGenerate), "generate");
      testing::or_exit(c.get().exec("COMMIT"));
    }
    // What the program adds when it opens a database; no ANALYZE, as the program never runs one.
    testing::or_exit(main::program_modules().install_derived(host->pool()), "derived structures");
    auto c = testing::or_exit(host->pool()->acquire());
    db::Connection& db = c.get();
    auto one = testing::or_exit(db.query_value(
        "SELECT i.patient_id FROM invoices i JOIN patients p ON p.id = i.patient_id WHERE p.is_deleted = 0 GROUP BY "
        "i.patient_id HAVING COUNT(*) = 1 LIMIT 1"));
    single_patient = one ? std::get<std::string>(*one) : std::string();
    auto inv = testing::or_exit(db.query_value("SELECT id FROM invoices WHERE rowid = 123456"));
    some_invoice = inv ? std::get<std::string>(*inv) : std::string();
    raw = testing::or_exit(db::open_connection(host->connect_options()));
  }

  std::string call(const std::string& name, const std::string& args) {
    return testing::or_exit(host->call(name, args), name);
  }

  void drain(const std::string& sql, const std::vector<std::string>& binds) {
    auto st = testing::or_exit(raw.prepare_cached(sql));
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

  // A page: its ids in the list's order, each one's detail, then the filtered invoices' money.
  void page(const std::string& where, const std::vector<std::string>& binds, int offset = 0) {
    auto st = testing::or_exit(raw.prepare_cached(
        "SELECT i.id FROM invoices i WHERE (i.is_deleted = 0 OR i.is_deleted IS NULL) AND " + where +
        " ORDER BY i.created_at DESC, i.id DESC LIMIT 25 OFFSET " + std::to_string(offset)));
    for (size_t i = 0; i < binds.size(); ++i) st.bind(static_cast<int>(i + 1), binds[i]);
    std::vector<std::string> ids;
    for (;;) {
      if (!testing::or_exit(st.step())) break;
      ids.push_back(st.text(0));
    }
    st.reset();
    for (const auto& id : ids) detail(id);
    drain("SELECT i.currency, COUNT(*), SUM(i.status = 'draft'), SUM(i.status IN ('sent', 'partial')), SUM(i.status "
          "= 'paid'), SUM(CASE WHEN i.status <> 'cancelled' THEN CAST(ROUND(i.total * 100) AS INTEGER) ELSE 0 END), "
          "SUM(CAST(ROUND(COALESCE(i.amount_paid, 0) * 100) AS INTEGER)), SUM(CASE WHEN i.status <> 'cancelled' THEN "
          "MAX(CAST(ROUND((i.total - COALESCE(i.amount_paid, 0)) * 100) AS INTEGER), 0) ELSE 0 END), SUM(CASE WHEN "
          "i.status <> 'cancelled' THEN MAX(CAST(ROUND((COALESCE(i.amount_paid, 0) - i.total) * 100) AS INTEGER), 0) "
          "ELSE 0 END) FROM invoices i WHERE (i.is_deleted = 0 OR i.is_deleted IS NULL) AND " + where +
              " GROUP BY i.currency",
          binds);
  }
};

// Invoices of patients that are not archived.
constexpr const char* kNotArchived = "i.patient_id NOT IN (SELECT id FROM patients WHERE is_deleted = 1)";

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(5, std::atoi(argv[i] + 9));
  const auto started = bench::Steady::now();
  Bench b;
  std::cout << fmt::format("generated 200000 patients, 200000 invoices, 600000 lines, 300000 payments and their "
                           "bookkeeping in {:.0f} s; {} rounds, medians in ms\n",
                           bench::ms_since(started) / 1000, rounds);
  const std::string patient = b.single_patient;
  struct Case {
    const char* name;
    std::string command, args;
    std::function<void()> raw;
  };
  const Case cases[] = {
      {"ledger first page", "get_invoices", R"({"page":{"offset":0,"limit":25}})", [&] { b.page(kNotArchived, {}); }},
      {"ledger first page, partial", "get_invoices", R"({"status":"partial","page":{"offset":0,"limit":25}})",
       [&] { b.page(std::string(kNotArchived) + " AND i.status = ?", {"partial"}); }},
      {"ledger page at 80 %", "get_invoices", R"({"page":{"offset":150000,"limit":25}})",
       [&] { b.page(kNotArchived, {}, 150000); }},
      {"ledger filtered 'ana', partial", "get_invoices",
       R"({"status":"partial","search":"ana","page":{"offset":0,"limit":25}})",
       [&] {
         b.page(std::string(kNotArchived) +
                    " AND i.status = ?1 AND (instr(lower(i.invoice_number), ?2) > 0 OR EXISTS (SELECT 1 FROM patients "
                    "sp WHERE sp.id = i.patient_id AND instr(lower(sp.first_name || ' ' || sp.last_name), ?2) > 0))",
                {"partial", "ana"});
       }},
      {"a patient's balance (one invoice)", "get_invoices",
       R"({"patientId":")" + patient + R"(","page":{"offset":0,"limit":25}})",
       [&] { b.page(std::string(kNotArchived) + " AND i.patient_id = ?", {patient}); }},
      {"a patient's invoices by patient", "get_invoices_by_patient",
       R"({"patientId":")" + patient + R"(","page":{"offset":0,"limit":25}})",
       [&] { b.page("i.patient_id = ?", {patient}); }},
      {"one invoice's detail", "get_invoice", R"({"id":")" + b.some_invoice + R"("})",
       [&] { b.detail(b.some_invoice); }},
  };
  bench::print_table_head("case");
  for (const auto& c : cases) {
    const auto m = bench::time_warm(rounds, {.gateway = [&] { b.call(c.command, c.args); }, .raw = c.raw});
    bench::print_row(c.name, m);
  }
  return 0;
}
