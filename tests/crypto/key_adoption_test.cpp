// Adopting the master key from the envelopes waiting on the key service, and publishing this
// device's identity key, against the stand-in cloud and a real keyring.
#include <gtest/gtest.h>

#include "core/codec.hpp"
#include "core/keyring.hpp"
#include "crypto/sync_keys.hpp"
#include "crypto/transport.hpp"
#include "support/key_service_fixture.hpp"
#include "support/scoped_keyring.hpp"

namespace kalvoro::testing {
namespace {

using nlohmann::json;

std::string summary(const Result<crypto::ConsumeEnvelopesResult>& r) {
  return r ? crypto::consume_result_json(*r) : std::string(r.error());
}

std::vector<std::uint8_t> bytes_of(const crypto::Key32& k) { return {k.begin(), k.end()}; }

// The device under test is me; key_a and key_b are two unrelated master keys, so an envelope can
// carry either the device's own key or a rival one. The keyring member serves the single-case
// tests; the table test makes a new one per row.
struct Adoption : KeyServiceStandin {
  const std::string me = "dev_me";
  crypto::Key32 key_a = crypto::generate_random_key();
  crypto::Key32 key_b = crypto::generate_random_key();
  ScopedKeyring keyring;

  std::optional<std::string> stored_master() {
    auto got = keyring.get(crypto::kAppService, crypto::kSyncMasterKeyAccount);
    return got ? std::optional<std::string>(*got) : std::nullopt;
  }
  std::vector<std::string> left_on_service() {
    std::vector<std::string> ids;
    for (const auto& e : envelopes()) ids.push_back(e["id"]);
    return ids;
  }
};

// Each row puts its envelopes on the service in order, runs consume_key_envelopes once, then
// checks three things that must agree: the counts, the envelopes still waiting, and the key both
// in memory and in the keyring.
TEST_F(Adoption, TheCasesOfOneRun) {
  struct Row {
    std::string name;
    bool has_master;      // the device holds key A already
    bool key_read_failed;
    // envelopes: "A", "B" (sealed keys), "A:format", "A:unpadded", "short", "long", "garbage", "other-device"
    std::vector<std::string> envelopes;
    std::string want;
    std::vector<int> left;  // indexes of the envelopes that stay on the service
    bool installs_a;
  };
  // An empty listing is a success even when the keychain could not be read; the guard applies only
  // once an envelope waits for a device without a key.
  const std::string none = R"({"pending":0,"installedMaster":false,"consumed":0,"skipped":0})";
  // In "A then B" the first envelope installs key A and is consumed; the second opens to a
  // different key, so it is skipped and stays as index 1. A device that already holds A treats the
  // same pair alike, except that nothing is installed. So consumed counts envelopes carrying the
  // held key, and skipped ones are left on the service.
  const Row rows[] = {
      {"nothing pending, keychain unreadable", false, true, {}, none, {}, false},
      {"keychain guard", false, true, {"A"},
       std::string(crypto::kKeyringGuard), {0}, false},
      {"two envelopes of one key", false, false, {"A", "A"},
       R"({"pending":2,"installedMaster":true,"consumed":2,"skipped":0})", {}, true},
      {"A then B", false, false, {"A", "B"}, R"({"pending":2,"installedMaster":true,"consumed":1,"skipped":1})", {1}, true},
      {"a device with its key", true, false, {"A", "B"},
       R"({"pending":2,"installedMaster":false,"consumed":1,"skipped":1})", {1}, false},
      {"a device with its key and an unreadable keychain", true, true, {"A"},
       R"({"pending":1,"installedMaster":false,"consumed":1,"skipped":0})", {}, false},
      {"format case and version", false, false, {"A:Sealed-Envelope-V1", "A:sealed-envelope-v2"},
       R"({"pending":2,"installedMaster":false,"consumed":0,"skipped":2})", {0, 1}, false},
      {"payload without its padding", false, false, {"A:unpadded"},
       R"({"pending":1,"installedMaster":false,"consumed":0,"skipped":1})", {0}, false},
      {"31 and 33 bytes", false, false, {"short", "long", "A"},
       R"({"pending":3,"installedMaster":true,"consumed":1,"skipped":2})", {0, 1}, true},
      {"not an envelope, or sealed to someone else", false, false, {"garbage", "other-device", "A"},
       R"({"pending":3,"installedMaster":true,"consumed":1,"skipped":2})", {0, 1}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    cloud.control("POST", "/__control/reset");
    auto state = device_state(row.has_master ? std::optional<crypto::Key32>(key_a) : std::nullopt);
    // The flag is set by hand and the ring below works, so the guard must come from the flag and
    // not from a failing read.
    state.key_read_failed = row.key_read_failed;
    auto other = device_state();
    std::vector<std::string> ids;
    for (const auto& kind : row.envelopes) {
      std::string payload, format = "sealed-envelope-v1";
      // Every A variant starts as a proper envelope of key A; the lines below then change only its
      // format or its padding.
      if (kind == "A" || kind.starts_with("A:")) payload = payload_for(state, key_a);
      if (kind == "B") payload = payload_for(state, key_b);
      if (kind.starts_with("A:sealed") || kind.starts_with("A:Sealed")) format = kind.substr(2);
      if (kind == "A:unpadded") {
        // The envelope's JSON with a trailing blank where needed, so that its base64 needs padding.
        auto pk = crypto::x25519_public_key(state.device_secret->view());
        // Base64 turns three bytes into four characters and pads only an incomplete group. A text
        // of 300 bytes would need no padding, while one blank makes it 301 bytes, or 404
        // characters ending in two equals signs. JSON ignores the blank.
        auto text = crypto::serialize_sealed_envelope(*crypto::seal_for_public_key(pk.view(), key_a));
        while (text.size() % 3 == 0) text += ' ';
        ASSERT_TRUE(crypto::envelope_from_carrier(base64_encode(text))) << "padded, it opens";
        payload = base64_encode(text);
        while (payload.ends_with("=")) payload.pop_back();
      }
      // Sealed properly to this device; it is the length of the content, one byte off 32, that
      // rules these two out as keys.
      if (kind == "short") payload = payload_for(state, std::vector<std::uint8_t>(31, 7));
      if (kind == "long") payload = payload_for(state, std::vector<std::uint8_t>(33, 7));
      if (kind == "garbage") payload = base64_encode(std::string_view(R"({"v":1})"));
      if (kind == "other-device") payload = payload_for(other, key_a);
      // Kept in the order of the row's list, so that an index in left picks the right id.
      ids.push_back(put_envelope(me, payload, format));
    }
    ScopedKeyring ring;
    auto got = crypto::consume_key_envelopes(state, ring, client_for(me));
    EXPECT_EQ(summary(got), row.want);
    std::vector<std::string> want_left;
    for (int i : row.left) want_left.push_back(ids[i]);
    std::vector<std::string> left;
    for (const auto& e : envelopes()) left.push_back(e["id"]);
    EXPECT_EQ(left, want_left);
    if (row.installs_a) {
      ASSERT_TRUE(state.master_key);
      EXPECT_EQ(bytes_of(*state.master_key), bytes_of(key_a));
      EXPECT_EQ(ring.get(crypto::kAppService, crypto::kSyncMasterKeyAccount).value_or(""), base64_encode(key_a.view()));
    } else {
      // The ring starts empty even for a device with its key, so an entry here would mean that the
      // run wrote one without installing anything.
      EXPECT_EQ(state.master_key.has_value(), row.has_master);
      EXPECT_FALSE(ring.get(crypto::kAppService, crypto::kSyncMasterKeyAccount)) << "nothing stored";
    }
    // Clear what a row left for the next one.
    for (const auto& id : left) {
      auto c = client_for(me).mark_envelope_consumed(id);
      (void)c;
    }
  }
}

// The format is checked before the device secret: an envelope of another format is skipped without
// needing the secret, but one of the right format ends the run with an error.
TEST_F(Adoption, WithoutADeviceSecretOnlyEnvelopesOfOtherFormatsPass) {
  crypto::CryptoState keyless;
  auto holder = device_state();
  put_envelope(me, payload_for(holder, key_a), "sealed-envelope-v0");
  EXPECT_EQ(summary(crypto::consume_key_envelopes(keyless, keyring, client_for(me))),
            R"({"pending":1,"installedMaster":false,"consumed":0,"skipped":1})");
  put_envelope(me, payload_for(holder, key_a));
  EXPECT_EQ(summary(crypto::consume_key_envelopes(keyless, keyring, client_for(me))), "device keypair not bootstrapped");
  EXPECT_EQ(envelopes().size(), 2u);
}

TEST_F(Adoption, AFailedConsumeKeepsTheKeyOutAndTheEarlierEnvelopeConsumed) {
  auto state = device_state();
  auto first = put_envelope(me, payload_for(state, key_a));
  auto second = put_envelope(me, payload_for(state, key_a));
  // Only the second envelope's own path is scripted, so the first is consumed normally before the
  // run fails.
  script("/e2ee/key-envelopes/" + second,
         {{"method", "DELETE"}, {"status", 500}, {"json", {{"success", false}, {"error", {{"message", "storage down"}}}}}});
  EXPECT_EQ(summary(crypto::consume_key_envelopes(state, keyring, client_for(me))),
            "mark_envelope_consumed failed: storage down");
  ASSERT_EQ(envelopes().size(), 1u);
  EXPECT_EQ(envelopes()[0]["id"], second);
  // The key is installed only after the matching envelopes have been consumed, so this failure
  // leaves neither copy.
  EXPECT_FALSE(state.master_key);
  EXPECT_FALSE(stored_master());
}

TEST_F(Adoption, AKeychainThatRefusesTheKeyLeavesTheDeviceWithout) {
  auto state = device_state();
  put_envelope(me, payload_for(state, key_a));
  auto inner = std::make_shared<ScopedKeyring>();
  FailingKeyring failing(inner);
  failing.failing_writes[std::string(crypto::kSyncMasterKeyAccount)] = "locked collection";
  auto got = crypto::consume_key_envelopes(state, failing, client_for(me));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("CRYPTO_KEYRING_UNAVAILABLE: ")) << got.error();
  EXPECT_NE(got.error().find("locked collection"), std::string::npos);
  // The key must not stay in memory after a refused write, or the device would hold a key that its
  // keychain does not.
  EXPECT_FALSE(state.master_key);
  EXPECT_TRUE(envelopes().empty()) << "the envelope was consumed before the keychain refused";
}

TEST_F(Adoption, AListingFailureChangesNothing) {
  auto state = device_state();
  put_envelope(me, payload_for(state, key_a));
  // Restricted to GET, the script hits the listing alone. The plain text body is what makes this a
  // parse error, not the status.
  script("/e2ee/key-envelopes", {{"method", "GET"}, {"status", 503}, {"body", "busy"}});
  EXPECT_TRUE(summary(crypto::consume_key_envelopes(state, keyring, client_for(me))).starts_with("parse error: "));
  EXPECT_EQ(envelopes().size(), 1u);
  EXPECT_FALSE(state.master_key);
}

using IdentityPublishing = KeyServiceStandin;

TEST_F(IdentityPublishing, PublishesOnceAndReportsAChangedKeyAsProofRequired) {
  auto state = device_state();
  ASSERT_TRUE(crypto::ensure_identity_key_published(state, client_for("dev_x")));
  ASSERT_TRUE(crypto::ensure_identity_key_published(state, client_for("dev_x"))) << "the same key again is accepted";
  auto sent = cloud.requests_to("/e2ee/identity-key");
  ASSERT_EQ(sent.size(), 2u);
  auto body = json::parse(sent[0]["body"].get<std::string>());
  EXPECT_EQ(body["publicKey"], public_key_of(state));
  // The 32 key bytes are ten full groups of three and two bytes over, so 11 groups of 4
  // characters, the last one an equals sign.
  EXPECT_EQ(body["publicKey"].get<std::string>().size(), 44u);
  EXPECT_TRUE(body["publicKey"].get<std::string>().ends_with("="));
  EXPECT_EQ(body["publicKeyFormat"], "x25519-v1");

  // A new key under the same device id. The client reports the demand for proof as a value, and
  // ensure_identity_key_published turns it into an error.
  auto replaced = device_state();
  EXPECT_EQ(crypto::ensure_identity_key_published(replaced, client_for("dev_x")).error(), crypto::kIdentityProofRequired);
}

TEST_F(IdentityPublishing, ADeviceWithoutItsSecretSendsNothing) {
  crypto::CryptoState master_only;
  // A master key does not help here: the public key comes from the device secret, whose absence is
  // noticed before a request is made.
  master_only.master_key = crypto::generate_random_key();
  EXPECT_EQ(crypto::ensure_identity_key_published(master_only, client_for("dev_x")).error(), "device keypair not bootstrapped");
  EXPECT_TRUE(cloud.requests().empty());
}

}  // namespace
}  // namespace kalvoro::testing
