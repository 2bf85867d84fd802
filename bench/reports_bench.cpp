// The reports, the dashboard's reads and the audit trail over ten years of a practice: 200,000
// patients, 500,000 appointments with 400,000 used-material rows and 20,000 planned ones, 200,000
// invoices with 300,000 payments, 1,000,000 audit rows, and the field stamps the program's writes
// leave beside every patient and visit. The file carries every structure the program adds when it
// opens a database. Each command is called through the gateway (JSON arguments, gate, pooled
// connection, records, JSON answer); the summary, top services and patient cost cases compare it
// with the best plain SQL for the same answer on a raw SQLCipher handle, the others with the same
// queries run by the database layer on a raw handle. The dashboard's first paint is every board's
// command sent at once, as the page does, until the last answer, against the same reads sent at
// once to as many raw connections as the gateway has workers.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "core/app_context.hpp"
#include "domains/reports/audit_queries.hpp"
#include "store/connect.hpp"
#include "database/migrations/runner.hpp"
#include "database/active_database.hpp"
#include "domains/reports/reports.hpp"
#include "domains/inventory/inventory.hpp"
#include "app/commands/register_all.hpp"
#include "app/modules.hpp"
#include "gateway/gateway.hpp"
#include "support/gateway_bench.hpp"
#include "support/gateway_host.hpp"
#include "core/time.hpp"

namespace {

using namespace kalvoro;
using namespace kalvoro::main;
namespace fs = std::filesystem;
namespace rep = db::reports;
namespace inv = db::inventory;

const std::string kKey = "\"x'" + std::string(64, '7') + "'\"";

// Ten years of dates from 2017-01-01; "today" is 2026-12-15.
constexpr const char* kGenerate = R"(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000)
INSERT INTO patients (id, first_name, last_name, gender, city, date_of_birth, is_active, created_at)
SELECT 'p' || i, 'Nombre' || (i % 97), 'Apellido' || i, CASE i % 3 WHEN 0 THEN 'female' WHEN 1 THEN 'male' ELSE '' END,
  'City' || (i % 40), date('1940-01-01', '+' || (i % 29000) || ' days'), CASE WHEN i % 20 = 0 THEN 0 ELSE 1 END,
  strftime('%Y-%m-%dT%H:%M:%S+00:00', '2017-01-01', '+' || (i * 3650 / 200000) || ' days', '+' || (i % 86400) || ' seconds')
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
INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id, value_hash)
SELECT 'patient', p.id, f.name, '2017-01-01T00:00:00.000000000Z', 'd0', lower(hex(randomblob(32))) FROM patients p,
  (SELECT 'first_name' AS name UNION ALL SELECT 'last_name' UNION ALL SELECT 'gender' UNION ALL SELECT 'city'
   UNION ALL SELECT 'date_of_birth' UNION ALL SELECT 'is_active') f;
INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id, value_hash)
SELECT 'appointment', a.id, f.name, '2017-01-01T00:00:00.000000000Z', 'd0', lower(hex(randomblob(32))) FROM appointments a,
  (SELECT 'date' AS name UNION ALL SELECT 'start_time' UNION ALL SELECT 'end_time' UNION ALL SELECT 'status') f;
)";

using Setup = bench::GatewayBench;

Setup& setup() {
  static Setup s({.key = kKey,
                  .wall = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours{15},
                  .fill = [](db::Connection& c) { return bench::exec_in_transaction(c, kGenerate); },
                  // What the program adds when it opens a database; no ANALYZE, as the program never
                  // runs one: the planner works without statistics, as it does for a practice.
                  .finish = [](const db::PoolHandle& pool) -> Status {
                    return program_modules().install_derived(pool);
                  }});
  return s;
}

std::string call(const std::string& name, const std::string& args) { return setup().call(name, args); }

// A raw connection of the calling thread's own, opened once: the dashboard's raw side reads on
// several threads at once, as the gateway's workers do.
db::Connection& raw() {
  thread_local db::Connection conn = [] {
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

// Steps a plain statement to its end, reading every column.
void plain(const std::string& sql, const std::vector<std::string>& binds = {}) {
  auto st = raw().prepare_cached(sql);
  if (!st) Setup::die(st.error());
  for (size_t i = 0; i < binds.size(); ++i) st->bind(static_cast<int>(i + 1), binds[i]);
  auto d = testing::drain(*st);
  if (!d) Setup::die(d.error());
}

// The summary's figures for the dates from..to, as plain statements: invoices by status and
// currency, visits by status and by type, and the patients registered between the local midnights
// (UTC texts, as the bench's time zone is UTC) by count, gender, city and birth date.
void plain_summary(const std::string& from, const std::string& to, const std::string& start, const std::string& end) {
  plain("SELECT COALESCE(i.status, ''), NULLIF(TRIM(UPPER(i.currency)), ''), COUNT(*), SUM(i.total), "
        "SUM(i.amount_paid), SUM(MAX(0, COALESCE(i.total, 0) - COALESCE(i.amount_paid, 0))), SUM(MAX(0, "
        "COALESCE(i.amount_paid, 0) - COALESCE(i.total, 0))) FROM invoices i WHERE i.issue_date >= ?1 AND "
        "i.issue_date <= ?2 AND COALESCE(i.is_deleted, 0) = 0 GROUP BY 1, 2",
        {from, to});
  for (const char* col : {"status", "appointment_type"})
    plain(fmt::format("SELECT COALESCE({}, ''), COUNT(*) AS n FROM appointments WHERE date >= ?1 AND date <= ?2 AND "
                      "COALESCE(is_deleted, 0) = 0 GROUP BY 1 ORDER BY n DESC, 1",
                      col),
          {from, to});
  const std::string created =
      "COALESCE(is_deleted, 0) = 0 AND REPLACE(SUBSTR(created_at, 1, 19), ' ', 'T') >= ?1 AND "
      "REPLACE(SUBSTR(created_at, 1, 19), ' ', 'T') < ?2";
  plain("SELECT COUNT(*) FROM patients WHERE " + created, {start, end});
  plain("SELECT CASE WHEN TRIM(COALESCE(gender, '')) = '' THEN 'Unknown' ELSE gender END, COUNT(*) AS n FROM patients "
        "WHERE " + created + " GROUP BY 1 ORDER BY n DESC, 1",
        {start, end});
  plain("SELECT CASE WHEN TRIM(COALESCE(city, '')) = '' THEN 'Unknown' ELSE city END, COUNT(*) AS n FROM patients "
        "WHERE " + created + " GROUP BY 1 ORDER BY n DESC, 1 LIMIT 10",
        {start, end});
  plain("SELECT date_of_birth, COUNT(*) FROM patients WHERE " + created + " GROUP BY 1", {start, end});
}

// The ten live patients with most completed visits, counted per patient first and each count's
// patient looked up once (not once per visit), then what they paid and cost.
void plain_patient_cost() {
  auto st = raw().prepare_cached(
      "WITH counted AS (SELECT patient_id, COUNT(*) AS n FROM appointments WHERE status = 'completed' AND "
      "COALESCE(is_deleted, 0) = 0 GROUP BY patient_id) SELECT c.patient_id FROM counted c JOIN patients p ON p.id = "
      "c.patient_id AND COALESCE(p.is_deleted, 0) = 0 ORDER BY c.n DESC, c.patient_id ASC LIMIT 10");
  if (!st) Setup::die(st.error());
  std::vector<std::string> ids;
  for (;;) {
    auto row = st->step();
    if (!row) Setup::die(row.error());
    if (!*row) break;
    ids.push_back(st->text(0));
  }
  st->reset();
  for (const auto& id : ids) {
    plain("SELECT NULLIF(TRIM(UPPER(i.currency)), ''), SUM(p.amount) FROM invoices i JOIN payments p ON p.invoice_id = "
          "i.id WHERE i.patient_id = ? AND COALESCE(p.is_deleted, 0) = 0 GROUP BY 1",
          {id});
    plain("SELECT SUM(u.quantity_used * u.unit_cost) FROM appointments a JOIN appointment_materials_used u ON "
          "u.appointment_id = a.id WHERE a.patient_id = ? AND a.status = 'completed' AND COALESCE(a.is_deleted, 0) = 0 "
          "AND COALESCE(u.is_deleted, 0) = 0",
          {id});
  }
}

// This month's five most booked services, as one plain statement.
void plain_top_services() {
  plain("WITH scoped AS (SELECT id, appointment_type, service_id FROM appointments WHERE date >= ?1 AND date < ?2 AND "
        "status != 'cancelled' AND COALESCE(is_deleted, 0) = 0), attributed AS (SELECT s.id AS visit, "
        "s.appointment_type AS type, l.service_id AS service FROM scoped s JOIN appointment_services l ON "
        "l.appointment_id = s.id AND COALESCE(l.is_deleted, 0) = 0 UNION SELECT s.id, s.appointment_type, s.service_id "
        "FROM scoped s WHERE NOT EXISTS (SELECT 1 FROM appointment_services l WHERE l.appointment_id = s.id AND "
        "COALESCE(l.is_deleted, 0) = 0)) SELECT v.name, COALESCE(t.type, ''), COUNT(*) AS n FROM attributed t LEFT JOIN "
        "services v ON v.id = t.service GROUP BY 2, 1 ORDER BY n DESC, 1, 2 LIMIT 5",
        {"2026-12-01", "2027-01-01"});
}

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
    {"patient_cost_analysis", "get_patient_cost_analysis", "{}", [] { plain_patient_cost(); }},
    {"top_services_month", "get_top_services", "{}", [] { plain_top_services(); }},
    {"report_summary_month", "get_report_summary", R"({"dateFrom":"2026-12-01","dateTo":"2026-12-31"})",
     [] { plain_summary("2026-12-01", "2026-12-31", "2026-12-01T00:00:00", "2027-01-01T00:00:00"); }},
    {"report_summary_year", "get_report_summary", R"({"dateFrom":"2026-01-01","dateTo":"2026-12-15"})",
     [] { plain_summary("2026-01-01", "2026-12-15", "2026-01-01T00:00:00", "2026-12-16T00:00:00"); }},
    {"report_summary_ten_years", "get_report_summary", R"({"dateFrom":"2017-01-01","dateTo":"2026-12-31"})",
     [] { plain_summary("2017-01-01", "2026-12-31", "2017-01-01T00:00:00", "2027-01-01T00:00:00"); }},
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

// The two inventory boards, as their commands read them: a page of ten and the list's total.
void raw_low_stock() {
  const inv::ItemFilter low{inv::ItemList::LowStock, {}};
  keep(inv::list_items(raw(), low, inv::PageRequest{0, 10}));
  keep(inv::count_items(raw(), low));
}
void raw_expiring_lots() {
  keep(inv::expiring_lots(*setup().host->ctx, raw(), 30, inv::PageRequest{0, 10}));
  keep(inv::expiring_lots(*setup().host->ctx, raw(), 30));
}

// The same reads sent together on as many raw connections as the gateway has workers, each on a
// thread that keeps its connection, until the last one ends: parallel against parallel.
class RawDashboard {
 public:
  static constexpr unsigned kWorkers = 4;  // the gateway host's runtime workers

  RawDashboard() {
    for (const auto& c : kCases) {
      const std::string name = c.name;
      if (name.rfind("audit", 0) == 0 || name == "material_usage_120mo" || name == "traceability_page" ||
          name.rfind("report_summary", 0) == 0)
        continue;
      reads_.push_back(c.raw);
    }
    reads_.push_back(raw_low_stock);
    reads_.push_back(raw_expiring_lots);
    for (unsigned i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { work(); });
  }
  ~RawDashboard() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    go_.notify_all();
    for (auto& t : workers_) t.join();
  }
  void paint() {
    std::unique_lock lock(m_);
    next_ = 0;
    left_ = reads_.size();
    ++round_;
    go_.notify_all();
    done_.wait(lock, [&] { return left_ == 0; });
  }

 private:
  void work() {
    std::uint64_t seen = 0;
    std::unique_lock lock(m_);
    for (;;) {
      go_.wait(lock, [&] { return stop_ || (round_ != seen && next_ < reads_.size()); });
      if (stop_) return;
      const std::size_t at = next_++;
      if (next_ >= reads_.size()) seen = round_;
      lock.unlock();
      reads_[at]();
      lock.lock();
      if (--left_ == 0) done_.notify_all();
    }
  }
  std::vector<void (*)()> reads_;
  std::vector<std::thread> workers_;
  std::mutex m_;
  std::condition_variable go_, done_;
  std::size_t next_ = 0, left_ = 0;
  std::uint64_t round_ = 0;
  bool stop_ = false;
};

void BM_RawDashboardFirstPaint(benchmark::State& state) {
  setup();
  static RawDashboard dashboard;
  static const bool warmed = (dashboard.paint(), true);  // each worker's connection opened once
  (void)warmed;
  for (auto _ : state) dashboard.paint();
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
  // The plain summaries write the local midnights as UTC texts.
  setenv("TZ", "UTC", 1);
  reload_local_time_zone();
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
  std::cout << "generated 200000 patients, 500000 appointments, 400000 used materials, 200000 invoices, 300000 "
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
