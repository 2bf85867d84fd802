// POST /desktop/device-identity {deviceId, organizationId, publicKey} -> {assertion}: the platform's
// signed statement that the device belongs to the calling member of the organization and holds that
// key, as "<claims, base64url>.<Ed25519 signature, base64url>". The signing key is made when the
// stand-in starts; GET /__control/platform-identity-key answers its public half (standard base64),
// which test builds trust in place of the real platform's key (KALVORO_TEST_PLATFORM_IDENTITY_KEY).
#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "standin.hpp"

namespace standin {
namespace {

// Issues signed device identities: device_identity checks the token, the body and the membership,
// writes the claims as JSON and signs that text. The private key is rebuilt from the Cloud's seed
// at each use, so signatures and identity_public_key agree as long as the seed is unchanged.
// make_identity_seed therefore has to run before either. A caller's mistake becomes an error
// reply, while a failing OpenSSL call throws.
std::string base64(const unsigned char* data, std::size_t size) {
  // Each started group of three bytes gives four characters, plus one for the NUL that
  // EVP_EncodeBlock writes: 32 bytes need 4 * 11 + 1 = 45, and resize then trims to 44.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Swaps the two characters that have a meaning in URLs and drops the padding: a 64-byte signature
// is 88 characters in base64 and 86 here.
std::string base64url(const unsigned char* data, std::size_t size) {
  std::string out = base64(data, size);
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// For Ed25519 the raw private key is the 32-byte seed itself. A seed of another length, such as
// one not yet filled, gives null and throws.
Key signing_key(const Cloud& cloud) {
  Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, cloud.identity_seed.data(), cloud.identity_seed.size()),
          &EVP_PKEY_free);
  if (!key) throw std::runtime_error("the platform identity key could not be made");
  return key;
}

std::string sign(const Cloud& cloud, const std::string& message) {
  Key key = signing_key(cloud);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char sig[64];
  std::size_t size = sizeof sig;
  // Ed25519 hashes internally, so the digest argument is null and the message is signed in a
  // single call, without update steps.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &size, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    throw std::runtime_error("the device identity could not be signed");
  }
  return base64url(sig, size);
}

// An unknown organization counts as "not a member", so the caller gets 403 for it and not 404.
bool member_of(const Cloud& cloud, const std::string& org, const std::string& user) {
  auto it = cloud.org_members.find(org);
  return it != cloud.org_members.end() &&
         std::any_of(it->second.begin(), it->second.end(), [&](const Membership& m) { return m.user_id == user; });
}

Reply device_identity(Cloud& cloud, const Request& r) {
  const AccessToken* caller = nullptr;
  if (auto refused = cloud.check_bearer(r, &caller)) return *refused;
  auto body = r.json_body();
  // Fields are tested in this order and the first bad one is named; with no JSON body at all that
  // is deviceId.
  for (const char* field : {"deviceId", "organizationId", "publicKey"}) {
    if (!body || !body->contains(field) || !(*body)[field].is_string() || (*body)[field].get<std::string>().empty()) {
      return error_reply(400, "VALIDATION_ERROR", std::string(field) + " is required");
    }
  }
  const std::string org = (*body)["organizationId"];
  if (!member_of(cloud, org, caller->user_id)) return error_reply(403, "FORBIDDEN", "You are not a member of this organization");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const Json claims = {{"device_id", (*body)["deviceId"]}, {"user_id", caller->user_id}, {"organization_id", org},
                       {"iat", now},                       {"exp", now + 24 * 3600},     {"device_public_key", (*body)["publicKey"]}};
  const std::string text = claims.dump();
  // The signature covers the JSON bytes, not their base64url form, so a verifier decodes the first
  // half before checking. Both halves use the same dump, which keeps the bytes identical.
  const std::string token =
      base64url(reinterpret_cast<const unsigned char*>(text.data()), text.size()) + "." + sign(cloud, text);
  return ok_reply(Json{{"assertion", token}});
}

}  // namespace

// Running this again would change the key, and assertions signed earlier would no longer match the
// public key.
void make_identity_seed(Cloud& cloud) {
  cloud.identity_seed.resize(32);
  if (RAND_bytes(cloud.identity_seed.data(), 32) != 1) throw std::runtime_error("no random bytes for the identity key");
}

std::string identity_public_key(const Cloud& cloud) {
  Key key = signing_key(cloud);
  unsigned char pub[32];
  std::size_t size = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(key.get(), pub, &size) != 1) throw std::runtime_error("no public identity key");
  return base64(pub, size);
}

std::optional<Reply> identity_routes(Cloud& cloud, const Request& r) {
  if (r.path == "/desktop/device-identity" && r.method == "POST") return device_identity(cloud, r);
  return std::nullopt;
}

}  // namespace standin
