#pragma once
// The cloud key service, through which the devices of a practice hand the sync master key to each
// other: this device's identity key is published there, devices that hold the master key post it
// sealed to each device that lacks it (key envelopes), and a device that lacks it lists, opens and
// consumes the envelopes addressed to it.
//
// The client keeps nothing between calls: each call builds its own request with the endpoint's
// key-service time limit, carries the device's service token as its bearer and answers its data
// record or one error text. It never retries and never looks at the HTTP status, except for the
// identity key.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "crypto/cipher.hpp"
#include "crypto/crypto_state.hpp"
#include "core/keyring.hpp"
#include "net/cloud_endpoint.hpp"
#include "net/http.hpp"

namespace kalvoro::crypto {

inline constexpr std::string_view kSealedEnvelopeFormat = "sealed-envelope-v1";
inline constexpr std::string_view kIdentityKeyFormat = "x25519-v1";
inline constexpr std::string_view kIdentityProofRequiredCode = "IDENTITY_KEY_PROOF_REQUIRED";
inline constexpr std::string_view kIdentityProofRequired =
    "IDENTITY_KEY_PROOF_REQUIRED: the key service asks for proof of this device's key";
inline constexpr std::string_view kKeyringGuard =
    "Could not read this device's key material from the OS keychain, so adopting a key from another device would "
    "overwrite it. Skipping until the keychain responds again.";

struct PendingEnvelope {
  std::string id;
  std::string sender_device_id;
  std::string sealed_payload;
  std::string payload_format;
  std::string created_at;
};

struct PeerMissingEnvelope {
  std::string recipient_device_id;
  std::string device_name;
  std::string public_key;
  std::string public_key_format;
};

struct OutgoingKeyEnvelope {
  std::string recipient_device_id;
  std::string sealed_payload;
  std::string payload_format;
};

// Reading replies: {success, data?, error? {code?, message}}. Exposed for the decoding table.
struct ApiReply {
  bool success = false;
  std::optional<nlohmann::json> data;  // none when absent or null
  bool has_error = false;
  std::string error_code;
  std::string error_message;
};
// "parse error"-worthy problems come back as the reader's detail.
Result<ApiReply> read_api_reply(std::string_view body);
Result<std::vector<PendingEnvelope>> read_pending_envelopes(const nlohmann::json& data);
Result<std::vector<PeerMissingEnvelope>> read_missing_recipients(const nlohmann::json& data);
Result<std::uint32_t> read_publish_accepted(const nlohmann::json& data);
// "<operation> failed: <message>", with "unknown error" when the reply has no error.
std::string format_api_failure(std::string_view operation, const ApiReply& reply);

// Sends a request carrying the member's bearer token within `limit`: redirects are followed only
// within the API host, and the token is wiped from the request once it is sent.
std::expected<net::HttpResponse, net::HttpError> send_with_bearer(net::HttpRequest& r, const net::CloudEndpoint& endpoint,
                                                                  std::chrono::milliseconds limit);

struct KeyServiceClient {
  net::CloudEndpoint endpoint;                    // base address, prefix, trust anchor, time limit
  std::function<Result<std::string>()> service_token;  // the bearer of every call

  Result<std::vector<PendingEnvelope>> list_pending_key_envelopes() const;
  Status mark_envelope_consumed(std::string_view id) const;
  Result<std::vector<PeerMissingEnvelope>> list_missing_recipient_peers() const;
  Result<std::uint32_t> post_key_envelopes(const std::vector<OutgoingKeyEnvelope>& envelopes) const;
  // true when the service asks for proof of the key, false when it accepted it.
  Result<bool> publish_identity_key(std::string_view public_key_b64) const;

  // One request to the key service; public for the stalled-server tests.
  Result<net::HttpResponse> send(std::string method, std::string_view path, std::optional<std::string> body) const;
};

// The payload of a key envelope: standard base64 (padded, strict) of the sealed envelope's compact JSON.
std::string sealed_payload_for(const SealedEnvelope& envelope);

// ---- adopting the master key ------------------------------------------------------------------

struct ConsumeEnvelopesResult {
  std::uint32_t pending = 0;
  bool installed_master = false;
  std::uint32_t consumed = 0;
  std::uint32_t skipped = 0;
  KALVORO_JSON_RECORD_CAMEL(ConsumeEnvelopesResult, pending, installed_master, consumed, skipped)
};
// {"pending","installedMaster","consumed","skipped"}.
std::string consume_result_json(const ConsumeEnvelopesResult& r);

Result<ConsumeEnvelopesResult> consume_key_envelopes(CryptoState& state, Keyring& keyring,
                                                     const KeyServiceClient& client);

// ---- publishing the identity key --------------------------------------------------------------

// Publishes X25519(device secret); proof required ends in kIdentityProofRequired.
Status ensure_identity_key_published(const CryptoState& state, const KeyServiceClient& client);

}  // namespace kalvoro::crypto
