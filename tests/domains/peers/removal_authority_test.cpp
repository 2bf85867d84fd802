// Removal authority on real libsodium keys: a token verifies only under its author's X25519 directory
// key (through the key's Edwards form), and the hosting device takes a removal only from the removed
// device itself or from a trusted administrator's device, never one that a later restore overtook.
#include "domains/peers/removal_authority.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/codec.hpp"
#include "core/time.hpp"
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
  // libsodium's 64-byte form, the seed followed by the public key, as crypto_sign_detached expects
  // it.
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> ed_secret{};
  Bytes32 x_public{};
  // The text form in which the directory rows and the platform's assertions below carry the key.
  std::string x_b64() const { return base64_encode(std::span<const std::uint8_t>(x_public)); }
};

// Draws until a key fits, which takes two tries on average, since about half of all keys have the
// sign bit set.
DeviceKey make_device_key() {
  for (;;) {
    DeviceKey k;
    crypto_sign_keypair(k.ed_public.data(), k.ed_secret.data());
    // The top bit of the last byte is the sign of the Edwards x coordinate. The X25519 form does
    // not carry it, so a verifier that starts from x_public takes it as 0; a key with the bit set
    // would sign tokens that fail under its own directory key.
    if (k.ed_public[31] & 0x80) continue;
    if (crypto_sign_ed25519_pk_to_curve25519(k.x_public.data(), k.ed_public.data()) != 0) continue;
    return k;
  }
}

std::string url(std::string_view bytes) { return base64_encode(bytes, Base64::UrlSafeUnpadded); }
// Returns the 64 raw bytes, not base64, so that cases can cut or pad the signature before they
// encode it.
std::string sign(const DeviceKey& k, std::string_view message) {
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const std::uint8_t*>(message.data()), message.size(),
                       k.ed_secret.data());
  return std::string(reinterpret_cast<const char*>(sig.data()), sig.size());
}
// The signature covers the statement built from the claims, but the token carries only the claims,
// so the verifier has to build the same statement again. The text is not checked here, which lets
// cases sign claims that do not parse.
std::string token_for(const DeviceKey& k, const std::string& claims_json) {
  const auto statement = crypto::removal_statement(as_bytes(claims_json));
  return url(claims_json) + "." + url(sign(k, statement));
}

TEST(RemovalStatement, EdwardsFormOfTheMontgomeryKeyIsTheSigningKey) {
  // A fresh seed each run widens what is covered over time; it is printed so that a failing draw
  // can be repeated by putting the number in here.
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
    // The way back from X25519 cannot recover the sign, so it is expected as 0 whatever the
    // original key had.
    expected[31] &= 0x7f;
    EXPECT_EQ(*back, expected) << "seed " << seed << " key " << i;
  }
  // With p = 2^255 - 19 in little-endian order, p - 1 is 0xec, thirty bytes of 0xff, then 0x7f, so
  // the fill must come before the two single bytes. The map y = (u - 1) / (u + 1) would divide by
  // zero there.
  Bytes32 minus_one{};
  minus_one.fill(0xff);
  minus_one[0] = 0xec;  // p - 1: u + 1 = 0 has no Edwards image
  minus_one[31] = 0x7f;
  EXPECT_FALSE(crypto::edwards_key_of_x25519(minus_one).has_value());
  Bytes32 top{};
  top[31] = 0x80;
  EXPECT_FALSE(crypto::edwards_key_of_x25519(top).has_value()) << "the unused top bit must be clear";
}

// The signer's side as the directory key's owner runs it: the clamped X25519 scalar, negated when
// its Edwards point has sign bit 1, signs as Ed25519 with the nonce SHA-512(scalar || statement).
struct DirectorySigned {
  Bytes32 x_public{};
  Bytes32 ed_public{};
  // Tells which of the two paths the key took, so that the tests can insist on having seen both.
  bool negated = false;
  std::string token;
};
// Ed25519 signing in libsodium starts from a seed and hashes it into a scalar. An X25519 secret is
// already the scalar, so the signature is put together here from single scalar and point
// operations.
DirectorySigned sign_with_directory_key(const Bytes32& x_secret, const std::string& claims_json) {
  DirectorySigned out;
  crypto_scalarmult_base(out.x_public.data(), x_secret.data());
  // The reduction below reads 64 bytes, so the 32-byte secret is widened with zeros above it.
  std::array<std::uint8_t, 64> wide{};
  std::copy(x_secret.begin(), x_secret.end(), wide.begin());
  // This is the clamping of X25519: the low three bits cleared, bit 255 cleared and bit 254 set.
  // crypto_scalarmult_base applies it internally to x_secret, so leaving it out here would give an
  // Edwards point that does not belong to x_public.
  wide[0] &= 248;
  wide[31] &= 127;
  wide[31] |= 64;
  Bytes32 a{};
  // The base point has the group order as its own order, so reducing the scalar leaves its public
  // point unchanged. From here on the noclamp calls are needed, as clamping the reduced scalar
  // again would lead to another point.
  crypto_core_ed25519_scalar_reduce(a.data(), wide.data());
  EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(out.ed_public.data(), a.data()), 0);
  // Negating the scalar negates the point, which flips the sign of x and keeps y. The X25519 key
  // depends on y alone, so x_public stays right while ed_public becomes the form with sign bit 0
  // that a verifier derives.
  if (out.ed_public[31] & 0x80) {
    Bytes32 negated{};
    crypto_core_ed25519_scalar_negate(negated.data(), a.data());
    a = negated;
    // The public point has to be computed again, because the challenge hash below takes in
    // ed_public.
    EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(out.ed_public.data(), a.data()), 0);
    out.negated = true;
  }
  const auto statement = crypto::removal_statement(as_bytes(claims_json));
  // Hashes the parts as if they were joined, then reduces the 64-byte digest to a scalar. Both the
  // nonce and the challenge are made this way.
  auto hash = [](std::initializer_list<std::string_view> parts) {
    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    for (auto p : parts) crypto_hash_sha512_update(&st, reinterpret_cast<const std::uint8_t*>(p.data()), p.size());
    std::array<std::uint8_t, 64> h{};
    crypto_hash_sha512_final(&st, h.data());
    Bytes32 reduced{};
    crypto_core_ed25519_scalar_reduce(reduced.data(), h.data());
    return reduced;
  };
  // A view, not a copy: the array passed in must outlive its use.
  auto text = [](const Bytes32& b) { return std::string_view(reinterpret_cast<const char*>(b.data()), b.size()); };
  // Takes the scalar as it stands after any negation. The nonce has no random part, so the same
  // secret and claims give the same token byte for byte, which the comparison with stored tokens
  // relies on.
  const Bytes32 r = hash({text(a), statement});
  Bytes32 big_r{}, ka{}, big_s{};
  EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(big_r.data(), r.data()), 0);
  // The Ed25519 challenge, hashed over R, the public key and the message in that order. With S = r
  // + k * a, the verifier can check that S times the base point equals R plus k times the public
  // key.
  const Bytes32 k = hash({text(big_r), text(out.ed_public), statement});
  crypto_core_ed25519_scalar_mul(ka.data(), k.data(), a.data());
  crypto_core_ed25519_scalar_add(big_s.data(), r.data(), ka.data());
  // An Ed25519 signature is R followed by S, 32 bytes each.
  out.token = url(claims_json) + "." + url(std::string(text(big_r)) + std::string(text(big_s)));
  return out;
}

// The vectors the signing side reproduces too: one key whose scalar is negated, one whose is not.
TEST(RemovalToken, GoldenVectorsVerifyAndTheSigningRecipeReproducesThem) {
  std::ifstream in(std::filesystem::path(KALVORO_SOURCE_DIR) / "tests/data/removal_token_vectors.json");
  ASSERT_TRUE(in) << "the vector file";
  const auto doc = nlohmann::json::parse(in);
  ASSERT_EQ(doc.at("label").get<std::string>(), crypto::kRemovalStatementLabel);
  // A vector file with keys of one kind only would leave the other path untested without any
  // failure, so both must turn up by the end.
  bool saw_negated = false, saw_plain = false;
  for (const auto& v : doc.at("vectors")) {
    const auto secret = hex_decode(v.at("x25519_secret_hex").get<std::string>());
    // The size is read only when decoding succeeded, and the copy into the 32-byte array depends
    // on it being exactly 32.
    ASSERT_TRUE(secret && secret->size() == 32);
    Bytes32 x_secret{};
    std::copy(secret->begin(), secret->end(), x_secret.begin());
    // Taken as the exact text from the file. Parsing it and writing it out again could change
    // bytes, and with them the signature.
    const auto claims_json = v.at("claims").get<std::string>();
    const auto made = sign_with_directory_key(x_secret, claims_json);
    EXPECT_EQ(base64_encode(std::span<const std::uint8_t>(made.x_public)), v.at("x25519_public_b64"));
    EXPECT_EQ(base64_encode(std::span<const std::uint8_t>(made.ed_public)), v.at("ed25519_public_b64"));
    EXPECT_EQ(made.negated, v.at("scalar_negated").get<bool>());
    EXPECT_EQ(made.token, v.at("token").get<std::string>());
    (made.negated ? saw_negated : saw_plain) = true;

    // The verifier's direction: from x_public alone it must arrive at the point that the signer
    // used, whether or not the scalar was negated.
    auto edwards = crypto::edwards_key_of_x25519(made.x_public);
    ASSERT_TRUE(edwards.has_value());
    EXPECT_EQ(*edwards, made.ed_public);
    const auto claims = parse_removal_claims(claims_json);
    ASSERT_TRUE(claims.has_value());
    EXPECT_EQ(claims->org, compute_org_hash("org-1"));
    // Compares two optionals. The parsed claims were asserted to be present above, so a refused
    // token cannot pass as equal.
    EXPECT_EQ(verify_removal_token(v.at("token").get<std::string>(), crypto::Key32::from(made.x_public)), claims);
  }
  EXPECT_TRUE(saw_negated && saw_plain);
}

// Any X25519 key signs a token its public key verifies, whichever sign bit its Edwards point has.
TEST(RemovalToken, EveryDirectoryKeySignsAVerifiableToken) {
  const auto seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  // The claims stay the same for all 64 keys, so a failure can only come from the key.
  const auto claims_json = removal_claims_json({"dev-a", "dev-t", compute_org_hash("org-1"), "2026-12-19T10:00:00Z"});
  int negated = 0;
  for (int i = 0; i < 64; ++i) {
    Bytes32 x_secret{};
    for (auto& b : x_secret) b = static_cast<std::uint8_t>(rng());
    const auto made = sign_with_directory_key(x_secret, claims_json);
    negated += made.negated;
    EXPECT_TRUE(verify_removal_token(made.token, crypto::Key32::from(made.x_public)).has_value())
        << "seed " << seed << " key " << i;
  }
  // Each key has the sign bit set about half the time, so all 64 falling on one side is a chance
  // of one in 2^63. Without both kinds the loop would prove less than it claims.
  EXPECT_GT(negated, 0) << "seed " << seed << ": no key with sign bit 1 was drawn";
  EXPECT_LT(negated, 64) << "seed " << seed;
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
  // Each row departs from the accepted token in one respect. The last two are signed properly by
  // the author, so that only reading the claims can refuse them; the row with changed claims pairs
  // dev-x with the signature made for dev-t.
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
  // The member v is part of the signed text. This passes only when the statement is built from the
  // claims as received, not from the fields that were read out of them.
  const auto extra = token_for(
      author, R"({"v":2,"author":"dev-a","target":"dev-t","org":"0123456789abcdef","at":"2026-12-19T10:00:00+00:00"})");
  EXPECT_EQ(verify_removal_token(extra, key(author.x_public)), claims);
}

TEST(DeviceKeyClaim, PinsAndAssertionsDecideTrust) {
  const auto a = make_device_key().x_b64();
  const auto b = make_device_key().x_b64();
  // Expiry is not judged by the function under test: an iat of 9 gives an exp of 1009, far in the
  // past on a real clock, and such assertions still lead to trust.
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
  // Every row judges the claimed key a. Trust needs an assertion, as a pin alone stays unverified,
  // and carries the later of the two times: pin 5 and iat 9 give 9, pin 12 gives 12. A pin of b
  // yields to an assertion of a only when the assertion is newer. The flag in KeyMismatch is true
  // where there was no pin.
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
  // An unreadable claimed key is unverified and not a mismatch, even though an assertion names a
  // good one.
  EXPECT_EQ(judge_device_key_claim("not base64", std::nullopt, assertion(a, 9)), KeyClaimOutcome(KeyNotVerified{}));
}

TEST(RemovalRefusals, OnePerPairNewestLastAtMostTheCap) {
  std::vector<RemovalRefusal> list;
  // Records dev-0 to dev-20, one more than the cap of 20, so dev-0 has to go and dev-1 becomes the
  // front.
  for (int i = 0; i < 21; ++i)
    record_removal_refusal(list, {"by", "dev-" + std::to_string(i), std::string(kNotAdministrator), "t"},
                           kHostRemovalRefusals);
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list.front().device_id, "dev-1") << "the oldest went";
  // dev-5 is already listed for the same sender. Its old entry is dropped and the new one goes to
  // the end, so the length stays at 20 and no other entry is pushed out.
  record_removal_refusal(list, {"by", "dev-5", std::string(kRestoredSince), "t2"}, kHostRemovalRefusals);
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list.back(), (RemovalRefusal{"by", "dev-5", std::string(kRestoredSince), "t2"}));
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const auto& r) { return r.device_id == "dev-5"; }), 1);
}

// The hosting device's judgement against a real directory, member mirror and change log.
class RemovalJudge : public kalvoro::testing::ReplicaFixture {
 protected:
  static constexpr std::int64_t kNow = 1'800'000'000;
  // The order matters: the platform key must exist before add_device, which signs an assertion
  // with it. Only user-a gets a member row here, so dev-t's user holds no role.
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
    // Serialised once, so that the bytes signed and the bytes encoded are the same. The platform
    // signs the body directly, without the statement that removal tokens use.
    const auto body = claims.dump();
    std::array<std::uint8_t, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const std::uint8_t*>(body.data()), body.size(),
                         platform_secret.data());
    return url(body) + "." + url(std::string(reinterpret_cast<const char*>(sig.data()), sig.size()));
  }
  // A plain INSERT, so a test that wants other values for a known id deletes the old row first.
  void add_device(const std::string& id, const std::string& user, const DeviceKey& k, std::int64_t exp) {
    auto r = t.db.execute(
        "INSERT INTO org_device_keys (id, user_id, public_key_b64, identity_assertion, is_deleted) VALUES (?, ?, ?, ?, 0)",
        id, user, k.x_b64(), assertion_for(id, user, k, exp));
    // A fatal assertion in a helper ends only the helper, and the calling test runs on.
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  // Replaces an existing row, which lets a test demote user-a after the set-up made it an
  // administrator.
  void member(const std::string& user, const std::string& role) {
    auto r = t.db.execute(
        "INSERT OR REPLACE INTO org_member_mirror (qv_user_id, email, display_name, role, status, last_synced_at) "
        "VALUES (?, ?, ?, ?, 'active', '2026-12-19T09:00:00+00:00')",
        user, user + "@example.org", user, role);
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  std::string token(const DeviceKey& k, RemovalClaims c) { return token_for(k, removal_claims_json(c)); }
  // The target is dev-t and the time is 10:00:00 on the day; the restore tests place their entries
  // around that instant.
  RemovalClaims claims(std::string author_id = "dev-a") {
    return {std::move(author_id), "dev-t", org_hash, "2026-12-19T10:00:00+00:00"};
  }
  // Returns no value when the removal is taken, otherwise the reason for refusing it. The default
  // sender dev-s has no directory row, so without a token nothing speaks for it.
  std::optional<std::string> judge(const std::optional<std::string>& tok, std::string_view sender = "dev-s") {
    RemovalJudgeInput in{pool, org_hash, device_identity::VerifyingKey{}, kNow};
    // The initialiser above gives platform_key a value to write into; the copy then puts the test
    // platform's key there.
    std::copy(platform_public.begin(), platform_public.end(), in.platform_key->begin());
    return judge_device_removal_reason(in, tok, sender, "dev-t");
  }
  // The time is part of the id, so one test can write several restores. They share sync_version 1.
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
  // The sender is dev-s, but author and target are both dev-t, so the signature shows that the
  // device asked for its own removal.
  EXPECT_EQ(judge(token(target, claims("dev-t"))), std::nullopt) << "relayed self-removal needs no role";
  t.sql("UPDATE org_device_keys SET is_deleted = 1 WHERE id = 'dev-t'");
  EXPECT_EQ(judge(std::nullopt), std::nullopt) << "already removed here";
}

TEST_F(RemovalJudge, RefusesWhatCannotBeTrusted) {
  // All refusals in this test share one reason, so each step changes a single thing to show which
  // condition is being met.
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

  // From here on the stored row of dev-a changes, and each step builds on the one before.
  t.sql("UPDATE org_device_keys SET identity_assertion = NULL WHERE id = 'dev-a'");
  EXPECT_EQ(judge(token(author, claims())), anv) << "no assertion";
  t.sql("DELETE FROM org_device_keys WHERE id = 'dev-a'");
  // The expiry lies one second before the judging time, while the removal token itself is as good
  // as before.
  add_device("dev-a", "user-a", author, kNow - 1);
  EXPECT_EQ(judge(token(author, claims())), anv) << "expired assertion";
  t.sql("DELETE FROM org_device_keys WHERE id = 'dev-a'");
  // A valid row is put back first, so that the deletion mark alone explains the refusal that
  // follows.
  add_device("dev-a", "user-a", author, kNow + 3600);
  t.sql("UPDATE org_device_keys SET is_deleted = 1 WHERE id = 'dev-a'");
  EXPECT_EQ(judge(token(author, claims())), anv) << "removed author";
}

TEST_F(RemovalJudge, AMemberWhoIsNotAnAdministratorMayNotRemoveAnotherDevice) {
  // The token still verifies and the author is known, so the reason is the missing role and not a
  // doubt about who signed.
  member("user-a", "member");
  EXPECT_EQ(judge(token(author, claims())), std::string(kNotAdministrator));
}

TEST_F(RemovalJudge, ARestoreAfterTheClaimsOvertakesThem) {
  restored_at("2026-12-19T10:00:00+00:00");
  EXPECT_EQ(judge(token(author, claims())), std::nullopt) << "restored at the same instant";
  restored_at("2026-12-19T10:00:01+00:00");
  EXPECT_EQ(judge(token(author, claims())), std::string(kRestoredSince));
  // This entry is written last but carries an earlier time than the one before it. The expectation
  // holds only if the entry written last is compared with the claims, not the one with the
  // greatest time.
  restored_at("2026-12-19T09:00:00+00:00");
  EXPECT_EQ(judge(token(author, claims())), std::nullopt) << "the latest restore decides";
}

// The judgement as the hosting device runs it: through a running server's coordinator, with the
// platform trusted from the environment, the refusal recorded, printed and told to the sender.
class RemovalJudgeOnCoordinator : public RemovalJudge {
 protected:
  // The base set-up has to run first, because it makes the platform key that is exported here.
  void SetUp() override {
    RemovalJudge::SetUp();
    ::setenv("KALVORO_TEST_PLATFORM_IDENTITY_KEY", base64_encode(std::span<const std::uint8_t>(platform_public)).c_str(),
             1);
    // The coordinator is not handed a time as judge() is. The context's clock is set to kNow so
    // that the assertions, valid until kNow + 3600, count as current.
    ctx->manual_clock()->set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
    (*server_state->try_write())->pool = pool;
  }
  // The environment belongs to the whole process, so the key is removed again before another test
  // can pick it up.
  void TearDown() override {
    ::unsetenv("KALVORO_TEST_PLATFORM_IDENTITY_KEY");
    RemovalJudge::TearDown();
  }

  // A coordinator hosting sync (with_server) or not, for the practice "org-1".
  std::shared_ptr<ManagedCoordinator> coordinator(bool with_server = true) {
    auto host = std::make_shared<LanSyncHost>();
    host->context = ctx;
    host->log = std::make_shared<LanLog>(out, err);
    auto c = std::make_shared<ManagedCoordinator>();
    // The guard lives until this function returns, so the state is unlocked again by the time a
    // judgement runs on it.
    auto cs = (*c->try_write())->state->try_write();
    (*cs)->config = CoordinatorConfig{host, "dev-host", "org-1"};
    // The handle shares server_state with the fixture, which is how refusals() sees what the
    // coordinator recorded.
    if (with_server) (*cs)->server = SyncServerHandle{make_stop_channel().first, server_state, 41235};
    return c;
  }

  // A separate function, because its parameter is copied into the coroutine frame. If the sender
  // lambda were itself a coroutine, it would read its captures from the closure, which might be
  // gone on resumption.
  static boost::asio::awaitable<bool> answer(bool delivered) { co_return delivered; }

  // Judges `sender` removing dev-t; the sender stub records what would be sent.
  bool judge_on(std::shared_ptr<ManagedCoordinator> c, std::optional<std::string> tok, std::string sender,
                bool delivered = true) {
    // The message is recorded before the answer is given, so sent also holds those reported as
    // undelivered.
    DirectedFrameSender send = [this, delivered](std::string recipient, SyncMessage m) {
      sent.emplace_back(std::move(recipient), std::move(m));
      return answer(delivered);
    };
    // Optional, so that a judgement that never finished is not mistaken for a refusal.
    std::optional<bool> taken;
    std::exception_ptr error;
    boost::asio::co_spawn(io, judge_device_removal(std::move(c), std::move(tok), std::move(sender), "dev-t", send),
                          [&](std::exception_ptr e, bool v) {
                            error = e;
                            taken = v;
                          });
    // After run() has used up its work the context counts as stopped, and a further run() would
    // return at once. The restart lets one test judge several times.
    io.restart();
    io.run();
    // An exception inside the coroutine arrives in the completion handler; throwing it again here
    // makes the test fail with it.
    if (error) std::rethrow_exception(error);
    EXPECT_TRUE(taken.has_value());
    return taken.value_or(false);
  }
  std::vector<RemovalRefusal> refusals() {
    return (*server_state->try_read())->removal_refusals;
  }

  boost::asio::io_context io;
  std::ostringstream out, err;
  SharedServerState server_state = std::make_shared<RwLocked<SyncServerState>>();
  // Grows over all judgements of one test and is never emptied, so counts include earlier calls.
  std::vector<std::pair<std::string, SyncMessage>> sent;
};

TEST_F(RemovalJudgeOnCoordinator, ATakenRemovalRecordsAndSendsNothing) {
  auto c = coordinator();
  EXPECT_TRUE(judge_on(c, token(author, claims()), "dev-s"));
  EXPECT_TRUE(judge_on(c, std::nullopt, "dev-t")) << "a device may remove its own row";
  EXPECT_TRUE(refusals().empty());
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(err.str(), "");
}

TEST_F(RemovalJudgeOnCoordinator, ARefusalIsPrintedKeptAndToldToTheSender) {
  auto c = coordinator();
  member("user-a", "member");
  EXPECT_FALSE(judge_on(c, token(author, claims()), "dev-s"));
  EXPECT_EQ(err.str(), "[LocalSync] did not take the removal of dev-t from dev-s: not_administrator\n");
  EXPECT_EQ(refusals(), (std::vector<RemovalRefusal>{
                            {"dev-s", "dev-t", std::string(kNotAdministrator), format_utc_timestamp(kNow, 0)}}));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "dev-s");
  EXPECT_EQ(sent[0].second, SyncMessage::make<MessageKind::RemovalRefused>(
                                RemovalRefusedPayload{"dev-t", std::string(kNotAdministrator)}));

  // The same pair again, now without a token and with the sender out of reach: one entry, the newer.
  err.str("");
  // Without a token the reason changes from the missing role to the unverified author, which shows
  // that the kept entry is the newer one.
  EXPECT_FALSE(judge_on(c, std::nullopt, "dev-s", /*delivered=*/false));
  EXPECT_EQ(err.str(),
            "[LocalSync] did not take the removal of dev-t from dev-s: author_not_verified\n"
            "[LocalSync] could not tell dev-s that its removal of dev-t was not taken; this screen lists it\n");
  ASSERT_EQ(refusals().size(), 1u);
  EXPECT_EQ(refusals()[0].reason, kAuthorNotVerified);
}

TEST_F(RemovalJudgeOnCoordinator, APeersIdsArePrintedWithoutControlCharacters) {
  auto c = coordinator();
  EXPECT_FALSE(judge_on(c, std::nullopt, "dev-s\n[LocalSync] forged"));
  // The first line break must also be the last character. If the one inside the sender's name got
  // through, find() would stop earlier, and a peer could print a line that looks like the
  // program's own.
  EXPECT_EQ(err.str().find('\n'), err.str().size() - 1) << err.str();
}

TEST_F(RemovalJudgeOnCoordinator, WithoutARunningServerOnlyTheDeviceItselfIsTaken) {
  auto c = coordinator(/*with_server=*/false);
  EXPECT_TRUE(judge_on(c, std::nullopt, "dev-t"));
  // The same token from an administrator's device is taken when a server runs, so only the absence
  // of the server explains this refusal.
  EXPECT_FALSE(judge_on(c, token(author, claims()), "dev-s")) << "nothing to check the token against";
  EXPECT_TRUE(refusals().empty()) << "no server list to keep it in";
  // The sender is told even without a server. The one message belongs to the second call, since a
  // taken removal sends nothing.
  EXPECT_EQ(sent.size(), 1u);
}

}  // namespace
}  // namespace kalvoro::local_sync
