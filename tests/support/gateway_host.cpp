/*
 * Builds a command gateway over a migrated database in a scratch folder and tears it down again.
 * create() opens the pool, runs the migrations and passes the pool to start_gateway, which puts it
 * in the DatabasePool holder managed by the app. The host keeps that same holder, so reopen_pool
 * can swap the pool under a live gateway. A process-wide set of scratch folders, guarded by one
 * mutex, lets exit_with remove those whose destructors will not run.
 */
#include "support/gateway_host.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "database/migrations/runner.hpp"
#include "gateway/common.hpp"
#include "app/commands/register_all.hpp"

namespace kalvoro::testing {

namespace fs = std::filesystem;

namespace {

// The scratch folders alive in this process, so that a program ending on an error (exit_with) does
// not leave a half-generated database behind on a shared disk.
std::mutex scratch_mutex;
// The first ScratchDir completes this static inside its own constructor, so the set outlives even
// a static ScratchDir, whose destructor still erases from it.
std::set<fs::path>& live_scratch() {
  static std::set<fs::path> folders;
  return folders;
}

}  // namespace

ScratchDir::ScratchDir(std::string_view prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp overwrites the X's in place, so pattern names the real folder only after success.
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "cannot make a scratch folder under " + pattern);
  path_ = pattern;
  std::lock_guard lock(scratch_mutex);
  live_scratch().insert(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
  std::lock_guard lock(scratch_mutex);
  live_scratch().erase(path_);
}

Result<std::unique_ptr<main::CommandGateway>> start_gateway(const std::shared_ptr<main::AppHandle>& app,
                                                            const std::shared_ptr<main::Runtime>& runtime,
                                                            const std::shared_ptr<AppContext>& ctx,
                                                            db::PoolHandle pool, GatewayAccess access) {
  app->manage(ctx);
  if (access == GatewayAccess::Managed) main::manage_access_state(*app);
  // create() has already managed the host's holder, which is found here; with a second one, pool()
  // and reopen_pool() would miss the pool placed below.
  auto holder = app->try_state<db::DatabasePool>();
  if (!holder) {
    holder = std::make_shared<db::DatabasePool>();
    app->manage(holder);
  }
  if (auto old = holder->replace(std::move(pool))) old->close();
  main::CommandRegistry registry = main::make_command_registry();
  if (!registry.problems().empty()) return fail("command table: " + registry.problems().front());
  auto gateway = std::make_unique<main::CommandGateway>(app, runtime, std::move(registry));
  if (access == GatewayAccess::Everything)
    gateway->access()->store_result(gateway->access()->draw_ticket(), access_gate::EffectiveAccess{}, nullptr);
  return gateway;
}

Result<std::unique_ptr<GatewayHost>> GatewayHost::create(Options options) {
  std::unique_ptr<GatewayHost> host(new GatewayHost(std::move(options)));
  host->ctx = AppContext::for_tests(host->dir.path() / "ctx");
  if (host->options_.prepare_context) host->options_.prepare_context(*host->ctx);
  ASSIGN_OR_RETURN(auto pool, db::Pool::open(host->connect_options(db::OpenMode::ReadWriteCreate),
                                             db::active_pool_options()));
  if (auto m = db::migrations::run_migrations(pool, host->ctx.get(), db::migrations::default_capture_hooks()); !m) {
    // The holder does not have this pool yet, so ~GatewayHost could not close it.
    pool->close();
    return fail("migrations: " + m.error());
  }
  host->app->manage(host->holder);
  ASSIGN_OR_RETURN(host->gateway, start_gateway(host->app, host->runtime, host->ctx, pool, GatewayAccess::Everything));
  return host;
}

GatewayHost::~GatewayHost() {
  // The gateway goes before its pool, and the pool closes before dir, the first member and so the
  // last destroyed, removes the folder.
  gateway.reset();
  if (auto old = holder->replace(nullptr)) old->close();
}

Result<std::string> GatewayHost::call(std::string name, std::string args) const {
  return testing::call(*gateway, std::move(name), std::move(args));
}

db::PoolHandle GatewayHost::pool() const {
  auto p = holder->take();
  return p ? *p : nullptr;
}

Status GatewayHost::reopen_pool() {
  // Opened before the swap, so a failure leaves the old pool in place.
  ASSIGN_OR_RETURN(auto fresh, db::Pool::open(connect_options(), db::active_pool_options()));
  if (auto old = holder->replace(std::move(fresh))) old->close();
  return {};
}

db::ConnectOptions GatewayHost::connect_options(db::OpenMode mode) const {
  return db::ConnectOptions{dir.path() / options_.file_name, mode, options_.key};
}

void exit_with(std::string_view error) {
  std::cerr << error << std::endl;
  {
    // The lock must end before std::exit, which destroys static ScratchDirs on this thread, and
    // their destructors take the same mutex.
    std::lock_guard lock(scratch_mutex);
    for (const auto& folder : live_scratch()) {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  }
  std::exit(1);
}

Result<Drained> drain(db::Statement& statement) {
  Drained d;
  for (;;) {
    ASSIGN_OR_RETURN(const bool row, statement.step());
    if (!row) return d;
    ++d.rows;
    for (int i = 0; i < statement.column_count(); ++i) {
      // NULL adds no bytes: a row of "Rosa", "Díaz" and NULL gives 4 + 5 + 0 = 9, í being two
      // bytes in UTF-8.
      const auto v = statement.opt_text(i);
      d.bytes += v ? v->size() : 0;
    }
  }
}

}  // namespace kalvoro::testing
