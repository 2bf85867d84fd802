// Removal authority on real libsodium keys: a token verifies only under its author's X25519 directory
// key (through the key's Edwards form), and the hosting device takes a removal only from the removed
// device itself or from a trusted administrator's device, never one that a later restore overtook.
#include "domains/peers/removal_authority.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/codec.hpp"
#include "crypto/removal_statement.hpp"
#include "replication/sealed_frame.hpp"
#include "support/replica_fixture.hpp"

namespace kalvoro::local_sync {
namespace {

using Bytes32 = std::array<std::uint8_t, 32>;

// A device key as the directory holds it: X25519, whose Edwards form with sign bit 0 is the Ed25519
// key that signs. Keys whose Edwards form has sign bit 1 are drawn again.
struct DeviceKey {
  Bytes32 ed_public{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> ed_secret{};
  Bytes32 x_public{};
  std::string x_b64() const { return base64_encode(std::span<const std::uint8_t>(x_public)); }
};

DeviceKey make_device_key() {
  for (;;) {
    DeviceKey k;
    crypto_sign_keypair(k.ed_public.data(), k.ed_secret.data());
    if (k.ed_public[31] & 0x80) continue;
    if (crypto_sign_ed25519_pk_to_curve25519(k.x_public.data(), k.ed_public.data()) != 0) continue;
    return k;
  }
}

std::string url(std::string_view bytes) { return base64_encode(bytes, Base64::UrlSafeUnpadded); }
std::string sign(const DeviceKey& k, std::string_view message) {
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const std::uint8_t*>(message.data()), message.size(),
                       k.ed_secret.data());
  return std::string(reinterpret_cast<const char*>(sig.data()), sig.size());
}
std::string token_for(const DeviceKey& k, const std::string& claims_json) {
  const auto statement = crypto::removal_statement(as_bytes(claims_json));
  return url(claims_json) + "." + url(sign(k, statement));
}

TEST(RemovalStatement, EdwardsFormOfTheMontgomeryKeyIsTheSigningKey) {
  const auto seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  for (int i = 0; i < 32; ++i) {
    std::array<std::uint8_t, 32> s{};
    for (auto& b : s) b = static_cast<std::uint8_t>(rng());
    Bytes32 ed{}, x{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
    crypto_sign_seed_keypair(ed.data(), sk.data(), s.data());
    ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(x.data(), ed.data()), 0);
    auto back = crypto::edwards_key_of_x25519(x);
    ASSERT_TRUE(back.has_value());
    Bytes32 expected = ed;
    expected[31] &= 0x7f;
    EXPECT_EQ(*back, expected) << "seed " << seed << " key " << i;
  }
  Bytes32 minus_one{};
  minus_one.fill(0xff);
  minus_one[0] = 0xec;  // p - 1: u + 1 = 0 has no Edwards image
  minus_one[31] = 0x7f;
  EXPECT_FALSE(crypto::edwards_key_of_x25519(minus_one).has_value());
  Bytes32 top{};
  top[31] = 0x80;
  EXPECT_FALSE(crypto::edwards_key_of_x25519(top).has_value()) << "the unused top bit must be clear";
}

TEST(RemovalToken, VerifiesOnlyAWellFormedTokenUnderItsAuthorsKey) {
  const auto author = make_device_key();
  const auto other = make_device_key();
  const RemovalClaims claims{"dev-a", "dev-t", "0123456789abcdef", "2026-12-19T10:00:00+00:00"};
  const auto json = removal_claims_json(claims);
  const auto good = token_for(author, json);
  const auto statement = crypto::removal_statement(as_bytes(json));
  auto key = [](const Bytes32& b) { return crypto::Key32::from(b); };

  ASSERT_EQ(verify_removal_token(good, key(author.x_public)), claims);
  const auto sig = sign(author, statement);
  Bytes32 small_order{};  // u = 0 maps to the point of order 2
  struct Case {
    const char* name;
    std::string token;
    Bytes32 key;
  };
  const std::vector<Case> refused = {
      {"no full stop", url(json) + url(sig), author.x_public},
      {"padded claims", url(json) + "=." + url(sig), author.x_public},
      {"padded signature", url(json) + "." + base64_encode(sig, Base64::UrlSafe), author.x_public},
      {"63-byte signature", url(json) + "." + url(sig.substr(0, 63)), author.x_public},
      {"another author's key", good, other.x_public},
      {"small-order key", good, small_order},
      {"claims changed after signing",
       url(removal_claims_json({"dev-a", "dev-x", claims.org, claims.at})) + "." + url(sig), author.x_public},
      {"not JSON claims", token_for(author, "not json"), author.x_public},
      {"claims missing a member", token_for(author, R"({"author":"a","target":"t","org":"o"})"), author.x_public},
  };
  for (const auto& c : refused) EXPECT_FALSE(verify_removal_token(c.token, key(c.key)).has_value()) << c.name;

  // The array form and unknown members read too.
  const auto array_token = token_for(author, R"(["dev-a","dev-t","0123456789abcdef","2026-12-19T10:00:00+00:00"])");
  EXPECT_EQ(verify_removal_token(array_token, key(author.x_public)), claims);
  const auto extra = token_for(
      author, R"({"v":2,"author":"dev-a","target":"dev-t","org":"0123456789abcdef","at":"2026-12-19T10:00:00+00:00"})");
  EXPECT_EQ(verify_removal_token(extra, key(author.x_public)), claims);
}

TEST(DeviceKeyClaim, PinsAndAssertionsDecideTrust) {
  const auto a = make_device_key().x_b64();
  const auto b = make_device_key().x_b64();
  auto assertion = [](std::optional<std::string> key, std::int64_t iat) {
    device_identity::DeviceIdentityAssertion x;
    x.device_id = "d";
    x.user_id = "u";
    x.organization_id = "o";
    x.iat = iat;
    x.exp = iat + 1000;
    x.device_public_key = std::move(key);
    return x;
  };
  using Pin = db::device_key_trust::LanPin;
  struct Case {
    const char* name;
    std::optional<Pin> pin;
    std::optional<device_identity::DeviceIdentityAssertion> asserted;
    KeyClaimOutcome expected;
  };
  const std::vector<Case> cases = {
      {"pinned, no assertion", Pin{a, 5}, std::nullopt, KeyNotVerified{}},
      {"pinned and asserted alike", Pin{a, 5}, assertion(a, 9), KeyTrusted{a, 9}},
      {"pin newer than the assertion", Pin{a, 12}, assertion(a, 9), KeyTrusted{a, 12}},
      {"pinned, assertion names another key", Pin{a, 5}, assertion(b, 9), KeyMismatch{false}},
      {"a newer assertion vouches for a changed key", Pin{b, 5}, assertion(a, 9), KeyTrusted{a, 9}},
      {"an older assertion does not", Pin{b, 9}, assertion(a, 5), KeyMismatch{false}},
      {"unpinned, assertion names another key", std::nullopt, assertion(b, 9), KeyMismatch{true}},
      {"unpinned, assertion without a key", std::nullopt, assertion(std::nullopt, 9), KeyTrusted{a, 9}},
      {"nothing known", std::nullopt, std::nullopt, KeyNotVerified{}},
      {"unreadable pin counts as none", Pin{"xx", 50}, assertion(a, 9), KeyTrusted{a, 9}},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_device_key_claim(a, c.pin, c.asserted), c.expected) << c.name;
  EXPECT_EQ(judge_device_key_claim("not base64", std::nullopt, assertion(a, 9)), KeyClaimOutcome(KeyNotVerified{}));
}

TEST(RemovalRefusals, OnePerPairNewestLastAtMostTheCap) {
  std::vector<RemovalRefusal> list;
  for (int i = 0; i < 21; ++i)
    record_removal_refusal(list, {"by", "dev-" + std::to_string(i), std::string(kNotAdministrator), "t"},
                           kHostRemovalRefusals);
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list.front().device_id, "dev-1") << "the oldest went";
  record_removal_refusal(list, {"by", "dev-5", std::string(kRestoredSince), "t2"}, kHostRemovalRefusals);
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list.back(), (RemovalRefusal{"by", "dev-5", std::string(kRestoredSince), "t2"}));
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const auto& r) { return r.device_id == "dev-5"; }), 1);
}

// The hosting device's judgement against a real directory, member mirror and change log.
class RemovalJudge : public kalvoro::testing::ReplicaFixture {
 protected:
  static constexpr std::int64_t kNow = 1'800'000'000;
  void SetUp() override {
    ReplicaFixture::SetUp();
    crypto_sign_keypair(platform_public.data(), platform_secret.data());
    org_hash = compute_org_hash("org-1");
    author = make_device_key();
    target = make_device_key();
    add_device("dev-a", "user-a", author, kNow + 3600);
    add_device("dev-t", "user-t", target, kNow + 3600);
    member("user-a", "admin");
  }
  std::string assertion_for(const std::string& device, const std::string& user, const DeviceKey& k, std::int64_t exp) {
    nlohmann::json claims{{"device_id", device}, {"user_id", user},  {"organization_id", "org-1"},
                          {"iat", kNow - 60},    {"exp", exp},       {"device_public_key", k.x_b64()}};
    const auto body = claims.dump();
    std::array<std::uint8_t, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const std::uint8_t*>(body.data()), body.size(),
                         platform_secret.data());
    return url(body) + "." + url(std::string(reinterpret_cast<const char*>(sig.data()), sig.size()));
  }
  void add_device(const std::string& id, const std::string& user, const DeviceKey& k, std::int64_t exp) {
    auto r = t.db.execute(
        "INSERT INTO org_device_keys (id, user_id, public_key_b64, identity_assertion, is_deleted) VALUES (?, ?, ?, ?, 0)",
        id, user, k.x_b64(), assertion_for(id, user, k, exp));
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  void member(const std::string& user, const std::string& role) {
    auto r = t.db.execute(
        "INSERT OR REPLACE INTO org_member_mirror (qv_user_id, email, display_name, role, status, last_synced_at) "
        "VALUES (?, ?, ?, ?, 'active', '2026-12-19T09:00:00+00:00')",
        user, user + "@example.org", user, role);
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  std::string token(const DeviceKey& k, RemovalClaims c) { return token_for(k, removal_claims_json(c)); }
  RemovalClaims claims(std::string author_id = "dev-a") {
    return {std::move(author_id), "dev-t", org_hash, "2026-12-19T10:00:00+00:00"};
  }
  std::optional<std::string> judge(const std::optional<std::string>& tok, std::string_view sender = "dev-s") {
    RemovalJudgeInput in{pool, org_hash, device_identity::VerifyingKey{}, kNow};
    std::copy(platform_public.begin(), platform_public.end(), in.platform_key->begin());
    return judge_device_removal_reason(in, tok, sender, "dev-t");
  }
  void restored_at(const std::string& when) {
    auto r = t.db.execute("INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, sync_version, created_at, "
                          "device_id) VALUES (?, 'org_device_key', 'dev-t', 'restore', '{}', 1, ?, 'x')",
                          "restore-" + when, when);
    ASSERT_TRUE(r.has_value()) << r.error();
  }

  Bytes32 platform_public{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> platform_secret{};
  std::string org_hash;
  DeviceKey author, target;
};

TEST_F(RemovalJudge, TakesAnAdministratorsTokenAndTheDeviceItself) {
  EXPECT_EQ(judge(token(author, claims())), std::nullopt);
  EXPECT_EQ(judge(std::nullopt, "dev-t"), std::nullopt) << "a device may remove its own row";
  EXPECT_EQ(judge(token(target, claims("dev-t"))), std::nullopt) << "relayed self-removal needs no role";
  t.sql("UPDATE org_device_keys SET is_deleted = 1 WHERE id = 'dev-t'");
  EXPECT_EQ(judge(std::nullopt), std::nullopt) << "already removed here";
}

TEST_F(RemovalJudge, RefusesWhatCannotBeTrusted) {
  const std::string anv(kAuthorNotVerified);
  EXPECT_EQ(judge(std::nullopt), anv);
  auto other_target = claims();
  other_target.target = "dev-x";
  EXPECT_EQ(judge(token(author, other_target)), anv);
  auto other_org = claims();
  other_org.org = compute_org_hash("org-2");
  EXPECT_EQ(judge(token(author, other_org)), anv);
  EXPECT_EQ(judge(token(target, claims())), anv) << "signed by a key that is not the author's";
  auto bad_time = claims();
  bad_time.at = "yesterday";
  EXPECT_EQ(judge(token(author, bad_time)), anv);

  t.sql("UPDATE org_device_keys SET identity_assertion = NULL WHERE id = 'dev-a'");
  EXPECT_EQ(judge(token(author, claims())), anv) << "no assertion";
  t.sql("DELETE FROM org_device_keys WHERE id = 'dev-a'");
  add_device("dev-a", "user-a", author, kNow - 1);
  EXPECT_EQ(judge(token(author, claims())), anv) << "expired assertion";
  t.sql("DELETE FROM org_device_keys WHERE id = 'dev-a'");
  add_device("dev-a", "user-a", author, kNow + 3600);
  t.sql("UPDATE org_device_keys SET is_deleted = 1 WHERE id = 'dev-a'");
  EXPECT_EQ(judge(token(author, claims())), anv) << "removed author";
}

TEST_F(RemovalJudge, AMemberWhoIsNotAnAdministratorMayNotRemoveAnotherDevice) {
  member("user-a", "member");
  EXPECT_EQ(judge(token(author, claims())), std::string(kNotAdministrator));
}

TEST_F(RemovalJudge, ARestoreAfterTheClaimsOvertakesThem) {
  restored_at("2026-12-19T10:00:00+00:00");
  EXPECT_EQ(judge(token(author, claims())), std::nullopt) << "restored at the same instant";
  restored_at("2026-12-19T10:00:01+00:00");
  EXPECT_EQ(judge(token(author, claims())), std::string(kRestoredSince));
  restored_at("2026-12-19T09:00:00+00:00");
  EXPECT_EQ(judge(token(author, claims())), std::nullopt) << "the latest restore decides";
}

}  // namespace
}  // namespace kalvoro::local_sync
