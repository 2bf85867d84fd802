// Two devices of one practice, each with its own data folder, database and keyring, hand the sync
// master key over through the stand-in cloud's key service the way the program does it: both
// publish their identity keys, the holder's reconcile pass seals the key for the newcomer, and the
// newcomer adopts it.
#include <gtest/gtest.h>

#include <sstream>

#include "core/codec.hpp"
#include "core/hash.hpp"
#include "database/active_database.hpp"
#include "crypto/crypto_state.hpp"
#include "core/keyring.hpp"
#include "app/commands/crypto.hpp"
#include "app/commands/database.hpp"
#include "support/cloud_fixture.hpp"
#include "support/query_rows.hpp"

namespace kalvoro::main {
namespace {

using kalvoro::testing::CloudDevice;
using kalvoro::testing::CloudStandin;
using kalvoro::testing::error_of;
using nlohmann::json;

struct Device {
  std::string id;
  CloudDevice d;
  Device(std::string device_id, const net::CloudEndpoint& endpoint) : id(std::move(device_id)), d(endpoint) {}

  void sign_in(CloudStandin& cloud, const std::string& email) {
    std::string code = cloud.control("POST", "/__control/desktop-code", {{"email", email}, {"deviceId", id}})["code"];
    d.ok("exchange_desktop_code", {{"code", code}});
    auto opened = open_active_database(*d.app, std::nullopt);
    ASSERT_TRUE(opened) << opened.error();
  }
  std::string master_fingerprint() {
    auto state = d.app->try_state<crypto::CryptoState>();
    if (!state || !state->master_key) return "<no master key>";
    return sha256_hex_bytes(state->master_key->view());
  }
  std::string stored_fingerprint() {
    auto stored = crypto::keyring_get_bytes(*d.context->keyring, crypto::kAppService, crypto::kSyncMasterKeyAccount);
    return stored ? sha256_hex_bytes(*stored) : "<nothing stored>";
  }
};

TEST(KeyHandover, TheSecondDeviceAdoptsTheFirstDevicesMasterKey) {
  KALVORO_SKIP_WITHOUT_TEST_OVERRIDES();
  CloudStandin cloud;
  cloud.add_user("owner@clinic.test", "pw-12345678");
  Device first("11111111111111111111111111111111", cloud.endpoint());
  Device second("22222222222222222222222222222222", cloud.endpoint());
  first.sign_in(cloud, "owner@clinic.test");
  second.sign_in(cloud, "owner@clinic.test");
  ASSERT_NE(first.d.root, second.d.root);

  // The newcomer has its own device key pair and no master key yet.
  crypto::Key32 secret = crypto::generate_random_key();
  ASSERT_TRUE(crypto::keyring_set_bytes(*second.d.context->keyring, crypto::kAppService, crypto::kSyncDeviceSecretAccount,
                                        secret.view()));
  std::ostringstream load_err;
  second.d.app->manage(std::make_shared<crypto::CryptoState>(crypto::load_crypto_state(*second.d.context->keyring, load_err)));
  EXPECT_EQ(second.d.ok("crypto_publish_identity_key"), nullptr);
  EXPECT_EQ(second.d.call("crypto_consume_pending_envelopes"),
            Result<std::string>(R"({"pending":0,"installedMaster":false,"consumed":0,"skipped":0})"));
  EXPECT_EQ(second.d.call("crypto_bootstrap_status"), Result<std::string>(R"({"bootstrapped":false})"));

  // The first device creates the practice's keys and publishes its identity key.
  first.d.ok("crypto_bootstrap");
  EXPECT_EQ(first.d.ok("crypto_publish_identity_key"), nullptr);

  // Its reconcile pass finds the newcomer, pins its key and delivers the envelope.
  std::ostringstream out, err;
  auto pass = key_envelope_reconcile_pass(first.d.app, out, err);
  pass();
  EXPECT_EQ(out.str(), "[crypto-reconcile] delivered 1 key envelope(s) to peer devices\n");
  EXPECT_EQ(err.str(), "");
  auto first_pool = first.d.app->try_state<db::DatabasePool>()->take();
  ASSERT_TRUE(first_pool);
  auto conn = (*first_pool)->acquire();
  ASSERT_TRUE(conn);
  EXPECT_EQ(kalvoro::testing::query_rows(conn->get(), "SELECT key, value FROM settings WHERE key LIKE 'device_key_pin:%'"),
            (std::vector<std::vector<std::string>>{{"device_key_pin:platform:" + second.id, crypto::x25519_public_key_b64(secret.view())}}));
  conn->release();
  EXPECT_EQ(first.d.call("crypto_enroll_peers"), Result<std::string>(R"({"peersFound":0,"envelopesPublished":0})"))
      << "nobody is left without an envelope";
  EXPECT_EQ(first.d.call("device_key_holds"), Result<std::string>("[]"));

  // The newcomer adopts the key: the same key on both devices, in memory and in each keyring.
  auto adopted = second.d.call("crypto_consume_pending_envelopes");
  EXPECT_EQ(adopted, Result<std::string>(R"({"pending":1,"installedMaster":true,"consumed":1,"skipped":0})")) << error_of(adopted);
  EXPECT_EQ(second.master_fingerprint(), first.master_fingerprint());
  EXPECT_NE(first.master_fingerprint(), "<no master key>");
  EXPECT_EQ(second.stored_fingerprint(), first.stored_fingerprint());
  EXPECT_EQ(second.d.call("crypto_bootstrap_status"), Result<std::string>(R"({"bootstrapped":true})"));
  EXPECT_EQ(second.d.call("crypto_consume_pending_envelopes"),
            Result<std::string>(R"({"pending":0,"installedMaster":false,"consumed":0,"skipped":0})"));

  // Neither the tokens nor the keys reach the trace.
  auto trace = first.d.trace->text() + second.d.trace->text();
  EXPECT_EQ(trace.find(first.d.tokens->service_token().value()), std::string::npos);
  EXPECT_EQ(trace.find(crypto::x25519_public_key_b64(secret.view()).substr(0, 20)), std::string::npos);
}

TEST(KeyHandover, WithoutASignedInMemberTheCommandsAnswerAuthRequired) {
  CloudStandin cloud;
  CloudDevice device(cloud.endpoint());
  for (std::string cmd : {"crypto_consume_pending_envelopes", "crypto_enroll_peers"}) {
    EXPECT_EQ(device.call(cmd), Result<std::string>(fail(std::string("AUTH_REQUIRED")))) << cmd;
  }
  EXPECT_EQ(device.call("crypto_publish_identity_key"), Result<std::string>(fail(std::string("device keypair not bootstrapped"))));
  EXPECT_TRUE(cloud.requests().empty());
}

}  // namespace
}  // namespace kalvoro::main
