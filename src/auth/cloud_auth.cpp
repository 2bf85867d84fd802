#include "auth/cloud_auth.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "net/http.hpp"
#include "net/json_reply.hpp"

namespace kalvoro::auth {
namespace {

using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;
using net::HttpError;
using net::HttpErrorKind;
using net::HttpResponse;

// ---- reading records --------------------------------------------------------------------------

Result<std::string> text_field(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return fail(fmt::format("invalid type: {}, expected a string for `{}`", it->type_name(), key));
  return it->get<std::string>();
}

Result<std::optional<std::string>> optional_text_field(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(fmt::format("invalid type: {}, expected a string for `{}`", it->type_name(), key));
  return std::optional<std::string>{it->get<std::string>()};
}

Status expect_object(const nlohmann::json& v, std::string_view what) {
  if (!v.is_object()) return fail(fmt::format("invalid type: {}, expected {}", v.type_name(), what));
  return ok();
}

// The reply envelope, with its data record read by `read_data` when present.
template <class Data>
struct Envelope {
  bool success = false;
  std::optional<Data> data;
  std::optional<std::string> error_message;
};

template <class Data, class ReadData>
Result<Envelope<Data>> read_envelope(std::string_view text, ReadData read_data) {
  auto parsed = net::parse_reply_json(text);
  if (!parsed) return fail(parsed.error());
  const auto& root = *parsed;
  if (auto s = expect_object(root, "the reply envelope"); !s) return fail(s.error());
  Envelope<Data> env;
  auto success = root.find("success");
  if (success == root.end()) return fail("missing field `success`");
  if (!success->is_boolean()) return fail(fmt::format("invalid type: {}, expected a boolean for `success`", success->type_name()));
  env.success = success->get<bool>();
  if (auto d = root.find("data"); d != root.end() && !d->is_null()) {
    auto data = read_data(*d);
    if (!data) return fail(data.error());
    env.data = *std::move(data);
  }
  if (auto e = root.find("error"); e != root.end() && !e->is_null()) {
    if (auto s = expect_object(*e, "the error record"); !s) return fail(s.error());
    auto message = text_field(*e, "message");
    if (!message) return fail(message.error());
    env.error_message = *std::move(message);
  }
  return env;
}

Result<AuthTokens> read_exchange_data(const nlohmann::json& v) {
  if (auto s = expect_object(v, "the tokens record"); !s) return fail(s.error());
  AuthTokens t;
  auto at = text_field(v, "accessToken");
  if (!at) return fail(at.error());
  auto rt = text_field(v, "refreshToken");
  if (!rt) return fail(rt.error());
  auto u = v.find("user");
  if (u == v.end()) return fail("missing field `user`");
  auto user = read_desktop_user(*u);
  if (!user) return fail(user.error());
  return AuthTokens{*std::move(at), *std::move(rt), *std::move(user)};
}

struct RefreshData {
  std::string access_token;
  std::string refresh_token;
};
Result<RefreshData> read_refresh_data(const nlohmann::json& v) {
  if (auto s = expect_object(v, "the tokens record"); !s) return fail(s.error());
  auto at = text_field(v, "accessToken");
  if (!at) return fail(at.error());
  auto rt = text_field(v, "refreshToken");
  if (!rt) return fail(rt.error());
  return RefreshData{*std::move(at), *std::move(rt)};
}

Result<DesktopUser> read_me_data(const nlohmann::json& v) {
  if (auto s = expect_object(v, "the user record"); !s) return fail(s.error());
  auto u = v.find("user");
  if (u == v.end()) return fail("missing field `user`");
  return read_desktop_user(*u);
}

// ---- sending ----------------------------------------------------------------------------------

void trace(const AuthEnv& env, std::string_view tag, std::string_view message) {
  if (env.trace) env.trace(tag, message);
}

bool is_2xx(long status) { return status >= 200 && status <= 299; }

net::HttpRequest json_request(const AuthEnv& env, std::string method, std::string_view path,
                              const std::optional<nlohmann::json>& body, const std::string* bearer) {
  net::HttpRequest r;
  r.method = std::move(method);
  r.url = env.endpoint.base_url + std::string(path);
  if (body) {
    // nlohmann::json keeps object keys sorted, which is the order the cloud expects the fields in.
    r.body = body->dump();
    r.headers.emplace_back("Content-Type", "application/json");
  }
  if (bearer) r.headers.emplace_back("Authorization", "Bearer " + *bearer);
  return r;
}

net::HttpOptions options_for(const AuthEnv& env, ms limit) {
  net::HttpOptions o;
  o.total_limit = limit;
  o.ca_file = env.endpoint.ca_file;
  // Sign-in calls stay on the API host.
  auto api = net::parse_url(env.endpoint.base_url);
  o.redirects.allow = [api](std::string_view url) -> std::optional<std::string> {
    auto to = net::parse_url(url);
    if (!api || !to || to->host != api->host || to->port != api->port) return "the address is not the API host";
    return std::nullopt;
  };
  return o;
}

// The answer for a failure before the reply's status arrived.
std::string transport_text(const HttpError& e) {
  if (e.kind == HttpErrorKind::Init) return "HTTP client init failed: " + e.detail;
  return "Network error: " + e.detail;
}

// The kind of a failure before the reply's status arrived: the page tells a network fault by it.
ErrorKind transport_kind(const HttpError& e) {
  if (e.kind == HttpErrorKind::Timeout) return ErrorKind::Timeout;
  return e.kind == HttpErrorKind::Transport ? ErrorKind::Unreachable : ErrorKind::Failed;
}

std::string body_text(const HttpResponse& r) {
  if (r.body_error) return {};
  return net::decode_body_text(r.body, r.content_type);
}

void on_success(const AuthEnv& env, const std::string& user_id, const std::string& access_token) {
  if (env.session) env.session->set_session_value(user_id);
  if (env.tokens) env.tokens->set(access_token);
  if (env.refresh_access) env.refresh_access();
}

std::string budget_text(ms budget) {
  if (budget.count() % 1000 == 0) return fmt::format("{}s", budget.count() / 1000);
  return fmt::format("{}ms", budget.count());
}

}  // namespace

// ---- records ----------------------------------------------------------------------------------

Result<DesktopUser> read_desktop_user(const nlohmann::json& v) {
  if (auto s = expect_object(v, "the user record"); !s) return fail(s.error());
  DesktopUser u;
  auto id = text_field(v, "id");
  if (!id) return fail(id.error());
  auto email = text_field(v, "email");
  if (!email) return fail(email.error());
  u.id = *std::move(id);
  u.email = *std::move(email);
  for (auto [key, slot] : {std::pair{"firstName", &u.first_name}, std::pair{"lastName", &u.last_name},
                           std::pair{"systemRole", &u.system_role}, std::pair{"preferredLanguage", &u.preferred_language}}) {
    auto value = optional_text_field(v, key);
    if (!value) return fail(value.error());
    *slot = *std::move(value);
  }
  return u;
}

AuthResult build_auth_result(AuthTokens t) {
  return AuthResult{std::move(t.user), std::move(t.access_token), std::move(t.refresh_token)};
}

// ---- commands ---------------------------------------------------------------------------------

boost::asio::awaitable<Result<AuthTokens>> register_account(const AuthEnv& env, RegisterInput input) {
  nlohmann::json body = {{"email", input.email},
                         {"firstName", input.first_name},
                         {"lastName", input.last_name},
                         {"password", input.password}};
  if (input.preferred_language == "en" || input.preferred_language == "es") {
    body["preferredLanguage"] = *input.preferred_language;
  }
  auto reply = co_await net::send_http_async(json_request(env, "POST", "/auth/register", body, nullptr),
                                             options_for(env, env.endpoint.request_limit));
  if (!reply) co_return fail(transport_text(reply.error()), transport_kind(reply.error()));
  switch (reply->status) {
    case 400: co_return fail("REGISTER_INVALID", ErrorKind::Invalid);
    case 403: co_return fail("REGISTER_BLOCKED", ErrorKind::Denied);
    case 409: co_return fail("REGISTER_EMAIL_EXISTS", ErrorKind::Unique);
    case 429: co_return fail("REGISTER_RATE_LIMITED", ErrorKind::RateLimited);
    default: break;
  }
  if (!is_2xx(reply->status)) co_return fail(fmt::format("REGISTER_FAILED: HTTP {}: {}", reply->status, body_text(*reply)));
  if (reply->body_error) co_return fail("Parse error: " + reply->body_error->detail);
  auto env_reply = read_envelope<AuthTokens>(reply->body, read_exchange_data);
  if (!env_reply) co_return fail("Parse error: " + env_reply.error());
  if (!env_reply->success) co_return fail(env_reply->error_message.value_or("REGISTER_FAILED"));
  if (!env_reply->data) co_return fail("REGISTER_FAILED: no data");
  on_success(env, env_reply->data->user.id, env_reply->data->access_token);
  co_return *std::move(env_reply->data);
}

boost::asio::awaitable<Result<AuthTokens>> auth_refresh(const AuthEnv& env, std::string refresh_token) {
  trace(env, "rs:auth_refresh_enter", fmt::format("rtLen={}", refresh_token.size()));
  const ms budget = env.endpoint.refresh_budget;
  const auto deadline = Clock::now() + budget;
  auto combined_timeout = [&]() -> Result<AuthTokens> {
    trace(env, "rs:auth_refresh_combined_timeout", budget_text(budget));
    return fail("REFRESH_FAILED");
  };
  // Each request gets its own limit, cut short by what is left of the budget.
  auto limit_now = [&](bool& budget_bound) {
    auto left = std::chrono::duration_cast<ms>(deadline - Clock::now());
    budget_bound = left < env.endpoint.request_limit;
    return std::max(ms(1), std::min(left, env.endpoint.request_limit));
  };

  bool bound = false;
  nlohmann::json body = {{"refreshToken", refresh_token}};
  auto reply = co_await net::send_http_async(json_request(env, "POST", "/auth/refresh", body, nullptr),
                                             options_for(env, limit_now(bound)));
  if (!reply) {
    if (bound && reply.error().kind == HttpErrorKind::Timeout) co_return combined_timeout();
    auto text = transport_text(reply.error());
    trace(env, "rs:auth_refresh_network_err", text);
    co_return fail(text);
  }
  trace(env, "rs:auth_refresh_status", std::to_string(reply->status));
  if (reply->status == 401 || reply->status == 403) co_return fail("REFRESH_REJECTED");
  if (!is_2xx(reply->status)) co_return fail("REFRESH_FAILED");
  if (reply->body_error) {
    if (bound && reply->body_error->kind == HttpErrorKind::Timeout) co_return combined_timeout();
    auto text = "Parse error: " + reply->body_error->detail;
    trace(env, "rs:auth_refresh_parse_err", text);
    co_return fail(text);
  }
  auto refreshed = read_envelope<RefreshData>(reply->body, read_refresh_data);
  if (!refreshed) {
    auto text = "Parse error: " + refreshed.error();
    trace(env, "rs:auth_refresh_parse_err", text);
    co_return fail(text);
  }
  if (!refreshed->success) co_return fail(refreshed->error_message.value_or("REFRESH_FAILED"));
  if (!refreshed->data) co_return fail("REFRESH_FAILED");
  RefreshData tokens = *std::move(refreshed->data);
  trace(env, "rs:auth_refresh_tokens",
        fmt::format("atLen={} rtLen={}", tokens.access_token.size(), tokens.refresh_token.size()));

  if (Clock::now() >= deadline) co_return combined_timeout();
  auto me = co_await net::send_http_async(json_request(env, "GET", "/auth/me", std::nullopt, &tokens.access_token),
                                          options_for(env, limit_now(bound)));
  if (!me) {
    if (bound && me.error().kind == HttpErrorKind::Timeout) co_return combined_timeout();
    auto text = transport_text(me.error());
    trace(env, "rs:auth_refresh_me_network_err", text);
    co_return fail(text);
  }
  trace(env, "rs:auth_refresh_me_status", std::to_string(me->status));
  if (me->status == 401 || me->status == 403) co_return fail("REFRESH_REJECTED");
  if (!is_2xx(me->status)) co_return fail("REFRESH_FAILED");
  if (me->body_error) {
    if (bound && me->body_error->kind == HttpErrorKind::Timeout) co_return combined_timeout();
    auto text = "Parse error: " + me->body_error->detail;
    trace(env, "rs:auth_refresh_me_parse_err", text);
    co_return fail(text);
  }
  auto user = read_envelope<DesktopUser>(me->body, read_me_data);
  if (!user) {
    auto text = "Parse error: " + user.error();
    trace(env, "rs:auth_refresh_me_parse_err", text);
    co_return fail(text);
  }
  if (!user->success) co_return fail(user->error_message.value_or("REFRESH_FAILED"));
  if (!user->data) co_return fail("REFRESH_FAILED");
  trace(env, "rs:auth_refresh_ok", fmt::format("userId={} atLen={}", user->data->id, tokens.access_token.size()));

  on_success(env, user->data->id, tokens.access_token);
  co_return AuthTokens{std::move(tokens.access_token), std::move(tokens.refresh_token), *std::move(user->data)};
}

boost::asio::awaitable<Result<DesktopUser>> auth_me(const AuthEnv& env, std::string token) {
  trace(env, "rs:auth_me_enter", fmt::format("tokenLen={}", token.size()));
  auto reply = co_await net::send_http_async(json_request(env, "GET", "/auth/me", std::nullopt, &token),
                                             options_for(env, env.endpoint.request_limit));
  if (!reply) {
    auto text = transport_text(reply.error());
    trace(env, "rs:auth_me_network_err", text);
    co_return fail(text);
  }
  trace(env, "rs:auth_me_status", std::to_string(reply->status));
  if (reply->status == 401 || reply->status == 403) co_return fail("AUTH_SESSION_EXPIRED");
  if (!is_2xx(reply->status)) co_return fail("AUTH_SERVER_ERROR");
  if (reply->body_error) {
    auto text = "Parse error: " + reply->body_error->detail;
    trace(env, "rs:auth_me_parse_err", text);
    co_return fail(text);
  }
  auto user = read_envelope<DesktopUser>(reply->body, read_me_data);
  if (!user) {
    auto text = "Parse error: " + user.error();
    trace(env, "rs:auth_me_parse_err", text);
    co_return fail(text);
  }
  if (!user->success) co_return fail(user->error_message.value_or("AUTH_INVALID_RESPONSE"));
  if (!user->data) co_return fail("AUTH_INVALID_RESPONSE");
  trace(env, "rs:auth_me_ok", "userId=" + user->data->id);
  on_success(env, user->data->id, token);
  co_return *std::move(user->data);
}

boost::asio::awaitable<Result<AuthTokens>> exchange_desktop_code(const AuthEnv& env, std::string code) {
  trace(env, "rs:exchange_desktop_code_enter", fmt::format("codeLen={}", code.size()));
  nlohmann::json body = {{"app", "kalvoro"}, {"code", code}};
  auto reply = co_await net::send_http_async(json_request(env, "POST", "/auth/desktop/exchange-code", body, nullptr),
                                             options_for(env, env.endpoint.request_limit));
  if (!reply) {
    auto text = transport_text(reply.error());
    trace(env, reply.error().kind == HttpErrorKind::Init ? "rs:exchange_desktop_code_client_err"
                                                         : "rs:exchange_desktop_code_network_err",
          text);
    co_return fail(text);
  }
  trace(env, "rs:exchange_desktop_code_status", std::to_string(reply->status));
  if (!is_2xx(reply->status)) {
    auto text = fmt::format("HTTP {}: {}", reply->status, body_text(*reply));
    trace(env, "rs:exchange_desktop_code_http_err", text);
    co_return fail(text);
  }
  if (reply->body_error) {
    auto text = "Parse error: " + reply->body_error->detail;
    trace(env, "rs:exchange_desktop_code_parse_err", text);
    co_return fail(text);
  }
  auto parsed = read_envelope<AuthTokens>(reply->body, read_exchange_data);
  if (!parsed) {
    auto text = "Parse error: " + parsed.error();
    trace(env, "rs:exchange_desktop_code_parse_err", text);
    co_return fail(text);
  }
  if (!parsed->success) {
    auto text = parsed->error_message.value_or("Exchange failed");
    trace(env, "rs:exchange_desktop_code_api_err", text);
    co_return fail(text);
  }
  if (!parsed->data) {
    trace(env, "rs:exchange_desktop_code_no_data", "");
    co_return fail("Exchange returned no data");
  }
  const auto& t = *parsed->data;
  trace(env, "rs:exchange_desktop_code_ok",
        fmt::format("userId={} atLen={} rtLen={}", t.user.id, t.access_token.size(), t.refresh_token.size()));
  on_success(env, t.user.id, t.access_token);
  co_return *std::move(parsed->data);
}

}  // namespace kalvoro::auth
