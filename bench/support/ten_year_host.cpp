/*
 * Sets up a running copy of the practice for a benchmark: a scratch context with a set clock and
 * the fixture's key, the copied file, the program's own opening, then a gateway over the resulting
 * pool. Commands go through that gateway, while pool() and reopen() work on the pool holder
 * registered in `app`. The constructor therefore points `pools` at that holder once the gateway
 * has started.
 */
#include "support/ten_year_host.hpp"

#include "app/commands/database.hpp"
#include "database/encryption.hpp"
#include "database/open.hpp"
#include "support/ten_year.hpp"

namespace kalvoro::bench {

TenYearHost::TenYearHost(std::string_view name) : dir(name) {
  ctx = AppContext::for_tests(dir.path());
  ctx->manual_clock()->set_wall(ten_year_now());
  db::DatabaseKey key;
  key.fill(0x55);  // the fixture's key
  testing::or_exit(db::store_recovered_database_key(*ctx, key), "key");
  file = ctx->paths.data_dir / "personal.db";
  copy_ten_year_fixture(file);
  auto pool = open_pool();
  app->manage(active);
  // The gateway keeps the pool in a holder of its own, which later openings replace.
  (void)pools->replace(nullptr);
  gateway = testing::or_exit(testing::start_gateway(app, runtime, ctx, pool, testing::GatewayAccess::Everything),
                             "gateway");
  pools = app->try_state<db::DatabasePool>();
}

TenYearHost::~TenYearHost() {
  // The gateway is destroyed before its pool is closed, so no later command can reach a closed
  // pool.
  gateway.reset();
  if (auto p = pools->replace(nullptr)) p->close();
}

db::PoolHandle TenYearHost::open_pool() {
  return testing::or_exit(
      db::open_and_initialize_database(*ctx, *active, *pools, std::nullopt, main::program_opening_services()),
      "the program's opening of the ten-year practice");
}

std::string TenYearHost::call(const std::string& name, const std::string& args) const {
  return testing::or_exit(try_call(name, args), name);
}

Result<std::string> TenYearHost::try_call(const std::string& name, const std::string& args) const {
  return testing::call(*gateway, name, args);
}

// Null when the holder has no pool.
db::PoolHandle TenYearHost::pool() const {
  auto p = pools->take();
  return p ? *p : nullptr;
}

void TenYearHost::reopen() {
  // The program's opening publishes the new pool and closes the one it replaces.
  (void)open_pool();
}

db::ConnectOptions TenYearHost::options(db::OpenMode mode) const { return db::ConnectOptions{file, mode, ten_year_key()}; }

}  // namespace kalvoro::bench
