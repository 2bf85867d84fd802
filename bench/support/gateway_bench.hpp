#pragma once
// A benchmark's gateway: a fresh migrated database filled with the benchmark's data, every command
// registered and full access, the clock fixed where the data needs a "today". One per program.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "database/active_database.hpp"
#include "support/gateway_host.hpp"

namespace kalvoro::bench {

struct GatewayBenchOptions {
  std::string key;  // the PRAGMA key text of the file
  // The wall clock's "now" for the whole run, when reports and stock status depend on it.
  std::optional<std::chrono::system_clock::time_point> wall;
  // Writes the data on one pooled connection.
  std::function<Status(db::Connection&)> fill;
  // Runs after the fill with the connection returned (indexes the program installs on opening).
  std::function<Status(const db::PoolHandle&)> finish;
};

class GatewayBench {
 public:
  // Stops the program on the first error.
  explicit GatewayBench(GatewayBenchOptions options);

  std::string call(const std::string& name, const std::string& args) const;
  db::ConnectOptions options(db::OpenMode mode = db::OpenMode::ReadWrite) const { return host->connect_options(mode); }
  [[noreturn]] static void die(const std::string& e) { testing::exit_with(e); }

  std::unique_ptr<testing::GatewayHost> host;
};

// BEGIN, the statements, COMMIT.
Status exec_in_transaction(db::Connection& c, std::string_view sql);

}  // namespace kalvoro::bench
