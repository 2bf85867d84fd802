/*
 * Gives command bodies their database connection, writer and clock, checks list arguments, and
 * keeps the cached access role current. Connections and writers both go through database_pool,
 * which asks the holder again on each call instead of keeping a pool here. A staff change travels
 * from the event bus through a payload check to a task on the runtime, where the role is
 * recomputed. manage_access_state has to come before the first refresh, because a refresh without
 * an access cache does nothing.
 */
#include "gateway/common.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "access_gate/access_refresh.hpp"
#include "core/app_context.hpp"
#include "core/time.hpp"
#include "database/active_database.hpp"
#include "store/substring_search.hpp"
#include "sync/write_path.hpp"
#include "gateway/event_bus.hpp"
#include "session_state.hpp"

namespace kalvoro::main {

Result<db::PooledConnection> acquire_connection(CommandContext& ctx) {
  auto pool = database_pool(ctx);
  if (!pool) return fail(pool.error());
  return (*pool)->acquire();
}

Result<db::PoolHandle> database_pool(CommandContext& ctx) {
  auto holder = ctx.state<db::DatabasePool>("pool");
  if (!holder) return fail(holder.error());
  return (*holder)->take();
}

Result<db::PooledConnection> Inject<db::Connection>::get(CommandContext& ctx) { return acquire_connection(ctx); }

Result<Writer> Inject<Writer>::get(CommandContext& ctx) {
  ASSIGN_OR_RETURN(auto app, Inject<AppContext>::get(ctx));
  ASSIGN_OR_RETURN(auto pool, database_pool(ctx));
  // The time is read once, so all rows a handler stamps from this Writer carry the same moment,
  // however long it runs.
  return Writer{std::move(app), std::move(pool), now_text(ctx.app())};
}

// Prefers the context's clock, so a substituted clock governs stored times too; the system clock
// serves while no context or clock is set.
std::string now_text(const AppHandle& app) {
  auto ctx = app.try_state<AppContext>();
  if (ctx && ctx->clock) return utc_timestamp_now(*ctx->clock);
  return utc_timestamp_now(SystemClock{});
}

// Leaves an instance that is already registered in place, so a repeated call does not drop a cache
// or session others hold.
void manage_access_state(AppHandle& app) {
  if (!app.try_state<access_gate::AccessCache>()) app.manage(std::make_shared<access_gate::AccessCache>());
  if (!app.try_state<session_state::SessionState>()) app.manage(std::make_shared<session_state::SessionState>());
}

void refresh_access_role(AppHandle& app) {
  auto cache = app.try_state<access_gate::AccessCache>();
  if (!cache) return;
  auto session = app.try_state<session_state::SessionState>();
  auto pools = app.try_state<db::DatabasePool>();
  access_gate::AccessRefreshSources sources;
  // A raw pointer, null without a session; the local `session` keeps the object alive until the
  // refresh returns.
  sources.session = session.get();
  // Three outcomes: nullopt when there is no database to ask, a failed Status when no connection
  // could be had, otherwise whatever `read` answers.
  sources.with_database = [pools](const std::function<Status(db::Connection&)>& read) -> std::optional<Status> {
    if (!pools) return std::nullopt;
    auto pool = pools->take();
    if (!pool) return std::nullopt;  // nothing opened yet
    auto conn = (*pool)->acquire();
    if (!conn) return Status(fail(conn.error()));
    return read(conn->get());
  };
  auto ctx = app.try_state<AppContext>();
  access_gate::refresh_access_role(*cache, sources, ctx ? ctx->events.get() : nullptr);
}

void refresh_access_on_staff_change(const std::shared_ptr<AppHandle>& app, Runtime& runtime,
                                    std::string_view payload_json) {
  if (!access_gate::payload_names_staff_rows(payload_json)) return;
  // The task holds its own reference to the application, since it may run after the emitting call
  // has returned.
  boost::asio::post(runtime.executor(), [app] { refresh_access_role(*app); });
}

void listen_for_staff_changes(EventBus& bus, const std::shared_ptr<AppHandle>& app, Runtime& runtime) {
  for (const char* event : {"sync://data-updated", "sync://field-updated", "sync://batch-complete"}) {
    // Each listener keeps its own reference to the application.
    bus.subscribe(event, [app, &runtime](std::string_view payload) { refresh_access_on_staff_change(app, runtime, payload); });
  }
}

// With max_limit 100, limits 1 and 100 pass while 0 and 101 fail. The limit is tested first, so it
// is the one reported when both values are wrong.
Status check_page(const PageArg& page, std::int64_t max_limit) {
  if (page.limit < 1 || page.limit > max_limit)
    return fail(fmt::format("Page limit must be between 1 and {} (got {})", max_limit, page.limit));
  if (page.offset < 0) return fail(fmt::format("Page offset must not be negative (got {})", page.offset));
  return ok();
}

// Without a query, a page alone passes as a plain list. An empty query still counts as given and
// goes on to check_query.
Status check_search(const std::optional<std::string>& query, std::optional<std::int64_t> limit, bool has_page,
                    bool has_codes) {
  if (!query) {
    if (limit) return fail("A limit narrows a search: give the query too");
    if (has_codes) return fail("Codes narrow a search: give the query too");
    return ok();
  }
  if (has_page) return fail("A search answers its first matches: give limit instead of page");
  if (limit && (*limit < 1 || *limit > kMaxSearchLimit))
    return fail(fmt::format("Search limit must be between 1 and {} (got {})", kMaxSearchLimit, *limit));
  return db::search::check_query(*query);
}

}  // namespace kalvoro::main
