// Revoking and restoring a device on the hosting device, over a real database opened as the program
// opens it and the in-memory keyring: the removal signature (deterministic, the negated scalar,
// every flipped byte refused, the receiving judge's verifier accepting it), the token's claims,
// the guards' order and texts, the counts, the change-log rows and the authorized list.

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "domains/peers/device_revocation.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <nlohmann/json.hpp>
#include <random>

#include "core/codec.hpp"
#include "core/keyring.hpp"
#include "crypto/crypto_state.hpp"
#include "crypto/removal_statement.hpp"
#include "domains/peers/removal_authority.hpp"
#include "replication/active_db.hpp"
#include "replication/org_channel_key.hpp"
#include "replication/sealed_frame.hpp"
#include "replication/transport_state.hpp"
#include "support/lan_device.hpp"
#include "support/temp_dir.hpp"

namespace kalvoro::local_sync {
namespace {

using Bytes32 = std::array<std::uint8_t, 32>;

// libsodium clamps a copy of the scalar inside this call, so the raw secret goes in. A failure is
// recorded against the running test, which still gets a key back and goes on.
Bytes32 x25519_public(const Bytes32& secret) {
  Bytes32 pub{};
  EXPECT_EQ(crypto_scalarmult_base(pub.data(), secret.data()), 0);
  return pub;
}

// The sign bit of the Edwards point of the clamped scalar, before any negation.
bool plain_point_has_sign_bit(const Bytes32& secret) {
  // The reduction below takes 64 little-endian bytes, so the secret fills the low half and the
  // zeros above it leave its value unchanged.
  std::array<std::uint8_t, 64> wide{};
  std::copy(secret.begin(), secret.end(), wide.begin());
  // The X25519 clamp: the low three bits and bit 255 cleared, bit 254 set. Without it the point
  // would belong to another scalar than the one crypto_scalarmult_base uses for the same secret,
  // and its sign would say nothing about the signing key.
  wide[0] &= 248;
  wide[31] &= 127;
  wide[31] |= 64;
  Bytes32 a{}, point{};
  // Reducing modulo the group order l keeps the point, because the base point has order l. The
  // multiplication must then be the noclamp one: clamping the reduced scalar again would change
  // its value and so the point.
  crypto_core_ed25519_scalar_reduce(a.data(), wide.data());
  EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(point.data(), a.data()), 0);
  return (point[31] & 0x80) != 0;
}

bool verifies(const std::array<std::uint8_t, 64>& sig, std::string_view message, const Bytes32& ed_key) {
  return crypto_sign_verify_detached(sig.data(), reinterpret_cast<const std::uint8_t*>(message.data()),
                                     message.size(), ed_key.data()) == 0;
}

// Runs at least 16 rounds and goes on until secrets of both signs have come up, since the signer
// negates its scalar for one kind and not for the other. The seed is printed so that a failing run
// can be repeated with the same secrets.
TEST(RemovalSignature, IsDeterministicVerifiesUnderTheEdwardsKeyAndRefusesEveryFlippedByte) {
  const unsigned seed = std::random_device{}();
  std::cout << "seed " << seed << "\n";
  std::mt19937 rng(seed);
  bool saw_sign_bit = false, saw_plain = false;
  for (int round = 0; round < 16 || !(saw_sign_bit && saw_plain); ++round) {
    // Without this bound the loop might never end. Both signs are about equally likely, so round
    // 200 points to a broken sign helper rather than bad luck.
    ASSERT_LT(round, 200) << "no secret of both kinds found";
    Bytes32 secret{};
    for (auto& b : secret) b = static_cast<std::uint8_t>(rng());
    const bool sign_bit = plain_point_has_sign_bit(secret);
    (sign_bit ? saw_sign_bit : saw_plain) = true;
    SCOPED_TRACE(sign_bit ? "A has sign bit 1: signs with l - a" : "A has sign bit 0");

    const std::string statement = build_removal_statement(removal_claims_text("dev-a", "dev-t", "0123abcd", "x"));
    auto sig = crypto::sign_with_x25519_secret(secret, as_bytes(statement));
    ASSERT_TRUE(sig.has_value());
    // A signature made with a random nonce would also verify further down, so comparing two
    // signatures of the same statement is what shows that the nonce is derived and not drawn.
    EXPECT_EQ(crypto::sign_with_x25519_secret(secret, as_bytes(statement)), sig) << "deterministic";

    // A' is what the directory's X25519 key converts to, sign bit 0.
    const auto converted = crypto::edwards_key_of_x25519(x25519_public(secret));
    // An X25519 key holds the u coordinate alone, so the sign of the original point is lost and
    // the conversion settles on 0. When the plain point has sign bit 1, A' is its negative, and a
    // signature verifies under it only if made with the negated scalar.
    ASSERT_TRUE(converted.has_value());
    EXPECT_EQ(crypto::x25519_signing_key(secret), converted);
    EXPECT_EQ((*converted)[31] & 0x80, 0);
    EXPECT_TRUE(verifies(*sig, statement, *converted));

    // One letter of the target differs. The first 32 bytes of a signature are the nonce point; if
    // two statements shared it, the secret scalar could be computed from the two signatures.
    const std::string other = build_removal_statement(removal_claims_text("dev-a", "dev-u", "0123abcd", "x"));
    auto other_sig = crypto::sign_with_x25519_secret(secret, as_bytes(other));
    ASSERT_TRUE(other_sig.has_value());
    EXPECT_NE(std::vector(sig->begin(), sig->begin() + 32), std::vector(other_sig->begin(), other_sig->begin() + 32))
        << "another statement, another nonce";

    for (std::size_t i = 0; i < statement.size(); ++i) {
      std::string flipped = statement;
      flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
      EXPECT_FALSE(verifies(*sig, flipped, *converted)) << "statement byte " << i;
    }
    for (std::size_t i = 0; i < sig->size(); ++i) {
      auto flipped = *sig;
      flipped[i] ^= 0x01;
      EXPECT_FALSE(verifies(flipped, statement, *converted)) << "signature byte " << i;
    }
  }
}

// Signer and verifier have to build the same bytes, so the spelling itself is pinned: the order of
// the keys, no spaces, and a quote inside a value escaped, which the id dev-"t" is there to force.
TEST(RemovalSignature, TheStatementIsTheFixedLabelThenTheClaimsInTheirOrder) {
  const std::string claims = removal_claims_text("dev-a", "dev-\"t\"", "org", "2026-12-20T00:00:00+00:00");
  EXPECT_EQ(claims, R"({"author":"dev-a","target":"dev-\"t\"","org":"org","at":"2026-12-20T00:00:00+00:00"})");
  // The label is 31 bytes long, so the claims start at offset 31 without a separator, and the
  // closing brace as last byte shows that no newline or terminator follows.
  const std::string statement = build_removal_statement(claims);
  EXPECT_EQ(statement.substr(0, 31), crypto::kRemovalStatementLabel);
  EXPECT_EQ(statement.back(), '}');
  EXPECT_EQ(statement.substr(31), claims);
}

// Fixture for the hosting device dev-host in organization org-1. Its helpers add the state that
// the commands check one piece at a time (session, secret, member list, invitations, directory
// rows), so a test can leave a piece out and see the refusal. The SetUp here fills in the secret
// but does not put it into the keyring; store_secret does that.
class Revocation : public testing::OrgDeviceTest {
 protected:
  void SetUp() override {
    OrgDeviceTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so it has to be asked
    // about here.
    if (HasFatalFailure()) return;
    for (auto& b : secret) b = 0x5a;
    secret[0] = 0x11;
  }

  void start_session() {
    d.edit_coordinator([](CoordinatorState& cs) {
      CoordinatorConfig config;
      config.device_id = "dev-host";
      config.organization_id = "org-1";
      cs.config = config;
      cs.running = true;
    });
  }
  void store_secret() {
    ASSERT_TRUE(crypto::keyring_set_bytes(*d.context->keyring, crypto::kAppService, crypto::kSyncDeviceSecretAccount,
                                          std::vector<std::uint8_t>(secret.begin(), secret.end())));
  }
  // The arguments are pasted into the SQL text, as in the helpers below, so they must not contain
  // a single quote.
  void member(const std::string& user, const std::string& role) {
    sql("INSERT INTO org_member_mirror (qv_user_id, email, display_name, role, status, last_synced_at) VALUES ('" +
        user + "', '" + user + "@clinic.test', 'M', '" + role + "', 'active', 'x')");
  }
  // Ready to revoke: a session, the secret, an owner signed in.
  void ready() {
    start_session();
    store_secret();
    member("u-owner", "owner");
  }

  // A failed query, a missing value and a value that is not an integer, NULL included, are each
  // recorded with the query text and read as -1, which no count or version expected in these tests
  // equals.
  std::int64_t number(const std::string& query) {
    auto conn = pool->acquire();
    auto v = (*conn)->query_value(query);
    EXPECT_TRUE(v.has_value() && *v && std::holds_alternative<std::int64_t>(**v)) << query;
    return v && *v && std::holds_alternative<std::int64_t>(**v) ? std::get<std::int64_t>(**v) : -1;
  }

  // The invitation is already used by the device. A missing revocation time is written as the bare
  // word NULL; in quotes it would be a text, and the invitation would no longer read as live.
  void invitation(const std::string& id, const std::string& device, const std::string& used_at,
                  const char* revoked_at = nullptr) {
    sql("INSERT INTO sync_invitations (id, code, created_by_device, expires_at, used_at, used_by_device, is_used, "
        "revoked_at) VALUES ('" + id + "', '" + id + "', 'dev-host', '2999-01-01', '" + used_at + "', '" + device +
        "', 1, " + (revoked_at ? "'" + std::string(revoked_at) + "'" : std::string("NULL")) + ")");
  }
  // Rows start at version 3 with a fixed old time, so one change shows as version 4 and a second
  // one as 5.
  void directory_row(const std::string& id, const std::string& user = "u-1", int deleted = 0) {
    sql("INSERT INTO org_device_keys (id, user_id, public_key_b64, is_deleted, sync_version, updated_at) VALUES ('" +
        id + "', '" + user + "', 'k', " + std::to_string(deleted) + ", 3, '2026-01-01T00:00:00+00:00')");
  }

  // The default user is the owner whom ready() puts into the member list; nullopt stands for
  // nobody signed in.
  Result<std::int64_t> revoke(const std::string& device, std::optional<std::string> user = "u-owner") {
    return d.run(local_sync_revoke_device(d.coordinator, d.host, std::move(user), device));
  }
  Result<std::int64_t> restore(const std::string& device, std::optional<std::string> user = "u-owner") {
    return d.run(local_sync_unrevoke_device(d.coordinator, d.host, std::move(user), device));
  }

  Bytes32 secret{};
};

// With no invitation to count, the result is the number of directory rows deleted. The row and the
// log entry must agree on the version, 3 raised to 4, and the row and the token on the time, so
// `at` is read from the row and looked for in the claims.
TEST_F(Revocation, ADirectoryRowWithoutAnInvitationIsDeletedWithASignedTokenWhoseClaimsAreExact) {
  ready();
  directory_row("dev-t");
  auto count = revoke("dev-t");
  ASSERT_TRUE(count.has_value()) << count.error();
  EXPECT_EQ(*count, 1) << "the key count";

  EXPECT_EQ(number("SELECT is_deleted FROM org_device_keys WHERE id = 'dev-t'"), 1);
  EXPECT_EQ(number("SELECT sync_version FROM org_device_keys WHERE id = 'dev-t'"), 4);
  const auto at = text("SELECT updated_at FROM org_device_keys WHERE id = 'dev-t'");
  ASSERT_TRUE(at.has_value());
  EXPECT_NE(*at, "2026-01-01T00:00:00+00:00");

  EXPECT_EQ(number("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'org_device_key'"), 1);
  EXPECT_EQ(text("SELECT operation FROM sync_changelog WHERE entity_type = 'org_device_key'"), "delete");
  EXPECT_EQ(number("SELECT sync_version FROM sync_changelog WHERE entity_type = 'org_device_key'"), 4);
  const auto data = text("SELECT data FROM sync_changelog WHERE entity_type = 'org_device_key'");
  ASSERT_TRUE(data.has_value());
  const auto doc = nlohmann::json::parse(*data);
  ASSERT_EQ(doc.size(), 1u) << *data;
  const auto token = doc.at("authority").get<std::string>();
  // The URL-safe base64 alphabet has no dot, so the first dot ends the encoded claims.
  const auto dot = token.find('.');
  ASSERT_NE(dot, std::string::npos);
  EXPECT_EQ(token.find('='), std::string::npos) << "unpadded";
  auto claims = base64_decode(token.substr(0, dot), Base64::UrlSafeUnpadded);
  ASSERT_TRUE(claims.has_value());
  // The claims name the organization by its hash, not by its id. They are compared as text and not
  // as parsed JSON, because the signature covers these exact bytes.
  EXPECT_EQ(as_text(*claims), R"({"author":"dev-host","target":"dev-t","org":")" + compute_org_hash("org-1") +
                                  R"(","at":")" + *at + R"("})");

  // The receiving side's judge takes it under the author's directory key.
  auto verified = verify_removal_token(token, crypto::Key32::from(x25519_public(secret)));
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(verified->target, "dev-t");
  EXPECT_EQ(verified->at, *at);
  // The X25519 clamp alters bytes 0 and 31 alone, so a flip in byte 5 is sure to give another
  // public key, under which the unchanged token must be refused.
  Bytes32 other = secret;
  other[5] ^= 1;
  EXPECT_FALSE(verify_removal_token(token, crypto::Key32::from(x25519_public(other))).has_value());
}

// Where invitations are revoked the result counts them and not the directory row: one of each
// gives 1, not 2. Revoking again, or revoking a device that is not known, is a success with 0 and
// adds no log entry.
TEST_F(Revocation, AnInvitationAndItsRowAreRevokedOnceTheStuckChangesForgottenAndTheSecondTimeGivesZero) {
  ready();
  invitation("i1", "dev-t", "2026-02-01T00:00:00+00:00");
  directory_row("dev-t");
  sql("INSERT INTO sync_stuck_changes (entity_type, entity_id, peer_device_id, failed_passes, first_failed_at, "
      "last_failed_at) VALUES ('patient', 'p1', 'dev-t', 3, 'x', 'x'), ('patient', 'p1', 'dev-o', 3, 'x', 'x')");
  auto first = revoke("dev-t");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, 1) << "the invitation count";
  // Both tables get the same moment. The row's time is set from the start, so equality also shows
  // that the invitation's time is no longer NULL.
  EXPECT_EQ(text("SELECT revoked_at FROM sync_invitations WHERE id = 'i1'"),
            text("SELECT updated_at FROM org_device_keys WHERE id = 'dev-t'"));
  EXPECT_EQ(number("SELECT COUNT(*) FROM sync_stuck_changes"), 1);
  EXPECT_EQ(text("SELECT peer_device_id FROM sync_stuck_changes"), "dev-o");

  auto second = revoke("dev-t");
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*second, 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'org_device_key'"), 1);

  auto unknown = revoke("dev-nobody");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(*unknown, 0);
}

// Revoking finds a live invitation and row; restoring finds them revoked and deleted. No signer is
// needed to restore, and this device itself gets no exemption there.
TEST_F(Revocation, TheGuardsOfRevokingAndRestoringRefuseInTheirOrderAndChangeNothing) {
  const std::string not_admin(kNotOwnerOrAdministrator), unconfirmed(kCouldNotConfirmAdministrator);
  const std::string before_session(kStartSyncBeforeRevoking), no_key(kNoSecurityKeyYet);
  // One row of the table: the command, the state built before it, the caller and the text
  // expected. The rows for dev-host show the exemption: when revoking it, a plain member gets past
  // the role check and meets the missing key, but when restoring it the role refuses him.
  struct Case {
    const char* name;
    bool restoring;
    bool session;
    bool secret;
    const char* signed_in;  // null: signed out
    const char* role;       // the member's role in the mirror, null: the mirror is empty
    std::string device;
    std::string expected;
  };
  const Case cases[] = {
      {"revoke before a session", false, false, true, "u-m", "owner", "dev-t", before_session},
      {"revoke signed out", false, true, true, nullptr, "owner", "dev-t", unconfirmed},
      {"revoke with no member list", false, true, true, "u-m", nullptr, "dev-t", unconfirmed},
      {"revoke as a member", false, true, true, "u-m", "member", "dev-t", not_admin},
      {"revoke with no secret", false, true, false, "u-m", "admin", "dev-t", no_key},
      {"revoke this device itself, no secret", false, true, false, "u-m", "member", "dev-host", no_key},
      {"restore before a session", true, false, false, "u-m", "owner", "dev-t", before_session},
      {"restore signed out", true, true, false, nullptr, "owner", "dev-t", unconfirmed},
      {"restore with no member list", true, true, false, "u-m", nullptr, "dev-t", unconfirmed},
      {"restore as a member", true, true, false, "u-m", "member", "dev-t", not_admin},
      {"restore this device itself as a member", true, true, false, "u-m", "member", "dev-host", not_admin},
  };
  // Joins the three tables into one text to compare before and after. Both the invitations and the
  // directory need a row, as they have in these cases: group_concat over no rows is NULL, and NULL
  // joined with || makes the whole text NULL.
  const auto state = [&] {
    return text("SELECT (SELECT group_concat(id || ':' || COALESCE(revoked_at, '-'), ',') FROM sync_invitations) || ' ' || "
                "(SELECT group_concat(id || ':' || is_deleted || ':' || sync_version, ',') FROM org_device_keys) || ' ' || "
                "(SELECT COUNT(*) FROM sync_changelog)");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The database, the keyring and the coordinator carry over from case to case, so each case
    // clears or resets what it depends on. The change log is left alone, since its count is only
    // compared within a case.
    sql("DELETE FROM sync_invitations");
    sql("DELETE FROM org_device_keys");
    sql("DELETE FROM org_member_mirror");
    if (c.restoring) {
      invitation("i1", "dev-t", "2026-02-01T00:00:00+00:00", "2026-03-01T00:00:00+00:00");
      directory_row("dev-t", "u-1", 1);
      directory_row("dev-host", "u-1", 1);
    } else {
      invitation("i1", "dev-t", "2026-02-01T00:00:00+00:00");
      directory_row("dev-t");
    }
    if (c.role) member("u-m", c.role);
    if (c.session) start_session();
    else d.edit_coordinator([](CoordinatorState& cs) { cs.config.reset(); });
    if (c.secret) store_secret();
    else (void)crypto::keyring_delete(*d.context->keyring, crypto::kAppService, crypto::kSyncDeviceSecretAccount);
    const auto before = state();
    const auto user = c.signed_in ? std::optional<std::string>(c.signed_in) : std::nullopt;
    auto r = c.restoring ? restore(c.device, user) : revoke(c.device, user);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected);
    EXPECT_EQ(state(), before);
  }
  // Restoring with an administrator signed in needs no secret.
  start_session();
  // Goes on from what the last case left: no secret in the keyring, the invitation revoked and the
  // row deleted. The same user u-m was refused as a member and now passes as an administrator.
  sql("DELETE FROM org_member_mirror");
  member("u-m", "admin");
  auto restored = restore("dev-t", "u-m");
  ASSERT_TRUE(restored.has_value()) << restored.error();
  EXPECT_EQ(*restored, 1) << "the invitation";
  EXPECT_EQ(number("SELECT is_deleted FROM org_device_keys WHERE id = 'dev-t'"), 0);
}

// The plain member u-m revokes dev-host because the device names itself, not because of a role.
// The refused restore between the two changes does not touch the version: 3 becomes 4 on revoking
// and 5 on restoring.
TEST_F(Revocation, ThisDeviceRevokesItselfWithoutAnAdministratorButRestoringItNeedsOne) {
  ready();
  member("u-m", "member");
  directory_row("dev-host");
  auto revoked = revoke("dev-host", "u-m");
  ASSERT_TRUE(revoked.has_value()) << revoked.error();
  EXPECT_EQ(*revoked, 1);
  auto refused = restore("dev-host", "u-m");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kNotOwnerOrAdministrator);
  auto restored = restore("dev-host");
  ASSERT_TRUE(restored.has_value()) << restored.error();
  EXPECT_EQ(*restored, 1);
  EXPECT_EQ(number("SELECT is_deleted FROM org_device_keys WHERE id = 'dev-host'"), 0);
  EXPECT_EQ(number("SELECT sync_version FROM org_device_keys WHERE id = 'dev-host'"), 5);
  // The log entry of a restore has an empty object as data, without the signed token that a
  // deletion carries, in keeping with a restore needing no secret.
  EXPECT_EQ(text("SELECT operation || ' ' || data || ' ' || sync_version FROM sync_changelog "
                 "WHERE entity_type = 'org_device_key' ORDER BY sync_version DESC LIMIT 1"),
            "restore {} 5");
}

// The invitations are revoked while the directory row is live, so there is no row to bring back.
// The result is the two invitations, and the log stays empty because no row changed.
TEST_F(Revocation, RestoringAnInvitationWhoseRowWasNeverDeletedLogsNothingAndCountsTheInvitations) {
  ready();
  invitation("i1", "dev-t", "2026-02-01T00:00:00+00:00", "2026-03-01T00:00:00+00:00");
  invitation("i2", "dev-t", "2026-02-02T00:00:00+00:00", "2026-03-01T00:00:00+00:00");
  directory_row("dev-t");
  auto restored = restore("dev-t");
  ASSERT_TRUE(restored.has_value()) << restored.error();
  EXPECT_EQ(*restored, 2);
  EXPECT_EQ(number("SELECT COUNT(*) FROM sync_invitations WHERE revoked_at IS NOT NULL"), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'org_device_key'"), 0);
  auto again = restore("dev-t");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0);
  // Nothing is left to restore by now, yet a signed-out caller gets the refusal and not 0: the
  // user is checked before the command looks for work.
  auto before = restore("dev-t", std::nullopt);
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error(), kCouldNotConfirmAdministrator);
}

// The host's election learns of a revocation and a restore with the command, not at the loop's next
// pass: a revoked device announcing the higher authority loses at once, and wins again once restored.
TEST_F(Revocation, TheElectionCountsARevocationAndARestoreAsSoonAsTheyAreCommitted) {
  ready();
  invitation("i1", "dev-t", "2026-02-01T00:00:00+00:00");
  directory_row("dev-t");
  d.edit([](LocalSyncState& s) {
    s.device_id = "dev-host";
    s.authority = 0;  // counted before dev-t joined
    LanPeer p;
    p.device_id = "dev-t";
    p.authority = 3;
    p.authority_proof = "announced";  // no network key here: the announced count stands
    s.peers = {p};
    s.is_leader = true;
    s.leader_device_id = "dev-host";
  });
  auto revoked = revoke("dev-t");
  ASSERT_TRUE(revoked.has_value()) << revoked.error();
  // dev-t still announces 3 against 0 here, but a device in revoked_devices does not count in the
  // election, so this device keeps the lead. Its own authority stays 0 while the one invited
  // device is revoked.
  auto s = d.snapshot();
  EXPECT_EQ(s.revoked_devices, (std::set<std::string, std::less<>>{"dev-t"}));
  EXPECT_EQ(s.authority, 0u);
  EXPECT_TRUE(s.is_leader);
  EXPECT_EQ(s.leader_device_id, std::optional<std::string>("dev-host"));

  auto restored = restore("dev-t");
  ASSERT_TRUE(restored.has_value()) << restored.error();
  // The recount now includes dev-t, so the authority becomes 1. dev-t may win again, and its 3
  // beats 1.
  s = d.snapshot();
  EXPECT_TRUE(s.revoked_devices.empty());
  EXPECT_EQ(s.authority, 1u);
  EXPECT_FALSE(s.is_leader);  // dev-t announces more than this device counts
  EXPECT_EQ(s.leader_device_id, std::optional<std::string>("dev-t"));
}

// A revocation of an unknown device changes no row, so the close signal stays silent and no line
// is written. The one of dev-t changes a row, and both connected devices are counted in the line.
TEST_F(Revocation, ConnectedDevicesAreAskedToReauthorizeOnlyWhenSomethingChanged) {
  ready();
  directory_row("dev-t");
  auto server = std::make_shared<RwLocked<SyncServerState>>();
  // Subscribed before the first command so that no signal is missed. The lock guards in these
  // statements are temporaries; one kept in a variable would still hold the lock while the command
  // runs.
  auto signals = (*server->try_read())->close_signal.subscribe();
  (*server->try_write())->connected.emplace("dev-x", ConnectedDevice{});
  (*server->try_write())->connected.emplace("dev-y", ConnectedDevice{});
  d.edit_coordinator([&](CoordinatorState& cs) { cs.server = SyncServerHandle{{}, server, 41250}; });
  ASSERT_TRUE(revoke("dev-nobody").has_value());
  EXPECT_FALSE(signals.try_recv().has_value()) << "nothing changed: no close signal";
  EXPECT_EQ(d.out.str().find("[LocalSync] revoked"), std::string::npos);
  ASSERT_TRUE(revoke("dev-t").has_value());
  EXPECT_TRUE(signals.try_recv().has_value());
  EXPECT_NE(d.out.str().find("[LocalSync] revoked dev-t; asked 2 connected peer(s) to re-authorize\n"),
            std::string::npos)
      << d.out.str();
  d.edit_coordinator([](CoordinatorState& cs) { cs.server.reset(); });
}

// A raw newline in an id or an error text would start a log line that looks like the program's
// own. The ids here hold a newline and an escape character and the trigger puts a newline into the
// error; the lines must show them as \x0a and \x1b spelled out.
TEST_F(Revocation, IdsAndReasonsInTheRevocationLinesHaveTheirControlsEscaped) {
  ready();
  // The hex escape in "u-\x1bgone" ends before the g, which is no hex digit. The second row keeps
  // the default user u-1, so removing the member does not reach it and it is still live for the
  // second half.
  directory_row("dev-\nheld", "u-\x1bgone");
  directory_row("dev-\nfree");
  sql("CREATE TRIGGER hold_it BEFORE UPDATE ON org_device_keys WHEN OLD.id = 'dev-\nheld' "
      "BEGIN SELECT RAISE(ABORT, 'held\n[LocalSync] forged'); END");
  // The device's failure goes to the error stream and not into the result, so the command succeeds
  // with a total of 0.
  auto done = d.run(revoke_member_devices(d.coordinator, d.host, "u-owner", "u-\x1bgone"));
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(done->total, 0);
  EXPECT_NE(d.err.str().find("[LocalSync] failed to revoke device dev-\\x0aheld for removed user u-\\x1bgone: Failed "
                             "to revoke device: held\\x0a[LocalSync] forged\n"),
            std::string::npos)
      << d.err.str();
  EXPECT_EQ(d.err.str().find("\n[LocalSync] forged"), std::string::npos) << "no line of the peer's own";

  auto server = std::make_shared<RwLocked<SyncServerState>>();
  (*server->try_write())->connected.emplace("dev-x", ConnectedDevice{});
  d.edit_coordinator([&](CoordinatorState& cs) { cs.server = SyncServerHandle{{}, server, 41250}; });
  ASSERT_TRUE(revoke("dev-\nfree").has_value());
  EXPECT_NE(d.out.str().find("[LocalSync] revoked dev-\\x0afree; asked 1 connected peer(s) to re-authorize\n"),
            std::string::npos)
      << d.out.str();
  d.edit_coordinator([](CoordinatorState& cs) { cs.server.reset(); });
}

// The role depends on the user and the mirror alone, so no session or secret is set. An empty
// mirror gives Unknown, while a user missing from a filled one is NotAdmin; the first expectation
// must therefore run before any member is inserted.
TEST_F(Revocation, TheManagementRoleComesFromTheMemberMirror) {
  EXPECT_EQ(device_management_role(pool, "u-owner"), DeviceManagementRole::Unknown) << "no member list";
  member("u-owner", "owner");
  member("u-admin", "admin");
  member("u-m", "member");
  EXPECT_EQ(device_management_role(pool, "u-owner"), DeviceManagementRole::Admin);
  EXPECT_EQ(device_management_role(pool, "u-admin"), DeviceManagementRole::Admin);
  EXPECT_EQ(device_management_role(pool, "u-m"), DeviceManagementRole::NotAdmin);
  EXPECT_EQ(device_management_role(pool, "u-stranger"), DeviceManagementRole::NotAdmin);
  EXPECT_EQ(device_management_role(pool, std::nullopt), DeviceManagementRole::Unknown) << "signed out";
}

// dev-a has two invitations and a directory row and still comes out once, with the later
// admission, 5 February. That puts it ahead of dev-b, admitted on 3 February, which stays listed
// with its revocation time.
TEST_F(Revocation, TheAuthorizedListGroupsEachDeviceOnceNewestAdmissionFirst) {
  invitation("i1", "dev-a", "2026-02-01T00:00:00+00:00");
  invitation("i2", "dev-a", "2026-02-05T00:00:00+00:00");
  invitation("i3", "dev-b", "2026-02-03T00:00:00+00:00", "2026-02-04T00:00:00+00:00");
  directory_row("dev-a");
  directory_row("dev-c", "u-1", 1);  // only in the directory, deleted
  directory_row("dev-d");            // only in the directory, live
  auto listed = list_authorized_devices(pool);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 4u);
  EXPECT_EQ((*listed)[0], (AuthorizedDevice{"dev-a", "2026-02-05T00:00:00+00:00", std::nullopt}));
  EXPECT_EQ((*listed)[1], (AuthorizedDevice{"dev-b", "2026-02-03T00:00:00+00:00", "2026-02-04T00:00:00+00:00"}));
  // Never admitted by an invitation: last.
  std::set<std::string> rest{(*listed)[2].device_id, (*listed)[3].device_id};
  EXPECT_EQ(rest, (std::set<std::string>{"dev-c", "dev-d"}));
  // A deleted directory row counts as revoked without any invitation, so dev-c has a revocation
  // time and dev-d has none.
  for (std::size_t i = 2; i < 4; ++i) {
    EXPECT_FALSE((*listed)[i].used_at.has_value());
    EXPECT_EQ((*listed)[i].revoked_at.has_value(), (*listed)[i].device_id == "dev-c");
  }
}

// The epoch of the network key is stored under the hash of the organization id. A replacement
// raises it by one, so comparing it before and after a command tells whether the key was replaced.
std::uint64_t epoch_of(testing::LanDevice& d) { return org_key_store(*d.context).load_org_key_epoch(compute_org_hash("org-1")); }

// `listed` names both live devices of u-gone, while `total` counts the one that was really
// revoked. One failure neither stops the other device nor keeps the key from being replaced.
TEST_F(Revocation, ARemovedMembersDevicesAreRevokedOneFailingTheOtherStillRevokedAndTheKeyReplaced) {
  ready();
  directory_row("dev-1", "u-gone");
  directory_row("dev-2", "u-gone");
  directory_row("dev-old", "u-gone", 1);  // already deleted: not this command's
  directory_row("dev-keep", "u-stays");
  invitation("i-old", "dev-old", "2026-02-01T00:00:00+00:00");
  // RAISE(ABORT) undoes the update of dev-1 and hands its text back as the error, which is how the
  // reason gets into the logged line.
  sql("CREATE TRIGGER hold_dev_1 BEFORE UPDATE ON org_device_keys WHEN OLD.id = 'dev-1' "
      "BEGIN SELECT RAISE(ABORT, 'dev-1 is held'); END");
  const auto before = epoch_of(d);
  auto done = d.run(revoke_member_devices(d.coordinator, d.host, "u-owner", "u-gone"));
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(done->total, 1);
  EXPECT_EQ(done->listed, (std::vector<std::string>{"dev-1", "dev-2"}));
  EXPECT_NE(d.err.str().find("[LocalSync] failed to revoke device dev-1 for removed user u-gone: Failed to revoke "
                             "device: dev-1 is held"),
            std::string::npos)
      << d.err.str();
  EXPECT_EQ(text("SELECT group_concat(id) FROM org_device_keys WHERE is_deleted = 1 ORDER BY id"), "dev-2,dev-old");
  EXPECT_FALSE(text("SELECT revoked_at FROM sync_invitations WHERE id = 'i-old'").has_value());
  EXPECT_EQ(epoch_of(d), before + 1) << "the network key is replaced";
}

// No directory row links a device to u-gone here; the setting does, with the device id after the
// colon in its key and the user as its value. The third key has an X in place of the colon, so
// dev-odd must not be listed.
TEST_F(Revocation, DevicesInvitedForTheMemberAreRevokedTooThoughTheyNeverPublishedARow) {
  ready();
  invitation("i-inv", "dev-inv", "2026-02-01T00:00:00+00:00");
  invitation("i-other", "dev-other", "2026-02-01T00:00:00+00:00");
  sql("INSERT INTO settings (key, value, updated_at) VALUES ('lan_invite_user:dev-inv', 'u-gone', 'x'), "
      "('lan_invite_user:dev-other', 'u-stays', 'x'), ('lan_invite_userXdev-odd', 'u-gone', 'x')");
  auto done = d.run(revoke_member_devices(d.coordinator, d.host, "u-owner", "u-gone"));
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(done->listed, (std::vector<std::string>{"dev-inv"}));
  EXPECT_EQ(done->total, 1);
  EXPECT_TRUE(text("SELECT revoked_at FROM sync_invitations WHERE id = 'i-inv'").has_value());
  EXPECT_FALSE(text("SELECT revoked_at FROM sync_invitations WHERE id = 'i-other'").has_value());
}

// A member without devices is a success with a total of 0. dev-1 is then added so that the two
// refusals have something they could have changed, and it must still be live at the end.
TEST_F(Revocation, AMemberWithoutDevicesChangesNothingAndTheChecksComeFirst) {
  ready();
  const auto before = epoch_of(d);
  auto none = d.run(revoke_member_devices(d.coordinator, d.host, "u-owner", "u-nobody"));
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_EQ(none->total, 0);
  EXPECT_EQ(epoch_of(d), before) << "no device listed: no key replaced";

  directory_row("dev-1", "u-gone");
  auto signed_out = d.run(revoke_member_devices(d.coordinator, d.host, std::nullopt, "u-gone"));
  ASSERT_FALSE(signed_out.has_value());
  EXPECT_EQ(signed_out.error(), kCouldNotConfirmAdministrator);
  (void)crypto::keyring_delete(*d.context->keyring, crypto::kAppService, crypto::kSyncDeviceSecretAccount);
  auto no_secret = d.run(revoke_member_devices(d.coordinator, d.host, "u-owner", "u-gone"));
  ASSERT_FALSE(no_secret.has_value());
  EXPECT_EQ(no_secret.error(), kNoSecurityKeyYet);
  EXPECT_EQ(number("SELECT is_deleted FROM org_device_keys WHERE id = 'dev-1'"), 0);
}

TEST_F(Revocation, TheNetworkKeyIsReplacedOnlyOnTheHostingDeviceForTheOpenOrganization) {
  // The text is pinned with its uneven spacing: 18 spaces in a row between "the" and "hosting" and
  // 14 elsewhere, 32 in all.
  EXPECT_EQ(kOnlyHostReplacesKey.size(), 107u);
  EXPECT_EQ(std::count(kOnlyHostReplacesKey.begin(), kOnlyHostReplacesKey.end(), ' '), 18 + 14);
  EXPECT_NE(kOnlyHostReplacesKey.find("the" + std::string(18, ' ') + "hosting"), std::string::npos);

  // This device is not the host yet either, so the answer shows that the organization is checked
  // before the hosting role.
  auto other = d.run(local_sync_rotate_org_key(d.coordinator, d.host, "org-2"));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), kOnlyOpenOrganizationKey);
  auto follower = d.run(local_sync_rotate_org_key(d.coordinator, d.host, "org-1"));
  ASSERT_FALSE(follower.has_value());
  EXPECT_EQ(follower.error(), kOnlyHostReplacesKey);

  // Being the leader is enough from here on: the key is replaced even without a server in the
  // coordinator. With a server, the close signal and the count of connected devices come on top.
  d.edit([](LocalSyncState& s) { s.is_leader = true; });
  const auto before = epoch_of(d);
  auto alone = d.run(local_sync_rotate_org_key(d.coordinator, d.host, "org-1"));
  ASSERT_TRUE(alone.has_value()) << alone.error();
  EXPECT_EQ(epoch_of(d), before + 1);
  EXPECT_EQ(d.out.str().find("rekey"), std::string::npos) << "no device connected: nothing logged";

  auto server = std::make_shared<RwLocked<SyncServerState>>();
  auto signals = (*server->try_read())->close_signal.subscribe();
  (*server->try_write())->connected.emplace("dev-x", ConnectedDevice{});
  (*server->try_write())->connected.emplace("dev-y", ConnectedDevice{});
  d.edit_coordinator([&](CoordinatorState& cs) { cs.server = SyncServerHandle{{}, server, 41250}; });
  auto two = d.run(local_sync_rotate_org_key(d.coordinator, d.host, "org-1"));
  ASSERT_TRUE(two.has_value()) << two.error();
  EXPECT_TRUE(signals.try_recv().has_value());
  EXPECT_NE(d.out.str().find("[LocalSync] asked 2 connected peer(s) to rekey\n"), std::string::npos) << d.out.str();
  d.edit_coordinator([](CoordinatorState& cs) { cs.server.reset(); });
}

// is_leader is set so that the hosting check can't be the one that refuses; what is left is that
// no organization is open. The directory is declared before the device and so outlives it, as
// locals are destroyed in reverse order.
TEST(RevocationPersonal, WithThePersonalDatabaseOpenTheKeyIsNeverReplaced) {
  testing::TempDir dir;
  testing::LanDevice d{dir.path()};
  d.open_database(std::nullopt);
  d.edit([](LocalSyncState& s) { s.is_leader = true; });
  for (const char* org : {"", "org-1"}) {
    auto r = d.run(local_sync_rotate_org_key(d.coordinator, d.host, org));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kOnlyOpenOrganizationKey);
  }
}

}  // namespace
}  // namespace kalvoro::local_sync
