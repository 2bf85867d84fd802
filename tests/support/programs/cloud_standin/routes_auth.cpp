// /auth/...: registration, password sign-in, token refresh, the current user, the desktop code
// exchange, sign-out and the account's key listing (/account/api-keys).
#include "standin.hpp"

namespace standin {
namespace {

// Answers the account routes by reading and changing the Cloud's users, access tokens, refresh
// tokens and desktop codes. auth_routes picks a handler by exact method and path. Registration,
// login and code exchange end in session_data, which issues a token pair for one device; refresh
// swaps a refresh token for a new pair on the same device, and logout ends both kinds of token.
// The text helper treats a field of the wrong type like a missing one, so handlers have a single
// case to refuse.
std::optional<std::string> text(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The device id goes into the issued tokens, and that record is where refresh and the key service
// later find out which device is calling.
Json session_data(Cloud& cloud, const User& user, std::string device_id) {
  auto t = cloud.issue_tokens(user, std::move(device_id));
  return Json{{"accessToken", t.access}, {"refreshToken", t.refresh}, {"user", user.to_json()}};
}

// All checks come before add_user, so a refused registration leaves no account and no tokens
// behind.
Reply register_account(Cloud& cloud, const Request& r) {
  auto body = r.json_body();
  if (!body) return error_reply(400, "VALIDATION_ERROR", "Body must be a JSON object");
  auto email = text(*body, "email");
  auto password = text(*body, "password");
  auto first = text(*body, "firstName");
  auto last = text(*body, "lastName");
  if (!email || email->find('@') == std::string::npos) return error_reply(400, "VALIDATION_ERROR", "A valid email is required");
  if (!password || password->size() < 8) return error_reply(400, "VALIDATION_ERROR", "Password must be at least 8 characters");
  if (!first || first->empty() || !last || last->empty()) return error_reply(400, "VALIDATION_ERROR", "Name is required");
  if (cloud.user_by_email(*email)) return error_reply(409, "EMAIL_EXISTS", "An account with this email already exists");
  User u;
  u.email = *email;
  u.password = *password;
  u.first_name = *first;
  u.last_name = *last;
  u.preferred_language = text(*body, "preferredLanguage");
  // u is moved from here; the session has to be built from the stored user that add_user returns.
  User& added = cloud.add_user(std::move(u));
  return ok_reply(session_data(cloud, added, cloud.next_id("dev_")), 201);
}

Reply login(Cloud& cloud, const Request& r) {
  auto body = r.json_body();
  if (!body) return error_reply(400, "VALIDATION_ERROR", "Body must be a JSON object");
  auto email = text(*body, "email");
  auto password = text(*body, "password");
  User* u = email ? cloud.user_by_email(*email) : nullptr;
  // An unknown email, a missing password and a wrong one share one answer, so the reply does not
  // tell which accounts exist.
  if (!u || !password || u->password != *password) {
    return error_reply(401, "INVALID_CREDENTIALS", "Invalid email or password");
  }
  // A client that sends its deviceId stays the same device across sign-ins. next_id runs either
  // way, because value_or's argument is evaluated first.
  return ok_reply(session_data(cloud, *u, text(*body, "deviceId").value_or(cloud.next_id("dev_"))));
}

Reply refresh(Cloud& cloud, const Request& r) {
  auto body = r.json_body();
  auto token = body ? text(*body, "refreshToken") : std::nullopt;
  if (!token) return error_reply(400, "VALIDATION_ERROR", "refreshToken is required");
  auto it = cloud.refresh_tokens.find(*token);
  if (it == cloud.refresh_tokens.end()) return error_reply(401, "INVALID_REFRESH_TOKEN", "Refresh token is invalid");
  // Refresh tokens rotate: the one just used is spent.
  auto [user_id, device_id] = it->second;
  // The ids were copied out above because erase destroys the entry. The token is spent before the
  // user lookup, so it is gone even if that lookup fails, and a second use gets 401.
  cloud.refresh_tokens.erase(it);
  User* u = cloud.user_by_id(user_id);
  if (!u) return error_reply(401, "INVALID_REFRESH_TOKEN", "Refresh token is invalid");
  auto t = cloud.issue_tokens(*u, device_id);
  return ok_reply(Json{{"accessToken", t.access}, {"refreshToken", t.refresh}});
}

Reply me(Cloud& cloud, const Request& r) {
  const AccessToken* token = nullptr;
  // check_bearer gives a reply when it refuses; token may be read only after it gave none.
  if (auto refused = cloud.check_bearer(r, &token)) return *refused;
  User* u = cloud.user_by_id(token->user_id);
  // A token record holds just a user id, so the account still has to be looked up and may be
  // missing.
  if (!u) return error_reply(401, "UNAUTHORIZED", "Account not found");
  return ok_reply(Json{{"user", u->to_json()}});
}

// The account's keys, for the database-key recovery.
Reply api_keys(Cloud& cloud, const Request& r) {
  const AccessToken* token = nullptr;
  if (auto refused = cloud.check_bearer(r, &token)) return *refused;
  User* u = cloud.user_by_id(token->user_id);
  if (!u) return error_reply(401, "UNAUTHORIZED", "Account not found");
  return ok_reply(u->api_keys);
}

Reply exchange_code(Cloud& cloud, const Request& r) {
  auto body = r.json_body();
  if (!body) return error_reply(400, "VALIDATION_ERROR", "Body must be a JSON object");
  // A missing app is nullopt, which compares unequal to the string and is refused as well.
  if (text(*body, "app") != "kalvoro") return error_reply(400, "INVALID_APP", "Unknown application");
  auto code = text(*body, "code");
  // A missing code is mapped to end(), so it takes the same refusal as an unknown one.
  auto it = code ? cloud.desktop_codes.find(*code) : cloud.desktop_codes.end();
  if (it == cloud.desktop_codes.end()) return error_reply(400, "INVALID_CODE", "Code is invalid or already used");
  auto [user_id, device_id] = it->second;
  cloud.desktop_codes.erase(it);  // one use only
  User* u = cloud.user_by_id(user_id);
  if (!u) return error_reply(400, "INVALID_CODE", "Code is invalid or already used");
  // The device id was fixed when the code was made; the client that redeems the code does not
  // choose it.
  return ok_reply(session_data(cloud, *u, device_id));
}

// Both halves are optional and independent, and unknown tokens are ignored, so signing out twice
// gives the same success.
Reply logout(Cloud& cloud, const Request& r) {
  if (auto body = r.json_body()) {
    if (auto token = text(*body, "refreshToken")) cloud.refresh_tokens.erase(*token);
  }
  if (auto bearer = r.bearer()) {
    // The access token's record is marked and kept, while the refresh token's entry is removed.
    if (auto it = cloud.access_tokens.find(*bearer); it != cloud.access_tokens.end()) it->second.revoked = true;
  }
  return ok_empty();
}

}  // namespace

// A known path with another method also ends in nullopt, which tells the caller that no route here
// matched.
std::optional<Reply> auth_routes(Cloud& cloud, const Request& r) {
  if (r.method == "POST" && r.path == "/auth/register") return register_account(cloud, r);
  if (r.method == "POST" && r.path == "/auth/login") return login(cloud, r);
  if (r.method == "POST" && r.path == "/auth/refresh") return refresh(cloud, r);
  if (r.method == "GET" && r.path == "/auth/me") return me(cloud, r);
  if (r.method == "GET" && r.path == "/account/api-keys") return api_keys(cloud, r);
  if (r.method == "POST" && r.path == "/auth/desktop/exchange-code") return exchange_code(cloud, r);
  if (r.method == "POST" && r.path == "/auth/logout") return logout(cloud, r);
  return std::nullopt;
}

}  // namespace standin
