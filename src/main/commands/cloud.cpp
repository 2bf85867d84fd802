#include "main/commands/cloud.hpp"

// g++ 12 pairs the coroutine frame's sized delete with the wrong allocation function when it
// inlines Asio's awaitable frames at -O2; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "auth/cloud_auth.hpp"
#include "auth/remembered_session.hpp"
#include "core/app_context.hpp"
#include "main/app_config.hpp"
#include "main/commands/common.hpp"
#include "main/commands/gateway_commands.hpp"
#include "net/cloud_endpoint.hpp"
#include "qv_api/qv_api.hpp"
#include "session_state.hpp"

namespace kalvoro::main {

// One compiled-in cloud address for the whole program.
static_assert(kCloudApiBaseUrl == net::kCloudApiBaseUrl);

namespace {

using session_state::SessionState;

std::function<void(std::string_view, std::string_view)> trace_of(const CommandContext& ctx) {
  auto log = ctx.app().try_state<TraceLog>();
  if (!log || !log->append) return {};
  return [log](std::string_view tag, std::string_view message) { log->append(tag, message); };
}

std::function<void()> access_refresh_of(const CommandContext& ctx) {
  return [app = ctx.app_ptr()] { refresh_access_role(*app); };
}

net::CloudEndpoint endpoint_of(const CommandContext& ctx) {
  auto replacement = ctx.app().try_state<net::CloudEndpoint>();
  return net::effective_cloud_endpoint(replacement.get());
}

// The pieces the sign-in calls need; the shared pointers keep the state alive for the call.
struct AuthCall {
  std::shared_ptr<SessionState> session;
  std::shared_ptr<auth::AccessTokenStore> tokens;
  auth::AuthEnv env;
};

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
  auth::RememberEnv env;
};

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

void manage_cloud_state(AppHandle& app) {
  if (!app.try_state<SessionState>()) app.manage(std::make_shared<SessionState>());
  if (!app.try_state<auth::AccessTokenStore>()) app.manage(std::make_shared<auth::AccessTokenStore>());
}

void register_cloud_commands(CommandRegistry& registry) {
  registry.add_coroutine("register", [](CommandContext& ctx) -> boost::asio::awaitable<CommandResult> {
    auto input = ctx.args().required<auth::RegisterInput>("input");
    if (!input) co_return fail(input.error());
    auto call = auth_call(ctx);
    if (!call) co_return fail(call.error());
    auto result = co_await auth::register_account(call->env, *std::move(input));
    if (!result) co_return fail(result.error());
    co_return auth::build_auth_result(*result);
  });

  registry.add_coroutine("auth_refresh", [](CommandContext& ctx) -> boost::asio::awaitable<CommandResult> {
    auto token = ctx.args().required<std::string>("refreshToken");
    if (!token) co_return fail(token.error());
    auto call = auth_call(ctx);
    if (!call) co_return fail(call.error());
    auto result = co_await auth::auth_refresh(call->env, *std::move(token));
    if (!result) co_return fail(result.error());
    co_return auth::build_auth_result(*result);
  });

  registry.add_coroutine("auth_me", [](CommandContext& ctx) -> boost::asio::awaitable<CommandResult> {
    auto token = ctx.args().required<std::string>("token");
    if (!token) co_return fail(token.error());
    auto call = auth_call(ctx);
    if (!call) co_return fail(call.error());
    auto result = co_await auth::auth_me(call->env, *std::move(token));
    if (!result) co_return fail(result.error());
    co_return auth::to_json(*result);
  });

  registry.add_coroutine("exchange_desktop_code", [](CommandContext& ctx) -> boost::asio::awaitable<CommandResult> {
    auto code = ctx.args().required<std::string>("code");
    if (!code) co_return fail(code.error());
    auto call = auth_call(ctx);
    if (!call) co_return fail(call.error());
    auto result = co_await auth::exchange_desktop_code(call->env, *std::move(code));
    if (!result) co_return fail(result.error());
    co_return auth::build_auth_result(*result);
  });

  registry.add_sync("save_remembered_session", [](CommandContext& ctx) -> CommandResult {
    auto token = ctx.args().required<std::string>("refreshToken");
    if (!token) return fail(token.error());
    auto user_json = ctx.args().required<std::string>("userJson");
    if (!user_json) return fail(user_json.error());
    auto call = remember_call(ctx);
    if (!call) return fail(call.error());
    if (auto saved = auth::save_remembered_session(call->env, *token, *user_json); !saved) return fail(saved.error());
    return Json(nullptr);
  });

  registry.add_task("load_remembered_session", [](CommandContext& ctx) -> CommandResult {
    auto call = remember_call(ctx);
    if (!call) return Json(nullptr);
    auto loaded = auth::load_remembered_session(call->env);
    if (!loaded) return Json(nullptr);
    Json out = Json::object();
    out["refresh_token"] = loaded->refresh_token;
    out["user_json"] = loaded->user_json;
    return out;
  });

  registry.add_task("clear_remembered_session", [](CommandContext& ctx) -> CommandResult {
    auto sign_out = ctx.args().optional<bool>("signOut");
    if (!sign_out) return fail(sign_out.error());
    auto call = remember_call(ctx);
    if (!call) return Json(nullptr);
    auth::clear_remembered_session(call->env, sign_out->value_or(false));
    return Json(nullptr);
  });

  registry.add_coroutine("qv_api_request", [](CommandContext& ctx) -> boost::asio::awaitable<CommandResult> {
    auto req = ctx.args().required<qv_api::QvApiRequest>("req");
    if (!req) co_return fail(req.error());
    qv_api::QvApiEnv env{endpoint_of(ctx), trace_of(ctx)};
    co_return co_await qv_api::qv_api_request(env, *std::move(req));
  });
}

}  // namespace kalvoro::main
