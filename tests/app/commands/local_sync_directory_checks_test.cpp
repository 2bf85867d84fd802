// The hosting device's checks on the directory route: which assertions vouch for a connecting device
// and which presented keys it trusts.
#include <gtest/gtest.h>

#include "app/commands/local_sync_directory_checks.hpp"
#include "replication/sealed_frame.hpp"
#include "support/cloud_fixture.hpp"
#include "support/test_platform.hpp"

namespace kalvoro::main {
namespace {

TEST(LanDirectoryChecks, OnlyAnAssertionForThisDeviceMemberAndPracticeVouches) {
  KALVORO_SKIP_WITHOUT_TEST_OVERRIDES();
  testing::TestPlatform platform;
  const auto checks = lan_directory_checks();
  // The check is a replaceable hook, so it is confirmed to be set before the cases call it.
  ASSERT_TRUE(checks.verify_device_admission);
  const std::string key = testing::TestPlatform::device_key();
  const std::string org_hash = local_sync::compute_org_hash("org-lab");
  // One genuine token serves the first four cases; they vary what it is compared with, not the
  // token itself.
  const std::string token = platform.assertion("dev-c", "usr-c", key, "org-lab");

  struct Case {
    const char* what;
    std::string assertion, device, user, org_hash;
    bool vouches;
  };
  // The first row is the control: without it, a check that refuses everything would pass. The
  // token names org-lab while the caller supplies only a hash, so the practice is compared by
  // hash. In the row from another platform all names and the key agree, and only the signer
  // differs.
  const Case cases[] = {
      {"its own", token, "dev-c", "usr-c", org_hash, true},
      {"another device's", token, "dev-b", "usr-c", org_hash, false},
      {"another member's", token, "dev-c", "usr-b", org_hash, false},
      {"another practice's", token, "dev-c", "usr-c", local_sync::compute_org_hash("org-other"), false},
      {"signed by another platform", testing::TestPlatform().assertion("dev-c", "usr-c", key, "org-lab"), "dev-c",
       "usr-c", org_hash, false},
      {"not an assertion", "garbage", "dev-c", "usr-c", org_hash, false},
  };
  for (const auto& c : cases) {
    const auto verified = checks.verify_device_admission(c.assertion, c.device, c.user, c.org_hash);
    EXPECT_EQ(verified.has_value(), c.vouches) << c.what;
    // An accepted assertion also has to hand back the member and key it names, since the key
    // decision in the next test is made from them.
    if (verified) {
      EXPECT_EQ(verified->user_id, "usr-c");
      EXPECT_EQ(verified->device_public_key, key);
    }
  }
}

TEST(LanDirectoryChecks, AnUnpinnedDeviceIsTrustedOnlyWithTheKeyItsAssertionNames) {
  KALVORO_SKIP_WITHOUT_TEST_OVERRIDES();
  testing::TestPlatform platform;
  const auto checks = lan_directory_checks();
  const std::string key = testing::TestPlatform::device_key();
  const auto verified = checks.verify_device_admission(platform.assertion("dev-c", "usr-c", key, "org-lab"), "dev-c",
                                                       "usr-c", local_sync::compute_org_hash("org-lab"));
  ASSERT_TRUE(verified);
  ASSERT_TRUE(checks.judge_device_key_claim);
  // nullopt stands for no pinned key, so the verified assertion is the only thing that can support
  // the presented one.
  EXPECT_TRUE(checks.judge_device_key_claim(key, std::nullopt, *verified));
  // Relies on device_key() giving a new key at each call; with a constant key this line would
  // contradict the one above. The assertion is still valid here, but it does not cover a key it
  // does not name.
  EXPECT_FALSE(checks.judge_device_key_claim(testing::TestPlatform::device_key(), std::nullopt, *verified));
}

}  // namespace
}  // namespace kalvoro::main
