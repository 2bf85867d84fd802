// The patient search and the active list over 50,000 generated patients, called through the
// gateway (JSON arguments, gate, pooled connection, record decoding, JSON answer) against the same
// SQL stepped on a raw SQLCipher handle that only reads each column. Prints gateway/raw ratios.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <iostream>
#include <map>

#include "core/app_context.hpp"
#include "db/connect.hpp"
#include "db/migrations/runner.hpp"
#include "db/mod.hpp"
#include "db/patients.hpp"
#include "main/commands/register_all.hpp"
#include "main/gateway.hpp"
#include "support/patient_data.hpp"

namespace {

using namespace kalvoro;
using namespace kalvoro::main;
namespace fs = std::filesystem;
namespace patients = kalvoro::db::patients;

const std::string kKey = "\"x'" + std::string(64, '5') + "'\"";

struct Setup {
  fs::path dir;
  std::shared_ptr<AppContext> ctx;
  std::shared_ptr<AppHandle> app = std::make_shared<AppHandle>();
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(RuntimeOptions{4, 2});
  db::PoolHandle pool;
  std::unique_ptr<CommandGateway> gateway;

  Setup() {
    std::string tmpl = (fs::temp_directory_path() / "kalvoro-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    ctx = AppContext::for_tests(dir / "ctx");
    auto p = db::Pool::open(options(db::OpenMode::ReadWriteCreate), db::active_pool_options());
    if (!p) die(p.error());
    pool = *p;
    if (auto m = db::migrations::run_migrations(pool, ctx.get(), db::migrations::default_capture_hooks()); !m) die(m.error());
    {
      auto c = pool->acquire();
      if (!c) die(c.error());
      if (auto g = kalvoro::bench::generate_patients(c->get()); !g) die(g.error());
      (void)(*c)->exec("ANALYZE");
    }
    app->manage(ctx);
    auto holder = std::make_shared<db::DatabasePool>();
    holder->replace(pool);
    app->manage(holder);
    gateway = std::make_unique<CommandGateway>(app, runtime, make_command_registry());
    gateway->access()->store_result(gateway->access()->draw_ticket(), access_gate::EffectiveAccess{}, nullptr);
  }
  ~Setup() {
    pool->close();
    fs::remove_all(dir);
  }
  static void die(const std::string& e) {
    std::cerr << e << "\n";
    std::exit(1);
  }
  db::ConnectOptions options(db::OpenMode mode = db::OpenMode::ReadWrite) const {
    return db::ConnectOptions{dir / "practice.db", mode, kKey};
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

std::string call(const std::string& name, const std::string& args) {
  std::promise<Result<std::string>> p;
  setup().gateway->invoke(name, args, [&](Result<std::string> r) { p.set_value(std::move(r)); });
  auto r = p.get_future().get();
  if (!r) Setup::die(name + ": " + r.error());
  return std::move(*r);
}

// Steps a statement to the end reading every column, as the least any reader must do.
std::int64_t drain(db::Statement& st) {
  std::int64_t n = 0;
  for (;;) {
    auto row = st.step();
    if (!row || !*row) return n;
    for (int i = 0; i < st.column_count(); ++i) benchmark::DoNotOptimize(st.opt_text(i));
    ++n;
  }
}

struct Case {
  const char* name;
  const char* command;
  std::string args;
  patients::PatientList list;
  std::optional<std::string> query;
  std::optional<patients::PageRequest> page;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      {"search_name_page", "search_patients", R"({"query":"gonzá","page":{"offset":0,"limit":25}})",
       patients::PatientList::Active, "gonzá", patients::PageRequest{0, 25}},
      {"search_no_match_page", "search_patients", R"({"query":"QQQQ9","page":{"offset":0,"limit":25}})",
       patients::PatientList::Active, "QQQQ9", patients::PageRequest{0, 25}},
      {"active_first_page", "get_patients", R"({"page":{"offset":0,"limit":25}})", patients::PatientList::Active,
       std::nullopt, patients::PageRequest{0, 25}},
      {"active_deep_page", "get_patients", R"({"page":{"offset":40000,"limit":25}})", patients::PatientList::Active,
       std::nullopt, patients::PageRequest{40000, 25}},
      {"active_whole_list", "get_patients", "{}", patients::PatientList::Active, std::nullopt, std::nullopt},
  };
  return c;
}

void BM_Gateway(benchmark::State& state, const Case& c) {
  setup();
  for (auto _ : state) benchmark::DoNotOptimize(call(c.command, c.args));
}

void BM_Raw(benchmark::State& state, const Case& c) {
  auto conn = db::open_connection(setup().options());
  if (!conn) Setup::die(conn.error());
  const std::string pattern = c.query ? "%" + patients::escape_like_pattern(*c.query) + "%" : "";
  for (auto _ : state) {
    auto st = conn->prepare(patients::list_sql(c.list, c.query.has_value(), c.page.has_value()));
    int next = 1;
    if (c.query) st->bind(next++, pattern);
    if (c.page) {
      st->bind(next, c.page->limit);
      st->bind(next + 1, c.page->offset);
    }
    benchmark::DoNotOptimize(drain(*st));
    if (c.page) {
      auto count = conn->prepare(patients::count_sql(c.list, c.query.has_value()));
      if (c.query) count->bind(1, pattern);
      benchmark::DoNotOptimize(drain(*count));
    }
  }
}

// The command's own work on one handle (query, records, JSON text) without the gateway, to show
// what the answer's encoding adds to the raw query.
void BM_DirectWholeList(benchmark::State& state) {
  auto conn = db::open_connection(setup().options());
  if (!conn) Setup::die(conn.error());
  for (auto _ : state) {
    auto rows = patients::list_patients(*conn, patients::PatientList::Active, std::nullopt);
    if (!rows) Setup::die(rows.error());
    benchmark::DoNotOptimize(json::dump(json::encode(std::move(*rows))));
  }
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> times, cpu;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      times[r.benchmark_name()] = r.GetAdjustedRealTime();
      cpu[r.benchmark_name()] = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (const auto& c : cases()) {
    benchmark::RegisterBenchmark((std::string("Raw/") + c.name).c_str(), BM_Raw, c)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("Gateway/") + c.name).c_str(), BM_Gateway, c)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("Direct/active_whole_list", BM_DirectWholeList)->Unit(benchmark::kMillisecond);
  setup();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& c : cases()) {
    const std::string raw = std::string("Raw/") + c.name, gw = std::string("Gateway/") + c.name + "/real_time";
    if (reporter.times.count(raw) && reporter.times.count(gw))
      std::cout << c.name << ": gateway/raw = " << reporter.times[gw] / reporter.times[raw] << " (wall)\n";
  }
  benchmark::Shutdown();
  return 0;
}
