#pragma once
// Devices of one account talking to the stand-in cloud's key service: access tokens per device,
// key-service clients, device key pairs and envelopes placed on the service directly.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "core/codec.hpp"
#include "crypto/cipher.hpp"
#include "crypto/crypto_state.hpp"
#include "crypto/transport.hpp"
#include "support/cloud_standin.hpp"

namespace kalvoro::testing {

struct KeyServiceStandin : ::testing::Test {
  CloudStandin cloud;
  std::string email = "keys@clinic.test";

  KeyServiceStandin() { cloud.add_user(email, "pw-12345678"); }

  std::string token_for(const std::string& device_id) {
    return cloud.control("POST", "/__control/token", {{"email", email}, {"deviceId", device_id}})["accessToken"];
  }
  crypto::KeyServiceClient client_for(const std::string& device_id,
                                      std::chrono::milliseconds limit = std::chrono::milliseconds(8000)) {
    crypto::KeyServiceClient c;
    c.endpoint = cloud.endpoint();
    c.endpoint.key_service_limit = limit;
    c.service_token = [token = token_for(device_id)]() -> Result<std::string> { return token; };
    return c;
  }
  // A device whose key state holds a fresh device secret and, optionally, a master key.
  static crypto::CryptoState device_state(std::optional<crypto::Key32> master = std::nullopt) {
    crypto::CryptoState s;
    s.device_secret = crypto::generate_random_key();
    s.master_key = master;
    return s;
  }
  static std::string public_key_of(const crypto::CryptoState& s) {
    return crypto::x25519_public_key_b64(s.device_secret->view());
  }
  // The payload of an envelope that seals `plaintext` to the holder of `recipient`'s secret.
  static std::string payload_for(const crypto::CryptoState& recipient, std::span<const std::uint8_t> plaintext) {
    auto pk = crypto::x25519_public_key(recipient.device_secret->view());
    return crypto::sealed_payload_for(*crypto::seal_for_public_key(pk.view(), plaintext));
  }
  std::string put_envelope(const std::string& recipient, const std::string& payload,
                           const std::string& format = "sealed-envelope-v1") {
    return cloud.control("POST", "/__control/key-envelopes",
                         {{"recipientDeviceId", recipient}, {"sealedPayload", payload}, {"payloadFormat", format}})["id"];
  }
  nlohmann::json envelopes() { return cloud.control("GET", "/__control/key-envelopes"); }
  void script(const std::string& path, nlohmann::json reply) {
    reply["path"] = path;
    cloud.script(std::move(reply));
  }
};

}  // namespace kalvoro::testing
