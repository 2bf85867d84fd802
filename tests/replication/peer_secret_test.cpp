// The secret a joined device signs its handshakes with: kept per practice and device, moved on from
// the older per-practice entry, still usable for the process when the keyring drops it, and never
// used when it is not a 32-byte base64 text.
#include "replication/peer_secret.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "core/codec.hpp"

namespace kalvoro::local_sync {
namespace {

// A keyring that takes every value and keeps none of them, as some session keyrings do.
class ForgetfulKeyring : public crypto::Keyring {
 public:
  crypto::KeyringResult<std::string> get(std::string_view, std::string_view) override {
    return std::unexpected(crypto::KeyringError{crypto::KeyringErrorKind::NotFound, {}});
  }
  crypto::KeyringResult<void> set(std::string_view, std::string_view, std::string_view) override { return {}; }
  crypto::KeyringResult<void> remove(std::string_view, std::string_view) override { return {}; }
};

std::string secret_text(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return base64_encode(std::span<const std::uint8_t>(bytes));
}

std::string expected_signature(std::uint8_t fill, const TranscriptInputs& in) {
  crypto::Key32 key;
  key.fill(fill);
  return sign_handshake(key.view(), in);
}

TranscriptInputs inputs(std::string_view org, std::string_view device) {
  TranscriptInputs in;
  in.device_id = device;
  in.org_hash = org;
  in.auth_timestamp = 1'700'000'000;
  in.challenge_b64 = "Y2hhbGxlbmdl";
  in.protocol_version = "1.0";
  in.supports_encryption = true;
  in.rekey_pubkey_b64 = std::string_view("cmVrZXk=");
  return in;
}

struct Logs {
  std::ostringstream out, err;
  LanLog log{out, err};
};

TEST(PeerSecret, KeptPerPracticeAndDeviceAndSignsTheTranscript) {
  auto keyring = crypto::make_memory_keyring();
  Logs logs;
  PeerSecretStore store(keyring, std::make_shared<PeerSecretCache>());
  store.store("org-1", "dev-a", secret_text(1), logs.log);
  store.store("org-2", "dev-a", secret_text(2), logs.log);
  store.store("org-1", "dev-b", secret_text(3), logs.log);
  EXPECT_EQ(logs.err.str(), "") << "the keyring kept each";
  EXPECT_NE(logs.out.str().find("[LocalSync] Peer auth secret stored for org_hash=org-1\n"), std::string::npos);

  // A fresh cache reads each back from the keyring alone.
  PeerSecretStore later(keyring, std::make_shared<PeerSecretCache>());
  EXPECT_EQ(later.sign(inputs("org-1", "dev-a")), expected_signature(1, inputs("org-1", "dev-a")));
  EXPECT_EQ(later.sign(inputs("org-2", "dev-a")), expected_signature(2, inputs("org-2", "dev-a")));
  EXPECT_EQ(later.sign(inputs("org-1", "dev-b")), expected_signature(3, inputs("org-1", "dev-b")));
  EXPECT_EQ(later.sign(inputs("org-3", "dev-a")), std::nullopt) << "no secret: the handshake goes unsigned";
  // The keyring holds base64 of the secret's own text.
  EXPECT_EQ(keyring->get(kPeerSecretService, "org-1:dev-a").value(), base64_encode(secret_text(1)));
}

TEST(PeerSecret, AnOlderPracticeWideEntryIsUsedAndMovedToTheDevicesAccount) {
  auto keyring = crypto::make_memory_keyring();
  ASSERT_TRUE(keyring->set(kPeerSecretService, "org-1", base64_encode(secret_text(7))));
  PeerSecretStore store(keyring, std::make_shared<PeerSecretCache>());
  EXPECT_EQ(store.sign(inputs("org-1", "dev-a")), expected_signature(7, inputs("org-1", "dev-a")));
  EXPECT_EQ(keyring->get(kPeerSecretService, "org-1:dev-a").value(), base64_encode(secret_text(7)));
}

TEST(PeerSecret, AKeyringThatKeepsNothingWarnsAndTheProcessStillSigns) {
  Logs logs;
  auto cache = std::make_shared<PeerSecretCache>();
  PeerSecretStore store(std::make_shared<ForgetfulKeyring>(), cache);
  store.store("org-1", "dev-a", secret_text(4), logs.log);
  EXPECT_EQ(logs.err.str(),
            "[LocalSync] the OS keyring did not retain the peer auth secret; sync will work now but this device may "
            "need a fresh invite after a restart\n");
  EXPECT_EQ(logs.out.str(), "[LocalSync] Peer auth secret stored for org_hash=org-1\n") << "the warning comes first";
  EXPECT_EQ(store.sign(inputs("org-1", "dev-a")), expected_signature(4, inputs("org-1", "dev-a")));
  PeerSecretStore restarted(std::make_shared<ForgetfulKeyring>(), std::make_shared<PeerSecretCache>());
  EXPECT_EQ(restarted.sign(inputs("org-1", "dev-a")), std::nullopt) << "after a restart it is gone";
}

TEST(PeerSecret, AStoredTextThatIsNotAThirtyTwoByteSecretSignsNothing) {
  struct Case {
    std::string what;
    std::string stored;  // the secret text as kept
  };
  const std::vector<Case> cases{
      {"not base64", "not base64 at all!"},
      {"base64 of 16 bytes", base64_encode(std::string(16, 'x'))},
      {"not UTF-8", std::string("\xff\xfe\xfd", 3)},
  };
  for (const auto& c : cases) {
    auto keyring = crypto::make_memory_keyring();
    ASSERT_TRUE(keyring->set(kPeerSecretService, "org-1:dev-a", base64_encode(c.stored)));
    PeerSecretStore store(keyring, std::make_shared<PeerSecretCache>());
    EXPECT_EQ(store.sign(inputs("org-1", "dev-a")), std::nullopt) << c.what;
  }
}

}  // namespace
}  // namespace kalvoro::local_sync
