// The key set-up and database-key recovery commands as the page calls them: answers in the
// documented shapes, the keys in the keyring (the real one under with-keyring.sh), failures as texts.
#include <gtest/gtest.h>

#include <fstream>

#include "core/codec.hpp"
#include "crypto/crypto_state.hpp"
#include "crypto/db_key_recovery.hpp"
#include "support/gateway_fixture.hpp"
#include "support/scoped_keyring.hpp"

namespace kalvoro::main {
namespace {

class CryptoCommands : public testing::GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    // A fatal assertion inside the base SetUp only leaves that function, so without this check the
    // next line could run on a fixture that was never fully set up.
    if (HasFatalFailure()) return;
    // The keyring is replaced after the base SetUp, which prepares ctx, and before any command
    // runs, so all keys of a test go into its own keyring.
    ctx->keyring = std::make_shared<testing::ScopedKeyring>();
  }
};

TEST_F(CryptoCommands, BootstrapStatusAndPublicKey) {
  EXPECT_EQ(ok_text("crypto_bootstrap_status"), R"({"bootstrapped":false})");
  EXPECT_EQ(error("crypto_get_device_public_key"), "device keypair not bootstrapped");

  auto made = ok_json("crypto_bootstrap");
  ASSERT_TRUE(made.is_object());
  // The order of the keys is part of the checked shape, so the iterator reads them in sequence:
  // the phrase first, then the public key.
  auto it = made.begin();
  EXPECT_EQ(it.key(), "recoveryPhrase");
  EXPECT_EQ((++it).key(), "devicePublicKey");
  const std::string phrase = made["recoveryPhrase"].get<std::string>();
  // Eleven spaces separate twelve words.
  EXPECT_EQ(std::count(phrase.begin(), phrase.end(), ' '), 11);
  EXPECT_EQ(ok_text("crypto_bootstrap_status"), R"({"bootstrapped":true})");
  EXPECT_EQ(ok_json("crypto_get_device_public_key"), made["devicePublicKey"]);
  EXPECT_EQ(error("crypto_bootstrap"), "crypto already bootstrapped");

  // The same phrase typed loosely restores the same master key and keeps this device's key.
  std::string loose = "  " + phrase + "  ";
  // Each space becomes a line break, including the two added at either end, so the command has to
  // trim and split on any white space to accept it.
  for (auto& c : loose)
    if (c == ' ') c = '\n';
  auto restored = ok_json("crypto_restore_from_phrase", json::dump(json::Json{{"phrase", loose}}));
  EXPECT_EQ(restored, (json::Json{{"devicePublicKey", made["devicePublicKey"]}}));
  EXPECT_EQ(error("crypto_restore_from_phrase", R"({"phrase":"abandon abandon"})"),
            "invalid recovery phrase: mnemonic has an invalid word count: 2. Word count must be 12, 15, 18, 21, or 24");
}

TEST_F(CryptoCommands, DatabaseKeyRecovery) {
  EXPECT_EQ(ok_text("has_database_recovery"), "false");
  EXPECT_EQ(error("recover_database_key", R"({"recoveryKey":"KEY"})"), "No recovery data was found on this device.");
  // Without recovery data the remembered sign-in is not even tried.
  EXPECT_EQ(ok_text("recover_database_key_with_session"), "null");

  db::DatabaseKey key{};
  // A fixed pattern makes the key recognisable, so the final comparison can tell it from a newly
  // generated one.
  key.fill(0x42);
  ASSERT_TRUE(db::store_recovered_database_key(*ctx, key));
  // A recovery key of blanks only is answered like a success, yet nothing is written, as the next
  // line shows.
  EXPECT_EQ(ok_text("refresh_database_recovery", R"({"recoveryKey":"   "})"), "null");
  EXPECT_EQ(ok_text("has_database_recovery"), "false");
  EXPECT_EQ(ok_text("refresh_database_recovery", R"({"recoveryKey":"ACCOUNT-KEY"})"), "null");
  EXPECT_EQ(ok_text("has_database_recovery"), "true");

  EXPECT_EQ(error("recover_database_key", R"({"recoveryKey":"OTHER"})"), std::string(crypto::kRecoveryKeyMismatch));
  // The key is taken out of the keyring first, so finding it again below proves that it came from
  // the recovery data.
  ASSERT_TRUE(crypto::keyring_delete(*ctx->keyring, crypto::kAppService, "db-encryption-key"));
  // The data was made with "ACCOUNT-KEY"; lower case and surrounding spaces must lead to the same
  // key.
  EXPECT_EQ(ok_text("recover_database_key", R"({"recoveryKey":" account-key "})"), "null");
  auto stored = crypto::keyring_get_bytes(*ctx->keyring, crypto::kAppService, "db-encryption-key");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, Bytes(key.begin(), key.end()));
}

}  // namespace
}  // namespace kalvoro::main
