#pragma once
// One LAN sync device inside the test process: its own folders, in-memory keyring and manual clock
// (AppContext::for_tests), an organization's database opened as the program opens it, the
// coordinator, and what LAN sync reaches of the program, with an io_context run on the test's own
// thread (so its sockets live in the thread's network namespace, see private_network.hpp) and its
// console lines captured.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <variant>

#include "core/app_context.hpp"
#include "database/active_database.hpp"
#include "database/open.hpp"
#include "replication/active_db.hpp"
#include "replication/coordinator.hpp"
#include "replication/lan_host.hpp"
#include "support/temp_dir.hpp"

namespace kalvoro::testing {

class LanDevice {
 public:
  LanDevice(const std::filesystem::path& root, std::string device_id = "0123456789abcdef0123456789abcdef")
      : context(AppContext::for_tests(root, std::move(device_id))) {
    host->context = context;
    host->active_database = active;
    host->executor = io.get_executor();
    host->log = std::make_shared<local_sync::LanLog>(out, err);
    host->api_base_url = "https://api.example.test";
  }

  // Opens `organization_id`'s database (the personal one when none) as the active one.
  void open_database(const std::optional<std::string>& organization_id) {
    auto opened = db::open_and_initialize_database(*context, *active, *pools, organization_id, db::OpeningServices{});
    ASSERT_TRUE(opened.has_value()) << opened.error();
    pool = *opened;
  }

  // Runs `task` on the io_context until it ends (the device's other tasks run meanwhile).
  template <class T>
  T run(boost::asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) result.emplace(std::move(v));
      done = true;
    });
    pump_until([&] { return done; }, limit);
    if (error) std::rethrow_exception(error);
    EXPECT_TRUE(done) << "the task did not end in time";
    if (!result) return T{};
    return std::move(*result);
  }
  void run(boost::asio::awaitable<void> task, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    bool done = false;
    std::exception_ptr error;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    pump_until([&] { return done; }, limit);
    if (error) std::rethrow_exception(error);
    EXPECT_TRUE(done) << "the task did not end in time";
  }

  // Runs the io_context until `ready` holds or `limit` passed.
  template <class Ready>
  bool pump_until(Ready ready, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ready() && std::chrono::steady_clock::now() < until) {
      if (io.stopped()) io.restart();
      io.run_for(std::chrono::milliseconds(10));
    }
    return ready();
  }
  // Runs for `d` whatever happens.
  void pump_for(std::chrono::milliseconds d) {
    pump_until([] { return false; }, d);
  }
  // Whether every task of the device ended within `limit` (nothing left to run).
  bool drains_within(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      io.restart();
      io.run_for(std::chrono::milliseconds(50));
      if (io.stopped()) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
    }
  }

  local_sync::StartRequest request(std::string organization_id = "org-1", std::string page_id = "page-uuid-1") const {
    local_sync::StartRequest r;
    r.device_id = std::move(page_id);
    r.organization_id = std::move(organization_id);
    r.user_id = "user-1";
    r.user_display_name = "Ana";
    return r;
  }
  Status start(std::string organization_id = "org-1", std::string page_id = "page-uuid-1") {
    return run(local_sync::local_sync_start(coordinator, host, request(std::move(organization_id), std::move(page_id))));
  }
  void stop() { run(local_sync::local_sync_stop(coordinator, host)); }
  local_sync::LocalSyncStatus status() { return run(local_sync::local_sync_status(coordinator)); }
  // The nested states never change place, only their contents; reach them through their locks.
  local_sync::SharedCoordinatorState coordinator_state() const { return state_; }
  std::shared_ptr<local_sync::RwLocked<local_sync::LocalSyncState>> sync_state() const { return sync_; }
  // A copy of the live status, taken under its read lock.
  local_sync::LocalSyncState snapshot() { return run(copy_of(sync_)); }
  // Changes the live status under its write lock.
  template <class F>
  void edit(F f) {
    run(edit_of(sync_, std::function<void(local_sync::LocalSyncState&)>(std::move(f))));
  }
  // Runs `f` on the coordinator's state under its write lock (waiting for a loop cycle to end).
  template <class F>
  void edit_coordinator(F f) {
    run(edit_of(state_, std::function<void(local_sync::CoordinatorState&)>(std::move(f))));
  }

  template <class T>
  static boost::asio::awaitable<T> copy_of(std::shared_ptr<local_sync::RwLocked<T>> shared) {
    auto pending = shared->read();
    auto r = co_await std::move(pending);
    co_return *r;
  }
  template <class T>
  static boost::asio::awaitable<void> edit_of(std::shared_ptr<local_sync::RwLocked<T>> shared,
                                              std::function<void(T&)> f) {
    auto pending = shared->write();
    auto w = co_await std::move(pending);
    f(*w);
  }

  boost::asio::io_context io;
  std::ostringstream out, err;
  std::shared_ptr<AppContext> context;
  std::shared_ptr<db::ActiveDatabase> active = std::make_shared<db::ActiveDatabase>();
  std::shared_ptr<db::DatabasePool> pools = std::make_shared<db::DatabasePool>();
  db::PoolHandle pool;
  std::shared_ptr<local_sync::LanSyncHost> host = std::make_shared<local_sync::LanSyncHost>();
  std::shared_ptr<local_sync::ManagedCoordinator> coordinator = std::make_shared<local_sync::ManagedCoordinator>();

 private:
  local_sync::SharedCoordinatorState state_ = (*coordinator->try_read())->state;
  std::shared_ptr<local_sync::RwLocked<local_sync::LocalSyncState>> sync_ = (*state_->try_read())->sync_state;
};

// A case on one device whose organization "org-1" is open, with a pool of the test's own on its file
// (closed at the end) and the statements the checks run on it.
class OrgDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d.open_database("org-1");
    ASSERT_FALSE(HasFatalFailure());
    auto opened = local_sync::open_active_db_pool(*d.host);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    pool = *opened;
  }
  void TearDown() override {
    if (pool) pool->close();
  }

  void sql(const std::string& text) {
    auto conn = pool->acquire();
    ASSERT_TRUE(conn.has_value()) << conn.error();
    auto r = (*conn)->exec(text);
    ASSERT_TRUE(r.has_value()) << r.error() << "\n" << text;
  }
  // The one text value `query` reads, or none.
  std::optional<std::string> text(const std::string& query) {
    auto conn = pool->acquire();
    EXPECT_TRUE(conn.has_value());
    auto v = (*conn)->query_value(query);
    EXPECT_TRUE(v.has_value()) << v.error();
    if (!v || !*v || !std::holds_alternative<std::string>(**v)) return std::nullopt;
    return std::get<std::string>(**v);
  }

  TempDir dir;
  LanDevice d{dir.path()};
  db::PoolHandle pool;
};

}  // namespace kalvoro::testing
