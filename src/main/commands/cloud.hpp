#pragma once
// The cloud account commands: sign-in (register, exchange_desktop_code, auth_me, auth_refresh),
// the remembered sign-in (save/load/clear_remembered_session) and the page's request proxy
// (qv_api_request).
//
// State they read from the application handle:
//   AppContext                 data folder and keyring (remembered sign-in)
//   session_state::SessionState  the session user they set and clear
//   auth::AccessTokenStore     optional: the member's access token, kept in memory for the
//                              program's own cloud calls
//   AccessRefreshHook          optional: recomputes the member's access after the session user
//                              changed
//   TraceLog                   optional: where the steps are traced
//   net::CloudEndpoint         test builds only: replaces the compiled-in cloud address
#include <functional>

#include "main/gateway.hpp"

namespace kalvoro::main {

// Recomputes the signed-in member's access; awaited by every command that sets or clears the
// session user. Registered at start by whoever builds the access refresh.
struct AccessRefreshHook {
  std::function<void()> run;
};

void register_cloud_commands(CommandRegistry& registry);

// Registers the state these commands keep (the access token store, and the session state when the
// program has not registered one yet). Called once at start.
void manage_cloud_state(AppHandle& app);

}  // namespace kalvoro::main
