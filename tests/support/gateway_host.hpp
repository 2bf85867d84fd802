#pragma once
// A command gateway over a real encrypted database in a pool, every command registered: what the
// command tests and the benchmarks that call commands both start from. No test framework here, so
// the benchmark programs link it as they are.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/app_context.hpp"
#include "core/result.hpp"
#include "database/active_database.hpp"
#include "gateway/app_handle.hpp"
#include "gateway/gateway.hpp"
#include "gateway/runtime.hpp"
#include "support/gateway_call.hpp"

namespace kalvoro::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix = "kalvoro-bench");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Who the gateway lets through: the access state the program keeps (a test signs a member in), or
// everything, as a member holding every right (what a benchmark measures).
enum class GatewayAccess { Managed, Everything };

// Registers every command and builds the gateway over `pool`, managing the context and the pool in
// `app` first. Fails with the registry's first problem.
Result<std::unique_ptr<main::CommandGateway>> start_gateway(const std::shared_ptr<main::AppHandle>& app,
                                                            const std::shared_ptr<main::Runtime>& runtime,
                                                            const std::shared_ptr<AppContext>& ctx,
                                                            db::PoolHandle pool, GatewayAccess access);

// A migrated database file of its own in a scratch folder and a gateway over it, full access.
class GatewayHost {
 public:
  struct Options {
    std::string key;  // the PRAGMA key text of the file
    std::string file_name = "practice.db";
    // Runs before the schema is brought up to date (a benchmark sets the clock here).
    std::function<void(AppContext&)> prepare_context;
  };
  static Result<std::unique_ptr<GatewayHost>> create(Options options);
  ~GatewayHost();

  // The command's answer text or its error.
  Result<std::string> call(std::string name, std::string args = "{}") const;
  // The pool commands run on now.
  db::PoolHandle pool() const;
  // Puts a freshly opened pool in place: the next command reads through an empty page cache.
  Status reopen_pool();
  db::ConnectOptions connect_options(db::OpenMode mode = db::OpenMode::ReadWrite) const;

  ScratchDir dir;
  std::shared_ptr<AppContext> ctx;
  std::shared_ptr<main::AppHandle> app = std::make_shared<main::AppHandle>();
  std::shared_ptr<main::Runtime> runtime = std::make_shared<main::Runtime>(main::RuntimeOptions{4, 2});
  std::shared_ptr<db::DatabasePool> holder = std::make_shared<db::DatabasePool>();
  std::unique_ptr<main::CommandGateway> gateway;

 private:
  explicit GatewayHost(Options options) : options_(std::move(options)) {}
  Options options_;
};

// Steps a statement to its end reading every column as text, the least any reader of the rows must
// do: the rows and the bytes of text read.
struct Drained {
  std::int64_t rows = 0;
  std::size_t bytes = 0;
};
Result<Drained> drain(db::Statement& statement);

// A program without a test framework stops at its first error: the error on standard error, every
// scratch folder still alive removed, exit 1.
[[noreturn]] void exit_with(std::string_view error);
template <class T>
T or_exit(Result<T> r, std::string_view what = {}) {
  if (!r) exit_with(what.empty() ? r.error() : std::string(what) + ": " + r.error());
  return std::move(*r);
}
inline void or_exit(Status s, std::string_view what = {}) {
  if (!s) exit_with(what.empty() ? s.error() : std::string(what) + ": " + s.error());
}

}  // namespace kalvoro::testing
