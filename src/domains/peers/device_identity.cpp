/*
 * Obtains and checks platform-signed device assertions. provision_device_identity drives the flow:
 * it copies this device's public key out under the crypto state's lock, asks the platform for an
 * assertion, and on the not-published answer publishes the key and asks once more. The token is
 * then verified against the platform's key and compared with the requested device, organization
 * and key before anything is stored. Storing has two steps in a fixed order, first the device
 * setting and then the directory row, so the setting exists even while the row does not.
 */
#include "domains/peers/device_identity.hpp"

#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <shared_mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_context.hpp"
#include "core/codec.hpp"
#include "crypto/cipher.hpp"
#include "crypto/enroll.hpp"
#include "database/device_settings.hpp"
#include "replication/active_db.hpp"
#include "sync/write_path.hpp"
#include "net/http.hpp"
#include "net/json_reply.hpp"

namespace kalvoro::device_identity {
namespace {

using Json = nlohmann::json;

// Returns a view into the caller's buffer, so the result lives no longer than the input. Text made
// only of blanks comes out empty.
std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A JSON null counts as a wrong type here, unlike the optional key member in
// parse_assertion_claims, where null means absent.
Result<std::string> text_member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return fail(fmt::format("invalid type for `{}`", key));
  return it->get<std::string>();
}

Result<std::int64_t> int_member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail(fmt::format("missing field `{}`", key));
  // A number written with a fraction or exponent, such as 1.0, is held as floating point and
  // refused here, so a time is never silently rounded.
  if (!it->is_number_integer()) return fail(fmt::format("invalid type for `{}`", key));
  // The library keeps non-negative integers as unsigned 64-bit values. Without this check
  // 9223372036854775808, one above INT64_MAX, would turn negative in the conversion below.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return fail(fmt::format("`{}` out of range", key));
  return it->get<std::int64_t>();
}

}  // namespace

Result<DeviceIdentityAssertion> parse_assertion_claims(std::string_view json_text) {
  ASSIGN_OR_RETURN(Json root, net::parse_reply_json(json_text));
  if (!root.is_object()) return fail(std::string("claims are not an object"));
  DeviceIdentityAssertion a;
  ASSIGN_OR_RETURN(a.device_id, text_member(root, "device_id"));
  ASSIGN_OR_RETURN(a.user_id, text_member(root, "user_id"));
  ASSIGN_OR_RETURN(a.organization_id, text_member(root, "organization_id"));
  ASSIGN_OR_RETURN(a.iat, int_member(root, "iat"));
  ASSIGN_OR_RETURN(a.exp, int_member(root, "exp"));
  // An absent key and a null one both leave device_public_key empty, which compare_public_keys_b64
  // later reports as NoKey. A present key of another type refuses the whole assertion.
  if (auto k = root.find("device_public_key"); k != root.end() && !k->is_null()) {
    if (!k->is_string()) return fail(std::string("invalid type for `device_public_key`"));
    a.device_public_key = k->get<std::string>();
  }
  return a;
}

Result<VerifyingKey> load_platform_identity_key(std::string_view b64) {
  auto bytes = base64_decode(trim(b64), Base64::Standard);
  if (!bytes) return fail(std::string("device identity public key is not valid base64"));
  // The size has to be settled before the next step: the point check reads exactly 32 bytes
  // through a raw pointer, and the copy fills a fixed 32-byte array.
  if (bytes->size() != 32) return fail(std::string("device identity public key is not 32 bytes"));
  // sodium_init returns 1 when the library is already initialized, so only a negative result is a
  // failure and repeated loads are fine. The point check also refuses small-order points, not just
  // bytes that are off the curve.
  if (sodium_init() < 0 || crypto_core_ed25519_is_valid_point(bytes->data()) != 1) {
    return fail(std::string("device identity public key: not a valid Ed25519 point"));
  }
  VerifyingKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

Result<VerifyingKey> load_platform_identity_key() {
#ifdef KALVORO_TEST_OVERRIDES
  // An empty variable counts as unset and falls through to the compiled-in key.
  if (const char* k = std::getenv("KALVORO_TEST_PLATFORM_IDENTITY_KEY"); k && *k) return load_platform_identity_key(k);
#endif
  return load_platform_identity_key(kPlatformIdentityKeyB64);
}

std::int64_t unix_now_secs() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

// Proves that the platform signed these claims and that they have not expired. It does not decide
// whom they are about: callers compare the device, organization and key themselves, as
// provision_device_identity does.
Result<DeviceIdentityAssertion> verify_identity_assertion(std::string_view token, const VerifyingKey& key,
                                                          std::int64_t now) {
  // The split is at the first dot. For "a.b.c" the body is "a" and the signature text "b.c", which
  // then fails to decode because a dot is not a base64url character.
  auto dot = token.find('.');
  if (dot == std::string_view::npos) return fail(std::string("malformed device identity assertion"));
  auto body_text = token.substr(0, dot);
  auto sig_text = token.substr(dot + 1);
  if (body_text.empty() || sig_text.empty()) return fail(std::string("empty half in device identity assertion"));
  auto body = base64_decode(body_text, Base64::UrlSafeUnpadded);
  if (!body) return fail(std::string("assertion body is not base64url"));
  auto sig = base64_decode(sig_text, Base64::UrlSafeUnpadded);
  if (!sig) return fail(std::string("assertion signature is not base64url"));
  // The span built below has a fixed extent of 64, so making it from a shorter buffer would read
  // past the end.
  if (sig->size() != 64) return fail(std::string("assertion signature is not 64 bytes"));
  // The signature covers the decoded body bytes, not their base64url text. Checking it before
  // parsing means the claims of an unsigned body are never read.
  if (!crypto::ed25519_verify(std::span<const std::uint8_t, 32>(key), *body, std::span<const std::uint8_t, 64>(sig->data(), 64))) {
    return fail(std::string("device identity assertion signature did not verify"));
  }
  auto claims = parse_assertion_claims(as_text(*body));
  if (!claims) return fail(std::string("assertion body is not valid JSON"));
  // With now at 1000, an exp of 1000 is refused and 1001 is accepted.
  if (claims->exp <= now) return fail(std::string("device identity assertion has expired"));
  return claims;
}

// A key that cannot be decoded, on either side, gives Differs and not NoKey. The distinction
// matters because provisioning accepts NoKey, though unverified, and refuses Differs. Decoded
// bytes are compared rather than their texts.
AssertedKeyCheck compare_public_keys_b64(const DeviceIdentityAssertion& claims, std::string_view presented_b64) {
  if (!claims.device_public_key) return AssertedKeyCheck::NoKey;
  auto asserted = crypto::decode_key32_b64(*claims.device_public_key);
  auto presented = crypto::decode_key32_b64(presented_b64);
  if (!asserted || !presented) return AssertedKeyCheck::Differs;
  return sodium_memcmp(asserted->data(), presented->data(), 32) == 0 ? AssertedKeyCheck::Matches
                                                                     : AssertedKeyCheck::Differs;
}

Result<IdentityReply> request_device_identity(const net::CloudEndpoint& endpoint, std::string_view access_token,
                                              std::string_view device_id, std::string_view organization_id,
                                              std::string_view public_key_b64) {
  nlohmann::ordered_json body;
  body["deviceId"] = std::string(device_id);
  body["organizationId"] = std::string(organization_id);
  body["publicKey"] = std::string(public_key_b64);
  net::HttpRequest r;
  r.method = "POST";
  r.url = endpoint.base_url + std::string(kDeviceIdentityPath);
  r.headers.emplace_back("Authorization", "Bearer " + std::string(access_token));
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = body.dump();
  auto reply = crypto::send_with_bearer(r, endpoint, endpoint.request_limit);
  if (!reply) {
    if (reply.error().kind == net::HttpErrorKind::Init) return fail("http client: " + reply.error().detail);
    return fail("device identity request failed: " + reply.error().detail);
  }
  if (reply->body_error) return fail("device identity response: " + reply->body_error->detail);
  // A body that does not parse is not an error yet. The status is judged first, so a 500 with an
  // HTML page is reported as HTTP 500 and not as a bad assertion.
  auto parsed = net::parse_reply_json(net::decode_body_text(reply->body, reply->content_type));
  std::optional<std::string> assertion;
  std::optional<std::string> code;
  // Becomes false once a member has an unexpected shape. An absent or null "error" or "data"
  // leaves it true, so a missing assertion is caught separately at the end.
  bool readable = parsed && parsed->is_object();
  if (readable) {
    const Json& root = *parsed;
    if (auto e = root.find("error"); e != root.end() && !e->is_null()) {
      if (!e->is_object()) readable = false;
      else if (auto c = e->find("code"); c != e->end() && !c->is_null()) {
        if (c->is_string()) code = c->get<std::string>();
        else readable = false;
      }
    }
    if (auto d = root.find("data"); readable && d != root.end() && !d->is_null()) {
      auto a = d->is_object() ? d->find("assertion") : d->end();
      if (!d->is_object() || a == d->end() || !a->is_string()) readable = false;
      else assertion = a->get<std::string>();
    }
  }
  // Has to come before the general status check, which would turn this answer into an error and
  // take away the caller's chance to publish the key. A 409 with another code, or an unreadable
  // body, still ends as "HTTP 409".
  if (reply->status == 409 && readable && code == kIdentityKeyNotPublishedCode) return IdentityReply{NotPublished{}};
  if (reply->status < 200 || reply->status > 299) return fail(fmt::format("device identity request: HTTP {}", reply->status));
  if (!readable || !assertion) return fail(std::string("device identity response had no assertion"));
  return IdentityReply{*std::move(assertion)};
}

namespace {

// Attaches the assertion to this device's live directory row, if the row names this device's key.
// The row is trusted here only when the assertion names that key too; one naming no key is left for
// the other devices to judge.
Status set_identity_assertion(const ProvisionParts& parts, std::string_view device_id, std::string_view public_key_b64,
                              std::string_view token, bool binds_key) {
  ASSIGN_OR_RETURN(auto tx, db::WriteTransaction::begin(*parts.context, parts.pool));
  db::Connection& db = tx.db();
  // No live row, a NULL key and a key that is not text all leave `text` null and end the call
  // successfully without a write.
  ASSIGN_OR_RETURN(auto key, db.query_value("SELECT public_key_b64 FROM org_device_keys WHERE id = ? AND is_deleted = 0", device_id));
  auto* text = key ? std::get_if<std::string>(&*key) : nullptr;
  if (!text) return ok();  // no row yet: the directory publication attaches the stored setting later
  auto row_key = crypto::decode_key32_b64(*text);
  auto own_key = crypto::decode_key32_b64(public_key_b64);
  // A row that names another key, or one that cannot be decoded, is left untouched. That is no
  // failure, since the assertion is already stored in the device setting.
  if (!row_key || !own_key || sodium_memcmp(row_key->data(), own_key->data(), 32) != 0) return ok();
  const int verified = binds_key ? 1 : 0;
  // Both columns are written together, so an assertion that names no key also resets a flag that
  // an earlier one had set to 1.
  RETURN_IF_ERROR(db.execute("UPDATE org_device_keys SET identity_assertion = ?, identity_verified = ? WHERE id = ?", token,
                             verified, device_id));
  // Repeats the values of the UPDATE above for the transaction's change record; the two must be
  // altered together.
  nlohmann::json change{{"identity_assertion", std::string(token)}, {"identity_verified", verified}};
  RETURN_IF_ERROR(tx.updated("org_device_keys", device_id, change));
  return tx.commit();
}

}  // namespace

Status provision_device_identity(const crypto::CryptoState& state, const ProvisionInput& input, const ProvisionParts& parts) {
  std::string public_key;
  {
    // The shared lock covers only the copying of the public key and is released before the network
    // requests, which would otherwise hold up writers of the crypto state for their whole
    // duration.
    std::shared_lock lock(*state.lock);
    if (!state.device_secret) return fail(std::string(kDeviceKeyNotReady));
    public_key = crypto::x25519_public_key_b64(state.device_secret->view());
  }
  if (!parts.context) return fail(std::string(kForeignDevice));
  // This device answers to the program's own id and, once LAN sync has started, to the LAN id it
  // keeps (the one its directory row is under; the page makes it when the device first syncs).
  if (input.device_id != parts.context->device_id) {
    auto lan_id = local_sync::read_lan_device_id(parts.context->paths.data_dir);
    // A failed read of the LAN id, or none kept yet, refuses the request just like a different id.
    if (!lan_id || !*lan_id || input.device_id != **lan_id) return fail(std::string(kForeignDevice));
  }

  ASSIGN_OR_RETURN(IdentityReply reply, request_device_identity(parts.endpoint, input.access_token, input.device_id,
                                                                 input.organization_id, public_key));
  if (std::holds_alternative<NotPublished>(reply)) {
    if (auto published = crypto::ensure_identity_key_published(state, parts.key_service); !published) {
      return fail(fmt::format("{}: publishing this device's key failed: {}", kIdentityKeyNotPublishedCode, published.error()));
    }
    // Asked again just once, with the same key text. A second not-published answer becomes an
    // error that begins with the same code, so a pass cannot loop here.
    ASSIGN_OR_RETURN(reply, request_device_identity(parts.endpoint, input.access_token, input.device_id,
                                                    input.organization_id, public_key));
    if (std::holds_alternative<NotPublished>(reply)) {
      return fail(fmt::format("{}: the platform does not have this device's key yet; it is asked again on the next "
                              "provisioning pass",
                              kIdentityKeyNotPublishedCode));
    }
  }
  // Both not-published cases have returned by now, so the variant holds the token. The reference
  // points into `reply`, which must stay unchanged until the end of the function.
  const std::string& token = std::get<std::string>(reply);
  auto platform = parts.platform_key();
  if (!platform) return fail(std::string(kNotBound));
  auto claims = verify_identity_assertion(token, *platform);
  // Differs stands in when verification failed, so the claims are not dereferenced. The condition
  // below lets NoKey through, and the last line then attaches the assertion with the flag at 0.
  const auto key_check = claims ? compare_public_keys_b64(*claims, public_key) : AssertedKeyCheck::Differs;
  if (!claims || claims->device_id != input.device_id || claims->organization_id != input.organization_id ||
      key_check == AssertedKeyCheck::Differs) {
    return fail(std::string(kNotBound));
  }
  // Stored before the row: if the row is missing or its update fails, the setting still holds the
  // checked token.
  RETURN_IF_ERROR(db::device_settings::set_device_setting(parts.pool, *parts.context->clock, kChatDeviceIdentitySetting, token));
  return set_identity_assertion(parts, input.device_id, public_key, token, key_check == AssertedKeyCheck::Matches);
}

}  // namespace kalvoro::device_identity
