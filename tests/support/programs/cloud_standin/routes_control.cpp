// /__control/...: how tests set the stand-in up and read it back. Not part of the cloud's API.
//
//   POST /__control/users         {email, password, firstName?, lastName?, systemRole?, preferredLanguage?, id?,
//                                  apiKeys? [{appId, key}]} -> {id}
//   POST /__control/desktop-code  {email, deviceId?} -> {code}
//   POST /__control/script        {path, method?, times?, status?, body? (text) | json? | bodyHex?, contentType?,
//                                  headers? {name: value}, delayMs?, bodyDelayMs?, hang?}
//                                 the next `times` matching requests get this reply instead
//   POST /__control/org-members   {orgId, members: [{userId, role}]}: the organization's members, replaced
//   POST /__control/expire        {accessToken?}: that access token, or every one, expires now
//   GET  /__control/requests      -> [{method, target, path, headers, body}] received so far
//   POST /__control/reset         forgets scripts and received requests
#include "standin.hpp"

namespace standin {
namespace {

std::string text_or(const Json& body, const char* key, std::string fallback = {}) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : fallback;
}

int int_or(const Json& body, const char* key, int fallback) {
  auto it = body.find(key);
  return it != body.end() && it->is_number_integer() ? it->get<int>() : fallback;
}

Reply add_user(Cloud& cloud, const Json& body) {
  User u;
  u.id = text_or(body, "id");
  u.email = text_or(body, "email");
  u.password = text_or(body, "password");
  u.first_name = text_or(body, "firstName", "Test");
  u.last_name = text_or(body, "lastName", "Member");
  u.system_role = text_or(body, "systemRole", "user");
  if (auto lang = text_or(body, "preferredLanguage"); !lang.empty()) u.preferred_language = lang;
  if (auto keys = body.find("apiKeys"); keys != body.end() && keys->is_array()) u.api_keys = *keys;
  if (u.email.empty() || cloud.user_by_email(u.email)) return error_reply(400, "BAD_USER", "email missing or taken");
  return ok_reply(Json{{"id", cloud.add_user(std::move(u)).id}});
}

Reply desktop_code(Cloud& cloud, const Json& body) {
  User* u = cloud.user_by_email(text_or(body, "email"));
  if (!u) return error_reply(404, "NO_USER", "no such user");
  auto code = cloud.random_token("dc_");
  cloud.desktop_codes[code] = {u->id, text_or(body, "deviceId", cloud.next_id("dev_"))};
  return ok_reply(Json{{"code", code}});
}

Reply script(Cloud& cloud, const Json& body) {
  Script s;
  s.method = text_or(body, "method");
  s.path = text_or(body, "path");
  s.times = int_or(body, "times", 1);
  s.reply.status = int_or(body, "status", 200);
  if (auto j = body.find("json"); j != body.end()) {
    s.reply.body = j->dump();
    s.reply.content_type = "application/json";
  } else if (auto hex = text_or(body, "bodyHex"); !hex.empty()) {
    // Bytes that are not UTF-8 cannot travel in a JSON text.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      s.reply.body.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    s.reply.content_type = "application/octet-stream";
  } else {
    s.reply.body = text_or(body, "body");
    s.reply.content_type = "text/plain";
  }
  s.reply.content_type = text_or(body, "contentType", s.reply.content_type);
  if (auto h = body.find("headers"); h != body.end() && h->is_object()) {
    for (const auto& [name, value] : h->items()) s.reply.headers.emplace_back(name, value.get<std::string>());
  }
  s.reply.delay_ms = int_or(body, "delayMs", 0);
  s.reply.body_delay_ms = int_or(body, "bodyDelayMs", 0);
  s.reply.hang = body.value("hang", false);
  if (s.path.empty() || s.times < 1) return error_reply(400, "BAD_SCRIPT", "path and a positive times are required");
  cloud.scripts.push_back(std::move(s));
  return ok_empty();
}

Reply org_members(Cloud& cloud, const Json& body) {
  auto org = text_or(body, "orgId");
  auto list = body.find("members");
  if (org.empty() || list == body.end() || !list->is_array()) return error_reply(400, "BAD_ORG", "orgId and members are required");
  std::vector<Membership> members;
  for (const auto& m : *list) members.push_back(Membership{text_or(m, "userId"), text_or(m, "role", "member")});
  cloud.org_members[org] = std::move(members);
  return ok_empty();
}

Reply expire(Cloud& cloud, const Json& body) {
  auto token = text_or(body, "accessToken");
  auto now = std::chrono::steady_clock::now();
  for (auto& [t, record] : cloud.access_tokens) {
    if (token.empty() || t == token) record.expires = now;
  }
  return ok_empty();
}

}  // namespace

std::optional<Reply> control_routes(Cloud& cloud, const Request& r) {
  if (r.method == "GET" && r.path == "/__control/requests") return ok_reply(cloud.received);
  Json body = r.json_body().value_or(Json::object());
  if (r.method != "POST") return std::nullopt;
  if (r.path == "/__control/users") return add_user(cloud, body);
  if (r.path == "/__control/desktop-code") return desktop_code(cloud, body);
  if (r.path == "/__control/script") return script(cloud, body);
  if (r.path == "/__control/expire") return expire(cloud, body);
  if (r.path == "/__control/org-members") return org_members(cloud, body);
  if (r.path == "/__control/reset") {
    cloud.scripts.clear();
    cloud.received.clear();
    return ok_empty();
  }
  return std::nullopt;
}

}  // namespace standin
