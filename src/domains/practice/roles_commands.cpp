/*
 * Registers the commands that read and change roles and hands each call to the functions in
 * db::roles. Every successful write ends with refresh_access_role, reached by two routes: create
 * and delete take a pooled connection that refreshed gives back first, while update commits a
 * write transaction of its own.
 */
#include "domains/practice/roles_commands.hpp"

#include "core/ids.hpp"
#include "domains/practice/roles.hpp"
#include "gateway/common.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::main {

namespace {

namespace roles = db::roles;

struct CreateArgs {
  roles::CreateRoleInput input;
  KALVORO_ARGS(CreateArgs, input)
};
struct UpdateArgs {
  std::string id;
  roles::UpdateRoleInput input;
  KALVORO_ARGS(UpdateArgs, id, input)
};

// A role change can change what members may do: their access is worked out again once the
// connection is back in the pool.
template <class R>
R refreshed(AppHandle& app, db::PooledConnection& conn, R result) {
  conn.release();
  if (result) refresh_access_role(app);
  return result;
}

}  // namespace

void register_role_commands(CommandRegistry& registry) {
  registry.command("get_roles", [](db::Connection& db) { return roles::get_roles(db); });
  registry.command("get_role", [](db::Connection& db, IdArgs a) { return roles::get_role(db, a.id); });
  registry.command("get_all_roles", [](db::Connection& db) { return roles::get_all_roles(db); });

  registry.command("create_role", [](CommandContext& ctx, CreateArgs a) -> Result<roles::Role> {
    ASSIGN_OR_RETURN(auto conn, acquire_connection(ctx));
    // create_role has returned, with its own transaction behind it, before refreshed releases the
    // connection it ran on.
    auto role = roles::create_role(conn.get(), a.input, "role-" + new_uuid_v4(), now_text(ctx.app()));
    return refreshed(ctx.app(), conn, std::move(role));
  });

  registry.command("update_role", [](CommandContext& ctx, Writer& w, UpdateArgs a) -> Result<bool> {
    {
      // The inner block ends tx before access is worked out again. An error returns from inside
      // the block, so a failed update skips the refresh.
      ASSIGN_OR_RETURN(auto tx, db::WriteTransaction::begin(w.app(), w.pool));
      RETURN_IF_ERROR(roles::update_role(tx, a.id, a.input, w.now));
      RETURN_IF_ERROR(tx.commit());
    }
    refresh_access_role(ctx.app());
    return true;
  });

  registry.command("delete_role", [](CommandContext& ctx, IdArgs a) -> Result<bool> {
    ASSIGN_OR_RETURN(auto conn, acquire_connection(ctx));
    RETURN_IF_ERROR(refreshed(ctx.app(), conn, roles::delete_role(conn.get(), a.id)));
    return true;
  });
}

}  // namespace kalvoro::main
