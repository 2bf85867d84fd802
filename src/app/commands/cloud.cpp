/*
 * Puts the cloud sign-in, remembered-session and request-proxy commands on the registry. Each
 * handler collects what it needs from the application state into an environment, then calls into
 * auth or qv_api with it. The environments carry raw pointers, so auth_call() and remember_call()
 * return them together with the shared pointers that own the targets. manage_cloud_state()
 * registers the session and token store these handlers look up.
 */
#include "app/commands/cloud.hpp"

// g++ 12 pairs the coroutine frame's sized delete with the wrong allocation function when it
// inlines Asio's awaitable frames at -O2; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "auth/cloud_auth.hpp"
#include "auth/remembered_session.hpp"
#include "core/app_context.hpp"
#include "app/app_config.hpp"
#include "gateway/common.hpp"
#include "app/commands/gateway_commands.hpp"
#include "net/cloud_endpoint.hpp"
#include "qv_api/qv_api.hpp"
#include "session_state.hpp"

namespace kalvoro::main {

// One compiled-in cloud address for the whole program.
static_assert(kCloudApiBaseUrl == net::kCloudApiBaseUrl);

namespace {

using session_state::SessionState;

// Gives an empty function when there is no TraceLog or it has no append, so the receiver has to
// test it before calling. Otherwise the closure shares ownership of the log.
std::function<void(std::string_view, std::string_view)> trace_of(const CommandContext& ctx) {
  auto log = ctx.app().try_state<TraceLog>();
  if (!log || !log->append) return {};
  return [log](std::string_view tag, std::string_view message) { log->append(tag, message); };
}

std::function<void()> access_refresh_of(const CommandContext& ctx) {
  // Captures the application handle rather than ctx, so the closure doesn't depend on the command
  // context's lifetime.
  return [app = ctx.app_ptr()] { refresh_access_role(*app); };
}

net::CloudEndpoint endpoint_of(const CommandContext& ctx) {
  // The replacement is optional; without one, effective_cloud_endpoint() receives a null pointer.
  auto replacement = ctx.app().try_state<net::CloudEndpoint>();
  return net::effective_cloud_endpoint(replacement.get());
}

// The pieces the sign-in calls need; the shared pointers keep the state alive for the call.
struct AuthCall {
  std::shared_ptr<SessionState> session;
  std::shared_ptr<auth::AccessTokenStore> tokens;
  // Points at the objects owned by the two members above. Moving an AuthCall leaves those pointers
  // valid, but env must not be used after the AuthCall is gone.
  auth::AuthEnv env;
};

// The session state is required and its absence is the error returned. The token store is
// optional: without it env.tokens is null.
Result<AuthCall> auth_call(const CommandContext& ctx) {
  auto session = ctx.state<SessionState>("state");
  if (!session) return fail(session.error());
  AuthCall call{*session, ctx.app().try_state<auth::AccessTokenStore>(), {}};
  call.env.endpoint = endpoint_of(ctx);
  call.env.session = call.session.get();
  call.env.tokens = call.tokens.get();
  call.env.refresh_access = access_refresh_of(ctx);
  call.env.trace = trace_of(ctx);
  return call;
}

struct RememberCall {
  std::shared_ptr<AppContext> app;
  std::shared_ptr<SessionState> session;
  std::shared_ptr<auth::AccessTokenStore> tokens;
  // The keyring pointer belongs to the AppContext in app, and session and tokens to their members,
  // so the whole struct has to stay alive while env is in use.
  auth::RememberEnv env;
};

// Needs AppContext as well as the session state and fails with the first one missing; a missing
// token store only leaves a null pointer.
Result<RememberCall> remember_call(const CommandContext& ctx) {
  auto app = ctx.state<AppContext>("app");
  if (!app) return fail(app.error());
  auto session = ctx.state<SessionState>("state");
  if (!session) return fail(session.error());
  RememberCall call{*app, *session, ctx.app().try_state<auth::AccessTokenStore>(), {}};
  call.env.paths = call.app->paths;
  call.env.keyring = call.app->keyring.get();
  call.env.session = call.session.get();
  call.env.tokens = call.tokens.get();
  call.env.refresh_access = access_refresh_of(ctx);
  return call;
}

}  // namespace

// Looks before it registers, so state the program has already put there stays in use and a second
// call adds nothing.
void manage_cloud_state(AppHandle& app) {
  if (!app.try_state<SessionState>()) app.manage(std::make_shared<SessionState>());
  if (!app.try_state<auth::AccessTokenStore>()) app.manage(std::make_shared<auth::AccessTokenStore>());
}

namespace {

struct RegisterArgs {
  auth::RegisterInput input;
  KALVORO_ARGS(RegisterArgs, input)
};
struct RefreshArgs {
  std::string refresh_token;
  KALVORO_ARGS(RefreshArgs, refresh_token)
};
struct TokenArgs {
  std::string token;
  KALVORO_ARGS(TokenArgs, token)
};
struct CodeArgs {
  std::string code;
  KALVORO_ARGS(CodeArgs, code)
};
struct SaveSessionArgs {
  std::string refresh_token;
  std::string user_json;
  KALVORO_ARGS(SaveSessionArgs, refresh_token, user_json)
};
struct ClearSessionArgs {
  std::optional<bool> sign_out;
  KALVORO_ARGS(ClearSessionArgs, sign_out)
};
struct ProxyArgs {
  qv_api::QvApiRequest req;
  KALVORO_ARGS(ProxyArgs, req)
};

// The remembered refresh token and the user it belongs to, as the page stored them.
struct LoadedSession {
  std::string refresh_token;
  std::string user_json;
  KALVORO_JSON_RECORD(LoadedSession, refresh_token, user_json)
};

using Awaited = boost::asio::awaitable<Result<auth::AuthResult>>;

// The sign-in calls that end with tokens for the page.
template <class Arg, class Call>
Awaited sign_in(CommandContext& ctx, Arg arg, Call call_cloud) {
  // call and arg live in the coroutine frame, which keeps the pointers in call.env valid until the
  // cloud call has finished. ctx is only a reference, so the caller has to keep it alive for as
  // long.
  CO_ASSIGN_OR_RETURN(auto call, auth_call(ctx));
  auto pending = call_cloud(call.env, std::move(arg));
  auto tokens = co_await std::move(pending);
  if (!tokens) co_return fail(tokens.error());
  co_return auth::build_auth_result(std::move(*tokens));
}

}  // namespace

void register_cloud_commands(CommandRegistry& registry) {
  registry.command("register", [](CommandContext& ctx, RegisterArgs a) -> Awaited {
    // This handler is not a coroutine itself: it returns sign_in()'s awaitable, and the input is
    // moved into that frame, so nothing refers to the handler's own arguments afterwards.
    return sign_in(ctx, std::move(a.input), &auth::register_account);
  });

  registry.command("auth_refresh", [](CommandContext& ctx, RefreshArgs a) -> Awaited {
    return sign_in(ctx, std::move(a.refresh_token), &auth::auth_refresh);
  });

  registry.command("auth_me", [](CommandContext& ctx, TokenArgs a) -> boost::asio::awaitable<Result<auth::DesktopUser>> {
    // Doesn't go through sign_in(), because the answer is the user itself and there are no tokens
    // to turn into an AuthResult.
    CO_ASSIGN_OR_RETURN(auto call, auth_call(ctx));
    auto pending = auth::auth_me(call.env, std::move(a.token));
    co_return co_await std::move(pending);
  });

  registry.command("exchange_desktop_code", [](CommandContext& ctx, CodeArgs a) -> Awaited {
    return sign_in(ctx, std::move(a.code), &auth::exchange_desktop_code);
  });

  registry.command("save_remembered_session", [](CommandContext& ctx, SaveSessionArgs a) -> Status {
    ASSIGN_OR_RETURN(auto call, remember_call(ctx));
    return auth::save_remembered_session(call.env, a.refresh_token, a.user_json);
  });

  // Anything that keeps the remembered session from loading answers none: the page then signs in.
  registry.command("load_remembered_session", [](CommandContext& ctx) -> std::optional<LoadedSession> {
    auto call = remember_call(ctx);
    if (!call) return std::nullopt;
    auto loaded = auth::load_remembered_session(call->env);
    if (!loaded) return std::nullopt;
    return LoadedSession{std::move(loaded->refresh_token), std::move(loaded->user_json)};
  });

  registry.command("clear_remembered_session", [](CommandContext& ctx, ClearSessionArgs a) -> Status {
    auto call = remember_call(ctx);
    // An absent sign_out counts as false. The command answers ok even when the state is missing
    // and nothing was cleared, so the page can't tell the two apart.
    if (call) auth::clear_remembered_session(call->env, a.sign_out.value_or(false));
    return ok();
  });

  registry.command("qv_api_request", [](CommandContext& ctx, ProxyArgs a) -> boost::asio::awaitable<Result<qv_api::QvApiResponse>> {
    // Needs only the endpoint and the trace, so the proxy works without session state. env is a
    // local of the coroutine and lasts until the request is done.
    qv_api::QvApiEnv env{endpoint_of(ctx), trace_of(ctx)};
    auto pending = qv_api::qv_api_request(env, std::move(a.req));
    co_return co_await std::move(pending);
  });
}

}  // namespace kalvoro::main
