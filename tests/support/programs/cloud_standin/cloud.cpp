/*
 * Holds the core of an in-memory cloud service: request parsing, the JSON reply envelope, users,
 * tokens and the dispatch of requests. Cloud::handle serves control paths first, records the other
 * requests, tries the scripts and then offers the request to each group of routes. Tokens made by
 * issue_tokens land in the maps that check_bearer reads.
 */
#include <openssl/rand.h>

#include <fmt/format.h>

#include "standin.hpp"

namespace standin {

std::optional<std::string> Request::bearer() const {
  auto it = headers.find("authorization");
  if (it == headers.end() || !it->second.starts_with("Bearer ")) return std::nullopt;
  return it->second.substr(7);
}

// Returns the first match as received, without percent-decoding. "?a" and "?a=" both give an empty
// string, while an absent name gives nullopt.
std::optional<std::string> Request::query(std::string_view name) const {
  auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Valid JSON that is not an object, such as an array, gives nullopt just as a parse error does.
std::optional<Json> Request::json_body() const {
  try {
    auto j = Json::parse(body);
    if (j.is_object()) return j;
  } catch (const Json::exception&) {
  }
  return std::nullopt;
}

Reply ok_reply(const Json& data, int status) {
  return Reply{status, "application/json", Json{{"success", true}, {"data", data}}.dump(), {}, 0, 0, false};
}

Reply ok_empty(int status) { return Reply{status, "application/json", Json{{"success", true}}.dump(), {}, 0, 0, false}; }

Reply error_reply(int status, std::string_view code, std::string_view message) {
  Json body = {{"success", false}, {"error", {{"code", code}, {"message", message}}}};
  return Reply{status, "application/json", body.dump(), {}, 0, 0, false};
}

Json User::to_json() const {
  return Json{{"id", id},
              {"email", email},
              {"firstName", first_name},
              {"lastName", last_name},
              {"systemRole", system_role},
              {"preferredLanguage", preferred_language ? Json(*preferred_language) : Json(nullptr)}};
}

User& Cloud::add_user(User user) {
  if (user.id.empty()) user.id = next_id("usr_");
  users.push_back(std::move(user));
  return users.back();
}

User* Cloud::user_by_email(std::string_view email) {
  for (auto& u : users) {
    if (u.email == email) return &u;
  }
  return nullptr;
}

User* Cloud::user_by_id(std::string_view id) {
  for (auto& u : users) {
    if (u.id == id) return &u;
  }
  return nullptr;
}

std::string Cloud::random_token(std::string_view prefix) {
  unsigned char bytes[24];
  RAND_bytes(bytes, sizeof bytes);
  std::string out(prefix);
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Pads to at least four digits: "usr_0001", and "usr_10000" once four no longer suffice.
std::string Cloud::next_id(std::string_view prefix) { return fmt::format("{}{:04}", prefix, ++counter_); }

// device_id is copied into the access token first and moved into the refresh token last; the other
// order would copy from a moved-from string.
Cloud::Tokens Cloud::issue_tokens(const User& user, std::string device_id) {
  Tokens t{random_token("at_"), random_token("rt_")};
  access_tokens[t.access] = AccessToken{user.id, device_id, std::chrono::steady_clock::now() + access_ttl_, false};
  refresh_tokens[t.refresh] = {user.id, std::move(device_id)};
  return t;
}

// Returns nullopt when the token is good, and only then sets out, which points into access_tokens.
// Revocation is tested before expiry, so a token that is both answers UNAUTHORIZED, not
// TOKEN_EXPIRED. A token counts as expired from the exact instant of expires.
std::optional<Reply> Cloud::check_bearer(const Request& r, const AccessToken** out) const {
  auto token = r.bearer();
  if (!token) return error_reply(401, "UNAUTHORIZED", "Missing bearer token");
  auto it = access_tokens.find(*token);
  if (it == access_tokens.end() || it->second.revoked) return error_reply(401, "UNAUTHORIZED", "Invalid token");
  if (std::chrono::steady_clock::now() >= it->second.expires) return error_reply(401, "TOKEN_EXPIRED", "Token expired");
  *out = &it->second;
  return std::nullopt;
}

Reply Cloud::handle(const Request& r) {
  if (r.path.starts_with("/__control/")) {
    if (auto reply = control_routes(*this, r)) return *reply;
    return error_reply(404, "NOT_FOUND", "Not found");
  }
  received.push_back(Json{{"method", r.method}, {"target", r.target}, {"path", r.path},
                          {"headers", r.headers}, {"body", r.body}});
  // The first script with this exact path and a fitting method answers; with times 2 it does so
  // twice and is then erased. The reply is copied before that, since erasing destroys it.
  for (auto it = scripts.begin(); it != scripts.end(); ++it) {
    if (it->path == r.path && (it->method.empty() || it->method == r.method)) {
      Reply reply = it->reply;
      if (--it->times <= 0) scripts.erase(it);
      return reply;
    }
  }
  // A group returns nullopt for a request it does not handle, so the first one to give a reply
  // wins and the order matters where routes overlap.
  for (auto* routes : {&auth_routes, &key_service_routes, &organization_routes, &identity_routes}) {
    if (auto reply = routes(*this, r)) return *reply;
  }
  return error_reply(404, "NOT_FOUND", "Not found");
}

}  // namespace standin
