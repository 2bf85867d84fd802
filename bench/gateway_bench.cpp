// What the gateway adds to a call (decode, gate, dispatch, encode) over calling the command body
// directly, and how many calls per second it carries with 16 callers at once.
#include <benchmark/benchmark.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "gateway/gateway.hpp"

namespace {

using namespace kalvoro;
using namespace kalvoro::main;

// The trivial command: read one text argument and echo it.
CommandResult echo_body(const std::string& id) { return Json(id); }

CommandRegistry make_registry() {
  CommandRegistry r;
  auto h = [](CommandContext& ctx) -> CommandResult {
    auto id = ctx.args().required<std::string>("id");
    if (!id) return fail(id.error());
    return echo_body(*id);
  };
  r.add_sync("local_sync_get_org_hash", h);  // answers on the calling thread
  r.add_task("get_role", h);                 // runs on a worker
  return r;
}

struct Setup {
  std::shared_ptr<AppHandle> app = std::make_shared<AppHandle>();
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(RuntimeOptions{8, 2});
  CommandGateway gateway{app, runtime, make_registry()};
  explicit Setup(bool restricted) {
    access_gate::EffectiveAccess a;
    if (restricted) a = access_gate::PermissionSet{"billing:view"};
    gateway.access()->store_result(gateway.access()->draw_ticket(), a, nullptr);
  }
};

const std::string kArgs = R"({"id":"role-0123456789"})";

void BM_DirectCall(benchmark::State& state) {
  std::string id = "role-0123456789";
  for (auto _ : state) {
    auto r = echo_body(id);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DirectCall);

// Baseline that does the same JSON work without the gateway: parse, read, answer, encode.
void BM_DirectCallWithJson(benchmark::State& state) {
  for (auto _ : state) {
    auto args = Json::parse(kArgs);
    auto r = echo_body(args["id"].get<std::string>());
    auto text = r->value.dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_DirectCallWithJson);

void BM_GatewaySync(benchmark::State& state) {
  Setup s(state.range(0) != 0);
  for (auto _ : state) {
    std::string out;
    s.gateway.invoke("local_sync_get_org_hash", kArgs, [&](Result<std::string> r) { out = std::move(*r); });
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_GatewaySync)->Arg(0)->Arg(1)->ArgName("restricted");

void BM_GatewayTask(benchmark::State& state) {
  Setup s(state.range(0) != 0);
  for (auto _ : state) {
    std::promise<Result<std::string>> p;
    s.gateway.invoke("get_role", kArgs, [&](Result<std::string> r) { p.set_value(std::move(r)); });
    auto r = p.get_future().get();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GatewayTask)->Arg(0)->Arg(1)->ArgName("restricted");

// 16 callers at once, each waiting for its own answer before its next call. One iteration is
// 16 x 1000 calls; calls_per_second counts them all.
void BM_GatewayTask16Callers(benchmark::State& state) {
  Setup s(true);
  constexpr int kCallers = 16;
  constexpr int kCallsEach = 1000;
  for (auto _ : state) {
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&] {
        for (int i = 0; i < kCallsEach; ++i) {
          std::promise<Result<std::string>> p;
          s.gateway.invoke("get_role", kArgs, [&](Result<std::string> r) { p.set_value(std::move(r)); });
          auto r = p.get_future().get();
          benchmark::DoNotOptimize(r);
        }
      });
    }
    for (auto& t : callers) t.join();
  }
  state.counters["calls_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kCallers * kCallsEach, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GatewayTask16Callers)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
