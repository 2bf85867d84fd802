// Invite codes and the hosting device's invitation table on a real database opened as the program
// opens it, with the device's manual clock: the code's bit layout, the lookup's normalisation, the
// usable check at the instant of expiry, the pending list, the clean-up, claims, the auth secret on
// file, a claim given back after a failed onboarding, and the invitation commands.
#include "replication/invitations.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "core/codec.hpp"
#include "core/ids.hpp"
#include "core/time.hpp"
#include "replication/active_db.hpp"
#include "support/lan_device.hpp"
#include "support/temp_dir.hpp"

namespace kalvoro::local_sync {
namespace {

using namespace std::chrono_literals;
using testing::LanDevice;

// The five bytes are read as one run of 40 bits and cut into groups of five, each picking one of
// 32 characters. For example 08 42 starts 00001 00001 00001, which gives 111. The last case sets
// only the outermost bits: the first group is 10000, or 16, written G, and the last is 00001,
// written 1.
TEST(InviteCode, ReadsFortyBitsAsEightGroupsMostSignificantFirst) {
  struct Case {
    std::array<std::uint8_t, 5> bytes;
    std::string code;
  };
  const Case cases[] = {
      {{0x00, 0x00, 0x00, 0x00, 0x00}, "0000-0000"},
      {{0xff, 0xff, 0xff, 0xff, 0xff}, "ZZZZ-ZZZZ"},
      {{0x08, 0x42, 0x10, 0x84, 0x21}, "1111-1111"},  // every group 1
      {{0x00, 0x44, 0x32, 0x14, 0xc7}, "0123-4567"},  // groups 0..7
      {{0xc6, 0x75, 0xbe, 0x77, 0xdf}, "RSTV-WXYZ"},  // groups 24..31
      {{0x80, 0x00, 0x00, 0x00, 0x01}, "G000-0001"},  // the first and the last bit
  };
  for (const auto& c : cases) EXPECT_EQ(invite_code_from_bytes(c.bytes), c.code);
}

TEST(InviteCode, FreshCodesUseOnlyTheAlphabetInTheirShape) {
  // The ranges leave out I, L, O and U, which makes 32 characters: ten digits and 22 letters.
  const std::regex shape("^[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto code = generate_invite_code();
    EXPECT_TRUE(std::regex_match(code, shape)) << code;
    seen.insert(code);
  }
  // Tolerates up to nine repeats among 200 codes, so the test cannot fail on a rare coincidence
  // but still notices a generator that keeps giving the same few.
  EXPECT_GT(seen.size(), 190u);
}

// Shared ground for the tests below: the device's clock as an object to set and as text, raw
// access to the invitation table, and two ways to get a row, one through create_invitation and one
// by plain SQL.
class Invitations : public ::kalvoro::testing::OrgDeviceTest {
 protected:
  // Tests set the time through this before they create or claim anything, because the stored times
  // are taken from the device's clock.
  ManualClock& clock() { return *d.context->manual_clock(); }
  std::string now() { return utc_timestamp_now(*d.context->clock); }

  std::int64_t count(const std::string& where) {
    auto conn = pool->acquire();
    // The condition is pasted into the query as it stands; passing 1 counts the whole table.
    auto v = (*conn)->query_value("SELECT COUNT(*) FROM sync_invitations WHERE " + where);
    EXPECT_TRUE(v.has_value() && *v);
    return std::get<std::int64_t>(**v);
  }
  // A row written directly, for codes and times a test must choose.
  void insert(const std::string& id, const std::string& code, const std::string& expires_at,
              const std::string& extra_columns = "", const std::string& extra_values = "") {
    // The two extra arguments have to begin with a comma and name columns and values in the same
    // order. Values are pasted in without escaping, so they must not contain a single quote. The
    // creator is fixed as host, which a test needing another one has to update afterwards.
    sql("INSERT INTO sync_invitations (id, code, created_by_device, expires_at, created_at" + extra_columns +
        ") VALUES ('" + id + "', '" + code + "', 'host', '" + expires_at + "', '2023-01-01T00:00:00+00:00'" +
        extra_values + ")");
  }
  SyncInvitation made() {
    auto inv = create_invitation(pool, *d.context->clock, "host");
    // A failure is recorded but does not stop the test; the caller then gets an empty invitation.
    // The streamed error is evaluated only when the expectation fails, so it is not read from a
    // successful result.
    EXPECT_TRUE(inv.has_value()) << inv.error();
    return inv ? *inv : SyncInvitation{};
  }
};

TEST_F(Invitations, ACreatedInvitationLastsADayAndHoldsASecretThePageNeverSees) {
  // The quarter second shows that milliseconds survive into the stored text. The expiry is 24
  // hours later, with the same fraction.
  clock().set_wall(std::chrono::system_clock::time_point(1'700'000'000'250ms));
  const auto inv = made();
  EXPECT_EQ(inv.created_at, "2023-11-14T22:13:20.250+00:00");
  EXPECT_EQ(inv.expires_at, "2023-11-15T22:13:20.250+00:00");
  EXPECT_EQ(inv.created_by_device, "host");
  EXPECT_FALSE(inv.is_used);
  EXPECT_TRUE(looks_like_uuid(inv.id));
  // The secret is read from the table because the invitation object's text does not show it. Its
  // 44 characters decode to 32 bytes, the length that peer_auth_secret_on_file insists on.
  const auto secret = text("SELECT auth_secret_b64 FROM sync_invitations WHERE id = '" + inv.id + "'");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->size(), 44u);
  EXPECT_EQ(base64_decode(*secret)->size(), 32u);
  const auto text_of = json::encode_text(inv);
  // Compares the complete text, so a renamed, reordered or added field fails here, and so would
  // the secret if it found its way into the output.
  EXPECT_EQ(text_of, "{\"id\":\"" + inv.id + "\",\"code\":\"" + inv.code +
                      "\",\"created_by_device\":\"host\",\"expires_at\":\"2023-11-15T22:13:20.250+00:00\","
                      "\"used_at\":null,\"used_by_device\":null,\"is_used\":false,"
                      "\"created_at\":\"2023-11-14T22:13:20.250+00:00\"}");
}

TEST_F(Invitations, TheLookupFoldsCaseAndHyphensOnly) {
  insert("i1", "0ABC-DEF1", "2099-01-01T00:00:00+00:00");
  struct Case {
    std::string typed;
    bool found;
  };
  // Hyphens may be missing or stand anywhere, and case does not matter. A space is not removed,
  // unlike in normalize_invite_code, the letter O is not read as a zero, and a code one character
  // short does not match as a prefix.
  const Case cases[] = {
      {"0ABC-DEF1", true}, {"0abc-def1", true}, {"0ABCDEF1", true},  {"0a-bc-de-f1", true},
      {"0ABC DEF1", false}, {"OABC-DEF1", false}, {"0ABC-DEF", false}, {"", false},
  };
  for (const auto& c : cases) {
    auto r = find_invitation_by_code(pool, c.typed);
    // There are two layers: the outer result says whether the query worked, the inner one whether
    // a row matched. An unknown or empty code is a normal answer, not an error.
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->has_value(), c.found) << c.typed;
    if (*r) {
      EXPECT_EQ((*r)->id, "i1");
    }
  }
}

TEST_F(Invitations, UsableUpToAndIncludingTheInstantOfExpiryInTheCheckOrder) {
  // Dereferences the parse result unchecked, so it is meant for the well formed times in the now
  // column and not for expiry texts such as tomorrow.
  const auto at = [](std::string_view t) { return parse_rfc3339(t)->time_point(); };
  struct Case {
    std::string expires_at;
    bool is_used;
    std::string now;
    std::string error;  // empty: usable
  };
  // The used flag is looked at first, then whether the date can be read, and then the time itself:
  // a used row with an unreadable or past date still says it was used. Equal times are usable, and
  // one nanosecond later is expired. A space or a small t between date and time is accepted.
  const Case cases[] = {
      {"2024-05-01T10:00:00+00:00", false, "2024-05-01T09:59:59+00:00", ""},
      {"2024-05-01T10:00:00+00:00", false, "2024-05-01T10:00:00+00:00", ""},
      {"2024-05-01T10:00:00.5+00:00", false, "2024-05-01T10:00:00.500000001+00:00", "Invitation has expired"},
      {"2024-05-01T10:00:00+00:00", false, "2024-05-01T10:00:01+00:00", "Invitation has expired"},
      {"2024-05-01 10:00:00+00:00", false, "2024-05-01T09:00:00+00:00", ""},
      {"2024-05-01t10:00:00+00:00", false, "2024-05-01T09:00:00+00:00", ""},
      {"tomorrow", false, "2024-05-01T09:00:00+00:00", "Invalid expiration date"},
      {"tomorrow", true, "2024-05-01T09:00:00+00:00", "Invitation has already been used"},
      {"2000-01-01T00:00:00+00:00", true, "2024-05-01T09:00:00+00:00", "Invitation has already been used"},
  };
  for (const auto& c : cases) {
    SyncInvitation inv;
    inv.expires_at = c.expires_at;
    inv.is_used = c.is_used;
    auto r = check_invitation_usable(inv, at(c.now));
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.expires_at << " at " << c.now << ": " << r.error();
    } else {
      // Has to stop the test here, since the next line reads the error, which exists only on a
      // refusal.
      ASSERT_FALSE(r.has_value()) << c.expires_at << " at " << c.now;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST_F(Invitations, ThePendingListShowsOnlyThisDevicesUnusedLiveInvitationsNewestFirst) {
  clock().set_wall(std::chrono::system_clock::time_point(1'700'000'000s));
  const auto first = made();
  clock().advance(1min);
  const auto second = made();
  // Expires far in the future and is never claimed, so once its creator is changed, that alone
  // keeps it off the list.
  insert("other", "AAAA-AAAA", "2099-01-01T00:00:00+00:00");
  sql("UPDATE sync_invitations SET created_by_device = 'someone-else' WHERE id = 'other'");
  // The second and third invitations get the same creation time, as the clock is not moved between
  // them. Claiming the second leaves the two listed rows a minute apart, and their order is
  // settled.
  ASSERT_TRUE(claim_invitation(pool, second.code, "joiner", now()).has_value());
  const auto third = made();

  auto list = pending_invitations(pool, "host", now());
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, third.id);
  EXPECT_EQ((*list)[1].id, first.id);

  // At the first one's instant of expiry it leaves the list (the list compares strictly).
  clock().set_wall(parse_rfc3339(first.expires_at)->time_point());
  list = pending_invitations(pool, "host", now());
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, third.id);
}

TEST_F(Invitations, TheNextCreationClearsExpiredUnusedRowsAndKeepsUsedOnes) {
  // Both rows expired long ago and differ in whether they were used, which is what decides if the
  // clean-up takes them.
  insert("old-unused", "BBBB-BBBB", "2000-01-01T00:00:00+00:00");
  insert("old-used", "CCCC-CCCC", "2000-01-01T00:00:00+00:00", ", is_used, used_by_device", ", 1, 'dev'");
  EXPECT_EQ(count("1"), 2);
  auto created = d.run(local_sync_create_invite(d.coordinator, d.host, "host"));
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ(count("id = 'old-unused'"), 0);
  EXPECT_EQ(count("id = 'old-used'"), 1);
  // The total is 2 again, but with other rows: the used one and the newly created one.
  EXPECT_EQ(count("1"), 2);
}

TEST_F(Invitations, OneClaimWinsAndAnExpiredInvitationCanStillBeConsumed) {
  insert("gone", "DDDD-DDDD", "2000-01-01T00:00:00+00:00");
  // Claiming does not look at the expiry, so a caller that cares has to run
  // check_invitation_usable first. The code is folded here as in the lookup.
  ASSERT_TRUE(local_sync_consume_invite(*d.host, "dddd-dddd", "joiner").has_value());
  EXPECT_EQ(text("SELECT used_by_device FROM sync_invitations WHERE id = 'gone'"), "joiner");
  EXPECT_EQ(text("SELECT used_at FROM sync_invitations WHERE id = 'gone'"), now());
  auto again = local_sync_consume_invite(*d.host, "DDDD-DDDD", "another");
  ASSERT_FALSE(again.has_value());
  // A used code and an unknown one give the same text, so a caller cannot tell them apart from the
  // error of a claim.
  EXPECT_EQ(again.error(), "Invitation not found or already used");
  auto unknown = claim_invitation(pool, "ZZZZ-ZZZZ", "joiner", now());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "Invitation not found or already used");
}

TEST_F(Invitations, TheSecretOnFileIsTheLatestClaimsAndNothingOfTheWrongLength) {
  // Fills the whole secret with one byte value, so that looking at its first byte is enough to
  // tell which row was chosen.
  const auto b64 = [](std::uint8_t fill, std::size_t n) {
    std::vector<std::uint8_t> bytes(n, fill);
    return base64_encode(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
  };
  const std::string cols = ", is_used, used_by_device, used_at, auth_secret_b64";
  // All four rows name the same device. The row with byte 2 wins as the latest dated claim; the
  // one with byte 3 has no time, and the one with byte 4 has the latest time of all but is not
  // marked as used.
  insert("a", "A000-0001", "2099-01-01T00:00:00+00:00", cols, ", 1, 'dev', '2024-01-01T00:00:00+00:00', '" + b64(1, 32) + "'");
  insert("b", "A000-0002", "2099-01-01T00:00:00+00:00", cols, ", 1, 'dev', '2024-02-01T00:00:00+00:00', '" + b64(2, 32) + "'");
  insert("c", "A000-0003", "2099-01-01T00:00:00+00:00", cols, ", 1, 'dev', NULL, '" + b64(3, 32) + "'");
  // Unused rows never count, whatever their device column says.
  insert("d", "A000-0004", "2099-01-01T00:00:00+00:00", cols, ", 0, 'dev', '2025-01-01T00:00:00+00:00', '" + b64(4, 32) + "'");
  auto secret = peer_auth_secret_on_file(pool, "dev", *d.host->log);
  ASSERT_TRUE(secret);
  EXPECT_EQ((*secret)[0], 2);

  // Equal times: the larger id decides, every time.
  insert("e", "A000-0005", "2099-01-01T00:00:00+00:00", cols, ", 1, 'dev', '2024-02-01T00:00:00+00:00', '" + b64(5, 32) + "'");
  secret = peer_auth_secret_on_file(pool, "dev", *d.host->log);
  ASSERT_TRUE(secret);
  EXPECT_EQ((*secret)[0], 5);

  // A null time ranks after every dated row.
  insert("n", "A000-0006", "2099-01-01T00:00:00+00:00", cols, ", 1, 'solo', NULL, '" + b64(6, 32) + "'");
  insert("m", "A000-0007", "2099-01-01T00:00:00+00:00", cols, ", 1, 'solo', '2020-01-01T00:00:00+00:00', '" + b64(7, 32) + "'");
  secret = peer_auth_secret_on_file(pool, "solo", *d.host->log);
  ASSERT_TRUE(secret);
  EXPECT_EQ((*secret)[0], 7);

  for (std::size_t n : {31u, 33u}) {
    // Empties the captured log in each round, because the whole text is compared and the line from
    // the 31 byte round would otherwise still be there in the 33 byte one.
    d.err.str("");
    insert("w" + std::to_string(n), "W000-00" + std::to_string(n), "2099-01-01T00:00:00+00:00", cols,
           ", 1, 'wrong" + std::to_string(n) + "', '2024-01-01T00:00:00+00:00', '" + b64(9, n) + "'");
    EXPECT_FALSE(peer_auth_secret_on_file(pool, "wrong" + std::to_string(n), *d.host->log));
    EXPECT_EQ(d.err.str(), "[local_sync] Rejecting peer auth secret of wrong length: " + std::to_string(n) +
                               " bytes (expected 32)\n");
  }
  insert("x", "X000-0001", "2099-01-01T00:00:00+00:00", cols, ", 1, 'garbled', NULL, 'not base64!'");
  // Text that is not base64 and a device without rows both end in no secret, as a wrong length
  // does, so callers have just one failure to handle.
  EXPECT_FALSE(peer_auth_secret_on_file(pool, "garbled", *d.host->log));
  EXPECT_FALSE(peer_auth_secret_on_file(pool, "nobody", *d.host->log));
}

TEST_F(Invitations, AClaimGivenBackMakesTheSameCodeWorkAgain) {
  const auto inv = made();
  ASSERT_TRUE(claim_invitation(pool, inv.code, "joiner", now()).has_value());
  // Only the claimant's live claim is given back.
  ASSERT_TRUE(release_invitation_claim(pool, inv.id, "someone-else").has_value());
  // Releasing in another device's name reports success and leaves the claim as it was. Success
  // therefore does not prove that anything was released.
  EXPECT_EQ(count("id = '" + inv.id + "' AND is_used = 1"), 1);
  ASSERT_TRUE(release_invitation_claim(pool, inv.id, "joiner").has_value());
  auto found = find_invitation_by_code(pool, inv.code);
  ASSERT_TRUE(found.has_value() && *found);
  // The release clears both the flag and the claimant, and after that the same code passes the
  // usable check and can be claimed a second time.
  EXPECT_FALSE((*found)->is_used);
  EXPECT_FALSE((*found)->used_by_device);
  EXPECT_TRUE(check_invitation_usable(**found, clock().wall()).has_value());
  EXPECT_TRUE(claim_invitation(pool, inv.code, "joiner", now()).has_value());
}

// What the host served a claim is kept per device, read back as written, replaced by the next
// serving and gone once forgotten; the proof names the claim whose secret is on file.
TEST_F(Invitations, TheServedClaimRecordAndTheProvenMark) {
  clock().set_wall(std::chrono::system_clock::time_point(1'700'000'000s));
  const auto inv = made();
  ASSERT_TRUE(claim_invitation(pool, inv.code, "joiner", now()).has_value());
  // A claim alone leaves no served record; that comes only from note_served_claim.
  EXPECT_FALSE(served_claim(pool, "joiner"));
  // Differs from the second record only in the final flag, so reading back the later one shows
  // that it replaced the first.
  const ServedClaim midway{inv.id, "cmVjaXBpZW50", false};
  ASSERT_TRUE(note_served_claim(pool, clock(), "joiner", midway).has_value());
  EXPECT_EQ(served_claim(pool, "joiner"), midway);
  const ServedClaim done{inv.id, "cmVjaXBpZW50", true};
  ASSERT_TRUE(note_served_claim(pool, clock(), "joiner", done).has_value());
  EXPECT_EQ(served_claim(pool, "joiner"), done);
  EXPECT_FALSE(served_claim(pool, "nobody"));
  // Valid JSON but not in the record's shape, as the invitation is a number. It reads as no record
  // and raises no error, and forgetting it below still deletes the row.
  sql("UPDATE settings SET value = '{\"invitation\": 1}' WHERE key = 'lan_invite_serving:joiner'");
  EXPECT_FALSE(served_claim(pool, "joiner")) << "a record that does not read is none";
  ASSERT_TRUE(forget_served_claim(pool, "joiner").has_value());
  EXPECT_FALSE(text("SELECT value FROM settings WHERE key = 'lan_invite_serving:joiner'"));
  // Forgetting what was served does not touch the claim itself, which stays live under the same
  // invitation id.
  ASSERT_EQ(live_claims(pool, "joiner").size(), 1u);
  EXPECT_EQ(live_claims(pool, "joiner")[0].id, inv.id);

  // The proof names the claim whose secret is on file; writing it twice changes nothing.
  ASSERT_TRUE(mark_claim_proven(pool, clock(), "joiner").has_value());
  EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'lan_invite_proven:joiner'"), inv.id);
  ASSERT_TRUE(mark_claim_proven(pool, clock(), "joiner").has_value());
  EXPECT_TRUE(device_claim_proven(pool, "joiner"));
  // A device with no claim has nothing to note; a revoked claim is no live claim.
  ASSERT_TRUE(mark_claim_proven(pool, clock(), "nobody").has_value());
  EXPECT_FALSE(text("SELECT value FROM settings WHERE key = 'lan_invite_proven:nobody'"));
  // The value is not a time at all: a filled revoked_at is enough to take the claim out of the
  // live ones.
  sql("UPDATE sync_invitations SET revoked_at = 'x' WHERE id = '" + inv.id + "'");
  EXPECT_TRUE(live_claims(pool, "joiner").empty());
}

TEST_F(Invitations, TheValidationCommandsAnswerAsThePageReadsThem) {
  clock().set_wall(std::chrono::system_clock::time_point(1'700'000'000s));
  const auto inv = made();
  // An open code comes back as the full invitation and an unknown one as a success holding
  // nothing. Only a known code that cannot be used gives an error, as the claimed one does further
  // down.
  auto local = local_sync_validate_invite_local(*d.host, inv.code);
  ASSERT_TRUE(local.has_value()) << local.error();
  ASSERT_TRUE(*local);
  EXPECT_EQ(**local, inv);
  local = local_sync_validate_invite_local(*d.host, "NONE-NONE");
  ASSERT_TRUE(local.has_value());
  EXPECT_FALSE(*local);

  // The server form reports a refusal inside its answer: the command succeeds, valid is false and
  // error holds the text. An unknown code has its own message here, where the local form returns
  // nothing.
  const auto server_json = [&](const std::string& code) {
    auto r = local_sync_validate_invite_server(*d.host, code);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? json::encode_text(*r) : std::string();
  };
  EXPECT_EQ(server_json(inv.code),
            R"({"valid":true,"organization_id":null,"organization_name":null,"online_devices":[],"error":null})");
  EXPECT_EQ(server_json("NONE-NONE"),
            R"({"valid":false,"organization_id":null,"organization_name":null,"online_devices":[],)"
            R"("error":"Invitation code not found"})");

  ASSERT_TRUE(local_sync_consume_invite(*d.host, inv.code, "joiner").has_value());
  local = local_sync_validate_invite_local(*d.host, inv.code);
  ASSERT_FALSE(local.has_value());
  EXPECT_EQ(local.error(), "Invitation has already been used");
  EXPECT_EQ(server_json(inv.code),
            R"({"valid":false,"organization_id":null,"organization_name":null,"online_devices":[],)"
            R"("error":"Invitation has already been used"})");
}

TEST_F(Invitations, OnlyTheHostingDeviceOrADeviceThatKnowsNoneCreatesCodes) {
  struct Case {
    std::optional<std::string> leader;
    bool allowed;
  };
  const Case cases[] = {{std::nullopt, true}, {"self-id", true}, {"other-id", false}};
  for (const auto& c : cases) {
    // Sets both ids in each round, since the state carries over and the rule compares the two: no
    // leader or the device itself may create, another leader may not.
    d.edit([&](LocalSyncState& s) {
      s.device_id = "self-id";
      s.leader_device_id = c.leader;
    });
    auto created = d.run(local_sync_create_invite(d.coordinator, d.host, "self-id"));
    EXPECT_EQ(created.has_value(), c.allowed) << c.leader.value_or("none");
    if (!c.allowed) {
      EXPECT_EQ(created.error(),
                "Only the device hosting sync can create an invite code. Open this screen on the hosting device.");
    }
  }
  // Two of the three cases are allowed, so a total of two shows that the refused one wrote no row.
  EXPECT_EQ(count("1"), 2);
}

TEST_F(Invitations, JoiningKeepsOnlyTheLatestCodeAsTyped) {
  // The second call replaces the first code, and its surrounding spaces are kept: nothing is
  // trimmed or folded when the code is stored, so whoever uses it later has to allow for that.
  d.run(local_sync_join_with_invite(d.coordinator, "abcd-efgh"));
  d.run(local_sync_join_with_invite(d.coordinator, " 1234-5678 "));
  const auto state = d.run(LanDevice::copy_of(d.coordinator_state()));
  EXPECT_EQ(state.pending_invite_code, " 1234-5678 ");
}

TEST_F(Invitations, CommandsWithoutAnActiveDatabaseGiveThePoolsError) {
  // Swaps in a holder in which no database was opened, so the commands cannot get a pool. They
  // have to pass that on as an error with some text; the wording is left open here.
  d.host->active_database = std::make_shared<db::ActiveDatabase>();
  auto r = local_sync_get_pending_invites(*d.host, "host");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
  EXPECT_FALSE(local_sync_consume_invite(*d.host, "AAAA-AAAA", "x").has_value());
}

}  // namespace
}  // namespace kalvoro::local_sync
