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
//   POST /__control/token         {email, deviceId} -> {accessToken}: a live access token of that device
//   POST /__control/key-envelopes {recipientDeviceId, senderDeviceId?, sealedPayload, payloadFormat?} -> {id}
//   GET  /__control/key-envelopes -> [{id, recipientDeviceId, senderDeviceId, sealedPayload, payloadFormat}]
//   GET  /__control/platform-identity-key -> {publicKey}: the key that signs device identities (base64)
//   POST /__control/identity-keys {userId, deviceId, deviceName?, publicKey, publicKeyFormat?}: a published
//                                 identity key, replacing the device's earlier one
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

Reply token(Cloud& cloud, const Json& body) {
  User* u = cloud.user_by_email(text_or(body, "email"));
  if (!u) return error_reply(404, "NO_USER", "no such user");
  auto device = text_or(body, "deviceId");
  if (device.empty()) return error_reply(400, "BAD_DEVICE", "deviceId is required");
  return ok_reply(Json{{"accessToken", cloud.issue_tokens(*u, device).access}});
}

Reply add_envelope(Cloud& cloud, const Json& body) {
  KeyEnvelope e{cloud.next_id("env_"), text_or(body, "recipientDeviceId"), text_or(body, "senderDeviceId", "dev_sender"),
                text_or(body, "sealedPayload"), text_or(body, "payloadFormat", "sealed-envelope-v1"),
                "2026-01-01T00:00:00.000Z"};
  if (e.recipient_device_id.empty()) return error_reply(400, "BAD_ENVELOPE", "recipientDeviceId is required");
  cloud.envelopes.push_back(e);
  return ok_reply(Json{{"id", e.id}});
}

Reply list_all_envelopes(Cloud& cloud) {
  Json list = Json::array();
  for (const auto& e : cloud.envelopes) {
    list.push_back(Json{{"id", e.id}, {"recipientDeviceId", e.recipient_device_id}, {"senderDeviceId", e.sender_device_id},
                        {"sealedPayload", e.sealed_payload}, {"payloadFormat", e.payload_format}});
  }
  return ok_reply(list);
}

Reply add_identity_key(Cloud& cloud, const Json& body) {
  IdentityKey k{text_or(body, "userId"), text_or(body, "deviceId"), text_or(body, "deviceName"),
                text_or(body, "publicKey"), text_or(body, "publicKeyFormat", "x25519-v1")};
  if (k.user_id.empty() || k.device_id.empty()) return error_reply(400, "BAD_KEY", "userId and deviceId are required");
  std::erase_if(cloud.identity_keys, [&](const IdentityKey& o) { return o.device_id == k.device_id; });
  cloud.identity_keys.push_back(std::move(k));
  return ok_empty();
}

}  // namespace

std::optional<Reply> control_routes(Cloud& cloud, const Request& r) {
  if (r.method == "GET" && r.path == "/__control/requests") return ok_reply(cloud.received);
  if (r.method == "GET" && r.path == "/__control/key-envelopes") return list_all_envelopes(cloud);
  if (r.method == "GET" && r.path == "/__control/platform-identity-key") return ok_reply(Json{{"publicKey", identity_public_key(cloud)}});
  Json body = r.json_body().value_or(Json::object());
  if (r.method != "POST") return std::nullopt;
  if (r.path == "/__control/users") return add_user(cloud, body);
  if (r.path == "/__control/desktop-code") return desktop_code(cloud, body);
  if (r.path == "/__control/script") return script(cloud, body);
  if (r.path == "/__control/expire") return expire(cloud, body);
  if (r.path == "/__control/org-members") return org_members(cloud, body);
  if (r.path == "/__control/token") return token(cloud, body);
  if (r.path == "/__control/key-envelopes") return add_envelope(cloud, body);
  if (r.path == "/__control/identity-keys") return add_identity_key(cloud, body);
  if (r.path == "/__control/reset") {
    cloud.scripts.clear();
    cloud.received.clear();
    return ok_empty();
  }
  return std::nullopt;
}

}  // namespace standin
