// The reports, the dashboard's reads and the audit trail over ten years of a practice: 50,000
// patients, 500,000 appointments with 400,000 used-material rows and 20,000 planned ones, 200,000
// invoices with 300,000 payments, and 1,000,000 audit rows. Each command is called through the
// gateway (JSON arguments, gate, pooled connection, records, JSON answer) and compared with the same
// queries run by the database layer on a raw SQLCipher connection, in the same run. The dashboard's
// first paint is every board's command sent at once, as the page does, until the last answer.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>

#include "core/app_context.hpp"
#include "domains/reports/audit_queries.hpp"
#include "store/connect.hpp"
#include "database/migrations/runner.hpp"
#include "database/active_database.hpp"
#include "domains/reports/reports.hpp"
#include "app/commands/register_all.hpp"
#include "gateway/gateway.hpp"
#include "support/gateway_bench.hpp"

namespace {

using namespace kalvoro;
using namespace kalvoro::main;
namespace fs = std::filesystem;
namespace rep = db::reports;

const std::string kKey = "\"x'" + std::string(64, '7') + "'\"";

// Ten years of dates from 2017-01-01; "today" is 2026-12-15.
constexpr const char* kGenerate = R"(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000)
INSERT INTO patients (id, first_name, last_name, gender, city, date_of_birth, is_active, created_at)
SELECT 'p' || i, 'Nombre' || (i % 97), 'Apellido' || i, CASE i % 3 WHEN 0 THEN 'female' WHEN 1 THEN 'male' ELSE '' END,
  'City' || (i % 40), date('1940-01-01', '+' || (i % 29000) || ' days'), CASE WHEN i % 20 = 0 THEN 0 ELSE 1 END,
  strftime('%Y-%m-%dT%H:%M:%S+00:00', '2017-01-01', '+' || (i % 3650) || ' days', '+' || (i % 86400) || ' seconds')
FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)
INSERT INTO inventory_items (id, name, quantity_in_stock, reserved_quantity, is_active)
SELECT 'it' || i, 'Item ' || i, 50 + i % 300, i % 7, 1 FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100)
INSERT INTO services (id, name, is_active) SELECT 's' || i, 'Service ' || i, 1 FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)
INSERT INTO service_materials (id, service_id, item_id, quantity_needed)
SELECT 'sm' || i, 's' || (i % 100 + 1), 'it' || (i % 200 + 1), 1 + i % 3 FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500000)
INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, appointment_type, service_id)
SELECT 'a' || i, 'p' || (i % 50000 + 1), date('2017-01-01', '+' || (i * 3650 / 500000) || ' days'), '09:00', '09:30',
  CASE WHEN i > 497000 THEN 'scheduled' WHEN i % 10 = 0 THEN 'cancelled' WHEN i % 17 = 0 THEN 'no-show' ELSE 'completed' END,
  CASE i % 4 WHEN 0 THEN 'consultation' WHEN 1 THEN 'procedure' WHEN 2 THEN 'checkup' ELSE 'follow-up' END,
  's' || (i % 100 + 1)
FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400000)
INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used, unit_cost)
SELECT 'u' || i, 'a' || (i * 5 / 4), 'it' || (i % 200 + 1), 1 + i % 3, 2.5 FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)
INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned)
SELECT 'pl' || i, 'a' || (480000 + i), 'it' || (i % 200 + 1), 1 FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000)
INSERT INTO invoices (id, invoice_number, patient_id, status, issue_date, total, amount_paid, currency)
SELECT 'i' || i, printf('INV-%07d', i), 'p' || (i % 50000 + 1),
  CASE i % 5 WHEN 0 THEN 'draft' WHEN 1 THEN 'sent' WHEN 2 THEN 'partial' WHEN 3 THEN 'paid' ELSE 'cancelled' END,
  date('2017-01-01', '+' || (i * 3650 / 200000) || ' days'), 348, CASE WHEN i % 2 = 0 THEN 100 ELSE 0 END,
  CASE WHEN i % 10 = 0 THEN 'usd' ELSE 'MXN' END
FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300000)
INSERT INTO payments (id, invoice_id, amount, payment_method, payment_date)
SELECT 'y' || i, 'i' || ((i - 1) % 200000 + 1), 50, 'cash', date('2017-01-01', '+' || (i * 3650 / 300000) || ' days') FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000)
INSERT INTO audit_log (id, action, entity_type, entity_id, created_at)
SELECT printf('audit-%08d', i), CASE WHEN i % 9 = 0 THEN 'delete' WHEN i % 97 = 0 THEN 'reserve_material' ELSE 'mutate' END,
  CASE i % 6 WHEN 0 THEN 'patient' WHEN 1 THEN 'appointment' WHEN 2 THEN 'invoice' WHEN 3 THEN 'payment'
    WHEN 4 THEN 'inventory_item' ELSE 'record' END, 'e' || (i % 50000),
  strftime('%Y-%m-%dT%H:%M:%S+00:00', '2017-01-01', '+' || (i * 315 / 1000) || ' seconds')
FROM n;
)";

using Setup = bench::GatewayBench;

Setup& setup() {
  static Setup s({.key = kKey,
                  .wall = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours{15},
                  .fill = [](db::Connection& c) { return bench::exec_in_transaction(c, kGenerate); },
                  // The indexes the program installs when it opens a database.
                  .finish = [](const db::PoolHandle& pool) -> Status {
                    RETURN_IF_ERROR(db::audit::install_audit_indexes(pool));
                    RETURN_IF_ERROR(rep::install_report_indexes(pool));
                    auto c = pool->acquire();
                    if (!c) return fail(c.error());
                    (void)c->get().exec("ANALYZE");
                    return {};
                  }});
  return s;
}

std::string call(const std::string& name, const std::string& args) { return setup().call(name, args); }

db::Connection& raw() {
  static db::Connection conn = [] {
    auto c = db::open_connection(setup().options());
    if (!c) Setup::die(c.error());
    return std::move(*c);
  }();
  return conn;
}

template <class R>
void keep(const Result<R>& r) {
  if (!r) Setup::die(r.error());
  benchmark::DoNotOptimize(&*r);
}

const CivilDate kToday{2026, 12, 15};

// Each report: the gateway command and its arguments, and the same queries on the raw handle.
struct Case {
  const char* name;
  const char* command;
  const char* args;
  void (*raw)();
};

const Case kCases[] = {
    {"dashboard_stats", "get_dashboard_stats", "{}", [] { keep(rep::dashboard_stats(raw(), kToday)); }},
    {"revenue_stats", "get_revenue_stats", "{}", [] { keep(rep::revenue_stats(raw(), kToday)); }},
    {"monthly_trends", "get_monthly_trends", "{}", [] { keep(rep::monthly_trends(raw(), kToday)); }},
    {"financial_trends", "get_financial_trends", "{}", [] { keep(rep::financial_trends(raw(), kToday)); }},
    {"service_capacity", "get_service_capacity_overview", "{}", [] { keep(rep::service_capacity_overview(raw())); }},
    {"material_usage_6mo", "get_monthly_material_usage", R"({"months":6})",
     [] { keep(rep::monthly_material_usage(raw(), kToday, 6)); }},
    {"material_usage_120mo", "get_monthly_material_usage", R"({"months":120})",
     [] { keep(rep::monthly_material_usage(raw(), kToday, 120)); }},
    {"traceability_page", "get_material_usage_traceability",
     R"({"itemId":"it7","dateFrom":"2017-01-01","dateTo":"2026-12-31","page":{"offset":0,"limit":50}})",
     [] { keep(rep::material_usage_traceability(raw(), "it7", "2017-01-01", "2026-12-31", rep::TracePage{0, 50})); }},
    {"upcoming_reservations", "get_upcoming_reservations", R"({"daysAhead":7})",
     [] { keep(rep::upcoming_reservations(raw(), kToday, 7)); }},
    {"top_used_materials", "get_top_used_materials", R"({"limit":5,"dateFrom":"2026-11-15","dateTo":"2026-12-15"})",
     [] { keep(rep::top_used_materials(raw(), 5, "2026-11-15", "2026-12-15")); }},
    {"patient_cost_analysis", "get_patient_cost_analysis", "{}", [] { keep(rep::patient_cost_analysis(raw())); }},
    {"top_services_month", "get_top_services", "{}", [] { keep(rep::top_services(raw(), kToday, {}, {})); }},
    {"report_summary_year", "get_report_summary", R"({"dateFrom":"2026-01-01","dateTo":"2026-12-15"})",
     [] { keep(rep::report_summary(raw(), kToday, std::string("2026-01-01"), std::string("2026-12-15"))); }},
    {"audit_first_page", "get_audit_logs", R"({"filter":{"limit":50}})",
     [] { keep(db::audit::list_audit_logs(raw(), db::audit::AuditLogFilter{{}, {}, {}, {}, {}, {}, 50, {}})); }},
    {"audit_page_by_action", "get_audit_logs", R"({"filter":{"action":"delete","limit":50,"offset":500}})",
     [] { keep(db::audit::list_audit_logs(raw(), db::audit::AuditLogFilter{{}, "delete", {}, {}, {}, {}, 50, 500})); }},
    {"audit_entity_history", "get_audit_logs_by_entity", R"({"entityType":"patient","entityId":"e120"})",
     [] { keep(db::audit::audit_logs_by_entity(raw(), "patient", "e120")); }},
    {"audit_stats", "get_audit_stats", "{}",
     [] { keep(db::audit::audit_stats(raw(), std::chrono::sys_days{std::chrono::year{2026} / 12 / 15})); }},
};

void BM_Gateway(benchmark::State& state, const Case* c) {
  setup();
  for (auto _ : state) benchmark::DoNotOptimize(call(c->command, c->args));
}

void BM_Raw(benchmark::State& state, const Case* c) {
  setup();
  for (auto _ : state) c->raw();
}

// The dashboard's reads sent together, as the page does, until the last one answers.
const std::pair<const char*, const char*> kDashboard[] = {
    {"get_dashboard_stats", "{}"},
    {"get_revenue_stats", "{}"},
    {"get_financial_trends", "{}"},
    {"get_monthly_trends", "{}"},
    {"get_service_capacity_overview", "{}"},
    {"get_top_services", "{}"},
    {"get_patient_cost_analysis", "{}"},
    {"get_top_used_materials", R"({"limit":5,"dateFrom":"2026-11-15","dateTo":"2026-12-15"})"},
    {"get_upcoming_reservations", R"({"daysAhead":7})"},
    {"get_monthly_material_usage", R"({"months":6})"},
    {"get_low_stock_items", R"({"page":{"offset":0,"limit":10}})"},
    {"get_expiring_lots", R"({"daysAhead":30,"page":{"offset":0,"limit":10}})"},
};

void BM_GatewayDashboardFirstPaint(benchmark::State& state) {
  setup();
  for (auto _ : state) {
    std::vector<std::future<Result<std::string>>> answers;
    std::vector<std::shared_ptr<std::promise<Result<std::string>>>> promises;
    for (const auto& [name, args] : kDashboard) {
      auto p = std::make_shared<std::promise<Result<std::string>>>();
      answers.push_back(p->get_future());
      setup().host->gateway->invoke(name, args, [p](Result<std::string> r) { p->set_value(std::move(r)); });
      promises.push_back(p);
    }
    for (auto& a : answers) {
      auto r = a.get();
      if (!r) Setup::die(r.error());
    }
  }
}

// The same reads one after another on one raw connection.
void BM_RawDashboardFirstPaint(benchmark::State& state) {
  setup();
  for (auto _ : state)
    for (const auto& c : kCases) {
      const std::string name = c.name;
      if (name.rfind("audit", 0) == 0 || name == "material_usage_120mo" || name == "traceability_page" ||
          name == "report_summary_year")
        continue;
      c.raw();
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
  for (const auto& c : kCases) {
    benchmark::RegisterBenchmark((std::string("Raw/") + c.name).c_str(), BM_Raw, &c)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark((std::string("Gateway/") + c.name).c_str(), BM_Gateway, &c)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("Raw/dashboard_first_paint", BM_RawDashboardFirstPaint)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("Gateway/dashboard_first_paint", BM_GatewayDashboardFirstPaint)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  const auto started = std::chrono::steady_clock::now();
  setup();
  std::cout << "generated 50000 patients, 500000 appointments, 400000 used materials, 200000 invoices, 300000 "
               "payments, 1000000 audit rows in "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()
            << " s\n";
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::vector<std::string> names;
  for (const auto& c : kCases) names.push_back(c.name);
  names.push_back("dashboard_first_paint");
  for (const auto& name : names) {
    // With repetitions the medians carry the suffix "_median".
    std::string r = "Raw/" + name + "/real_time", g = "Gateway/" + name + "/real_time";
    if (!reporter.times.count(r)) {
      r += "_median";
      g += "_median";
    }
    if (reporter.times.count(r) && reporter.times.count(g))
      std::cout << name << ": gateway " << reporter.times[g] << " ms, raw " << reporter.times[r]
                << " ms, gateway/raw = " << reporter.times[g] / reporter.times[r] << "\n";
  }
  benchmark::Shutdown();
  return 0;
}
