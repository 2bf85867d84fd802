#pragma once
// Small pieces every command body uses: a connection to the active database, the current time in
// the form the tables store, and the access refresh that follows writes touching access.
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "core/app_context.hpp"
#include "access_gate/access_cache.hpp"
#include "database/backup_run_lock.hpp"
#include "store/pool.hpp"
#include "gateway/command_binding.hpp"
#include "gateway/gateway.hpp"
#include "session_state.hpp"

namespace kalvoro::main {

// A connection from the active database's pool ("pool" names the state in the error when the
// database holder is not registered yet).
Result<db::PooledConnection> acquire_connection(CommandContext& ctx);

// The active database's pool itself, for the db functions that take their own connections.
Result<db::PoolHandle> database_pool(CommandContext& ctx);

// The current UTC time as created_at/updated_at store it (RFC 3339, "+00:00").
std::string now_text(const AppHandle& app);

// What a command that writes through the write path needs: the device's context, the active
// database's pool and the time of the call.
struct Writer {
  std::shared_ptr<AppContext> context;
  db::PoolHandle pool;
  std::string now;
  const AppContext& app() const { return *context; }
};

// The optional `page` argument of the list commands: `limit` rows after skipping `offset`.
struct PageArg {
  std::int64_t offset = 0;
  std::int64_t limit = 25;
  KALVORO_JSON_RECORD(PageArg, offset, limit)
};
// A limit from 1 to `max_limit` and an offset not below 0, else the error naming the value.
Status check_page(const PageArg& page, std::int64_t max_limit);

// The search arguments of a list command: `query` narrows the list to its matches, at most `limit`
// of them in the list's order. A search answers matches without a total, so it takes no page; a
// limit or codes without a query are refused rather than ignored.
inline constexpr std::int64_t kMaxSearchLimit = 100;
Status check_search(const std::optional<std::string>& query, std::optional<std::int64_t> limit,
                    bool has_page, bool has_codes = false);

// The common arguments: one id.
struct IdArgs {
  std::string id;
  KALVORO_ARGS(IdArgs, id)
};

template <>
inline constexpr std::string_view state_name<AppContext> = "context";
template <>
inline constexpr std::string_view state_name<session_state::SessionState> = "session";
template <>
inline constexpr std::string_view state_name<access_gate::AccessCache> = "access";
template <>
inline constexpr std::string_view state_name<db::BackupRunLock> = "runLock";

// db::PoolHandle: the active database's pool.
template <>
struct Inject<db::PoolHandle> {
  using Holder = db::PoolHandle;
  static Result<Holder> get(CommandContext& ctx) { return database_pool(ctx); }
  static db::PoolHandle& ref(Holder& h) { return h; }
};

// const AppContext&
template <>
struct Inject<AppContext> {
  using Holder = std::shared_ptr<AppContext>;
  static Result<Holder> get(CommandContext& ctx) { return ctx.state<AppContext>(state_name<AppContext>); }
  static AppContext& ref(Holder& h) { return *h; }
};

// db::Connection&: a connection of the active database's pool, held while the handler runs.
template <>
struct Inject<db::Connection> {
  using Holder = db::PooledConnection;
  static Result<Holder> get(CommandContext& ctx);
  static db::Connection& ref(Holder& h) { return h.get(); }
};

template <>
struct Inject<Writer> {
  using Holder = Writer;
  static Result<Holder> get(CommandContext& ctx);
  static Writer& ref(Holder& h) { return h; }
};

// Recomputes the signed-in member's access from the session, member mirror, staff row and role,
// and stores it (announcing a change). Never fails towards the caller.
void refresh_access_role(AppHandle& app);

// Runs `work` (which answers a Result) on the blocking pool, so slow file work and hashing stay off
// the command workers. An exception thrown by `work` becomes an error: `exception_prefix` + its text.
// Call sites keep the awaitable in a named local before co_await: g++ 12 may destroy temporaries of
// an awaited expression twice.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking_result(CommandContext& ctx, F work,
                                                                     std::string exception_prefix = {}) {
  using R = std::invoke_result_t<F&>;
  R done = fail(std::string());
  try {
    auto pending = ctx.runtime().run_blocking(std::move(work));
    done = co_await std::move(pending);
  } catch (const std::exception& e) {
    done = fail(exception_prefix + e.what());
  }
  co_return done;
}

// Registers the access cache and the session state when the program has not yet.
void manage_access_state(AppHandle& app);

// For the sync events "sync://data-updated", "sync://field-updated" and "sync://batch-complete":
// starts a refresh on the runtime when the payload names staff rows, without waiting for it.
void refresh_access_on_staff_change(const std::shared_ptr<AppHandle>& app, Runtime& runtime,
                                    std::string_view payload_json);

class EventBus;

// The setup hook's part for access: refresh_access_on_staff_change on "sync://data-updated",
// "sync://field-updated" and "sync://batch-complete", in that order. `runtime` must outlive `hub`.
void listen_for_staff_changes(EventBus& bus, const std::shared_ptr<AppHandle>& app, Runtime& runtime);

}  // namespace kalvoro::main
