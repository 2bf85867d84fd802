#include "app/commands/access.hpp"

#include "access_gate/access_cache.hpp"
#include "core/app_context.hpp"
#include "sync/bookkeeping.hpp"
#include "gateway/common.hpp"
#include "session_state.hpp"

namespace kalvoro::main {
namespace {

struct ActorArgs {
  std::optional<std::string> user_id;
  KALVORO_ARGS(ActorArgs, user_id)
};

}  // namespace

void register_access_commands(CommandRegistry& registry) {
  // None while access is unrestricted.
  registry.command("get_my_permissions", [](std::shared_ptr<access_gate::AccessCache> access) {
    return access->permission_list();
  });

  // The acting user stamped on audit rows comes from the session: the page may only clear it or
  // name the member signed in on this device.
  registry.command("set_active_actor", [](const AppContext& app, std::shared_ptr<session_state::SessionState> session,
                                          ActorArgs a) {
    return db::set_active_actor(app, a.user_id, session->read_session_value());
  });
}

}  // namespace kalvoro::main
