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
//   TraceLog                   optional: where the steps are traced
//   net::CloudEndpoint         test builds only: replaces the compiled-in cloud address
#include "gateway/gateway.hpp"

namespace kalvoro::main {

void register_cloud_commands(CommandRegistry& registry);

// Registers the state these commands keep (the access token store, and the session state when the
// program has not registered one yet). Called once at start.
// Every command that sets or clears the session user recomputes the member's access before it
// answers (refresh_access_role of commands/common.hpp).
void manage_cloud_state(AppHandle& app);

}  // namespace kalvoro::main
