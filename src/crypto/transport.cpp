/*
 * Talks to the key service over HTTP and takes in the master key that peer devices send as sealed
 * envelopes. A client method goes through send, which adds the bearer token, then read_api_reply,
 * which checks the outer reply record, and then, where it needs data, a reader for that operation.
 * consume_key_envelopes builds on the client: it lists what is pending, opens envelopes with the
 * device secret, and stores and installs a key if the device had none. The state lock is held for
 * brief access to CryptoState, not during network calls.
 */
#include "crypto/transport.hpp"

#include <sodium.h>

#include <limits>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "core/codec.hpp"
#include "crypto/cipher.hpp"
#include "crypto/sync_keys.hpp"
#include "net/json_reply.hpp"

namespace kalvoro::crypto {
namespace {

using Json = nlohmann::json;

Status expect_object(const Json& v, std::string_view what) {
  if (!v.is_object()) return fail(fmt::format("invalid type: {}, expected {}", v.type_name(), what));
  return ok();
}

// Callers run expect_object first: on a non-object, find comes up empty and the error would name a
// missing field instead of the wrong type. Null is refused as a wrong type, while an empty string
// passes.
Result<std::string> text_member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return fail(fmt::format("invalid type: {}, expected a string for `{}`", it->type_name(), key));
  return it->get<std::string>();
}

// The pointer leads into obj, so it is valid only while the caller's Json lives unchanged.
Result<const Json*> list_member(const Json& obj, std::string_view key, std::string_view record) {
  RETURN_IF_ERROR(expect_object(obj, record));
  auto it = obj.find(key);
  if (it == obj.end()) return fail(fmt::format("missing field `{}`", key));
  if (!it->is_array()) return fail(fmt::format("invalid type: {}, expected a list for `{}`", it->type_name(), key));
  return &*it;
}

// Operations that require a data record: "<operation> returned no data" when it is none.
template <class T, class Read>
Result<T> required_data(std::string_view operation, const ApiReply& reply, Read read) {
  if (!reply.success) return fail(format_api_failure(operation, reply));
  if (!reply.data) return fail(fmt::format("{} returned no data", operation));
  return read(*reply.data);
}

}  // namespace

// ---- records ----------------------------------------------------------------------------------

Result<ApiReply> read_api_reply(std::string_view body) {
  ASSIGN_OR_RETURN(Json root, net::parse_reply_json(body));
  RETURN_IF_ERROR(expect_object(root, "the reply envelope"));
  ApiReply out;
  auto success = root.find("success");
  if (success == root.end()) return fail("missing field `success`");
  if (!success->is_boolean()) return fail(fmt::format("invalid type: {}, expected a boolean for `success`", success->type_name()));
  out.success = success->get<bool>();
  // Null counts as absent for `data`, `error` and `code`. The shape of the data is left to the
  // reader of the operation.
  if (auto d = root.find("data"); d != root.end() && !d->is_null()) out.data = *d;
  if (auto e = root.find("error"); e != root.end() && !e->is_null()) {
    RETURN_IF_ERROR(expect_object(*e, "the error record"));
    out.has_error = true;
    if (auto code = e->find("code"); code != e->end() && !code->is_null()) {
      if (!code->is_string()) return fail(fmt::format("invalid type: {}, expected a string for `code`", code->type_name()));
      out.error_code = code->get<std::string>();
    }
    ASSIGN_OR_RETURN(out.error_message, text_member(*e, "message"));
  }
  return out;
}

// One malformed item fails the whole list, so callers never see a partial one.
Result<std::vector<PendingEnvelope>> read_pending_envelopes(const Json& data) {
  ASSIGN_OR_RETURN(const Json* list, list_member(data, "envelopes", "the pending envelopes record"));
  std::vector<PendingEnvelope> out;
  out.reserve(list->size());
  for (const auto& item : *list) {
    RETURN_IF_ERROR(expect_object(item, "a pending envelope"));
    PendingEnvelope e;
    ASSIGN_OR_RETURN(e.id, text_member(item, "id"));
    ASSIGN_OR_RETURN(e.sender_device_id, text_member(item, "senderDeviceId"));
    ASSIGN_OR_RETURN(e.sealed_payload, text_member(item, "sealedPayload"));
    ASSIGN_OR_RETURN(e.payload_format, text_member(item, "payloadFormat"));
    ASSIGN_OR_RETURN(e.created_at, text_member(item, "createdAt"));
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<PeerMissingEnvelope>> read_missing_recipients(const Json& data) {
  ASSIGN_OR_RETURN(const Json* list, list_member(data, "peers", "the missing recipients record"));
  std::vector<PeerMissingEnvelope> out;
  out.reserve(list->size());
  for (const auto& item : *list) {
    RETURN_IF_ERROR(expect_object(item, "a peer record"));
    PeerMissingEnvelope p;
    ASSIGN_OR_RETURN(p.recipient_device_id, text_member(item, "recipientDeviceId"));
    ASSIGN_OR_RETURN(p.device_name, text_member(item, "deviceName"));
    ASSIGN_OR_RETURN(p.public_key, text_member(item, "publicKey"));
    ASSIGN_OR_RETURN(p.public_key_format, text_member(item, "publicKeyFormat"));
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::uint32_t> read_publish_accepted(const Json& data) {
  RETURN_IF_ERROR(expect_object(data, "the publish record"));
  auto it = data.find("accepted");
  if (it == data.end()) return fail("missing field `accepted`");
  constexpr auto max = std::numeric_limits<std::uint32_t>::max();
  // The parser stores non-negative integers as unsigned, so a parsed count takes this branch:
  // 4294967295 passes and 4294967296 is refused.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= max) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  // is_number_integer is true for unsigned values as well, hence the exclusion. This branch covers
  // values held as signed; -1 fails it, and 3.0 fails both because it is a float.
  if (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() >= 0 &&
      it->get<std::int64_t>() <= static_cast<std::int64_t>(max)) {
    return static_cast<std::uint32_t>(it->get<std::int64_t>());
  }
  return fail(fmt::format("invalid value: {}, expected an unsigned 32-bit integer for `accepted`", it->dump()));
}

std::string format_api_failure(std::string_view operation, const ApiReply& reply) {
  return fmt::format("{} failed: {}", operation, reply.has_error ? reply.error_message : std::string("unknown error"));
}

std::string sealed_payload_for(const SealedEnvelope& envelope) { return envelope_to_carrier(envelope); }

std::expected<net::HttpResponse, net::HttpError> send_with_bearer(net::HttpRequest& r, const net::CloudEndpoint& endpoint,
                                                                  std::chrono::milliseconds limit) {
  net::HttpOptions o;
  o.total_limit = limit;
  o.ca_file = endpoint.ca_file;
  // The bearer token never leaves the API host.
  auto api = net::parse_url(endpoint.base_url);
  // The lambda copies api, so it does not depend on this frame. A text is the reason for a refusal
  // and nullopt lets the redirect go on; an address that cannot be parsed, on either side, is
  // refused.
  o.redirects.allow = [api](std::string_view url) -> std::optional<std::string> {
    auto to = net::parse_url(url);
    if (!api || !to || to->host != api->host || to->port != api->port) return "the address is not the API host";
    return std::nullopt;
  };
  auto reply = net::send_http(r, o);
  // This runs whether or not the request succeeded, and it changes the caller's request: r cannot
  // be sent again without a new token.
  for (auto& [name, value] : r.headers) {
    if (name == "Authorization") wipe(value);
  }
  return reply;
}

// ---- the client -------------------------------------------------------------------------------

Result<net::HttpResponse> KeyServiceClient::send(std::string method, std::string_view path,
                                                 std::optional<std::string> body) const {
  // The HTTP status is not judged in this method. A 4xx reply with a readable body goes back to
  // the calling method, which decides by the reply record.
  if (!service_token) return fail(std::string("AUTH_REQUIRED"));
  ASSIGN_OR_RETURN(std::string token, service_token());
  net::HttpRequest r;
  r.method = std::move(method);
  r.url = endpoint.base_url + endpoint.key_service_prefix + std::string(path);
  r.headers.emplace_back("Authorization", "Bearer " + token);
  // A copy of the token now sits in the header, and send_with_bearer clears that one after the
  // exchange.
  wipe(token);
  if (body) {
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
  }
  auto reply = send_with_bearer(r, endpoint, endpoint.key_service_limit);
  if (!reply) {
    if (reply.error().kind == net::HttpErrorKind::Init) return fail("http client build error: " + reply.error().detail);
    return fail("network error: " + reply.error().detail);
  }
  if (reply->body_error) return fail("parse error: " + reply->body_error->detail);
  return *std::move(reply);
}

namespace {

Result<ApiReply> reply_of(const net::HttpResponse& response) {
  auto reply = read_api_reply(net::decode_body_text(response.body, response.content_type));
  if (!reply) return fail("parse error: " + reply.error());
  return reply;
}

}  // namespace

Result<std::vector<PendingEnvelope>> KeyServiceClient::list_pending_key_envelopes() const {
  constexpr std::string_view op = "list_pending_key_envelopes";
  ASSIGN_OR_RETURN(auto response, send("GET", "/key-envelopes", std::nullopt));
  ASSIGN_OR_RETURN(ApiReply reply, reply_of(response));
  // Data is read here instead of in required_data so that a malformed record gets the "parse
  // error: " prefix. A refusal or absent data falls through and is worded there.
  if (reply.success && reply.data) {
    auto list = read_pending_envelopes(*reply.data);
    if (!list) return fail("parse error: " + list.error());
    return list;
  }
  return required_data<std::vector<PendingEnvelope>>(op, reply, read_pending_envelopes);
}

Status KeyServiceClient::mark_envelope_consumed(std::string_view id) const {
  // The id is the service's, opaque: it may not add segments or a query to the address.
  ASSIGN_OR_RETURN(auto response, send("DELETE", "/key-envelopes/" + percent_encode(id), std::nullopt));
  ASSIGN_OR_RETURN(ApiReply reply, reply_of(response));
  if (!reply.success) return fail(format_api_failure("mark_envelope_consumed", reply));
  return ok();
}

Result<std::vector<PeerMissingEnvelope>> KeyServiceClient::list_missing_recipient_peers() const {
  constexpr std::string_view op = "list_missing_recipient_peers";
  ASSIGN_OR_RETURN(auto response, send("GET", "/key-envelopes/missing-recipients", std::nullopt));
  ASSIGN_OR_RETURN(ApiReply reply, reply_of(response));
  if (reply.success && reply.data) {
    auto list = read_missing_recipients(*reply.data);
    if (!list) return fail("parse error: " + list.error());
    return list;
  }
  return required_data<std::vector<PeerMissingEnvelope>>(op, reply, read_missing_recipients);
}

Result<std::uint32_t> KeyServiceClient::post_key_envelopes(const std::vector<OutgoingKeyEnvelope>& envelopes) const {
  constexpr std::string_view op = "post_key_envelopes";
  // ordered_json writes members in the order they are set; plain json would sort them by name.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : envelopes) {
    nlohmann::ordered_json item;
    item["recipientDeviceId"] = e.recipient_device_id;
    item["sealedPayload"] = e.sealed_payload;
    item["payloadFormat"] = e.payload_format;
    list.push_back(std::move(item));
  }
  nlohmann::ordered_json body;
  body["envelopes"] = std::move(list);
  ASSIGN_OR_RETURN(auto response, send("POST", "/key-envelopes", body.dump()));
  ASSIGN_OR_RETURN(ApiReply reply, reply_of(response));
  if (reply.success && reply.data) {
    auto accepted = read_publish_accepted(*reply.data);
    if (!accepted) return fail("parse error: " + accepted.error());
    return accepted;
  }
  return required_data<std::uint32_t>(op, reply, read_publish_accepted);
}

Result<bool> KeyServiceClient::publish_identity_key(std::string_view public_key_b64) const {
  constexpr std::string_view op = "publish_device_identity_key";
  nlohmann::ordered_json body;
  body["publicKey"] = std::string(public_key_b64);
  body["publicKeyFormat"] = std::string(kIdentityKeyFormat);
  ASSIGN_OR_RETURN(auto response, send("PUT", "/identity-key", body.dump()));
  // reply_of is bypassed so that an unreadable body can be reported with its HTTP status.
  auto reply = read_api_reply(net::decode_body_text(response.body, response.content_type));
  if (!reply) return fail(fmt::format("{}: HTTP {}, unreadable response", op, response.status));
  // Tested before `success`, since the general branch would turn it into a plain failure. All
  // three conditions must hold: a 403 refusal with another code ends as
  // "publish_device_identity_key failed: " and the service's message.
  if (reply->has_error && response.status == 403 && reply->error_code == kIdentityProofRequiredCode) return true;
  if (!reply->success) return fail(format_api_failure(op, *reply));
  return false;
}

// ---- adopting the master key ------------------------------------------------------------------

std::string consume_result_json(const ConsumeEnvelopesResult& r) { return json::encode_text(r); }

namespace {

// The size test comes first because sodium_memcmp reads a.size() bytes from both; its running time
// does not depend on where the keys differ.
bool same_key(const Key32& a, std::span<const std::uint8_t> b) {
  return b.size() == a.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// An envelope ends up skipped or consumed unless an error ends the run. Take a device without a
// master key and three envelopes: one of unknown format, one with key K and one with a different
// key. Then pending is 3, consumed 1, skipped 2, and K is installed.
Result<ConsumeEnvelopesResult> consume_key_envelopes(CryptoState& state, Keyring& keyring,
                                                     const KeyServiceClient& client) {
  ASSIGN_OR_RETURN(auto envelopes, client.list_pending_key_envelopes());
  ConsumeEnvelopesResult out;
  out.pending = static_cast<std::uint32_t>(envelopes.size());
  if (envelopes.empty()) return out;

  // Copied so that the lock is free during the service calls; the state can change meanwhile,
  // which is why it is looked at again before installing.
  std::optional<Key32> existing;
  bool keyring_unavailable = false;
  {
    std::shared_lock lock(*state.lock);
    existing = state.master_key;
    keyring_unavailable = state.key_read_failed;
  }
  // With no key in memory and a failed read at start, the keyring may still hold a master key that
  // an adopted one would overwrite.
  if (!existing && keyring_unavailable) return fail(std::string(kKeyringGuard));

  std::optional<Key32> adopted;
  for (const auto& envelope : envelopes) {
    if (envelope.payload_format != kSealedEnvelopeFormat) {
      ++out.skipped;
      continue;
    }
    auto sealed = envelope_from_carrier(envelope.sealed_payload);
    if (!sealed) {
      ++out.skipped;
      continue;
    }
    // Declared outside the locked block so the bytes outlive it; the lock is taken anew for each
    // envelope and released before the service call.
    std::optional<SecretBytes> opened;
    {
      std::shared_lock lock(*state.lock);
      if (!state.device_secret) return fail(std::string(kDeviceKeypairNotBootstrapped));
      auto o = open_sealed_envelope(state.device_secret->view(), *sealed);
      if (o) opened = std::move(*o);
    }
    // Key32::from would pad a short payload with zeros and cut a long one, so the exact size is
    // checked first.
    if (!opened || opened->size() != kKeyBytes) {
      ++out.skipped;
      continue;
    }
    // The held key is the measure; without one, the first key adopted in this run takes its place,
    // so later envelopes must agree with it. Null means there is nothing to compare with yet.
    const Key32* against = existing ? &*existing : adopted ? &*adopted : nullptr;
    if (against && !same_key(*against, *opened)) {
      ++out.skipped;
      continue;
    }
    if (!against) adopted = Key32::from(*opened);
    RETURN_IF_ERROR(client.mark_envelope_consumed(envelope.id));
    ++out.consumed;
  }

  if (adopted) {
    // A key restored from the phrase while this run talked to the service wins over the envelope.
    {
      std::shared_lock lock(*state.lock);
      if (state.master_key) return out;
    }
    if (auto stored = store_sync_master_key(keyring, kAppService, adopted->view()); !stored) {
      return fail(check_keyring_write(kSyncMasterKeyAccount, stored.error()));
    }
    {
      std::unique_lock lock(*state.lock);
      if (state.master_key) sodium_memzero(state.master_key->data(), state.master_key->size());
      state.master_key = *adopted;
    }
    // Set only when this run put a key in place; envelopes that repeat a held key just count as
    // consumed.
    out.installed_master = true;
  }
  return out;
}

// ---- publishing the identity key --------------------------------------------------------------

Status ensure_identity_key_published(const CryptoState& state, const KeyServiceClient& client) {
  std::string public_key;
  {
    std::shared_lock lock(*state.lock);
    if (!state.device_secret) return fail(std::string(kDeviceKeypairNotBootstrapped));
    public_key = x25519_public_key_b64(state.device_secret->view());
  }
  ASSIGN_OR_RETURN(bool proof_required, client.publish_identity_key(public_key));
  // A demand for proof is an error here, so the caller does not take the key as published.
  if (proof_required) return fail(std::string(kIdentityProofRequired));
  return ok();
}

}  // namespace kalvoro::crypto
