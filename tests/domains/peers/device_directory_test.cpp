// The directory verification on a real database, with assertions signed by a platform key made for
// the test: every row of the claim table ends in its flag, its pin and its hold as this device
// keeps them, and nothing of it reaches the change log.
#include "domains/peers/device_directory.hpp"

#include <gtest/gtest.h>
#include <algorithm>
#include <sodium.h>

#include <nlohmann/json.hpp>

#include "core/codec.hpp"
#include "crypto/device_key_trust.hpp"
#include "database/device_settings.hpp"
#include "replication/sealed_frame.hpp"
#include "support/replica_fixture.hpp"

namespace kalvoro::local_sync {
namespace {

namespace trust = db::device_key_trust;
// The current time handed to both verification and publication. Assertions expire an hour after
// it, so none of them is out of date in these tests.
constexpr std::int64_t kNow = 1'800'000'000;

std::string url(std::string_view bytes) { return base64_encode(bytes, Base64::UrlSafeUnpadded); }
// Each call draws fresh random bytes, so a second call serves as "another key" wherever a case
// needs a mismatch.
std::string key_b64() {
  std::array<std::uint8_t, 32> k{};
  randombytes_buf(k.data(), k.size());
  return base64_encode(std::span<const std::uint8_t>(k));
}

class DeviceDirectory : public kalvoro::testing::ReplicaFixture {
 protected:
  // A new platform pair for each test. The secret half stays in the fixture for signing; the code
  // under test is given the public half.
  void SetUp() override {
    ReplicaFixture::SetUp();
    crypto_sign_keypair(platform_public.data(), platform_secret.data());
  }

  // A platform-signed assertion; `key` none leaves device_public_key out.
  std::string assertion(const std::string& device, const std::string& user, std::optional<std::string> key,
                        std::int64_t iat, const std::string& org = "org-1") {
    nlohmann::json claims{{"device_id", device}, {"user_id", user}, {"organization_id", org}, {"iat", iat},
                          {"exp", kNow + 3600}};
    if (key) claims["device_public_key"] = *key;
    // The body is serialised once because the signature covers these exact bytes; the token then
    // carries the same bytes, as body and signature joined by a full stop.
    const auto body = claims.dump();
    std::array<std::uint8_t, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const std::uint8_t*>(body.data()), body.size(),
                         platform_secret.data());
    return url(body) + "." + url(std::string(reinterpret_cast<const char*>(sig.data()), sig.size()));
  }
  // The flag starts at 0, so a 1 seen after a run was set by that run. A failed ASSERT here leaves
  // this helper, not the calling test.
  void add_row(const std::string& id, const std::string& user, const std::string& key,
               const std::optional<std::string>& signed_assertion) {
    auto r = t.db.execute("INSERT INTO org_device_keys (id, user_id, public_key_b64, identity_assertion, "
                          "identity_verified) VALUES (?, ?, ?, ?, 0)",
                          id, user, key, signed_assertion);
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  // Writes the pin straight into the device settings, as if an earlier run had accepted this key
  // from an assertion issued at iat.
  void pin(const std::string& id, const std::string& key, std::int64_t iat) {
    ASSERT_TRUE(db::device_settings::set_device_setting(pool, *ctx->clock, std::string(trust::kLanPinPrefix) + id,
                                                        trust::lan_pin_json({key, iat})));
  }
  Status verify(std::vector<std::string>* newly_trusted = nullptr) {
    // Aggregate initialisation: the values must stay in the order of the struct's fields. The
    // practice is passed as a hash of org-1, the default organisation of assertion(), so tokens
    // match unless a test names another one.
    DirectoryVerification in{pool, ctx->clock.get(), compute_org_hash("org-1"), "dev-self", {}, kNow, newly_trusted};
    // The optional needs a value before the copy writes through its iterator.
    in.platform_key.emplace();
    std::copy(platform_public.begin(), platform_public.end(), in.platform_key->begin());
    return verify_device_directory(in);
  }
  // Folds two layers into one: a failed read and a setting that does not exist both come back as
  // none.
  std::optional<std::string> setting(const std::string& key) {
    auto v = db::device_settings::get_device_setting(pool, key);
    return v ? *v : std::nullopt;
  }

  std::array<std::uint8_t, 32> platform_public{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> platform_secret{};
};

TEST_F(DeviceDirectory, EveryClaimEndsInItsFlagPinAndHold) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> pin_iat;  // none: no pin
    // When false, the device gets a pin for a fresh key instead of the row's. Without pin_iat it
    // has no effect.
    bool pin_same_key = true;
    // Matches names the row's key, NoKey leaves the claim out, and Mismatches names a key that
    // belongs to no row.
    enum { None, Matches, NoKey, Mismatches } asserted = None;
    std::int64_t asserted_iat = 100;
    bool verified;
    std::optional<std::int64_t> pinned_iat;  // the pin afterwards for the row's key; none: no pin for it
    // The reason text expected in the stored hold; none means no hold may exist for the device.
    std::optional<std::string> hold;
  };
  // A pin alone does not earn the flag; an assertion is needed. For the same key the later time is
  // kept: pin 150 with assertion 100 stays 150, pin 50 moves up to 100. Against a pin for another
  // key, the assertion has to be newer: 100 replaces 50, but against 150 the row stays untrusted
  // and is held as key_changed.
  const std::vector<Case> cases = {
      {"nothing known", {}, true, Case::None, 100, false, {}, {}},
      {"unpinned, assertion matches", {}, true, Case::Matches, 100, true, 100, {}},
      {"unpinned, assertion without a key", {}, true, Case::NoKey, 100, true, 100, {}},
      {"unpinned, assertion names another key", {}, true, Case::Mismatches, 100, false, {}, "key_not_confirmed"},
      {"pinned, no assertion", 50, true, Case::None, 100, false, 50, {}},
      {"pinned, assertion matches: the later time", 150, true, Case::Matches, 100, true, 150, {}},
      {"pinned earlier, assertion matches", 50, true, Case::Matches, 100, true, 100, {}},
      {"pinned, assertion names another key", 50, true, Case::Mismatches, 100, false, 50, "key_changed"},
      {"another key pinned, newer assertion", 50, false, Case::Matches, 100, true, 100, {}},
      {"another key pinned, older assertion", 150, false, Case::Matches, 100, false, {}, "key_changed"},
      {"another key pinned, no assertion", 50, false, Case::None, 100, false, {}, "key_changed"},
  };
  // user-3 belongs to the case at index 3, the one held as key_not_confirmed. It is the sole
  // member mirrored here, so the other holds carry an empty label.
  ASSERT_TRUE(t.db.execute("INSERT INTO org_member_mirror (qv_user_id, email, display_name, role, status, "
                           "last_synced_at) VALUES ('user-3', 'a@example.org', 'Ana Ruiz', 'member', 'active', "
                           "'2026-12-19T09:00:00+00:00')"));
  std::vector<std::string> keys;
  // The index ties a case to its device, user and key. Inserting a case in the middle shifts the
  // ids, and with them the mirrored user-3, the check on i == 3 and the digit string further down.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string id = "dev-" + std::to_string(i), user = "user-" + std::to_string(i);
    keys.push_back(key_b64());
    std::optional<std::string> a;
    if (c.asserted == Case::Matches) a = assertion(id, user, keys[i], c.asserted_iat);
    if (c.asserted == Case::NoKey) a = assertion(id, user, std::nullopt, c.asserted_iat);
    if (c.asserted == Case::Mismatches) a = assertion(id, user, key_b64(), c.asserted_iat);
    add_row(id, user, keys[i], a);
    if (c.pin_iat) pin(id, c.pin_same_key ? keys[i] : key_b64(), *c.pin_iat);
  }
  // A hold for a device that has no row, as if left from an earlier run; verification has to drop
  // it.
  ASSERT_TRUE(db::device_settings::set_device_setting(pool, *ctx->clock, "device_key_hold:lan:dev-gone",
                                                      R"({"label":"","reason":"key_changed"})"));
  // Counted after the set-up, so that a difference later can come from verification alone.
  const auto log_before = t.rows("SELECT COUNT(*) FROM sync_changelog")[0][0];

  std::vector<std::string> trusted;
  ASSERT_TRUE(verify(&trusted));
  std::vector<std::string> want_trusted;
  // Devices 1, 2, 5, 6 and 8. Numbers 5 and 6 already had a pin for their key and are still named,
  // because newly trusted follows the flag going from 0 to 1, not the pin.
  for (std::size_t i = 0; i < cases.size(); ++i)
    if (cases[i].verified) want_trusted.push_back("dev-" + std::to_string(i));
  // Sorting both lists keeps the test independent of the order in which verification names the
  // devices.
  std::sort(trusted.begin(), trusted.end());
  std::sort(want_trusted.begin(), want_trusted.end());
  EXPECT_EQ(trusted, want_trusted) << "each row trusted for the first time is named";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string id = "dev-" + std::to_string(i);
    EXPECT_EQ(t.rows("SELECT identity_verified FROM org_device_keys WHERE id = '" + id + "'")[0][0],
              c.verified ? "1" : "0")
        << c.name;
    auto stored_pin = setting(std::string(trust::kLanPinPrefix) + id);
    auto parsed = stored_pin ? trust::parse_lan_pin(*stored_pin) : std::nullopt;
    if (c.pinned_iat) {
      ASSERT_TRUE(parsed) << c.name;
      EXPECT_EQ(parsed->key, keys[i]) << c.name;
      EXPECT_EQ(parsed->iat, *c.pinned_iat) << c.name;
    } else {
      // In the last two cases a pin for the other key was stored beforehand, so the check is that
      // the row's key is not the pinned one, not that no pin exists.
      EXPECT_TRUE(!parsed || parsed->key != keys[i]) << c.name << ": the row's key was pinned";
    }
    auto hold = setting(std::string(trust::kLanHoldPrefix) + id);
    if (c.hold) {
      ASSERT_TRUE(hold) << c.name;
      auto h = trust::parse_stored_hold(*hold);
      ASSERT_TRUE(h) << c.name;
      EXPECT_EQ(trust::hold_reason_text(h->reason), *c.hold) << c.name;
      EXPECT_EQ(h->label, i == 3 ? "Ana Ruiz" : "") << c.name;
    } else {
      EXPECT_FALSE(hold) << c.name;
    }
  }
  EXPECT_FALSE(setting("device_key_hold:lan:dev-gone")) << "the holds are replaced as a whole";
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM sync_changelog")[0][0], log_before) << "the flag is this device's own";
  // Setting the flag must not raise the row's version either, since the flag is local to this
  // device.
  EXPECT_EQ(t.rows("SELECT MAX(sync_version) FROM org_device_keys")[0][0], "1");

  // Run again on what the first run pinned: the same verdicts, nothing newly held, nobody newly trusted.
  trusted.clear();
  ASSERT_TRUE(verify(&trusted));
  // The number starts at the fifth character of "dev-10", and the cast sorts it after dev-9
  // instead of after dev-1. The digits are the flags of devices 0 to 10, with ones at 1, 2, 5, 6
  // and 8.
  EXPECT_EQ(t.rows("SELECT GROUP_CONCAT(identity_verified, '') FROM (SELECT identity_verified FROM org_device_keys "
                   "ORDER BY CAST(SUBSTR(id, 5) AS INTEGER))")[0][0],
            "01100110100");
  // The message is built only when the expectation fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(trusted.empty()) << trusted.front();

  // The device nothing was known of gets its assertion: it alone is named the next time.
  ASSERT_TRUE(t.db.execute("UPDATE org_device_keys SET identity_assertion = ? WHERE id = 'dev-0'",
                           assertion("dev-0", "user-0", keys[0], 100)));
  ASSERT_TRUE(verify(&trusted));
  EXPECT_EQ(trusted, std::vector<std::string>{"dev-0"});
}

TEST_F(DeviceDirectory, AnAssertionCountsOnlyWhenItNamesTheRowAndThePractice) {
  const auto key = key_b64();
  struct Case {
    const char* name;
    std::string assertion;
  };
  // Each token departs from a good one in a single respect, so a refusal can be put down to that
  // respect. The appended "x" alters the signature part and leaves the body as signed.
  const std::vector<Case> cases = {
      {"another practice", assertion("dev-1", "user-1", key, 100, "org-2")},
      {"another device", assertion("dev-9", "user-1", key, 100)},
      {"another user", assertion("dev-1", "user-9", key, 100)},
      {"not signed by the platform", assertion("dev-1", "user-1", key, 100) + "x"},
  };
  for (const auto& c : cases) {
    // The cases share the id dev-1, so the previous row has to go first.
    t.sql("DELETE FROM org_device_keys");
    add_row("dev-1", "user-1", key, c.assertion);
    ASSERT_TRUE(verify()) << c.name;
    EXPECT_EQ(t.rows("SELECT identity_verified FROM org_device_keys")[0][0], "0") << c.name;
    EXPECT_FALSE(setting("device_key_pin:lan:dev-1")) << c.name;
  }
  // This device's own row is never judged; a removed row neither.
  t.sql("DELETE FROM org_device_keys");
  // Both rows hold good assertions and get their flag by hand. For dev-self the flag would read 1
  // either way; the missing pin is what shows that the row was passed over.
  add_row("dev-self", "user-1", key, assertion("dev-self", "user-1", key, 100));
  add_row("dev-2", "user-2", key, assertion("dev-2", "user-2", key, 100));
  t.sql("UPDATE org_device_keys SET identity_verified = 1, is_deleted = 1 WHERE id = 'dev-2'");
  t.sql("UPDATE org_device_keys SET identity_verified = 1 WHERE id = 'dev-self'");
  ASSERT_TRUE(verify());
  EXPECT_EQ(t.rows("SELECT GROUP_CONCAT(identity_verified) FROM org_device_keys ORDER BY id")[0][0], "1,1");
  EXPECT_FALSE(setting("device_key_pin:lan:dev-self"));
}

// This device's own row as another device reads it, and what the change log holds of it.
struct OwnRowSeen {
  // Columns as the text the query helper returns, so numbers are compared as strings or go through
  // stoi. logged is the count of change log entries for the row.
  std::string user, key, verified, deleted, version;
  std::optional<std::string> assertion;
  std::string logged;
};

class OwnRow : public DeviceDirectory {
 protected:
  // Returns nothing to check, so tests read the outcome back through seen().
  void publish(std::optional<std::string> user, std::optional<std::string> key, std::string org = "org-1") {
    DevicePublication in{ctx.get(), pool, "dev-self", std::move(user), std::move(key), std::move(org), {}, kNow};
    in.platform_key.emplace();
    std::copy(platform_public.begin(), platform_public.end(), in.platform_key->begin());
    publish_device_key(in);
  }
  // Publication takes the device's own assertion from this setting, so storing a token here stands
  // for having received it.
  void hold_token(const std::string& token) {
    ASSERT_TRUE(db::device_settings::set_device_setting(pool, *ctx->clock, "chat_device_identity", token));
  }
  OwnRowSeen seen() {
    // The '<null>' marker lets a NULL assertion come back as none, distinct from an empty text.
    auto r = t.rows("SELECT user_id, public_key_b64, identity_verified, is_deleted, sync_version, "
                    "COALESCE(identity_assertion, '<null>') FROM org_device_keys WHERE id = 'dev-self'");
    // Without a row, all fields are left empty and the change log is not consulted.
    if (r.empty()) return {};
    OwnRowSeen out{r[0][0], r[0][1], r[0][2], r[0][3], r[0][4], std::nullopt, {}};
    if (r[0][5] != "<null>") out.assertion = r[0][5];
    out.logged = t.rows("SELECT COUNT(*) FROM sync_changelog WHERE entity_id = 'dev-self'")[0][0];
    return out;
  }
};

TEST_F(OwnRow, NothingIsPublishedWithoutAMemberAndAKey) {
  publish(std::nullopt, key_b64());
  publish("user-1", std::nullopt);
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM org_device_keys")[0][0], "0");
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM sync_changelog")[0][0], "0");
}

// The row is published for the others to seal to, but trusted here only through an assertion that
// the platform signed for this device, member, practice and key.
TEST_F(OwnRow, TheRowIsTrustedOnlyThroughASignedAssertionBindingItsKey) {
  const auto key = key_b64();
  const auto good = assertion("dev-self", "user-1", key, 100);
  struct Case {
    const char* name;
    std::optional<std::string> token;
    bool trusted;
    // Defaults to the member before it, which is already initialised by then. The case without a
    // key sets it apart: its token is attached but the row is not trusted.
    bool attached = trusted;
  };
  const std::vector<Case> cases = {
      {"no assertion held", std::nullopt, false},
      {"not a token", std::string("no full stop here"), false},
      {"a body that is not JSON", url("not json") + "." + url("sig"), false},
      {"not signed by the platform", good + "x", false},
      {"another practice", assertion("dev-self", "user-1", key, 100, "org-2"), false},
      {"another device", assertion("dev-9", "user-1", key, 100), false},
      {"another member", assertion("dev-self", "user-9", key, 100), false},
      {"another key", assertion("dev-self", "user-1", key_b64(), 100), false},
      {"no key named: attached for the others, not trusted here", assertion("dev-self", "user-1", std::nullopt, 100),
       false, true},
      {"this device, member, practice and key", good, true},
  };
  for (const auto& c : cases) {
    t.sql("DELETE FROM org_device_keys");
    // Emptied for each case so that logged counts this one publication: 1 for the inserted row, 2
    // when an assertion is attached after it.
    t.sql("DELETE FROM sync_changelog");
    // A case without a token has to clear the setting, or a token from an earlier case would be
    // read. The result is dropped because there may be nothing to remove.
    if (c.token) hold_token(*c.token);
    else (void)db::device_settings::remove_setting(pool, "chat_device_identity");
    publish("user-1", key);
    const auto row = seen();
    EXPECT_EQ(row.user, "user-1") << c.name;
    EXPECT_EQ(row.key, key) << c.name;
    EXPECT_EQ(row.deleted, "0") << c.name;
    EXPECT_EQ(row.verified, c.trusted ? "1" : "0") << c.name;
    EXPECT_EQ(row.assertion, c.attached ? c.token : std::nullopt) << c.name;
    EXPECT_EQ(row.logged, c.attached ? "2" : "1") << c.name;  // the row, then the attached assertion
  }
}

TEST_F(OwnRow, RepublishingChangesNothingAndANewKeyStartsOver) {
  const auto key = key_b64();
  hold_token(assertion("dev-self", "user-1", key, 100));
  publish("user-1", key);
  const auto first = seen();
  ASSERT_EQ(first.verified, "1");
  publish("user-1", key);
  const auto again = seen();
  // With the same member, key and token, a second publication must write nothing; otherwise each
  // repeat would raise the version and send the row out again.
  EXPECT_EQ(again.version, first.version);
  EXPECT_EQ(again.logged, first.logged);
  EXPECT_EQ(again.assertion, first.assertion);

  // A new key: the old assertion goes and with it the trust, until one for the new key is held.
  const auto next = key_b64();
  // The held token still names the old key, so it is not attached to the new one.
  publish("user-1", next);
  const auto rekeyed = seen();
  EXPECT_EQ(rekeyed.key, next);
  EXPECT_EQ(rekeyed.verified, "0");
  EXPECT_FALSE(rekeyed.assertion);
  // The new key, the dropped assertion and the cleared flag together cost one version and one log
  // entry, not one each.
  EXPECT_EQ(std::stoi(rekeyed.version), std::stoi(first.version) + 1);
  EXPECT_EQ(std::stoi(rekeyed.logged), std::stoi(first.logged) + 1);
  const auto for_next = assertion("dev-self", "user-1", next, 200);
  hold_token(for_next);
  publish("user-1", next);
  EXPECT_EQ(seen().verified, "1");
  EXPECT_EQ(seen().assertion, for_next);

  // Another member signs in on this device: the row follows, untrusted until vouched for.
  publish("user-2", next);
  EXPECT_EQ(seen().user, "user-2");
  EXPECT_EQ(seen().verified, "0");
  EXPECT_FALSE(seen().assertion);
}

TEST_F(OwnRow, ARemovedRowComesBackButStaysUntrustedWithoutAnAssertion) {
  const auto key = key_b64();
  add_row("dev-self", "user-1", key, std::nullopt);
  t.sql("UPDATE org_device_keys SET is_deleted = 1 WHERE id = 'dev-self'");
  publish("user-1", key);
  EXPECT_EQ(seen().deleted, "0");
  EXPECT_EQ(seen().verified, "0");
  // Bringing the row back is logged as an operation of its own, not as an insert.
  EXPECT_EQ(t.rows("SELECT operation FROM sync_changelog WHERE entity_id = 'dev-self'")[0][0], "restore");
  // A row left marked trusted from before keeps nothing of it once its key no longer matches.
  t.sql("UPDATE org_device_keys SET identity_verified = 1 WHERE id = 'dev-self'");
  // No token is held in this test, so the flag set by hand has nothing behind it and the change of
  // key clears it.
  publish("user-1", key_b64());
  EXPECT_EQ(seen().verified, "0");
}

}  // namespace
}  // namespace kalvoro::local_sync
