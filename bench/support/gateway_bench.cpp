/*
 * Builds the gateway in a fixed order: the host, then the optional fill, then the optional finish,
 * with each result passed through or_exit. Later calls go to that same host.
 */
#include "support/gateway_bench.hpp"

namespace kalvoro::bench {

GatewayBench::GatewayBench(GatewayBenchOptions options) {
  testing::GatewayHost::Options host_options{.key = options.key};
  if (options.wall)
    host_options.prepare_context = [wall = *options.wall](AppContext& ctx) { ctx.manual_clock()->set_wall(wall); };
  host = testing::or_exit(testing::GatewayHost::create(std::move(host_options)), "gateway");
  if (options.fill) {
    // This inner scope gives c up before finish is handed the pool.
    auto c = testing::or_exit(host->pool()->acquire());
    testing::or_exit(options.fill(c.get()), "generate");
  }
  if (options.finish) testing::or_exit(options.finish(host->pool()), "indexes");
}

std::string GatewayBench::call(const std::string& name, const std::string& args) const {
  return testing::or_exit(host->call(name, args), name);
}

Status exec_in_transaction(db::Connection& c, std::string_view sql) {
  if (auto r = c.exec("BEGIN"); !r) return r;
  if (auto r = c.exec(sql); !r) return r;
  return c.exec("COMMIT");
}

}  // namespace kalvoro::bench
