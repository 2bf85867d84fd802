#include "main/commands/users.hpp"

#include <cstdio>

#include "main/commands/common.hpp"

namespace kalvoro::main {
namespace {

struct UpdateUserInput {
  std::optional<std::string> email;
  std::optional<std::string> staff_id;
  std::optional<std::string> role;
  std::optional<std::vector<std::string>> permissions;
  std::optional<bool> is_active;
  KALVORO_JSON_RECORD(UpdateUserInput, email, staff_id, role, permissions, is_active)
};

Result<db::auth::SyncBookkeeping> bookkeeping(CommandContext& ctx) {
  auto app = ctx.state<AppContext>("app");
  if (!app) return fail(app.error());
  return user_bookkeeping(*app);
}

}  // namespace

void register_user_commands(CommandRegistry& registry) {
  registry.add_task("get_users", [](CommandContext& ctx) -> CommandResult {
    auto conn = acquire_connection(ctx);
    if (!conn) return fail(conn.error());
    return db::auth::get_users(conn->get());
  });


  registry.add_task("update_user", [](CommandContext& ctx) -> CommandResult {
    auto args = ctx.args().decode<std::string, UpdateUserInput>({"id", "input"});
    if (!args) return fail(args.error());
    auto& [id, input] = *args;
    auto sync = bookkeeping(ctx);
    if (!sync) return fail(sync.error());
    auto conn = acquire_connection(ctx);
    if (!conn) return fail(conn.error());
    db::auth::UpdateUserInput in{input.email, input.staff_id, input.role, input.permissions, input.is_active};
    if (auto r = db::auth::update_user(conn->get(), id, in, now_text(ctx.app()), *sync); !r) return fail(r.error());
    return Json(true);
  });

  registry.add_task("delete_user", [](CommandContext& ctx) -> CommandResult {
    auto id = ctx.args().required<std::string>("id");
    if (!id) return fail(id.error());
    auto sync = bookkeeping(ctx);
    if (!sync) return fail(sync.error());
    auto conn = acquire_connection(ctx);
    if (!conn) return fail(conn.error());
    if (auto r = db::auth::delete_user(conn->get(), *id, *sync); !r) return fail(r.error());
    return Json(true);
  });

  registry.add_coroutine("reset_password", [](CommandContext& ctx) -> boost::asio::awaitable<CommandResult> {
    auto args = ctx.args().decode<std::string, std::string>({"userId", "newPassword"});
    if (!args) co_return fail(args.error());
    // No structured bindings here: g++ 12 mishandles them inside coroutines.
    std::string user_id = std::get<0>(*args);
    std::string password = std::get<1>(*args);
    auto sync = bookkeeping(ctx);
    if (!sync) co_return fail(sync.error());

    // bcrypt at cost 12 takes a noticeable fraction of a second: keep it off the command workers.
    // Named locals only around co_await: g++ 12 may destroy temporaries of an awaited expression twice.
    auto work = [pw = std::move(password)] { return db::auth::validate_and_hash_password(pw); };
    auto pending = run_blocking_result(ctx, std::move(work), "hash task join error: ");
    Result<std::string> hash = co_await std::move(pending);
    if (!hash) co_return fail(hash.error());

    {
      auto conn = acquire_connection(ctx);
      if (!conn) co_return fail(conn.error());
      auto stored = db::auth::store_password_hash(conn->get(), user_id, *hash, now_text(ctx.app()), *sync);
      if (!stored) co_return fail(stored.error());
    }

    // Peers learn of the new hash at once; a failure here only warns, the change is stored.
    Status sent = fail(std::string("Not connected to any sync network"));
    if (auto broadcaster = ctx.app().try_state<UserRowBroadcaster>(); broadcaster && broadcaster->send) {
      sent = broadcaster->send(ctx.app(), user_id);
    }
    if (!sent) std::fprintf(stderr, "Warning: failed to propagate password change to peers: %s\n", sent.error().c_str());
    co_return Json(true);
  });
}

}  // namespace kalvoro::main
