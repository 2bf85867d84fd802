#pragma once
// A copy of the shared ten-year practice opened as the program opens its database (encryption check,
// the write-ahead log, the schema runner, the program's opening services and its derived
// structures) in a scratch folder, with every command registered behind full access, the clock at
// the practice's "today". What a benchmark of the program's own answers on the ten-year file starts
// from; its raw side opens plain handles of the same file (`options()`).
#include <filesystem>
#include <memory>
#include <string>

#include "core/app_context.hpp"
#include "database/active_database.hpp"
#include "gateway/app_handle.hpp"
#include "gateway/gateway.hpp"
#include "gateway/runtime.hpp"
#include "store/connect.hpp"
#include "store/pool.hpp"
#include "support/gateway_host.hpp"

namespace kalvoro::bench {

class TenYearHost {
 public:
  // `name` names the scratch folder. Stops the program on a failure.
  explicit TenYearHost(std::string_view name = "kalvoro-ten-year");
  ~TenYearHost();
  TenYearHost(const TenYearHost&) = delete;
  TenYearHost& operator=(const TenYearHost&) = delete;

  // The command's answer; stops the program on an error.
  std::string call(const std::string& name, const std::string& args) const;
  Result<std::string> try_call(const std::string& name, const std::string& args) const;
  db::PoolHandle pool() const;
  // Opens the practice again as the program does, so its next read starts from an empty cache.
  void reopen();
  db::ConnectOptions options(db::OpenMode mode = db::OpenMode::ReadWrite) const;

  testing::ScratchDir dir;
  std::shared_ptr<AppContext> ctx;
  std::filesystem::path file;
  std::shared_ptr<main::AppHandle> app = std::make_shared<main::AppHandle>();
  std::shared_ptr<main::Runtime> runtime = std::make_shared<main::Runtime>(main::RuntimeOptions{4, 2});
  std::shared_ptr<db::ActiveDatabase> active = std::make_shared<db::ActiveDatabase>();
  std::shared_ptr<db::DatabasePool> pools = std::make_shared<db::DatabasePool>();
  std::unique_ptr<main::CommandGateway> gateway;

 private:
  db::PoolHandle open_pool();
};

}  // namespace kalvoro::bench
