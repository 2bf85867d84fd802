// The invoice ledger over 200,000 invoices with 600,000 lines and 300,000 payments: the first page
// with filters, one invoice's detail and creating an invoice, each called through the gateway
// (JSON arguments, gate, pooled connection, record decoding, derivation, bookkeeping, JSON answer)
// against the same SQL stepped on a raw SQLCipher handle. Prints gateway/raw ratios.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <iostream>
#include <map>

#include "core/app_context.hpp"
#include "domains/billing/billing.hpp"
#include "store/connect.hpp"
#include "database/active_database.hpp"
#include "support/gateway_host.hpp"

namespace {

using namespace kalvoro;
using namespace kalvoro::main;
namespace fs = std::filesystem;

const std::string kKey = "\"x'" + std::string(64, '6') + "'\"";
constexpr int kInvoices = 200'000;

// Patients, then invoices spread over them, three lines each and a payment on every other one.
constexpr const char* kGenerate = R"(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)
INSERT INTO patients (id, first_name, last_name) SELECT 'p' || i, CASE i % 4 WHEN 0 THEN 'Ana' WHEN 1 THEN 'Luis'
  WHEN 2 THEN 'Eva' ELSE 'Marco' END, 'Apellido' || i FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000)
INSERT INTO invoices (id, invoice_number, patient_id, status, issue_date, subtotal, tax_rate, tax_amount,
  discount_amount, total, amount_paid, tax_base, currency, tax_rounding, created_at, updated_at, derivation)
SELECT 'i' || i, printf('INV-202301-BENC-%06d', i), 'p' || (i % 5000 + 1),
  CASE i % 5 WHEN 0 THEN 'draft' WHEN 1 THEN 'sent' WHEN 2 THEN 'partial' WHEN 3 THEN 'paid' ELSE 'cancelled' END,
  date('2023-01-01', '+' || (i % 700) || ' days'), 300, 16, 48, 0, 348,
  CASE WHEN i % 2 = 0 THEN 100 ELSE 0 END, 'pre_discount', CASE WHEN i % 10 = 0 THEN 'USD' ELSE 'MXN' END, 'nearest',
  printf('2023-01-01T00:00:%02d.%06d+00:00', i % 60, i), printf('2023-01-01T00:00:%02d.%06d+00:00', i % 60, i), 2
FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600000)
INSERT INTO invoice_items (id, invoice_id, description, quantity, unit_price, total, item_type, created_at)
SELECT 'l' || i, 'i' || ((i - 1) / 3 + 1), 'Line ' || i, 1, 100, 100, 'service', '2023-01-01T00:00:00+00:00' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300000)
INSERT INTO payments (id, invoice_id, amount, payment_method, payment_date, created_at)
SELECT 'y' || i, 'i' || (((i - 1) % 100000 + 1) * 2), CASE WHEN i <= 100000 THEN 50 ELSE 25 END, 'cash',
  date('2023-01-01', '+' || (i % 700) || ' days'), '2023-01-01T00:00:00+00:00' FROM n;
)";

struct Setup {
  std::unique_ptr<testing::GatewayHost> host = testing::or_exit(testing::GatewayHost::create({.key = kKey}), "gateway");

  Setup() {
    auto c = testing::or_exit(host->pool()->acquire());
    db::Connection& db = c.get();
    testing::or_exit(db.exec("BEGIN"));
    testing::or_exit(db.exec(kGenerate), "generate");
    testing::or_exit(db.exec("COMMIT"));
    testing::or_exit(db::billing::install_billing_indexes(db), "indexes");
    (void)db.exec("ANALYZE");
  }
  static void die(const std::string& e) { testing::exit_with(e); }
  db::ConnectOptions options() const { return host->connect_options(); }
};

Setup& setup() {
  static Setup s;
  return s;
}

std::string call(const std::string& name, const std::string& args) {
  return testing::or_exit(setup().host->call(name, args), name);
}

std::int64_t drain(db::Statement& st) { return testing::or_exit(testing::drain(st)).rows; }

db::Statement prepare(db::Connection& db, const std::string& sql) {
  auto st = db.prepare(sql);
  if (!st) Setup::die(st.error());
  return std::move(*st);
}

constexpr const char* kPageSql =
    "SELECT i.* FROM invoices i WHERE (i.is_deleted = 0 OR i.is_deleted IS NULL) AND i.patient_id NOT IN (SELECT id "
    "FROM patients WHERE is_deleted = 1) AND i.status = ? AND (instr(lower(i.invoice_number), ?) > 0 OR EXISTS "
    "(SELECT 1 FROM patients sp WHERE sp.id = i.patient_id AND instr(lower(sp.first_name || ' ' || sp.last_name), ?) "
    "> 0)) ORDER BY i.created_at DESC, i.id DESC LIMIT 25";
// The filtered set's count and money per currency, in one pass.
constexpr const char* kSummarySql =
    "SELECT i.currency, COUNT(*), SUM(i.status = 'draft'), SUM(i.status IN ('sent', 'partial')), SUM(i.status = "
    "'paid'), SUM(CASE WHEN i.status <> 'cancelled' THEN CAST(ROUND(i.total * 100) AS INTEGER) ELSE 0 END), "
    "SUM(CAST(ROUND(COALESCE(i.amount_paid, 0) * 100) AS INTEGER)), SUM(CASE WHEN i.status <> 'cancelled' THEN "
    "MAX(CAST(ROUND((i.total - COALESCE(i.amount_paid, 0)) * 100) AS INTEGER), 0) ELSE 0 END), SUM(CASE WHEN i.status "
    "<> 'cancelled' THEN MAX(CAST(ROUND((COALESCE(i.amount_paid, 0) - i.total) * 100) AS INTEGER), 0) ELSE 0 END) "
    "FROM invoices i WHERE (i.is_deleted = 0 OR i.is_deleted IS NULL) AND i.patient_id NOT IN (SELECT id FROM "
    "patients WHERE is_deleted = 1) AND i.status = ? AND (instr(lower(i.invoice_number), ?) > 0 OR EXISTS (SELECT 1 "
    "FROM patients sp WHERE sp.id = i.patient_id AND instr(lower(sp.first_name || ' ' || sp.last_name), ?) > 0)) "
    "GROUP BY i.currency";
constexpr const char* kItemsSql = "SELECT * FROM invoice_items WHERE invoice_id = ? AND COALESCE(is_deleted, 0) = 0";
constexpr const char* kPaymentsSql =
    "SELECT * FROM payments WHERE invoice_id = ? AND COALESCE(is_deleted, 0) = 0 ORDER BY payment_date DESC";

// The rows of one invoice's detail: the invoice, its patient's name, its lines and payments.
void raw_detail(db::Connection& db, const std::string& id) {
  auto inv = prepare(db, "SELECT * FROM invoices WHERE id = ? AND (is_deleted = 0 OR is_deleted IS NULL)");
  inv.bind(1, id);
  benchmark::DoNotOptimize(drain(inv));
  auto name = prepare(db, "SELECT first_name || ' ' || last_name FROM patients WHERE id = (SELECT patient_id FROM invoices WHERE id = ?)");
  name.bind(1, id);
  benchmark::DoNotOptimize(drain(name));
  for (const char* sql : {kItemsSql, kPaymentsSql}) {
    auto st = prepare(db, sql);
    st.bind(1, id);
    benchmark::DoNotOptimize(drain(st));
  }
}

void BM_GatewayLedgerPage(benchmark::State& state) {
  setup();
  for (auto _ : state)
    benchmark::DoNotOptimize(call("get_invoices", R"({"status":"partial","search":"ana","page":{"offset":0,"limit":25}})"));
}

void BM_RawLedgerPage(benchmark::State& state) {
  auto conn = db::open_connection(setup().options());
  if (!conn) Setup::die(conn.error());
  for (auto _ : state) {
    auto st = prepare(*conn, kPageSql);
    st.bind_all("partial", "ana", "ana");
    std::vector<std::string> ids;
    for (;;) {
      auto row = st.step();
      if (!row || !*row) break;
      ids.push_back(st.text(0));
    }
    for (const auto& id : ids) raw_detail(*conn, id);
    auto count = prepare(*conn, kSummarySql);
    count.bind_all("partial", "ana", "ana");
    benchmark::DoNotOptimize(drain(count));
  }
}

void BM_GatewayDetail(benchmark::State& state) {
  setup();
  for (auto _ : state) benchmark::DoNotOptimize(call("get_invoice", R"({"id":"i123456"})"));
}

void BM_RawDetail(benchmark::State& state) {
  auto conn = db::open_connection(setup().options());
  if (!conn) Setup::die(conn.error());
  for (auto _ : state) raw_detail(*conn, "i123456");
}

void BM_GatewayCreate(benchmark::State& state) {
  setup();
  for (auto _ : state)
    benchmark::DoNotOptimize(call("create_invoice", R"({"input":{"patient_id":"p7","tax_rate":16,"items":[)"
                                                    R"({"description":"Consult","quantity":1,"unit_price":100},)"
                                                    R"({"description":"Gauze","quantity":3,"unit_price":0.1}]}})"));
}

void BM_RawCreate(benchmark::State& state) {
  auto conn = db::open_connection(setup().options());
  if (!conn) Setup::die(conn.error());
  static std::int64_t n = 0;  // every run of the benchmark goes on numbering
  for (auto _ : state) {
    const std::string id = "raw-" + std::to_string(++n);
    if (auto r = conn->exec("BEGIN IMMEDIATE"); !r) Setup::die(r.error());
    auto count = prepare(*conn, "SELECT COUNT(*) FROM invoices WHERE invoice_number >= ? AND invoice_number < ?");
    count.bind_all("INV-RAW-", "INV-RAW.");
    benchmark::DoNotOptimize(drain(count));
    if (auto r = conn->execute("INSERT INTO invoices (id, invoice_number, patient_id, status, issue_date, subtotal, "
                               "tax_rate, tax_amount, total, created_at, updated_at, derivation) VALUES (?, ?, 'p7', "
                               "'draft', '2024-01-01', 100.3, 16, 16.05, 116.35, 'x', 'x', 2)",
                               id, "INV-RAW-" + id);
        !r)
      Setup::die(r.error());
    for (int line = 0; line < 2; ++line)
      if (auto r = conn->execute("INSERT INTO invoice_items (id, invoice_id, description, quantity, unit_price, total, "
                                 "created_at) VALUES (?, ?, 'x', 1, 1, 1, 'x')",
                                 id + "-" + std::to_string(line), id);
          !r)
        Setup::die(r.error());
    if (auto r = conn->exec("COMMIT"); !r) Setup::die(r.error());
  }
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> times;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::pair<const char*, std::pair<void (*)(benchmark::State&), void (*)(benchmark::State&)>> cases[] = {
      {"ledger_first_page_filtered", {BM_RawLedgerPage, BM_GatewayLedgerPage}},
      {"invoice_detail", {BM_RawDetail, BM_GatewayDetail}},
      {"create_invoice", {BM_RawCreate, BM_GatewayCreate}},
  };
  for (const auto& [name, fns] : cases) {
    benchmark::RegisterBenchmark((std::string("Raw/") + name).c_str(), fns.first)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark((std::string("Gateway/") + name).c_str(), fns.second)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  setup();
  std::cout << "generated " << kInvoices << " invoices, 600000 lines, 300000 payments\n";
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& [name, fns] : cases) {
    const std::string raw = std::string("Raw/") + name + "/real_time", gw = std::string("Gateway/") + name + "/real_time";
    if (reporter.times.count(raw) && reporter.times.count(gw))
      std::cout << name << ": gateway/raw = " << reporter.times[gw] / reporter.times[raw] << " (wall)\n";
  }
  benchmark::Shutdown();
  return 0;
}
