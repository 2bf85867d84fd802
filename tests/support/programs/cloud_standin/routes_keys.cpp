// <prefix>/identity-key and <prefix>/key-envelopes...: the key service. The calling device is the
// one its access token was issued to (a sign-in or a desktop code names it); the devices of one
// account stand in for the devices of one organization.
#include <fmt/format.h>

#include "standin.hpp"

namespace standin {
namespace {

// Lets devices publish a public key and leave sealed envelopes for each other under
// cloud.key_prefix. key_service_routes checks the bearer token once and passes the caller's token
// record on, so the handlers take the acting device and user from it and not from the body. In the
// usual flow a device publishes its key, a peer finds it through missing_recipients and posts an
// envelope, and the recipient lists and then deletes it. Keys and envelopes are plain lists in the
// Cloud that the control routes fill too.
Json envelope_json(const KeyEnvelope& e) {
  return Json{{"id", e.id},
              {"senderDeviceId", e.sender_device_id},
              {"sealedPayload", e.sealed_payload},
              {"payloadFormat", e.payload_format},
              {"createdAt", e.created_at}};
}

Reply put_identity_key(Cloud& cloud, const AccessToken& caller, const Request& r) {
  auto body = r.json_body();
  if (!body || !body->contains("publicKey") || !(*body)["publicKey"].is_string()) {
    return error_reply(400, "VALIDATION_ERROR", "publicKey is required");
  }
  std::string key = (*body)["publicKey"];
  std::string format = body->value("publicKeyFormat", "");
  for (auto& k : cloud.identity_keys) {
    if (k.device_id == caller.device_id) {
      // A device may not swap its published key without proving it holds the old one.
      if (k.public_key != key) return error_reply(403, "IDENTITY_KEY_PROOF_REQUIRED", "Proof of the current key is required");
      // Publishing the same key again succeeds and leaves the stored record, its format included,
      // as it was.
      return ok_empty();
    }
  }
  // The third value is the device name; this route reads no name from the body, so the device id
  // fills it.
  cloud.identity_keys.push_back(IdentityKey{caller.user_id, caller.device_id, caller.device_id, key, format});
  return ok_empty();
}

// Listing removes nothing: an envelope shows up again until its recipient deletes it.
Reply list_envelopes(Cloud& cloud, const AccessToken& caller) {
  Json list = Json::array();
  for (const auto& e : cloud.envelopes) {
    if (e.recipient_device_id == caller.device_id) list.push_back(envelope_json(e));
  }
  return ok_reply(Json{{"envelopes", list}});
}

// Finds the caller's other devices that have a key but no waiting envelope. With devices A, B and
// C of one user and an envelope for B, a call from A returns C.
Reply missing_recipients(Cloud& cloud, const AccessToken& caller) {
  Json peers = Json::array();
  for (const auto& k : cloud.identity_keys) {
    if (k.user_id != caller.user_id || k.device_id == caller.device_id) continue;
    bool has_one = false;
    // An envelope from any sender counts. Once B deletes its last one, B is reported as missing
    // again.
    for (const auto& e : cloud.envelopes) has_one = has_one || e.recipient_device_id == k.device_id;
    if (has_one) continue;
    peers.push_back(Json{{"recipientDeviceId", k.device_id},
                         {"deviceName", k.device_name},
                         {"publicKey", k.public_key},
                         {"publicKeyFormat", k.public_key_format}});
  }
  return ok_reply(Json{{"peers", peers}});
}

// Bad entries are skipped without failing the request: three entries, one lacking sealedPayload,
// store two and answer accepted 2.
Reply post_envelopes(Cloud& cloud, const AccessToken& caller, const Request& r) {
  auto body = r.json_body();
  if (!body || !body->contains("envelopes") || !(*body)["envelopes"].is_array()) {
    return error_reply(400, "VALIDATION_ERROR", "envelopes is required");
  }
  std::uint32_t accepted = 0;
  for (const auto& e : (*body)["envelopes"]) {
    if (!e.is_object()) continue;
    KeyEnvelope env{cloud.next_id("env_"),
                    e.value("recipientDeviceId", ""),
                    caller.device_id,
                    e.value("sealedPayload", ""),
                    e.value("payloadFormat", ""),
                    "2026-01-01T00:00:00.000Z"};
    if (env.recipient_device_id.empty() || env.sealed_payload.empty()) continue;
    cloud.envelopes.push_back(std::move(env));
    ++accepted;
  }
  return ok_reply(Json{{"accepted", accepted}});
}

Reply consume_envelope(Cloud& cloud, const AccessToken& caller, std::string_view id) {
  for (auto it = cloud.envelopes.begin(); it != cloud.envelopes.end(); ++it) {
    // Another device's envelope gets the same 404 as an unknown id, so a caller can delete only
    // its own.
    if (it->id == id && it->recipient_device_id == caller.device_id) {
      cloud.envelopes.erase(it);
      return ok_empty();
    }
  }
  return error_reply(404, "NOT_FOUND", "Envelope not found");
}

}  // namespace

std::optional<Reply> key_service_routes(Cloud& cloud, const Request& r) {
  const std::string& prefix = cloud.key_prefix;
  // The added slash keeps a longer name that merely starts with the prefix from matching.
  if (!r.path.starts_with(prefix + "/")) return std::nullopt;
  std::string_view rest = std::string_view(r.path).substr(prefix.size());
  const AccessToken* caller = nullptr;
  // The token is checked before the route, so an unknown path under the prefix is refused without
  // a valid token and gives nullopt with one.
  if (auto refused = cloud.check_bearer(r, &caller)) return *refused;

  if (rest == "/identity-key" && r.method == "PUT") return put_identity_key(cloud, *caller, r);
  if (rest == "/key-envelopes" && r.method == "GET") return list_envelopes(cloud, *caller);
  if (rest == "/key-envelopes" && r.method == "POST") return post_envelopes(cloud, *caller, r);
  if (rest == "/key-envelopes/missing-recipients" && r.method == "GET") return missing_recipients(cloud, *caller);
  if (rest.starts_with("/key-envelopes/") && r.method == "DELETE") {
    return consume_envelope(cloud, *caller, rest.substr(std::string_view("/key-envelopes/").size()));
  }
  return std::nullopt;
}

}  // namespace standin
