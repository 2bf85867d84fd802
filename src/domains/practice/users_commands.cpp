#include "domains/practice/users_commands.hpp"

#include <cstdio>

#include "domains/practice/auth.hpp"
#include "gateway/common.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::main {

namespace {

struct UpdateArgs {
  std::string id;
  db::auth::UpdateUserInput input;
  KALVORO_ARGS(UpdateArgs, id, input)
};
struct ResetPasswordArgs {
  std::string user_id;
  std::string new_password;
  KALVORO_ARGS(ResetPasswordArgs, user_id, new_password)
};

}  // namespace

void register_user_commands(CommandRegistry& registry) {
  registry.command("get_users", [](db::Connection& db) { return db::auth::get_users(db); });

  registry.command("update_user", [](Writer& w, UpdateArgs a) -> Result<bool> {
    ASSIGN_OR_RETURN(auto tx, db::WriteTransaction::begin(w.app(), w.pool));
    RETURN_IF_ERROR(db::auth::update_user(tx, a.id, a.input, w.now));
    RETURN_IF_ERROR(tx.commit());
    return true;
  });

  registry.command("delete_user", [](Writer& w, IdArgs a) -> Result<bool> {
    ASSIGN_OR_RETURN(auto tx, db::WriteTransaction::begin(w.app(), w.pool));
    RETURN_IF_ERROR(db::auth::delete_user(tx, a.id));
    RETURN_IF_ERROR(tx.commit());
    return true;
  });

  registry.command("reset_password", [](CommandContext& ctx, ResetPasswordArgs a) -> boost::asio::awaitable<Result<bool>> {
    CO_ASSIGN_OR_RETURN(auto app, ctx.state<AppContext>(state_name<AppContext>));
    CO_ASSIGN_OR_RETURN(auto pool, database_pool(ctx));

    // bcrypt at cost 12 takes a noticeable fraction of a second: keep it off the command workers.
    // Named locals only around co_await: g++ 12 may destroy temporaries of an awaited expression twice.
    auto work = [pw = std::move(a.new_password)] { return db::auth::validate_and_hash_password(pw); };
    auto pending = run_blocking_result(ctx, std::move(work), "hash task join error: ");
    Result<std::string> hash = co_await std::move(pending);
    if (!hash) co_return fail(hash.error());

    {
      CO_ASSIGN_OR_RETURN(auto tx, db::WriteTransaction::begin(*app, pool));
      CO_RETURN_IF_ERROR(db::auth::store_password_hash(tx, a.user_id, *hash, now_text(ctx.app())));
      CO_RETURN_IF_ERROR(tx.commit());
    }

    // Peers learn of the new hash at once; a failure here only warns, the change is stored.
    Status sent = fail(std::string("Not connected to any sync network"));
    if (auto broadcaster = ctx.app().try_state<UserRowBroadcaster>(); broadcaster && broadcaster->send) {
      sent = broadcaster->send(ctx.app(), a.user_id);
    }
    if (!sent) std::fprintf(stderr, "Warning: failed to propagate password change to peers: %s\n", sent.error().c_str());
    co_return true;
  });
}

}  // namespace kalvoro::main
