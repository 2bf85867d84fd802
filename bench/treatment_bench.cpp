// A dental practice's ten years: 5,000 patients with 150,000 treatment plan items, 37,500 invoices
// whose 75,000 dental lines bill every approved and completed item (a fifth of the invoices
// cancelled, payments on a third). One patient's
// plan with its billed state, and the practice-wide treatment report, each called through the
// gateway (JSON arguments, gate, pooled connection, records, JSON answer) against the same SQL
// stepped on a raw SQLCipher handle of the same file. Prints gateway/raw ratios.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <iostream>
#include <map>

#include "core/app_context.hpp"
#include "domains/billing/billing.hpp"
#include "store/connect.hpp"
#include "database/migrations/runner.hpp"
#include "database/active_database.hpp"
#include "domains/dental/treatment.hpp"
#include "app/commands/register_all.hpp"
#include "gateway/gateway.hpp"
#include "support/gateway_bench.hpp"

namespace {

using namespace kalvoro;
using namespace kalvoro::main;
namespace fs = std::filesystem;

// SQLCipher takes the quoted x'…' form with 64 hex digits as a raw 32-byte key, so no passphrase
// derivation is involved.
const std::string kKey = "\"x'" + std::string(64, '7') + "'\"";

// Items cycle through the four statuses; every approved and completed item is billed, two to an
// invoice; every fifth invoice is cancelled and every third holds a payment.
constexpr const char* kGenerate = R"(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)
INSERT INTO patients (id, first_name, last_name) SELECT 'p' || i, 'Ana', 'Apellido' || i FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40)
INSERT INTO dental_procedures (id, name, default_cost) SELECT 'dp' || i, 'Procedure ' || i, 50 + i FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150000)
INSERT INTO dental_treatment_items (id, patient_id, procedure_id, tooth_fdi, status, sequence, cost, created_at)
SELECT 't' || i, 'p' || (i % 5000 + 1), 'dp' || (i % 40 + 1), 11 + i % 8,
  CASE i % 4 WHEN 0 THEN 'planned' WHEN 1 THEN 'approved' WHEN 2 THEN 'completed' ELSE 'cancelled' END,
  i / 5000, 80 + i % 300, datetime('2016-01-01', '+' || (i % 3650) || ' days') FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 37500)
INSERT INTO invoices (id, invoice_number, patient_id, status, issue_date, subtotal, tax_rate, tax_amount,
  discount_amount, total, amount_paid, tax_base, currency, tax_rounding, created_at, updated_at, derivation)
SELECT 'i' || i, printf('INV-201601-BENC-%06d', i), 'p1', CASE WHEN i % 5 = 0 THEN 'cancelled' ELSE 'sent' END,
  '2020-01-01', 200, 0, 0, 0, 200, 0, 'pre_discount', CASE WHEN i % 10 = 0 THEN 'usd' ELSE 'MXN' END, 'nearest',
  '2020-01-01T00:00:00+00:00', '2020-01-01T00:00:00+00:00', 2 FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 75000)
INSERT INTO invoice_items (id, invoice_id, description, quantity, unit_price, total, item_type, reference_id, created_at)
SELECT 'l' || i, 'i' || ((i - 1) / 2 + 1), 'Procedure', 1, 100, 100, 'dental_treatment',
  't' || (4 * ((i - 1) / 2) + 1 + (i - 1) % 2),
  '2020-01-01T00:00:00+00:00' FROM n;
UPDATE dental_treatment_items SET invoice_item_id = (SELECT l.id FROM invoice_items l WHERE l.reference_id =
  dental_treatment_items.id LIMIT 1) WHERE id IN (SELECT reference_id FROM invoice_items);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12500)
INSERT INTO payments (id, invoice_id, amount, payment_method, payment_date, created_at)
SELECT 'y' || i, 'i' || (i * 3), 50, 'cash', '2020-01-01', '2020-01-01T00:00:00+00:00' FROM n;
)";

using Setup = bench::GatewayBench;

// The database is generated on the first call and kept in a function-local static, so the raw and
// gateway benchmarks share one file. The rows go in first and the billing indexes are built over
// them afterwards.
Setup& setup() {
  static Setup s({.key = kKey, .fill = [](db::Connection& db) -> Status {
                    RETURN_IF_ERROR(bench::exec_in_transaction(db, kGenerate));
                    // No ANALYZE: the program never runs one.
                    return db::billing::install_billing_indexes(db);
                  }});
  return s;
}

std::string call(const std::string& name, const std::string& args) { return setup().call(name, args); }

// Reads every column as text, so the raw side pays for extracting the values and not just for
// stepping past the rows.
std::int64_t drain(db::Statement& st) {
  std::int64_t n = 0;
  for (;;) {
    auto row = st.step();
    if (!row || !*row) return n;
    for (int i = 0; i < st.column_count(); ++i) benchmark::DoNotOptimize(st.opt_text(i));
    ++n;
  }
}

// A statement that fails to prepare ends the program, so callers use the result unchecked. The raw
// benchmarks call this inside their timed loops, which counts SQL compilation in the raw figure.
db::Statement prepare(db::Connection& db, const std::string& sql) {
  auto st = db.prepare(sql);
  if (!st) Setup::die(st.error());
  return std::move(*st);
}

// The plan query as the program runs it, with the billed rule per item.
std::string plan_sql() {
  // The billed rule is the program's own SQL fragment, built for the alias "i", which must stay
  // the alias of dental_treatment_items below. It lands ahead of the WHERE clause, so an anonymous
  // placeholder inside it would become parameter 1 and displace the patient id. The LEFT JOIN
  // keeps items whose procedure row is gone; for those, procedure_retired is 0, not NULL.
  return "SELECT i.id, i.patient_id, i.procedure_id, i.tooth_fdi, i.surface, i.status, i.sequence, i.cost, "
         "i.appointment_id, " +
         db::treatment::billed_invoice_item_sql("i") +
         " AS invoice_item_id, i.note, p.name AS procedure_name, (p.id IS NOT NULL AND COALESCE(p.is_deleted, 0) != 0) "
         "AS procedure_retired FROM dental_treatment_items i LEFT JOIN dental_procedures p ON p.id = i.procedure_id "
         "WHERE i.patient_id = ? AND i.is_deleted = 0 ORDER BY i.sequence, i.created_at";
}

// A patient whose is_deleted is NULL counts as present, while an item must hold exactly 0.
constexpr const char* kStatusSql =
    "SELECT dti.status, COUNT(*), CAST(COALESCE(SUM(dti.cost), 0) AS REAL) FROM dental_treatment_items dti JOIN "
    "patients p ON p.id = dti.patient_id WHERE dti.is_deleted = 0 AND (p.is_deleted = 0 OR p.is_deleted IS NULL) "
    "GROUP BY dti.status";
// Currencies are trimmed and uppercased before grouping, and a blank one falls into the NULL
// bucket. In the generated data the 'usd' invoices are multiples of ten, hence also multiples of
// five and cancelled. That leaves one bucket, MXN, with 30,000 invoices of 200 each: 6,000,000.
constexpr const char* kBilledSql =
    "SELECT NULLIF(TRIM(UPPER(i.currency)), '') AS bucket, CAST(COALESCE(SUM(ii.total), 0) AS REAL) FROM "
    "invoice_items ii JOIN invoices i ON i.id = ii.invoice_id WHERE ii.item_type = 'dental_treatment' AND "
    "(ii.is_deleted = 0 OR ii.is_deleted IS NULL) AND COALESCE(i.is_deleted, 0) = 0 AND COALESCE(i.withdrawal, 0) = 0 "
    "AND i.status <> 'cancelled' GROUP BY bucket";

void BM_GatewayPlan(benchmark::State& state) {
  setup();
  // Patient p1234 owns the items with i % 5000 = 1233: t1233, t6233 and so on, 30 in all. Since
  // 5000 is divisible by 4, they share the status of t1233 (1233 % 4 = 1), approved. Their
  // invoices are i309, i1559 and so on, none a multiple of five, so each item is billed on an
  // invoice that is not cancelled.
  for (auto _ : state) benchmark::DoNotOptimize(call("get_treatment_items", R"({"patientId":"p1234"})"));
}

void BM_RawPlan(benchmark::State& state) {
  // Opened once outside the loop, so keying the connection is not timed and its page cache stays
  // warm between iterations.
  auto conn = db::open_connection(setup().options());
  if (!conn) Setup::die(conn.error());
  const std::string sql = plan_sql();
  for (auto _ : state) {
    auto st = prepare(*conn, sql);
    st.bind(1, "p1234");
    benchmark::DoNotOptimize(drain(st));
  }
}

void BM_GatewayReport(benchmark::State& state) {
  setup();
  for (auto _ : state) benchmark::DoNotOptimize(call("get_dental_report", "{}"));
}

void BM_RawReport(benchmark::State& state) {
  auto conn = db::open_connection(setup().options());
  if (!conn) Setup::die(conn.error());
  for (auto _ : state) {
    // One iteration runs both statements, because the single get_dental_report command is compared
    // with their sum.
    for (const char* sql : {kStatusSql, kBilledSql}) {
      auto st = prepare(*conn, sql);
      benchmark::DoNotOptimize(drain(st));
    }
  }
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Adjusted real time by full benchmark name; a later run under the same name overwrites the
  // earlier one. Both sides register in milliseconds, so the values can be divided directly.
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
      {"patient_plan_with_billed_state", {BM_RawPlan, BM_GatewayPlan}},
      {"treatment_report", {BM_RawReport, BM_GatewayReport}},
  };
  for (const auto& [name, fns] : cases) {
    // UseRealTime makes wall time the measure and appends "/real_time" to the benchmark's name,
    // which the lookup after the runs depends on.
    benchmark::RegisterBenchmark((std::string("Raw/") + name).c_str(), fns.first)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark((std::string("Gateway/") + name).c_str(), fns.second)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  // Generates the data before the first benchmark starts, so none of them has it in its run.
  setup();
  std::cout << "generated 5000 patients, 150000 treatment items, 37500 invoices, 75000 dental lines, 12500 payments\n";
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& [name, fns] : cases) {
    const std::string raw = std::string("Raw/") + name + "/real_time", gw = std::string("Gateway/") + name + "/real_time";
    // A --benchmark_filter can leave out either side. Checking with count() first matters because
    // operator[] would insert a zero time and a ratio would be printed from it.
    if (reporter.times.count(raw) && reporter.times.count(gw))
      std::cout << name << ": gateway/raw = " << reporter.times[gw] / reporter.times[raw] << " (wall)\n";
  }
  benchmark::Shutdown();
  return 0;
}
