// Enrolling peer devices: which listed peers are trusted, pinned or held, and what they receive,
// against the stand-in's key service and a real encrypted database.
#include "crypto/enroll.hpp"

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "crypto/device_key_trust.hpp"
#include "support/key_service_fixture.hpp"
#include "support/temp_database.hpp"

namespace kalvoro::testing {
namespace {

using nlohmann::json;
namespace trust = db::device_key_trust;

// Each Peer makes its own device state when it is built, because giving only id and name leaves
// the keys member to its initializer. Two Peers with one id therefore have different keys, which
// is how the tests below play a device whose key has changed.
struct Peer {
  std::string id, name;
  crypto::CryptoState keys = KeyServiceStandin::device_state();
  std::string key() const { return KeyServiceStandin::public_key_of(keys); }
};

// Member order matters: the pool opens the path of the TempDatabase and the device state takes the
// master key, so each must be declared after what it uses. SQL run through t reaches the same
// database as the enrolment's pool, so a test can plant rows before a pass and read them
// afterwards.
struct Enrolment : KeyServiceStandin {
  TempDatabase t;
  ManualClock clock;
  db::PoolHandle pool =
      *db::Pool::open(db::ConnectOptions{t.path(), db::OpenMode::ReadWrite, TempDatabase::kKeyText}, db::active_pool_options());
  crypto::Key32 master = crypto::generate_random_key();
  crypto::CryptoState me = device_state(master);
  // Counts the calls of the opener given in pass(). Enrolment gets a function instead of a pool,
  // so a test can tell that the database was not asked for at all.
  int pool_opened = 0;

  // The body runs before the members are destroyed, so the pool lets go of the file while the
  // TempDatabase still exists.
  ~Enrolment() override { pool->close(); }

  // The key service's record of a peer: the user of this fixture's own account owns every device.
  void publish(const std::string& id, const std::string& name, const std::string& key,
               const std::string& format = "x25519-v1") {
    cloud.control("POST", "/__control/identity-keys",
                  {{"userId", owner_id()}, {"deviceId", id}, {"deviceName", name}, {"publicKey", key}, {"publicKeyFormat", format}});
  }
  std::string owner_id() {
    // The account's id: the first user the stand-in made.
    return "usr_0001";
  }
  Result<crypto::EnrollResult> pass() {
    return crypto::enroll_peer_devices(me, client_for("dev_me"), [this]() -> Result<db::PoolHandle> {
      ++pool_opened;
      return pool;
    }, clock);
  }
  std::string outcome() {
    auto r = pass();
    // Success and failure both become one string, so a test compares the whole result exactly. The
    // held peers are not part of this JSON; a test that needs them calls pass() itself.
    return r ? crypto::enroll_result_json(*r) : r.error();
  }
  std::string pin_of(const std::string& id) {
    auto rows = t.rows("SELECT value FROM settings WHERE key = 'device_key_pin:platform:" + id + "'");
    return rows.empty() ? "<none>" : rows[0][0];
  }
  // The envelopes posted for `peer`, opened with its secret.
  std::vector<std::string> opened_for(const Peer& peer) {
    std::vector<std::string> out;
    for (const auto& e : envelopes()) {
      if (e["recipientDeviceId"] != peer.id) continue;
      // Decoding the carrier and opening the envelope can each fail. Either way the envelope still
      // gives one entry, so the size of the result is the number of envelopes addressed to the
      // peer.
      auto sealed = crypto::envelope_from_carrier(e["sealedPayload"].get<std::string>());
      auto plain = sealed ? crypto::open_sealed_envelope(peer.keys.device_secret->view(), *sealed)
                          : crypto::EnvelopeResult<crypto::SecretBytes>(std::unexpected(crypto::EnvelopeError{}));
      out.push_back(plain ? base64_encode(std::span<const std::uint8_t>(plain->data(), plain->size())) : "<unopenable>");
    }
    return out;
  }
  void directory(const std::string& key, const std::string& user, int verified, int deleted = 0) {
    static int n = 0;
    t.sql("INSERT INTO org_device_keys (id, user_id, public_key_b64, identity_verified, is_deleted) VALUES ('row" +
          std::to_string(++n) + "', " + db::quote_literal(user) + ", " + db::quote_literal(key) + ", " +
          std::to_string(verified) + ", " + std::to_string(deleted) + ")");
  }
  void member(const std::string& user, const std::string& status) {
    t.sql("INSERT INTO org_member_mirror (qv_user_id, email, display_name, role, status, last_synced_at) VALUES (" +
          db::quote_literal(user) + ", 'm@x', 'M', 'member', " + db::quote_literal(status) + ", 'now')");
  }
};

TEST_F(Enrolment, NoPeersLeavesTheDatabaseAlone) {
  EXPECT_EQ(outcome(), R"({"peersFound":0,"envelopesPublished":0})");
  EXPECT_EQ(pool_opened, 0);
}

TEST_F(Enrolment, ThreePeersOneHeld) {
  Peer first{"dev_first", "Front desk"}, same{"dev_same", "Surgery 1"}, changed{"dev_changed", "Surgery 2"};
  // Never published: its key exists only as the stored pin, so dev_changed now shows a key other
  // than the pinned one.
  Peer old_key{"dev_changed", "Surgery 2"};
  // Pins from earlier passes: "same" with its current key, "changed" with a key it no longer shows.
  t.sql("INSERT INTO settings (key, value, scope) VALUES ('device_key_pin:platform:dev_same', " + db::quote_literal(same.key()) +
        ", 'device'), ('device_key_pin:platform:dev_changed', " + db::quote_literal(old_key.key()) + ", 'device')");
  publish(first.id, first.name, first.key());
  publish(same.id, same.name, same.key());
  publish(changed.id, changed.name, changed.key());

  auto first_pass = pass();
  ASSERT_TRUE(first_pass) << first_pass.error();
  // No pin, a matching pin and a differing pin: the first two peers are sent the key, so three
  // found less one held gives two envelopes.
  EXPECT_EQ(crypto::enroll_result_json(*first_pass), R"({"peersFound":3,"envelopesPublished":2})");
  EXPECT_EQ(first_pass->held, std::vector<std::string>{"Surgery 2 (dev_changed)"});
  const auto want = std::vector<std::string>{base64_encode(master.view())};
  EXPECT_EQ(opened_for(first), want);
  EXPECT_EQ(opened_for(same), want);
  EXPECT_TRUE(opened_for(changed).empty()) << "a held peer receives nothing";
  EXPECT_EQ(pin_of(first.id), first.key()) << "trust on first use";
  EXPECT_EQ(pin_of(changed.id), old_key.key()) << "the pin keeps the old key while held";
  EXPECT_EQ(trust::device_key_holds_json(pool),
            R"([{"scope":"platform","deviceId":"dev_changed","label":"Surgery 2","reason":"key_changed"}])");

  // Once the directory confirms the new key for an active member, the pin moves and the hold goes.
  directory(changed.key(), "member-1", 1);
  member("member-1", "active");
  // The two peers served by the first pass are no longer listed as missing the key, so only
  // dev_changed is found this time.
  EXPECT_EQ(outcome(), R"({"peersFound":1,"envelopesPublished":1})");
  EXPECT_EQ(opened_for(changed), want);
  EXPECT_EQ(pin_of(changed.id), changed.key());
  EXPECT_EQ(trust::device_key_holds_json(pool), "[]");
}

TEST_F(Enrolment, OnlyKeysVerifiedForActiveMembersConfirmAChange) {
  Peer peer{"dev_p", "Lab"};
  Peer old_key{"dev_p", "Lab"};
  t.sql("INSERT INTO settings (key, value, scope) VALUES ('device_key_pin:platform:dev_p', " + db::quote_literal(old_key.key()) +
        ", 'device')");
  publish(peer.id, peer.name, peer.key());
  struct Row {
    std::string name;
    int verified, deleted;
    std::string status;
  };
  // Each row misses exactly one of the three conditions: verified, not deleted, active member.
  const Row not_enough[] = {{"not verified", 0, 0, "active"}, {"deleted row", 1, 1, "active"}, {"departed member", 1, 0, "removed"}};
  int n = 0;
  for (const auto& row : not_enough) {
    SCOPED_TRACE(row.name);
    // A user per row keeps the cases apart, since rows stay in the database: with one shared user,
    // the active status of the first row could complete the verified key of the last.
    std::string user = "u" + std::to_string(n++);
    directory(peer.key(), user, row.verified, row.deleted);
    member(user, row.status);
    EXPECT_EQ(outcome(), R"({"peersFound":1,"envelopesPublished":0})");
    EXPECT_EQ(pin_of(peer.id), old_key.key());
  }
  EXPECT_EQ(crypto::confirmed_device_keys(pool).size(), 0u);
}

TEST_F(Enrolment, KeysThatCannotBeUsedAreSkipped) {
  Peer rsa{"dev_rsa", "Old laptop"}, spaced{"dev_spaced", "Tablet"}, broken{"dev_broken", "Broken"}, zero{"dev_zero", "Zero"};
  Peer bad_pin{"dev_badpin", "Reception"};
  t.sql("INSERT INTO settings (key, value, scope) VALUES ('device_key_pin:platform:dev_badpin', 'not base64!', 'device')");
  publish(rsa.id, rsa.name, rsa.key(), "rsa-2048");
  publish(spaced.id, spaced.name, " " + spaced.key() + "\n");
  // Four base64 characters hold three bytes, not the 32 of an X25519 key, so there is nothing to
  // pin.
  publish(broken.id, broken.name, "AAAA");
  publish(zero.id, zero.name, base64_encode(std::vector<std::uint8_t>(32, 0)));
  publish(bad_pin.id, bad_pin.name, bad_pin.key());

  // All five count as found, although only dev_badpin is sealed to. Pinning and sealing are
  // separate steps, so dev_spaced gets a pin but no envelope.
  EXPECT_EQ(outcome(), R"({"peersFound":5,"envelopesPublished":1})");
  EXPECT_EQ(opened_for(bad_pin).size(), 1u) << "an unreadable pin counts as none";
  EXPECT_EQ(pin_of(bad_pin.id), bad_pin.key());
  EXPECT_EQ(pin_of(spaced.id), spaced.key()) << "trimmed for trust";
  EXPECT_TRUE(opened_for(spaced).empty()) << "but not sealed to";
  EXPECT_EQ(pin_of(rsa.id), "<none>");
  EXPECT_EQ(pin_of(broken.id), "<none>");
  EXPECT_TRUE(opened_for(zero).empty()) << "a low-order key never receives the master key";
}

TEST_F(Enrolment, EveryPeerOfAnotherFormatClearsThePlatformHolds) {
  // This hold names a device that is not listed below, so it can only go when the whole platform
  // scope is cleared.
  t.sql("INSERT INTO settings (key, value, scope) VALUES ('device_key_hold:platform:old', '{\"label\":\"x\",\"reason\":\"key_changed\"}', 'device')");
  Peer a{"dev_a", "A"}, b{"dev_b", "B"};
  publish(a.id, a.name, a.key(), "x25519-v2");
  // Differs from the accepted format in case alone; the comparison is exact, so this peer is not
  // usable either.
  publish(b.id, b.name, b.key(), "X25519-V1");
  EXPECT_EQ(outcome(), R"({"peersFound":2,"envelopesPublished":0})");
  EXPECT_EQ(trust::device_key_holds_json(pool), "[]");
}

TEST_F(Enrolment, WithoutAMasterKeyThePinsAndHoldsAreStillWritten) {
  // Trust is settled before the master key is looked for, so the pass fails only after the pin is
  // written.
  me.master_key.reset();
  Peer a{"dev_a", "A"};
  publish(a.id, a.name, a.key());
  EXPECT_EQ(outcome(), "master key not bootstrapped");
  EXPECT_EQ(pin_of(a.id), a.key());
  EXPECT_TRUE(envelopes().empty());
}

TEST_F(Enrolment, ThePostReportsWhatWasSentAndItsFailureEndsThePass) {
  Peer a{"dev_a", "A"}, b{"dev_b", "B"};
  publish(a.id, a.name, a.key());
  publish(b.id, b.name, b.key());
  // The reply accepts one envelope though two are sent; the result counts what was sent, not this
  // number.
  script("/e2ee/key-envelopes", {{"method", "POST"}, {"json", {{"success", true}, {"data", {{"accepted", 1}}}}}});
  EXPECT_EQ(outcome(), R"({"peersFound":2,"envelopesPublished":2})");
  // The scripted reply before this one stored no envelopes, so both peers are still listed and
  // this pass posts again.
  script("/e2ee/key-envelopes", {{"method", "POST"}, {"status", 429},
                                 {"json", {{"success", false}, {"error", {{"code", "RATE"}, {"message", "Too many"}}}}}});
  EXPECT_EQ(outcome(), "post_key_envelopes failed: Too many");
  // With the listing itself unreadable the pass ends before it posts, which is why two posts are
  // counted below, not three.
  script("/e2ee/key-envelopes/missing-recipients", {{"status", 500}, {"body", "<html>oops</html>"}, {"contentType", "text/html"}});
  EXPECT_TRUE(outcome().starts_with("parse error: "));
  auto sent = cloud.requests_to("/e2ee/key-envelopes");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(json::parse(sent[0]["body"].get<std::string>())["envelopes"].size(), 2u) << "one request for all envelopes";
}

}  // namespace
}  // namespace kalvoro::testing
