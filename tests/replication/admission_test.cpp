// The hosting device's admission decisions on a real database: the route a handshake takes (a live
// claim, a revoked one, an invite proof matched against usable invitations, a code sent in the
// clear), the directory key that guards invites, the signature a route needs when a secret is on
// file with the clock window's edges, and the record of refused devices with its cap.
#include "replication/admission.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/codec.hpp"
#include "core/time.hpp"
#include "replication/active_db.hpp"
#include "support/lan_device.hpp"
#include "support/temp_dir.hpp"

namespace kalvoro::local_sync {
namespace {

using namespace std::chrono_literals;
using testing::LanDevice;

// The fixture's handshakes carry this hash and route() also passes it as the host's own, so the
// two agree unless a test asks for another org.
constexpr std::string_view kOrgHash = "9f86d081884c7d65";
// One fixed challenge goes into both making and checking a proof. A test that wants a proof from
// some other connection passes a different challenge to just one of the two sides.
constexpr std::string_view kChallenge = "Y2hhbGxlbmdlLWJ5dGVzLWZvci10aGlzLWNvbm5lY3Q=";

TEST(AdmissionReasons, KeepTheirFixedOrderAndTexts) {
  // The position in this array is the enumerator's numeric value: index 2 must be "revoked".
  // Inserting a reason in the middle of the enum shifts the later ones and fails here, so a new
  // reason goes at the end, with the array and the bound of 7 extended together.
  const char* texts[] = {"not_admitted",      "key_proof_failed",  "revoked",          "identity_not_verified",
                         "key_not_trusted",   "not_active_member", "clock_out_of_step"};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(admission_reason_text(static_cast<AdmissionReason>(i)), texts[i]);
}

TEST(AdmissionRefusals, TheTwentyFirstDeviceEvictsTheOldestAndARepeatOnlyReplaces) {
  SyncServerState state;
  const auto at = [](int s) { return format_utc_timestamp(1'700'000'000 + s, 0); };
  // Out of order on purpose: the oldest by time goes, not the first inserted.
  for (int i = 0; i < 20; ++i) {
    // Device dev7 is inserted eighth but stamped five seconds before the base time, while dev0,
    // first in, is stamped at the base. The oldest by time and the oldest by position are
    // therefore different devices.
    const int second = i == 7 ? -5 : i;
    record_admission_refusal(state, "dev" + std::to_string(i), "m", AdmissionReason::NotAdmitted, at(second));
  }
  ASSERT_EQ(state.admission_refusals.size(), 20u);

  // The list is already full at 20, so this checks that a known device is matched before the cap
  // is applied: dev3 gets its new reason and time in place and the size stays 20. The returned
  // frame carries the same reason in its details as JSON.
  const auto frame = record_admission_refusal(state, "dev3", "Device not authorized for this organization",
                                              AdmissionReason::Revoked, at(100));
  EXPECT_EQ(state.admission_refusals.size(), 20u);
  EXPECT_EQ(frame.code, "UNAUTHORIZED");
  EXPECT_EQ(frame.message, "Device not authorized for this organization");
  ASSERT_TRUE(frame.details);
  EXPECT_EQ(json::dump(frame.details->value), R"({"admission":"revoked"})");
  const auto find = [&](std::string_view id) {
    return std::find_if(state.admission_refusals.begin(), state.admission_refusals.end(),
                        [&](const AdmissionRefusal& r) { return r.device_id == id; });
  };
  ASSERT_NE(find("dev3"), state.admission_refusals.end());
  EXPECT_EQ(find("dev3")->reason, "revoked");
  EXPECT_EQ(find("dev3")->refused_at, at(100));

  // Now a twenty-first distinct id arrives. The entry stamped at -5 (dev7) makes room, although
  // dev0 has been in the list longer, and the size ends at 20 again.
  record_admission_refusal(state, "dev20", "m", AdmissionReason::ClockOutOfStep, at(101));
  EXPECT_EQ(state.admission_refusals.size(), 20u);
  EXPECT_EQ(find("dev7"), state.admission_refusals.end()) << "the oldest refusal goes";
  EXPECT_NE(find("dev0"), state.admission_refusals.end());
  EXPECT_NE(find("dev20"), state.admission_refusals.end());

  // Equal oldest times: the first one found goes.
  SyncServerState ties;
  // With twenty equal times nothing is older than anything else, so the choice falls to position:
  // t0 is found first and goes.
  for (int i = 0; i < 20; ++i) record_admission_refusal(ties, "t" + std::to_string(i), "m", AdmissionReason::NotAdmitted, at(0));
  record_admission_refusal(ties, "late", "m", AdmissionReason::NotAdmitted, at(1));
  // Seeing t1 at the front shows both that t0 was the one dropped and that the remaining entries
  // kept their order.
  EXPECT_EQ(ties.admission_refusals.front().device_id, "t1");
}

TEST(AdmissionKeys, OnlyThirtyTwoBytesOfStandardBase64Decode) {
  // One byte short and one byte long bracket the only accepted length. Bytes of value 7 encode
  // without '+' or '/', so the url-safe unpadded form differs from the standard one just by its
  // missing '=': 43 characters against 44. That case therefore tests padding, not the alphabet.
  const std::vector<std::uint8_t> k32(32, 7), k31(31, 7), k33(33, 7);
  struct Case {
    std::optional<std::string> text;
    bool decodes;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {base64_encode(std::span<const std::uint8_t>(k32)), true},
      {base64_encode(std::span<const std::uint8_t>(k31)), false},
      {base64_encode(std::span<const std::uint8_t>(k33)), false},
      {base64_encode(std::span<const std::uint8_t>(k32), Base64::UrlSafeUnpadded), false},
      {"not base64 at all", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto key = decode_optional_key32_b64(c.text);
    EXPECT_EQ(key.has_value(), c.decodes) << c.text.value_or("<none>");
    if (key) {
      // Checking the last byte shows the decoded key was filled to its full width, not just
      // reported as present.
      EXPECT_EQ((*key)[31], 7);
    }
  }
}

// Shared ground for the route tests and, through DirectoryRoute, for the directory tests. Helpers
// write invitation rows and build handshakes, and route() asks for the decision. A proof is made
// over the handshake's transcript, so the other fields have to be set before a proof is added.
class AdmissionRoutes : public ::kalvoro::testing::OrgDeviceTest {
 protected:
  void SetUp() override {
    OrgDeviceTest::SetUp();
    // A fatal assertion only leaves the function it fires in, so a failed base SetUp still returns
    // here. Without this check clock() would reach through a device context that may not have been
    // built.
    if (HasFatalFailure()) return;
    // 1'700'000'000 is 2023-11-14T22:13:20 UTC. The handshakes' auth_timestamp and the "edge"
    // invitation's expiry are the same instant, so moving this start means moving those too.
    clock().set_wall(std::chrono::system_clock::time_point(1'700'000'000s));
  }
  ManualClock& clock() { return *d.context->manual_clock(); }
  // An empty used_by writes an unclaimed invitation, with is_used 0 and the claim columns NULL; a
  // device id writes one claimed by that device. Revocation is set separately, so a row can be
  // both claimed and revoked. The arguments go into the statement as literal text and must contain
  // no single quotes.
  void invitation(const std::string& id, const std::string& code, const std::string& expires_at,
                  const std::string& used_by = "", bool revoked = false) {
    const bool used = !used_by.empty();
    sql(fmt::format("INSERT INTO sync_invitations (id, code, created_by_device, expires_at, created_at, is_used, "
                    "used_by_device, used_at, revoked_at) VALUES ('{}', '{}', 'host', '{}', '2023-11-01T00:00:00+00:00', "
                    "{}, {}, {}, {})",
                    id, code, expires_at, used ? 1 : 0, used ? "'" + used_by + "'" : "NULL",
                    used ? "'2023-11-02T00:00:00+00:00'" : "NULL", revoked ? "'2023-11-03T00:00:00+00:00'" : "NULL"));
  }
  // The baseline has no code, proof or signature, so on its own it can be decided only by the
  // claims on file for its device id. Tests add one thing at a time to it.
  static HandshakePayload handshake(std::string device_id) {
    HandshakePayload hs;
    hs.device_id = std::move(device_id);
    hs.org_hash = std::string(kOrgHash);
    hs.protocol_version = "1.0";
    hs.auth_timestamp = 1'700'000'000;
    hs.supports_encryption = true;
    return hs;
  }
  // Rebuilds the transcript from the handshake as received, with the host's challenge, org hash,
  // clock and admission secret. A proof made over anything different fails to match here.
  RouteChoice route(const HandshakePayload& hs) {
    return select_admission_route(pool, hs, transcript_inputs(hs, kChallenge), kOrgHash, clock().wall(),
                                  admission_secret.view());
  }
  // This connection's admission key, as the host draws it.
  const crypto::Key32 admission_secret = crypto::generate_random_key();
  // The handshake with an invite proof for `code` over its own transcript.
  static HandshakePayload proving(HandshakePayload hs, std::string_view code,
                                  std::string_view challenge = kChallenge, std::string_view org = kOrgHash) {
    // The challenge and org are parameters so that a test can make a proof that is well formed but
    // bound to another connection or organization. The handshake is taken by value, so the
    // caller's copy stays without the proof.
    hs.invite_proof_b64 = make_invite_proof(code, org, transcript_inputs(hs, challenge));
    return hs;
  }
};

TEST_F(AdmissionRoutes, EachRouteAndWhatDecidesIt) {
  // The clock stands at 22:13:20 on the 14th, so "later" is 1 h 46 min 40 s ahead and "earlier" is
  // the same day's midnight, already past.
  const std::string later = "2023-11-15T00:00:00+00:00", earlier = "2023-11-14T00:00:00+00:00";
  invitation("live", "L1VE-0001", later, "member");
  // The device member2 holds two claims, one live and one revoked. The live one must decide, so a
  // past revocation does not shut out a device that was invited again.
  invitation("live-and-revoked-1", "L1VE-0002", later, "member2");
  invitation("live-and-revoked-2", "L1VE-0003", later, "member2", true);
  invitation("revoked", "REV0-0001", later, "gone", true);
  invitation("open", "0PEN-C0DE", later);
  invitation("stale", "STA1-E000", earlier);
  invitation("claimed", "C1A1-MED0", later, "someone");
  // At the instant of expiry an invitation is still usable.
  invitation("edge", "EDGE-0000", "2023-11-14T22:13:20+00:00");

  using A = AdmissionRoute;
  struct Case {
    std::string name;
    HandshakePayload hs;
    A route;
    std::string invitation_id;  // for the route by invite code
  };
  // This code is valid and unclaimed, but it is sent as plain text with no proof. It must not open
  // the invite route, which takes a proof alone.
  auto plain_code = handshake("newcomer");
  plain_code.invite_code = "0PEN-C0DE";
  // The device "gone" brings a valid proof for an open code and still lands on the directory
  // route, so a revoked claim outranks a fresh invite. The lower-case row shows that the letter
  // case a person types does not matter. The unusable proofs all end the same way, on the
  // directory route with no invitation attached.
  const Case cases[] = {
      {"live claim", handshake("member"), A::ByInvitation, ""},
      {"live claim beside a revoked one", handshake("member2"), A::ByInvitation, ""},
      {"only a revoked claim", proving(handshake("gone"), "0PEN-C0DE"), A::Directory, ""},
      {"valid invite proof", proving(handshake("newcomer"), "0PEN-C0DE"), A::ByInviteCode, "open"},
      {"proof typed in lower case", proving(handshake("newcomer"), "0pen-c0de"), A::ByInviteCode, "open"},
      {"proof at the instant of expiry", proving(handshake("newcomer"), "EDGE-0000"), A::ByInviteCode, "edge"},
      {"proof of an expired code", proving(handshake("newcomer"), "STA1-E000"), A::Directory, ""},
      {"proof of a claimed code", proving(handshake("newcomer"), "C1A1-MED0"), A::Directory, ""},
      {"proof of an unknown code", proving(handshake("newcomer"), "ZZZZ-ZZZZ"), A::Directory, ""},
      {"proof over another challenge", proving(handshake("newcomer"), "0PEN-C0DE", "b3RoZXI="), A::Directory, ""},
      {"proof under another org", proving(handshake("newcomer"), "0PEN-C0DE", kChallenge, "0000000000000000"),
       A::Directory, ""},
      {"code in the clear only", plain_code, A::Directory, ""},
      {"nothing", handshake("stranger"), A::Directory, ""},
  };
  for (const auto& c : cases) {
    const auto got = route(c.hs);
    EXPECT_EQ(got.route, c.route) << c.name;
    // The matched invitation is filled in only for the invite-code route. On the other routes it
    // must stay empty, so later steps cannot consume a code that did not decide the admission.
    if (c.route == A::ByInviteCode) {
      ASSERT_TRUE(got.invitation) << c.name;
      EXPECT_EQ(got.invitation->id, c.invitation_id) << c.name;
    } else {
      EXPECT_FALSE(got.invitation) << c.name;
    }
  }
  // The "edge" code passed at exactly 22:13:20 in the table above; at 22:13:21 the same proof is
  // refused, which fixes the expiry bound as inclusive.
  clock().advance(1s);
  EXPECT_EQ(route(proving(handshake("newcomer"), "EDGE-0000")).route, A::Directory) << "a second after expiry";
}

// A device that died after the host served it its claim, before it kept its secret, comes back with
// its code. Once the completion went out, only the key that snapshot was sealed to, bound and proven
// in this handshake, lets it in to be served again; a serving that stopped before the completion lets
// its code in while it is unexpired; a claim with no record of a serving, a signature, another
// device or another code keep the route they had.
TEST_F(AdmissionRoutes, AServedClaimLetsInOnlyTheHolderOfItsRecipientKey) {
  const std::string later = "2023-11-15T00:00:00+00:00", earlier = "2023-11-14T00:00:00+00:00";
  const crypto::Key32 recipient = crypto::generate_random_key();
  const crypto::Key32 other = crypto::generate_random_key();
  const std::string recipient_pub = crypto::x25519_public_key_b64(recipient.view());
  const std::string other_pub = crypto::x25519_public_key_b64(other.view());
  // The public half of the secret that route() passes in. A recipient-key proof is made against
  // this key, so it counts only for a connection that uses this admission secret.
  const std::string admission_pub = crypto::x25519_public_key_b64(admission_secret.view());
  invitation("served", "SERV-ED00", later, "joiner");
  // The last field tells whether the completion went out. Here it did, so the code alone no longer
  // suffices and the recipient key must be proven; the two records written with false below leave
  // the code alone enough while it is unexpired.
  ASSERT_TRUE(note_served_claim(pool, clock(), "joiner", ServedClaim{"served", recipient_pub, true}).has_value());
  invitation("stopped", "ST0P-PED0", later, "midway");
  ASSERT_TRUE(note_served_claim(pool, clock(), "midway", ServedClaim{"stopped", recipient_pub, false}).has_value());
  // Same unfinished serving as "midway", but the code expired before the clock's time. It
  // separates the two conditions: an interrupted serving is excused, an expired code is not.
  invitation("stopped-late", "ST0P-1ATE", earlier, "late");
  ASSERT_TRUE(note_served_claim(pool, clock(), "late", ServedClaim{"stopped-late", recipient_pub, false}).has_value());
  invitation("unrecorded", "N0RE-C0RD", later, "older");
  invitation("open", "0PEN-C0DE", later);

  // `key` bound as the rekey key, proven by `prover` when given.
  const auto binding = [&](HandshakePayload hs, const std::string& key, const crypto::Key32* prover) {
    hs.rekey_pubkey_b64 = key;
    if (prover) hs.recipient_key_proof_b64 = make_recipient_key_proof(prover->view(), admission_pub, transcript_inputs(hs, kChallenge));
    return hs;
  };
  // The invite proof is added last, over a handshake that already holds the recipient key.
  const auto code_and_key = [&](const std::string& device, std::string_view code, const std::string& key,
                                const crypto::Key32* prover) {
    return proving(binding(handshake(device), key, prover), code);
  };
  // Identical to the accepted first case except that a signature is present. The signature text is
  // not made by sign_handshake, yet the route still changes, so its presence alone is what sends
  // the device down the normal claim route.
  auto signed_hs = code_and_key("joiner", "SERV-ED00", recipient_pub, &recipient);
  signed_hs.auth_signature_b64 = "c2lnbmF0dXJl";

  using A = AdmissionRoute;
  struct Case {
    std::string name;
    HandshakePayload hs;
    A route;
    std::string invitation_id;  // the claim served again
  };
  // The first row succeeds and most of the others remove or swap one part of it: the proof, the
  // prover, the key, the code or the device. A joiner that fails falls back to ByInvitation
  // because its claim is still live, while a stranger has no claim and falls to the directory.
  // Even the open code does not help the joiner, since its own live claim decides first.
  const Case cases[] = {
      {"its code and its recipient key, proven", code_and_key("joiner", "SERV-ED00", recipient_pub, &recipient),
       A::ByInviteCode, "served"},
      {"its code alone", proving(handshake("joiner"), "SERV-ED00"), A::ByInvitation, ""},
      {"its code and the key replayed unproven", code_and_key("joiner", "SERV-ED00", recipient_pub, nullptr),
       A::ByInvitation, ""},
      {"the key proven by another key", code_and_key("joiner", "SERV-ED00", recipient_pub, &other), A::ByInvitation,
       ""},
      {"another key, proven", code_and_key("joiner", "SERV-ED00", other_pub, &other), A::ByInvitation, ""},
      {"the key proven, without the code", binding(handshake("joiner"), recipient_pub, &recipient), A::ByInvitation,
       ""},
      {"signed", signed_hs, A::ByInvitation, ""},
      {"serving stopped midway, its code", proving(handshake("midway"), "ST0P-PED0"), A::ByInviteCode, "stopped"},
      {"serving stopped midway, expired code", proving(handshake("late"), "ST0P-1ATE"), A::ByInvitation, ""},
      {"no serving on record", proving(handshake("older"), "N0RE-C0RD"), A::ByInvitation, ""},
      {"its device, another code", code_and_key("joiner", "0PEN-C0DE", recipient_pub, &recipient), A::ByInvitation,
       ""},
      {"another device, the claimed code and key", code_and_key("stranger", "SERV-ED00", recipient_pub, &recipient),
       A::Directory, ""},
  };
  for (const auto& c : cases) {
    const auto got = route(c.hs);
    EXPECT_EQ(got.route, c.route) << c.name;
    // A repeat serving also uses the ByInviteCode route, so this flag is what tells it from a
    // first use of an open code. It must be false whenever the route was not reached through the
    // recorded claim.
    EXPECT_EQ(got.served_again, !c.invitation_id.empty()) << c.name;
    if (c.invitation_id.empty()) continue;
    ASSERT_TRUE(got.invitation) << c.name;
    EXPECT_EQ(got.invitation->id, c.invitation_id) << c.name;
  }

  // Once the device signed (its record forgotten), or its claim was revoked, nothing is served again.
  ASSERT_TRUE(forget_served_claim(pool, "joiner").has_value());
  // This is the handshake that the first case let in, now held to the ordinary claim route because
  // the serving record it relied on is gone.
  EXPECT_EQ(route(code_and_key("joiner", "SERV-ED00", recipient_pub, &recipient)).route, A::ByInvitation);
  // The value is not a timestamp on purpose of the check: a non-NULL revoked_at is enough to count
  // as revoked. With its only claim revoked, the device drops to the directory route although its
  // code and serving record are still there.
  sql("UPDATE sync_invitations SET revoked_at = 'x' WHERE id = 'stopped'");
  EXPECT_EQ(route(proving(handshake("midway"), "ST0P-PED0")).route, A::Directory);
}

// A host that took over lets in a device the practice admitted through another host: one that
// proves the practice's current key over this connection. Another key, no timestamp or one off the
// clock window, a device revoked here or whose row is deleted, or a handshake naming another user
// than the row's, are not let in that way.
TEST_F(AdmissionRoutes, AProofOfThePracticesKeyAdmitsADeviceAnotherHostAdmitted) {
  crypto::Key32 key{}, other{};
  key.fill(3);
  other.fill(4);
  // The device "newer", used below, deliberately gets no row here, since a host that took over may
  // not have one for it yet.
  sql("INSERT INTO org_device_keys (id, user_id, public_key_b64, is_deleted) VALUES ('member', 'u-m', 'k', 0), "
      "('deleted', 'u-d', 'k', 1)");
  // The expiry lies far in the future so that the revocation is the only thing that can refuse
  // this device.
  invitation("gone", "G0NE-0000", "2099-01-01T00:00:00+00:00", "revoked", true);
  // Timestamp and user are set before the proof is made, so the proof is over the handshake
  // exactly as the host will read it. A refused case is then refused for its own reason and not
  // for a stale transcript.
  const auto proven = [&](std::string device, const crypto::Key32& under, std::optional<std::int64_t> at,
                          std::optional<std::string> user = std::nullopt) {
    auto hs = handshake(std::move(device));
    hs.auth_timestamp = at;
    hs.user_id = std::move(user);
    hs.member_key_proof_b64 = make_member_key_proof(under.view(), kOrgHash, transcript_inputs(hs, kChallenge));
    return hs;
  };
  const std::int64_t now = 1'700'000'000;
  const auto admit = [&](const HandshakePayload& hs) {
    return check_member_key_route(pool, hs, kChallenge, key, kOrgHash, now);
  };
  // The handshake names no user at all, yet the result has one: it is taken from the directory
  // row.
  auto member = admit(proven("member", key, now));
  ASSERT_TRUE(member);
  EXPECT_EQ(member->user_id, "u-m") << "the user is the directory row's";
  // Two things at once: a device with no row is admitted without a user, and a timestamp exactly
  // 300 s ahead is still inside the window. One second past the edge on the other side, now - 301,
  // is refused below.
  auto rowless = admit(proven("newer", key, now + 300));
  ASSERT_TRUE(rowless);
  EXPECT_FALSE(rowless->user_id);
  EXPECT_TRUE(admit(proven("member", key, now, "u-m")));
  EXPECT_FALSE(admit(proven("member", key, now, "u-owner"))) << "another user named";
  EXPECT_FALSE(admit(proven("member", other, now))) << "another key";
  EXPECT_FALSE(admit(proven("member", key, std::nullopt))) << "no timestamp";
  EXPECT_FALSE(admit(proven("member", key, now - 301))) << "off the clock window";
  EXPECT_FALSE(admit(proven("revoked", key, now))) << "revoked here";
  EXPECT_FALSE(admit(proven("deleted", key, now))) << "its row deleted";
  // With no key of its own the host has nothing to compare the proof with, so the answer must be a
  // refusal, not a pass.
  EXPECT_FALSE(check_member_key_route(pool, proven("member", key, now), kChallenge, std::nullopt, kOrgHash, now))
      << "a host without the key lets nobody in by it";
  // The proof was made over kChallenge and is valid there. Checked under a different challenge it
  // must fail, so a proof copied from one connection is no use on the next.
  auto other_challenge = proven("member", key, now);
  EXPECT_FALSE(check_member_key_route(pool, other_challenge, "b3RoZXI=", key, kOrgHash, now)) << "another connection";
}

// A deleted row reads the same as no row, so an invite for a removed device id is not measured
// against its old key. A live row's key comes back exactly as stored.
TEST_F(AdmissionRoutes, AnInviteMeetsTheLiveDirectoryRowOfTheIdItClaims) {
  sql("INSERT INTO org_device_keys (id, user_id, public_key_b64, is_deleted) VALUES "
      "('known', 'u1', 'e06Qm75//kTEZaIgA31gjuNYl9Me+XLwf3SJLLD3PxM=', 0), ('removed', 'u2', 'x', 1)");
  EXPECT_EQ(live_directory_key(pool, "known"), "e06Qm75//kTEZaIgA31gjuNYl9Me+XLwf3SJLLD3PxM=");
  EXPECT_FALSE(live_directory_key(pool, "removed"));
  EXPECT_FALSE(live_directory_key(pool, "unknown"));
}

TEST(AdmissionSignature, NeededWithASecretOnFileExceptOnTheDirectoryRoute) {
  crypto::Key32 secret{};
  secret.fill(0x5a);
  crypto::Key32 other{};
  other.fill(0x33);
  const std::int64_t now = 1'700'000'000;
  // The timestamp is set before signing, so each signature is valid for its own time. A case 301 s
  // off therefore fails on the clock and not on the signature.
  const auto signed_at = [&](std::optional<std::int64_t> ts, const crypto::Key32& key) {
    HandshakePayload hs;
    hs.device_id = "dev";
    hs.org_hash = std::string(kOrgHash);
    hs.protocol_version = "1.0";
    hs.auth_timestamp = ts;
    auto in = transcript_inputs(hs, kChallenge);
    if (ts) hs.auth_signature_b64 = sign_handshake(key.view(), in);
    return hs;
  };
  auto unsigned_hs = signed_at(now, secret);
  unsigned_hs.auth_signature_b64.reset();
  // The signature stays and only the timestamp goes. The expected reason is a missing proof,
  // because without a time there is no drift to report.
  auto no_time = signed_at(now, secret);
  no_time.auth_timestamp.reset();
  auto garbled = signed_at(now, secret);
  garbled.auth_signature_b64 = "%%%";
  // The signature is decoded, cut from 32 bytes to 31 and encoded again. It is still valid base64,
  // so it must get past the encoding check and fail verification, unlike the "%%%" one.
  auto short_sig = signed_at(now, secret);
  {
    auto bytes = *base64_decode(*short_sig.auth_signature_b64);
    bytes.pop_back();
    short_sig.auth_signature_b64 = base64_encode(std::span<const std::uint8_t>(bytes));
  }

  using A = AdmissionRoute;
  struct Case {
    std::string name;
    A route;
    bool with_secret;
    HandshakePayload hs;
    std::string reason;  // empty: passes
    std::string message;
    std::string error_text;
  };
  const std::string required = "Handshake signature required", did_not = "Handshake signature did not verify";
  // The window includes both ends: 1699999700 passes and 1699999699 does not. With no secret on
  // file the two routes part: an invite code passes, since a new device has none yet, but a device
  // with a claim is refused and told to be invited again. The directory route ignores the
  // signature entirely, even a wrong one, because it asks for a device key proof instead.
  const Case cases[] = {
      {"invitation, signed now", A::ByInvitation, true, signed_at(now, secret), "", "", ""},
      {"invite code, signed now", A::ByInviteCode, true, signed_at(now, secret), "", "", ""},
      {"300 s behind passes", A::ByInvitation, true, signed_at(now - 300, secret), "", "", ""},
      {"300 s ahead passes", A::ByInvitation, true, signed_at(now + 300, secret), "", "", ""},
      {"301 s behind", A::ByInvitation, true, signed_at(now - 301, secret), "clock_out_of_step",
       "Handshake timestamp out of range", "Handshake timestamp drift: ours=1700000000, theirs=1699999699"},
      {"301 s ahead", A::ByInviteCode, true, signed_at(now + 301, secret), "clock_out_of_step",
       "Handshake timestamp out of range", "Handshake timestamp drift: ours=1700000000, theirs=1700000301"},
      {"no signature", A::ByInvitation, true, unsigned_hs, "key_proof_failed", required,
       "Unsigned handshake from device dev (signature required)"},
      {"no timestamp is a missing proof, not a clock fault", A::ByInviteCode, true, no_time, "key_proof_failed",
       required, "Unsigned handshake from device dev (signature required)"},
      {"signature not base64", A::ByInvitation, true, garbled, "key_proof_failed", "Invalid signature encoding",
       "Invalid handshake signature encoding"},
      {"signature of 31 bytes", A::ByInvitation, true, short_sig, "key_proof_failed", did_not,
       "Handshake HMAC signature verification failed"},
      {"signed under another secret", A::ByInvitation, true, signed_at(now, other), "key_proof_failed", did_not,
       "Handshake HMAC signature verification failed"},
      {"directory route never needs it", A::Directory, true, unsigned_hs, "", "", ""},
      {"directory route ignores a wrong one", A::Directory, true, signed_at(now, other), "", "", ""},
      {"invite code without a secret", A::ByInviteCode, false, unsigned_hs, "", "", ""},
      {"invitation without a secret", A::ByInvitation, false, signed_at(now, secret), "key_proof_failed",
       "This device cannot prove its identity. Create a new invite code for it on the device hosting sync.",
       "No usable handshake secret for known device dev"},
  };
  for (const auto& c : cases) {
    const auto got = check_route_signature(c.route, c.with_secret ? std::optional(secret) : std::nullopt, c.hs,
                                           kChallenge, now);
    // An empty result means the handshake passes; a value is the refusal. The loop moves on here
    // because there is nothing further to compare.
    if (c.reason.empty()) {
      EXPECT_FALSE(got) << c.name << ": " << (got ? got->message : "");
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(admission_reason_text(got->reason), c.reason) << c.name;
    EXPECT_EQ(got->message, c.message) << c.name;
    EXPECT_EQ(got->error_text, c.error_text) << c.name;
  }

  // The two refusals put their log line in different fields, log_before for a missing secret and
  // log_after for a missing signature, so swapping the fields would fail here.
  const auto lines = check_route_signature(A::ByInvitation, std::nullopt, unsigned_hs, kChallenge, now);
  EXPECT_EQ(lines->log_before,
            "[LocalSync] handshake refused: dev has no usable handshake secret on file; it must be invited again");
  const auto after = check_route_signature(A::ByInvitation, secret, unsigned_hs, kChallenge, now);
  EXPECT_EQ(after->log_after,
            "[LocalSync] handshake refused: device dev sent no signature but the leader holds a secret for it");
}

}  // namespace
}  // namespace kalvoro::local_sync

namespace kalvoro::local_sync {
namespace {

// The directory route against real rows, with the platform's assertion check and the trust rule
// stood in by tables: each case one device of its own.
class DirectoryRoute : public AdmissionRoutes {
 protected:
  // The defaults describe a device that is admitted: a live row, an assertion that verifies, a
  // trusted key, an active member and a proof by the row's key. A case changes only what it is
  // about, so a refusal points at that change.
  struct Setup {
    bool row = true;
    bool deleted = false;
    bool revoked_claim = false;
    bool member_active = true;
    std::optional<std::string> row_assertion = "ok:1";
    // Sent in the handshake, whereas row_assertion is stored in the directory row. The route may
    // find either, both or neither.
    std::optional<std::string> offered_assertion;
    bool platform_key = true;
    bool trusted = true;
    std::optional<std::int64_t> timestamp = 1'700'000'000;
    std::optional<std::string> user_id;
    // Which secret signs the proof: 0 none, 1 the row's key, 2 the other key.
    int proof_by = 1;
  };

  crypto::Key32 key_of(std::uint8_t fill) {
    crypto::Key32 k{};
    k.fill(fill);
    return k;
  }

  // Writes the rows for one device, builds its handshake and returns the route's answer. The rows
  // stay in the database afterwards, so each call within a test needs an id of its own.
  std::variant<DirectoryAdmission, AdmissionRefusalDecision> run(const std::string& id, const Setup& s) {
    const auto row_secret = key_of(0x11), other_secret = key_of(0x44), admission = key_of(0x22);
    // Must be set before the check runs, because the assertion verifier below reads it when an
    // assertion ends in ":other".
    other_key = crypto::x25519_public_key_b64(other_secret.view());
    if (s.row) {
      sql(fmt::format("INSERT INTO org_device_keys (id, user_id, public_key_b64, is_deleted, identity_assertion) "
                      "VALUES ('{}', 'u-{}', '{}', {}, {})",
                      id, id, crypto::x25519_public_key_b64(row_secret.view()), s.deleted ? 1 : 0,
                      s.row_assertion ? "'" + *s.row_assertion + "'" : "NULL"));
    }
    // The revocation comes from a claimed and revoked invitation, independent of the directory
    // row, so a device can be revoked here with its row live, deleted or absent.
    if (s.revoked_claim) invitation("rev-" + id, "R" + id.substr(0, 3) + "-0000", "2099-01-01T00:00:00+00:00", id, true);
    sql(fmt::format("INSERT OR REPLACE INTO org_member_mirror (qv_user_id, email, display_name, role, status, "
                    "last_synced_at) VALUES ('u-{}', '{}@x.test', 'N', 'member', '{}', 'x')",
                    id, id, s.member_active ? "active" : "removed"));
    HandshakePayload hs = handshake(id);
    hs.auth_timestamp = s.timestamp;
    hs.user_id = s.user_id;
    hs.identity_assertion = s.offered_assertion;
    const std::string admission_pub = crypto::x25519_public_key_b64(admission.view());
    // Taken after the timestamp, user and assertion are in place, since the proof has to match the
    // transcript the host derives from the finished handshake.
    const auto in = transcript_inputs(hs, kChallenge);
    if (s.proof_by == 1) hs.device_key_proof_b64 = make_device_key_proof(row_secret.view(), admission_pub, in);
    if (s.proof_by == 2) hs.device_key_proof_b64 = make_device_key_proof(other_secret.view(), admission_pub, in);

    DirectoryChecks checks;
    // Without a platform key the callback is left empty, and the route must treat that as a failed
    // proof instead of calling it.
    if (s.platform_key) {
      // "ok:<iat>" verifies; "ok:<iat>:other" also carries the other key.
      checks.verify_device_admission = [this](std::string_view assertion, std::string_view device_id,
                                              std::string_view user_id, std::string_view org) {
        std::optional<VerifiedDevice> out;
        if (!assertion.starts_with("ok:") || org != kOrgHash) return out;
        VerifiedDevice v{std::string(device_id), std::string(user_id), "org-1", std::nullopt, 0, 0};
        // Parsing stops at the first character that is not a digit, so "ok:9:other" gives 9 just
        // as "ok:9" does.
        v.iat = std::stoll(std::string(assertion.substr(3)));
        if (assertion.ends_with(":other")) v.device_public_key = other_key;
        out = v;
        return out;
      };
    }
    // The trust verdict is copied into the callback and returned whatever the key or pin, so these
    // tests check when the route asks and how it acts on the answer, not the trust rule itself.
    checks.judge_device_key_claim = [trusted = s.trusted](std::string_view, const std::optional<db::device_key_trust::LanPin>&,
                                                          const VerifiedDevice&) { return trusted; };
    return check_directory_route(pool, hs, kChallenge, admission.view(), kOrgHash, 1'700'000'000, checks);
  }

  // Written by each run() and read by the verifier; a test can also compare it with the admitted
  // key afterwards.
  std::string other_key;
};

// Cases with two faults fix the order: the clock comes before the missing row, the key proof
// before revocation, revocation before identity, and trust before membership. Reordering the
// checks changes which reason is reported and fails here.
TEST_F(DirectoryRoute, EveryReasonInItsPlaceAndOrder) {
  struct Case {
    std::string name;
    Setup setup;
    std::string reason;  // empty: admitted
  };
  const auto with = [](auto f) {
    Setup s;
    f(s);
    return s;
  };
  // Where both assertions verify, the higher number wins. The row holds "ok:1", so an offered
  // "ok:9:other" makes the other key the one to prove, and a proof by it passes. With "ok:9" on
  // the row and "ok:1:other" offered, the row's key stands and the same proof fails. At 1 against
  // 1 the offered one is taken.
  const Case cases[] = {
      {"admitted on its row", Setup{}, ""},
      {"no platform key", with([](Setup& s) { s.platform_key = false; }), "key_proof_failed"},
      {"no timestamp is a missing proof", with([](Setup& s) { s.timestamp.reset(); }), "key_proof_failed"},
      {"300 s behind passes", with([](Setup& s) { s.timestamp = 1'700'000'000 - 300; }), ""},
      {"300 s ahead passes", with([](Setup& s) { s.timestamp = 1'700'000'000 + 300; }), ""},
      {"301 s behind", with([](Setup& s) { s.timestamp = 1'700'000'000 - 301; }), "clock_out_of_step"},
      {"301 s ahead", with([](Setup& s) { s.timestamp = 1'700'000'000 + 301; }), "clock_out_of_step"},
      {"clock before the row", with([](Setup& s) { s.row = false; s.timestamp = 1; }), "clock_out_of_step"},
      {"no row", with([](Setup& s) { s.row = false; }), "not_admitted"},
      {"no row left of a device revoked here", with([](Setup& s) { s.row = false; s.revoked_claim = true; }), "revoked"},
      {"no proof", with([](Setup& s) { s.proof_by = 0; }), "key_proof_failed"},
      {"proof by another key", with([](Setup& s) { s.proof_by = 2; }), "key_proof_failed"},
      {"proof before revocation", with([](Setup& s) { s.proof_by = 2; s.revoked_claim = true; }), "key_proof_failed"},
      {"proof before a deleted row", with([](Setup& s) { s.proof_by = 2; s.deleted = true; }), "key_proof_failed"},
      {"revoked claim", with([](Setup& s) { s.revoked_claim = true; }), "revoked"},
      {"deleted row", with([](Setup& s) { s.deleted = true; }), "revoked"},
      {"revocation before identity", with([](Setup& s) { s.revoked_claim = true; s.row_assertion.reset(); }), "revoked"},
      {"no assertion", with([](Setup& s) { s.row_assertion.reset(); }), "identity_not_verified"},
      {"no assertion verifies", with([](Setup& s) { s.row_assertion = "forged"; s.offered_assertion = "forged"; }),
       "identity_not_verified"},
      {"the offered assertion alone", with([](Setup& s) { s.row_assertion.reset(); s.offered_assertion = "ok:9"; }), ""},
      {"a newer assertion moves the key", with([](Setup& s) { s.offered_assertion = "ok:9:other"; s.proof_by = 2; }), ""},
      {"an older one does not", with([](Setup& s) { s.row_assertion = "ok:9"; s.offered_assertion = "ok:1:other"; s.proof_by = 2; }),
       "key_proof_failed"},
      {"a tie goes to the offered one", with([](Setup& s) { s.offered_assertion = "ok:1:other"; s.proof_by = 2; }), ""},
      {"another user named", with([](Setup& s) { s.user_id = "someone-else"; }), "identity_not_verified"},
      {"key not trusted", with([](Setup& s) { s.trusted = false; }), "key_not_trusted"},
      {"trust before membership", with([](Setup& s) { s.trusted = false; s.member_active = false; }), "key_not_trusted"},
      {"not an active member", with([](Setup& s) { s.member_active = false; }), "not_active_member"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The first case becomes d00, the next d01 and so on, because the rows of earlier cases are
    // still in the same database.
    const std::string id = fmt::format("d{:02}", n++);
    auto setup = c.setup;
    // The user can only be filled in here, once the id is known: d00 must name u-d00 to match its
    // row. A case that sets its own user keeps it, which is how the mismatch is tested.
    if (!setup.user_id && c.name != "another user named") setup.user_id = "u-" + id;
    const auto got = run(id, setup);
    if (c.reason.empty()) {
      // The failure text is evaluated only when the assertion fails, and then the variant holds
      // the refusal, so reading its error_text is valid.
      ASSERT_TRUE(std::holds_alternative<DirectoryAdmission>(got))
          << c.name << ": " << std::get<AdmissionRefusalDecision>(got).error_text;
      const auto& admitted = std::get<DirectoryAdmission>(got);
      EXPECT_EQ(admitted.verified.user_id, "u-" + id) << c.name;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<AdmissionRefusalDecision>(got)) << c.name;
    const auto& refusal = std::get<AdmissionRefusalDecision>(got);
    EXPECT_EQ(admission_reason_text(refusal.reason), c.reason) << c.name;
    // The message is the same for each refusal in this table; the reason shows only in the reason
    // field, the error text and the log line.
    EXPECT_EQ(refusal.message, "Device not authorized for this organization") << c.name;
    EXPECT_EQ(refusal.error_text, fmt::format("Unauthorized peer device: {} ({})", id, c.reason)) << c.name;
    EXPECT_EQ(refusal.log_after, fmt::format("[LocalSync] handshake refused: device {} ({})", id, c.reason)) << c.name;
  }
}

TEST_F(DirectoryRoute, TheProvenKeyIsTheNewerAssertionsWhenItDiffersFromTheRow) {
  Setup s;
  s.user_id = "u-moved";
  s.offered_assertion = "ok:9:other";
  s.proof_by = 2;
  const auto got = run("moved", s);
  ASSERT_TRUE(std::holds_alternative<DirectoryAdmission>(got));
  // The row still holds the key made from 0x11. What the route hands on must be the key that was
  // actually proven, or later steps would keep using the one the device has moved away from.
  EXPECT_EQ(std::get<DirectoryAdmission>(got).device_key_b64, other_key);
}

TEST_F(AdmissionRoutes, AnInviteForAKnownDeviceNeedsItsKeyProof) {
  crypto::Key32 device{}, admission{}, stranger{};
  device.fill(0x11);
  admission.fill(0x22);
  stranger.fill(0x66);
  // No is_deleted is given, so the test relies on the column's default marking the row as live.
  sql("INSERT INTO org_device_keys (id, user_id, public_key_b64) VALUES ('known', 'u1', '" +
      crypto::x25519_public_key_b64(device.view()) + "')");
  const auto admission_pub = crypto::x25519_public_key_b64(admission.view());
  auto hs = handshake("known");
  // This check returns a refusal, so true means refused. An invite alone does not let anyone take
  // over an id that already has a live key.
  EXPECT_TRUE(check_invite_key_proof(pool, hs, kChallenge, admission.view())) << "no proof";
  hs.device_key_proof_b64 = make_device_key_proof(stranger.view(), admission_pub, transcript_inputs(hs, kChallenge));
  auto refused = check_invite_key_proof(pool, hs, kChallenge, admission.view());
  ASSERT_TRUE(refused) << "another key's proof";
  EXPECT_EQ(refused->reason, AdmissionReason::KeyProofFailed);
  // Only the signer changes from the attempt above, from the stranger's key to the one on the row,
  // and the refusal disappears.
  hs.device_key_proof_b64 = make_device_key_proof(device.view(), admission_pub, transcript_inputs(hs, kChallenge));
  EXPECT_FALSE(check_invite_key_proof(pool, hs, kChallenge, admission.view()));
  // An id the directory has never seen has no key to prove, so a first-time device passes without
  // a proof.
  EXPECT_FALSE(check_invite_key_proof(pool, handshake("new-device"), kChallenge, admission.view())) << "no row";
}

}  // namespace
}  // namespace kalvoro::local_sync
