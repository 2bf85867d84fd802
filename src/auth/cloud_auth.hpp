#pragma once
// The sign-in calls that tie a member's cloud account to this device: registration, the desktop
// code exchange after a browser sign-in, confirming an access token, and trading a refresh token
// for new tokens. Each succeeds by making the account's user the session user and recomputing the
// member's access; the tokens are handed back to the page, never stored on disk or traced.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "net/cloud_endpoint.hpp"
#include "session_state.hpp"

namespace kalvoro::auth {

using Json = nlohmann::ordered_json;

// The access token of the signed-in member, kept in memory only, for the calls this program makes
// to the cloud on the member's behalf (the key service, the member roster).
class AccessTokenStore {
 public:
  void set(std::string token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    token_.reset();
  }
  // "AUTH_REQUIRED" when nobody signed in through this program since it started.
  Result<std::string> service_token() const {
    std::lock_guard lock(mutex_);
    if (!token_) return fail(std::string(session_state::kAuthRequired));
    return *token_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> token_;
};

// Written with all six keys in order, null for an absent value.
struct DesktopUser {
  std::string id;
  std::string email;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> system_role;
  std::optional<std::string> preferred_language;
  KALVORO_JSON_RECORD_CAMEL(DesktopUser, id, email, first_name, last_name, system_role, preferred_language)
};

Result<DesktopUser> read_desktop_user(const nlohmann::json& value);

struct RegisterInput {
  std::string email;
  std::string password;
  std::string first_name;
  std::string last_name;
  std::optional<std::string> preferred_language;
  KALVORO_JSON_RECORD_CAMEL(RegisterInput, email, password, first_name, last_name, preferred_language)
};

struct AuthTokens {
  std::string access_token;
  std::string refresh_token;
  DesktopUser user;
};

// What the page receives after a sign-in: {"user", "accessToken", "refreshToken"}.
struct AuthResult {
  DesktopUser user;
  std::string access_token;
  std::string refresh_token;
  KALVORO_JSON_RECORD_CAMEL(AuthResult, user, access_token, refresh_token)
};
AuthResult build_auth_result(AuthTokens tokens);

// What the sign-in calls need from around them.
struct AuthEnv {
  net::CloudEndpoint endpoint;
  session_state::SessionState* session = nullptr;
  AccessTokenStore* tokens = nullptr;                                      // may be null
  std::function<void()> refresh_access;                                    // may be empty
  std::function<void(std::string_view tag, std::string_view message)> trace;  // may be empty
};

boost::asio::awaitable<Result<AuthTokens>> register_account(const AuthEnv& env, RegisterInput input);
boost::asio::awaitable<Result<AuthTokens>> auth_refresh(const AuthEnv& env, std::string refresh_token);
boost::asio::awaitable<Result<DesktopUser>> auth_me(const AuthEnv& env, std::string token);
boost::asio::awaitable<Result<AuthTokens>> exchange_desktop_code(const AuthEnv& env, std::string code);

}  // namespace kalvoro::auth
