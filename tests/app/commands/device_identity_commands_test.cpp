// Provisioning this device's platform-signed identity through the stand-in: only an assertion that
// names this device, this organization and this key is stored, and the directory row is marked
// verified only then.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/codec.hpp"
#include "crypto/cipher.hpp"
#include "crypto/crypto_state.hpp"
#include "database/active_database.hpp"
#include "domains/peers/device_identity.hpp"
#include "app/commands/database.hpp"
#include "replication/active_db.hpp"
#include "support/cloud_fixture.hpp"
#include "support/query_rows.hpp"

namespace kalvoro::main {
namespace {

using kalvoro::testing::CloudDevice;
using kalvoro::testing::CloudStandin;
using nlohmann::json;

constexpr const char* kDevice = "0123456789abcdef0123456789abcdef";  // the test context's device id

struct Provisioning : ::testing::Test {
  CloudStandin cloud;
  // Takes its endpoint from cloud, so cloud has to stay declared above it: members are initialized
  // in declaration order.
  CloudDevice device{cloud.endpoint()};
  // Signs the assertions made here. SetUp exports only the public half, through the environment,
  // and a token signed with any other seed fails the check.
  crypto::Key32 platform_seed = crypto::generate_random_key();
  std::shared_ptr<crypto::CryptoState> state = std::make_shared<crypto::CryptoState>();

  void SetUp() override {
    KALVORO_SKIP_WITHOUT_TEST_OVERRIDES();
    ::setenv("KALVORO_TEST_PLATFORM_IDENTITY_KEY",
             base64_encode(crypto::ed25519_public_key(platform_seed.view())).c_str(), 1);
    cloud.add_user("owner@clinic.test", "pw");
    std::string code = cloud.control("POST", "/__control/desktop-code", {{"email", "owner@clinic.test"}, {"deviceId", kDevice}})["code"];
    device.ok("exchange_desktop_code", {{"code", code}});
    ASSERT_TRUE(open_active_database(*device.app, std::nullopt));
    // The secret is set through the same shared pointer that the app is given, so a test can later
    // change or clear the key the command sees.
    state->device_secret = crypto::generate_random_key();
    device.app->manage(state);
  }
  // The environment belongs to the whole process, so the key is removed here or it would reach
  // tests that run later.
  void TearDown() override { ::unsetenv("KALVORO_TEST_PLATFORM_IDENTITY_KEY"); }

  std::string public_key() { return crypto::x25519_public_key_b64(state->device_secret->view()); }
  // Builds a token of two unpadded URL-safe base64 parts joined by a dot: the JSON claims and
  // their Ed25519 signature. The signature covers the JSON text itself, not its base64 form, so
  // both parts must come from the same dump.
  std::string assertion(const std::string& device_id, const std::string& org, std::optional<std::string> key) {
    json c = {{"device_id", device_id}, {"user_id", "usr_1"}, {"organization_id", org}, {"iat", 1}, {"exp", 4'000'000'000LL}};
    // Without a key the claim is absent, not null; the keyless case depends on that.
    if (key) c["device_public_key"] = *key;
    std::string body = c.dump();
    auto sig = crypto::ed25519_sign(platform_seed.view(), as_bytes(body));
    return base64_encode(body, Base64::UrlSafeUnpadded) + "." + base64_encode(sig, Base64::UrlSafeUnpadded);
  }
  // Takes the reply by value, so adding the path leaves the caller's object unchanged and it can
  // be queued again.
  void platform_answers(json reply) {
    reply["path"] = "/desktop/device-identity";
    cloud.script(reply);
  }
  // The defaults form the request that should succeed, so a test passes only the argument it wants
  // to be wrong.
  Result<std::string> provision(const std::string& device_id = kDevice, const std::string& org = "org-1") {
    return device.call("chat_provision_device_identity",
                       {{"accessToken", "at_page"}, {"deviceId", device_id}, {"organizationId", org}});
  }
  std::vector<std::vector<std::string>> rows(const std::string& q) {
    auto pool = device.app->try_state<db::DatabasePool>()->take();
    auto conn = (*pool)->acquire();
    return kalvoro::testing::query_rows(conn->get(), q);
  }
  // The marker tells a missing row from a stored empty value, and keeps r[0][0] from being read on
  // an empty result.
  std::string stored() {
    auto r = rows("SELECT value FROM settings WHERE key = 'chat_device_identity'");
    return r.empty() ? "<none>" : r[0][0];
  }
};

TEST_F(Provisioning, OnlyAnAssertionBoundToThisDeviceIsStored) {
  const std::string not_bound(device_identity::kNotBound);
  auto answer = [&](const std::string& token) { platform_answers({{"json", {{"data", {{"assertion", token}}}}}}); };
  // Has the 32 bytes of an X25519 key, so this case is about a different key and not a malformed
  // one.
  auto other_key = base64_encode(std::vector<std::uint8_t>(32, 9));
  struct Row {
    std::string name, token, want;
  };
  // Each row departs from the good token in one respect. For the forged one, a 64-byte signature
  // takes 86 characters unpadded; the extra "A" makes 87, which decode to 65 bytes, so the
  // signature no longer fits while the claims stay correct.
  const Row rows_[] = {
      {"another device", assertion("ffffffffffffffffffffffffffffffff", "org-1", public_key()), not_bound},
      {"another organization", assertion(kDevice, "org-2", public_key()), not_bound},
      {"another key", assertion(kDevice, "org-1", other_key), not_bound},
      {"a forged signature", assertion(kDevice, "org-1", public_key()) + "A", not_bound},
  };
  for (const auto& row : rows_) {
    SCOPED_TRACE(row.name);
    answer(row.token);
    EXPECT_EQ(provision(), Result<std::string>(fail(row.want)));
    EXPECT_EQ(stored(), "<none>");
  }
  // Here the request itself names a foreign device, which has its own error, distinct from that of
  // a token that does not match.
  EXPECT_EQ(provision("ffffffffffffffffffffffffffffffff"), Result<std::string>(fail(std::string(device_identity::kForeignDevice))));

  // This device's directory row, with its key: marked verified once the assertion checks out.
  auto pool = device.app->try_state<db::DatabasePool>()->take();
  // The row carries the same public key that the good assertion names; no assertion, verified mark
  // or sync_version is set by the insert.
  ASSERT_TRUE((*pool)->acquire()->get().execute("INSERT INTO org_device_keys (id, user_id, public_key_b64) VALUES (?, 'usr_1', ?)",
                                                 kDevice, public_key()));
  auto good = assertion(kDevice, "org-1", public_key());
  answer(good);
  EXPECT_EQ(provision(), Result<std::string>("null"));
  EXPECT_EQ(stored(), good);
  EXPECT_EQ(rows("SELECT identity_assertion, identity_verified, sync_version FROM org_device_keys"),
            (std::vector<std::vector<std::string>>{{good, "1", "2"}}));
  // One changelog entry in total: the row's change is recorded for sync once, not once per changed
  // column.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sync_changelog WHERE entity_id = '" + std::string(kDevice) + "'")[0][0], "1");

  // An assertion that names no key is kept and attached, but no longer vouches for the row here.
  auto keyless = assertion(kDevice, "org-1", std::nullopt);
  answer(keyless);
  EXPECT_EQ(provision(), Result<std::string>("null"));
  EXPECT_EQ(stored(), keyless);
  // The mark goes from 1 back to 0, so an earlier verification does not carry over to a new
  // assertion that lacks the key.
  EXPECT_EQ(rows("SELECT identity_assertion, identity_verified FROM org_device_keys"),
            (std::vector<std::vector<std::string>>{{keyless, "0"}}));
}

// The page names the device by the LAN id it made when the device first synced, which is not the
// program's own id: that id is this device's too, and its directory row is under it.
TEST_F(Provisioning, TheKeptLanIdIsThisDevicesId) {
  const std::string lan = "5f0c2a9e-7d41-4b8e-9a77-2f3c1d6e8b90";
  EXPECT_EQ(provision(lan), Result<std::string>(fail(std::string(device_identity::kForeignDevice)))) << "before any sync";
  // The same id was refused just above; keeping it in the data folder is the step that makes it
  // acceptable.
  ASSERT_TRUE(local_sync::adopt_lan_device_id(device.context->paths.data_dir, lan));
  auto pool = device.app->try_state<db::DatabasePool>()->take();
  ASSERT_TRUE((*pool)->acquire()->get().execute("INSERT INTO org_device_keys (id, user_id, public_key_b64) VALUES (?, 'usr_1', ?)",
                                                 lan, public_key()));
  auto good = assertion(lan, "org-1", public_key());
  platform_answers({{"json", {{"data", {{"assertion", good}}}}}});
  EXPECT_EQ(provision(lan), Result<std::string>("null"));
  EXPECT_EQ(stored(), good);
  EXPECT_EQ(rows("SELECT id, identity_assertion, identity_verified FROM org_device_keys"),
            (std::vector<std::vector<std::string>>{{lan, good, "1"}}));
  // Adopting the LAN id admits that one id more; other foreign ids are still refused.
  EXPECT_EQ(provision("ffffffffffffffffffffffffffffffff"), Result<std::string>(fail(std::string(device_identity::kForeignDevice))));
}

TEST_F(Provisioning, AnUnpublishedKeyIsPublishedAndAskedForOnce) {
  json not_published = {{"status", 409}, {"json", {{"success", false}, {"error", {{"code", "IDENTITY_KEY_NOT_PUBLISHED"}}}}}};
  // Two replies are queued for one call: the first ask gets the 409, the key is published, and the
  // second ask gets the assertion. That gives the one publish and two identity requests counted
  // below.
  platform_answers(not_published);
  platform_answers({{"json", {{"data", {{"assertion", assertion(kDevice, "org-1", public_key())}}}}}});
  EXPECT_EQ(provision(), Result<std::string>("null"));
  EXPECT_EQ(cloud.requests_to("/e2ee/identity-key").size(), 1u);
  EXPECT_EQ(cloud.requests_to("/desktop/device-identity").size(), 2u);

  // The refusal now also meets the ask that follows publishing, so the command has to give up with
  // an error instead of looping.
  not_published["times"] = 2;
  platform_answers(not_published);
  EXPECT_EQ(provision(), Result<std::string>(fail("IDENTITY_KEY_NOT_PUBLISHED: the platform does not have this device's key yet; "
                                                  "it is asked again on the next provisioning pass")));

  platform_answers(not_published);
  // Publishing itself fails this time, and the platform's message "down" must survive at the end
  // of the error.
  cloud.script({{"path", "/e2ee/identity-key"}, {"status", 500}, {"json", {{"success", false}, {"error", {{"message", "down"}}}}}});
  EXPECT_EQ(provision(), Result<std::string>(fail("IDENTITY_KEY_NOT_PUBLISHED: publishing this device's key failed: "
                                                  "publish_device_identity_key failed: down")));
}

TEST_F(Provisioning, ADeviceWithoutItsKeyHasNothingToVouchFor) {
  // Clears the key in the state the app already holds; the refusal must then come before the
  // platform is asked at all.
  state->device_secret.reset();
  EXPECT_EQ(provision(), Result<std::string>(fail(std::string(device_identity::kDeviceKeyNotReady))));
  EXPECT_TRUE(cloud.requests_to("/desktop/device-identity").empty());
}

}  // namespace
}  // namespace kalvoro::main
