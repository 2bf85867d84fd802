// Chat rooms, memberships and room keys on a real database file and the test's own keyring: the ids
// every device derives alike, which writes are logged for replication, the membership test, the
// issuer rule, keys that are never replaced, and rotations that reach only the remaining members.
#include <gtest/gtest.h>

#include <thread>

#include "core/codec.hpp"
#include "core/keyring.hpp"
#include "crypto/crypto_state.hpp"
#include "domains/chat/outbox.hpp"
#include "domains/chat/room_keys.hpp"
#include "domains/chat/rooms.hpp"
#include "chat_fixture.hpp"

namespace kalvoro::chat {
namespace {

using testing::ChatDevice;
using testing::ChatFixture;
using testing::Rows;

// Devices derive these ids separately and never agree on them beforehand, so the digests are a
// contract: a changed separator, order or prefix would give one room or membership different ids
// on different devices.
TEST(ChatIds, EveryDeviceDerivesTheSameIdsFromTheFixedTexts) {
  // Digests computed outside this program.
  struct Row {
    std::string name, got, want;
  };
  // The first two rows share a digest because a direct room's id does not depend on who opens it.
  // The usr_a and usr_A memberships differ because user ids are hashed with their case kept.
  const Row rows[] = {
      {"direct alice bob", direct_room_id("alice", "bob"),
       "757946135e7e25b0122c85d74a9fc16359d5d5f3810a48837a39fd028142ef3d"},
      {"direct bob alice", direct_room_id("bob", "alice"),
       "757946135e7e25b0122c85d74a9fc16359d5d5f3810a48837a39fd028142ef3d"},
      {"a prefix sorts first", direct_room_id("ab", "a"),
       "20228b836f6345b3ac3f672e2ea21b4c1d9b83a8c407b66dbbc4dd068f0a9559"},
      {"upper case before lower", direct_room_id("alice", "Zed"),
       "77302a019cd9cbf23c5d7a57cd51cc26714cfff8d52e9fdc6fbd442a9aff1059"},
      {"membership", membership_id("room-1", "usr_a"), "1e92a3871bf3d3ab7b88514b06fc0b9f76868018dce56ae865f7e76ce4de9212"},
      {"membership, other case", membership_id("room-1", "usr_A"),
       "20eb1905250ec89063a5bf041a7ab0ea2de6e6361b1f23dbe826386d881593c9"},
      {"read state", read_state_id("room-1", "usr_a"), "1044aeb9bd747839731daf4024d27f8235437aafbb3f6e474f7b9e9da8a2d0c3"},
      {"reaction", reaction_id("m-1", "usr_a", "\xF0\x9F\x91\x8D"),
       "ac7b917e94705d449421dd2c9de355abb8a38e8f3648eb7c59481d4453c6263a"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.name;
  EXPECT_TRUE(is_departure_kind("member_left"));
  EXPECT_TRUE(is_departure_kind("member_removed"));
  // The match is exact: another case or a mere beginning of the word does not count as a
  // departure.
  EXPECT_FALSE(is_departure_kind("Member_left"));
  EXPECT_FALSE(is_departure_kind("member"));
}

using ChatRooms = ChatFixture;

TEST_F(ChatRooms, OnlyOrganizationRoomRowsEnterTheChangeLog) {
  ASSERT_EQ(insert_room(*ctx, pool, "org-1", "org", std::nullopt, std::nullopt), true);
  ASSERT_EQ(insert_room(*ctx, pool, "g-1", "group", "Front desk", "usr_a"), true);
  ASSERT_EQ(insert_room(*ctx, pool, "d-1", "direct", std::nullopt, std::nullopt), true);
  // Inserting a room that exists is no error: it answers false and changes nothing. The title and
  // creator read further down are still those of the first insert.
  EXPECT_EQ(insert_room(*ctx, pool, "g-1", "group", "Other title", "usr_b"), false);
  ASSERT_TRUE(upsert_membership(*ctx, pool, "org-1", "usr_a", "member"));
  ASSERT_TRUE(upsert_membership(*ctx, pool, "g-1", "usr_a", "admin"));
  ASSERT_TRUE(upsert_membership(*ctx, pool, "d-1", "usr_a", "member"));

  // Three rooms and three memberships were written, but only the organization room's two rows are
  // logged, in the order of writing. Group and direct rooms must stay out, since the change log
  // feeds replication.
  EXPECT_EQ(rows("SELECT entity_type, entity_id, operation FROM sync_changelog ORDER BY rowid"),
            (Rows{{"chat_room", "org-1", "create"}, {"chat_room_member", membership_id("org-1", "usr_a"), "create"}}));
  EXPECT_EQ(rows("SELECT title, created_by FROM chat_rooms WHERE id = 'g-1'"), (Rows{{"Front desk", "usr_a"}}));
  // The organization room's rows carry this device; no private row leaves a note for a later write.
  EXPECT_EQ(one("SELECT last_modified_device FROM chat_rooms WHERE id = 'org-1'"), kThisDevice);
  EXPECT_EQ(one("SELECT COUNT(*) FROM sync_field_capture"), "0");
}

TEST_F(ChatRooms, AMembershipComesBackWithItsOldRole) {
  ASSERT_TRUE(insert_room(*ctx, pool, "d-1", "direct", std::nullopt, std::nullopt));
  ASSERT_TRUE(upsert_membership(*ctx, pool, "d-1", "usr_a", "member"));
  ASSERT_TRUE(upsert_membership(*ctx, pool, "d-1", "usr_b", "member"));
  // Retiring marks the row as left and keeps it, and returns the ids of the rooms concerned.
  // Because the row survives, the later upsert can clear left_at and find the old role.
  const auto left = retire_user_memberships(*ctx, pool, "usr_b");
  EXPECT_EQ(left, std::vector<std::string>{"d-1"});
  EXPECT_EQ(read_room_view(pool, "d-1")->member_ids, std::vector<std::string>{"usr_a"});
  // Reopening: both active again; an "admin" asked for on an existing row keeps "member".
  ASSERT_TRUE(upsert_membership(*ctx, pool, "d-1", "usr_b", "admin"));
  EXPECT_EQ(rows("SELECT user_id, role, COALESCE(left_at, '-') FROM chat_room_members ORDER BY user_id"),
            (Rows{{"usr_a", "member", "-"}, {"usr_b", "member", "-"}}));
}

TEST_F(ChatRooms, TheMembershipTestAndTheRoomView) {
  ASSERT_TRUE(insert_room(*ctx, pool, "org-1", "org", std::nullopt, std::nullopt));
  ASSERT_TRUE(insert_room(*ctx, pool, "g-1", "group", "Lab", "usr_b"));
  for (auto u : {"usr_c", "usr_a", "usr_b"}) ASSERT_TRUE(upsert_membership(*ctx, pool, "g-1", u, "member"));
  ASSERT_EQ(retire_user_memberships(*ctx, pool, "usr_c"), std::vector<std::string>{"g-1"});

  // The organization room counts everybody as a member, even a user without a row. In other rooms
  // a member who left gets a plain false, while a room that is not there is an error, so callers
  // have to tell the two apart.
  EXPECT_EQ(require_room_member(pool, "org-1", "nobody-with-a-row"), true);
  EXPECT_EQ(require_room_member(pool, "g-1", "usr_a"), true);
  EXPECT_EQ(require_room_member(pool, "g-1", "usr_c"), false);
  EXPECT_EQ(require_room_member(pool, "missing", "usr_a").error(), kRoomNotFound);
  auto view = read_room_view(pool, "g-1");
  ASSERT_TRUE(view) << view.error();
  // The members were added as c, a, b. The view lists those still active in id order, so usr_c is
  // missing and usr_a comes before usr_b.
  EXPECT_EQ(*view, (ChatRoomView{"g-1", "group", "Lab", "usr_b", {"usr_a", "usr_b"}}));

  // usr_a is still an active member, so the errors that follow come from the deletion alone: a
  // deleted room is treated like one that never existed.
  t.sql("UPDATE chat_rooms SET is_deleted = 1 WHERE id = 'g-1'");
  EXPECT_EQ(require_room_member(pool, "g-1", "usr_a").error(), kRoomNotFound);
  EXPECT_EQ(read_room_view(pool, "g-1").error(), kRoomNotFound);
  EXPECT_EQ(room_kind(pool, "g-1"), "group");  // deleted rooms still have a kind
  EXPECT_EQ(room_kind(pool, "missing"), std::nullopt);
}

TEST_F(ChatRooms, RetiringAUserLeavesTheOrganizationRoomAndAnnouncesARoomOnce) {
  ASSERT_TRUE(insert_room(*ctx, pool, "org-1", "org", std::nullopt, std::nullopt));
  ASSERT_TRUE(insert_room(*ctx, pool, "g-1", "group", "Lab", "usr_b"));
  ASSERT_TRUE(upsert_membership(*ctx, pool, "org-1", "usr_c", "member"));
  ASSERT_TRUE(upsert_membership(*ctx, pool, "g-1", "usr_c", "member"));
  // The organization room's membership is neither ended nor reported. The second call returns
  // nothing because g-1 was already left, so a caller that announces the returned rooms does so
  // once.
  EXPECT_EQ(retire_user_memberships(*ctx, pool, "usr_c"), std::vector<std::string>{"g-1"});
  EXPECT_TRUE(retire_user_memberships(*ctx, pool, "usr_c").empty());
  EXPECT_EQ(one("SELECT left_at IS NULL FROM chat_room_members WHERE room_id = 'org-1'"), "1");
  EXPECT_TRUE(retire_user_memberships(*ctx, pool, "nobody").empty());
}

TEST_F(ChatRooms, RemovingADraftRemovesOnlyThatRoomsKey) {
  // Draft keys are built from user id and room id. The two rows differ in room and in scope, and
  // the one for g-1 goes although its scope is 'user'.
  t.sql("INSERT INTO settings (key, value, scope) VALUES ('chat.draft.usr_a.g-1', 'half a thought', 'user'), "
        "('chat.draft.usr_a.g-2', 'other', 'device')");
  ASSERT_TRUE(delete_chat_draft(pool, "usr_a", "g-1"));
  // Removing a draft that does not exist succeeds, so callers need not check for one first.
  ASSERT_TRUE(delete_chat_draft(pool, "usr_a", "never-drafted"));
  EXPECT_EQ(rows("SELECT key FROM settings WHERE key LIKE 'chat.draft.%'"), (Rows{{"chat.draft.usr_a.g-2"}}));
}

// ---------------------------------------------------------------------------------------------
// Room keys.

using RoomKeys = ChatFixture;

TEST_F(RoomKeys, AStoredKeyIsReadBackAndNeverReplaced) {
  auto k1 = generate_room_key();
  auto k2 = generate_room_key();
  EXPECT_FALSE(load_room_key(*keyring, "g-1", 0));
  ASSERT_TRUE(store_room_key_once(*keyring, "g-1", 0, k1.view()));
  // Storing the same key again succeeds, so a repeated delivery does no harm. Only a different key
  // for a held epoch is refused, and the held one stays as it was.
  ASSERT_TRUE(store_room_key_once(*keyring, "g-1", 0, k1.view()));
  auto refused = store_room_key_once(*keyring, "g-1", 0, k2.view());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "refusing to replace the existing key for g-1 epoch 0: every message sealed at this epoch would become "
            "unreadable");
  auto held = load_room_key(*keyring, "g-1", 0);
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, k1);
  EXPECT_FALSE(load_room_key(*keyring, "g-1", 1));
  // The keyring holds the key's base64 text under the room's account.
  auto raw = crypto::keyring_get_bytes(*keyring, kRoomKeyService, "g-1:0");
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::string(as_text(*raw)), base64_encode(k1.view()));
}

TEST_F(RoomKeys, EntriesThatAreNotAKeyReadAsAbsent) {
  struct Row {
    std::string name, text;
    bool present;
  };
  // What counts is the decoded length, exactly 32 bytes, with blanks around the text allowed.
  // Everything else reads as if no key were stored, without a separate error.
  const Row rows[] = {
      {"32 bytes", base64_encode(std::string(32, 'k')), true},
      {"32 bytes with blanks", "  " + base64_encode(std::string(32, 'k')) + "\n", true},
      {"31 bytes", base64_encode(std::string(31, 'k')), false},
      {"33 bytes", base64_encode(std::string(33, 'k')), false},
      {"not base64", "not*base64", false},
      {"not UTF-8", "\xff\xfe", false},
  };
  int epoch = 0;
  for (const auto& r : rows) {
    // Written straight to the keyring, because store_room_key_once takes a key and could not plant
    // such entries. Each row has its own epoch and so its own account, which keeps an earlier
    // entry from answering for a later one.
    ASSERT_TRUE(crypto::keyring_set_bytes(*keyring, kRoomKeyService, room_key_account("odd", epoch), as_bytes(r.text)));
    EXPECT_EQ(load_room_key(*keyring, "odd", epoch).has_value(), r.present) << r.name;
    ++epoch;
  }
}

TEST_F(RoomKeys, ASealedKeyOpensOnlyWithTheRecipientsSecret) {
  ChatDevice bob{"bbbb", "usr_b"}, eve{"eeee", "usr_e"};
  auto key = generate_room_key();
  // Blanks around the recipient's public key are trimmed before decoding.
  auto sealed = seal_room_key("  " + bob.public_b64() + "\n", key.view());
  ASSERT_TRUE(sealed) << sealed.error();
  auto opened = open_room_key(bob.secret.view(), *sealed);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, key);
  // A wrong secret is reported as an authentication failure of the envelope; no key comes back
  // that merely looks valid.
  EXPECT_TRUE(open_room_key(eve.secret.view(), *sealed).error().starts_with("open room key: envelope AEAD error: "));

  EXPECT_TRUE(seal_room_key("***", key.view()).error().starts_with("recipient public key is not base64: "));
  EXPECT_EQ(seal_room_key(base64_encode(std::string(33, 'p')), key.view()).error(),
            "recipient public key is 33 bytes, expected 32");
  // A low-order point gives an all-zero agreement: refused, never sealed under a guessable key.
  EXPECT_TRUE(seal_room_key(base64_encode(std::string(32, '\0')), key.view()).error().starts_with("seal room key: "));
  // Opening goes through stages with an error prefix each: base64 first, then parsing, then
  // unsealing, then the length. The "{}" in the next check passes the first stage and stops at the
  // second.
  EXPECT_TRUE(open_room_key(bob.secret.view(), "***").error().starts_with("sealed room key is not base64: "));
  EXPECT_TRUE(open_room_key(bob.secret.view(), base64_encode("{}")).error().starts_with("parse sealed room key: "));
  // Eleven bytes sealed where a key belongs.
  auto short_env = crypto::seal_for_public_key(
      std::span<const std::uint8_t, 32>(crypto::x25519_public_key(bob.secret.view()).data(), 32), as_bytes("eleven byte"));
  ASSERT_TRUE(short_env);
  // This envelope is genuine and opens with Bob's secret, so only the length check after unsealing
  // can reject it.
  EXPECT_EQ(open_room_key(bob.secret.view(), base64_encode(crypto::serialize_sealed_envelope(*short_env))).error(),
            "opened room key wrong length: invalid key length: expected 32 bytes, got 11");
}

TEST_F(RoomKeys, TheDeviceSecretIsExactlyThirtyTwoBytes) {
  EXPECT_FALSE(load_device_sync_secret(*keyring));
  // The device secret is kept as raw bytes, unlike room keys, which are kept as base64 text. One
  // byte short reads as absent, and the 32-byte value written next over the same account is
  // accepted.
  ASSERT_TRUE(crypto::keyring_set_bytes(*keyring, crypto::kAppService, crypto::kSyncDeviceSecretAccount,
                                        as_bytes(std::string(31, 's'))));
  EXPECT_FALSE(load_device_sync_secret(*keyring));
  ASSERT_TRUE(crypto::keyring_set_bytes(*keyring, crypto::kAppService, crypto::kSyncDeviceSecretAccount,
                                        as_bytes(std::string(32, 's'))));
  EXPECT_TRUE(load_device_sync_secret(*keyring));
}

TEST(RoomKeyIssuer, ByKind) {
  using V = std::vector<std::string>;
  struct Row {
    std::string name, kind;
    std::optional<std::string> created_by;
    V members;
    std::optional<std::string> want;
  };
  // A group follows its creator and not the order of ids: usr_z issues although usr_a is smaller.
  // A direct room has no creator to go by, so both sides pick the smaller id by bytes, whatever
  // order the members are listed in: "Zed" comes before "alice" because upper-case letters have
  // lower byte values.
  const Row rows[] = {
      {"org", "org", "usr_a", {"usr_a"}, std::nullopt},
      {"group: its creator", "group", "usr_z", {"usr_a", "usr_z"}, "usr_z"},
      {"group without creator", "group", std::nullopt, {"usr_a"}, std::nullopt},
      {"direct: smaller id", "direct", std::nullopt, {"usr_b", "usr_a"}, "usr_a"},
      {"direct: a prefix first", "direct", std::nullopt, {"usr_ab", "usr_a"}, "usr_a"},
      {"direct: bytes, not letters", "direct", std::nullopt, {"alice", "Zed"}, "Zed"},
      {"direct without members", "direct", std::nullopt, {}, std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(room_key_issuer(r.kind, r.created_by, r.members), r.want) << r.name;
}

TEST_F(RoomKeys, SendingNeedsTheCurrentEpochsKeyExceptInTheOrganizationRoom) {
  raw_room("org-1", "org");
  raw_room("d-1", "direct");
  // Success with an empty value means that the room needs no key, as in the organization room. A
  // direct room without its key is an error instead, so a caller must check the result first and
  // then the value inside it.
  auto none = open_room_key_for_send(*keyring, pool, "org-1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(open_room_key_for_send(*keyring, pool, "d-1").error(), kKeyNotHereYet);
  EXPECT_EQ(open_room_key_for_send(*keyring, pool, "missing").error(), kRoomNotFound);
  auto k0 = generate_room_key();
  ASSERT_TRUE(store_room_key_once(*keyring, "d-1", 0, k0.view()));
  // The key of epoch 0 is still held, but the room has moved on to 1. Falling back to the older
  // key would seal new messages for people the rotation shut out, so sending waits for epoch 1.
  t.sql("UPDATE chat_rooms SET key_epoch = 1 WHERE id = 'd-1'");
  EXPECT_EQ(open_room_key_for_send(*keyring, pool, "d-1").error(), kKeyNotHereYet);
  auto k1 = generate_room_key();
  ASSERT_TRUE(store_room_key_once(*keyring, "d-1", 1, k1.view()));
  auto send = open_room_key_for_send(*keyring, pool, "d-1");
  ASSERT_TRUE(send && *send);
  EXPECT_EQ((*send)->epoch, 1);
  EXPECT_EQ((*send)->key, k1);
  // An unknown room reads as epoch 0 and not as an error.
  EXPECT_EQ(room_key_epoch(pool, "vanished"), 0);
}

// A keyless direct room's opener makes epoch 0 when it is the issuer; the other side waits for it.
TEST_F(RoomKeys, OnlyTheIssuerMakesTheFirstKeyAndAHeldOneStays) {
  raw_room("d-1", "direct");
  raw_member("d-1", "usr_b");
  raw_member("d-1", "usr_a");
  // usr_b is the larger id of the pair and so not the issuer. If both sides made a first key, each
  // would hold a different one for epoch 0.
  create_room_key(*keyring, pool, "d-1", "usr_b");
  EXPECT_FALSE(load_room_key(*keyring, "d-1", 0));
  create_room_key(*keyring, pool, "d-1", "usr_a");
  auto first = load_room_key(*keyring, "d-1", 0);
  ASSERT_TRUE(first);
  // Calling again is harmless: the held key stays and the room's epoch does not move.
  create_room_key(*keyring, pool, "d-1", "usr_a");
  EXPECT_EQ(load_room_key(*keyring, "d-1", 0), first);
  EXPECT_EQ(one("SELECT key_epoch FROM chat_rooms WHERE id = 'd-1'"), "0");

  raw_room("org-1", "org");
  create_room_key(*keyring, pool, "org-1", "usr_a");
  EXPECT_FALSE(load_room_key(*keyring, "org-1", 0));
}

// An admin removes Z from a group: the new key goes to every verified device of those who remain and
// to none of Z's, and never to this device itself.
TEST_F(RoomKeys, ADeparturesRotationReachesOnlyTheRemainingVerifiedDevices) {
  // usr_a created the group, so this device may rotate. Only a2 and b1 should get a key: b2 is
  // unverified, z1 belongs to the member who left, b3 and b4 have public keys that cannot be
  // sealed to, and this device keeps the new key in its own keyring.
  ChatDevice here{std::string(kThisDevice), "usr_a"}, a2{"a2", "usr_a"}, b1{"b1", "usr_b"}, b_unverified{"b2", "usr_b"},
      z1{"z1", "usr_z"}, bad{"b3", "usr_b"}, low_order{"b4", "usr_b"};
  for (const auto* d : {&here, &a2, &b1, &z1}) add_device(*d);
  add_device(b_unverified, false);
  add_device(bad, true, base64_encode(std::string(33, 'x')));
  // A low-order key makes an all-zero shared secret: that device is skipped, never sealed to.
  add_device(low_order, true, base64_encode(std::string(32, '\0')));
  raw_room("g-1", "group", "usr_a");
  for (auto u : {"usr_a", "usr_b", "usr_z"}) raw_member("g-1", u);
  auto k0 = generate_room_key();
  ASSERT_TRUE(store_room_key_once(*keyring, "g-1", 0, k0.view()));
  // The departure has to be in the table before the rotation, which picks its recipients from the
  // members still active at that moment.
  t.sql("UPDATE chat_room_members SET left_at = datetime('now') WHERE user_id = 'usr_z'");

  ::testing::internal::CaptureStderr();
  // A device that cannot be sealed to is logged and passed over; the rotation goes on for the
  // others.
  auto messages = rotate_room_key(*ctx, pool, "g-1", kThisDevice);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[LocalSync] could not seal the rotated room key of g-1 for member device b3: recipient public "
                     "key is 33 bytes, expected 32"),
            std::string::npos)
      << err;
  // Exactly two failures, b3 and b4. The unverified device and usr_z's must not add to the count,
  // because the rotation never tries to seal for them.
  std::size_t failures = 0;
  for (auto at = err.find("could not seal the rotated room key"); at != std::string::npos;
       at = err.find("could not seal the rotated room key", at + 1))
    ++failures;
  EXPECT_EQ(failures, 2u) << err;

  std::vector<std::string> to;
  auto k1 = load_room_key(*keyring, "g-1", 1);
  ASSERT_TRUE(k1);
  for (const auto& m : messages) {
    const auto* p = m.get<local_sync::MessageKind::ChatRoomKey>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->room_id, "g-1");
    EXPECT_EQ(p->epoch, 1);
    EXPECT_EQ(p->sender_device_id, kThisDevice);
    to.push_back(p->for_device_id);
    // Any id other than a2 is tried with b1's secret, so a key sealed for some other device would
    // fail to open here, even before the list of recipients is compared.
    const ChatDevice* d = p->for_device_id == "a2" ? &a2 : &b1;
    auto opened = open_room_key(d->secret.view(), p->sealed_key_b64);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, *k1);
  }
  // The rotation's order of messages is no part of what is tested, so the ids are sorted before
  // comparing.
  std::sort(to.begin(), to.end());
  EXPECT_EQ(to, (std::vector<std::string>{"a2", "b1"}));
  EXPECT_NE(*k1, k0);
  EXPECT_EQ(load_room_key(*keyring, "g-1", 0), k0);  // older messages stay readable
  EXPECT_EQ(one("SELECT key_epoch FROM chat_rooms WHERE id = 'g-1'"), "1");
}

TEST_F(RoomKeys, NoRotationOffTheIssuersDevicesOrForTheOrganizationRoom) {
  ChatDevice here{std::string(kThisDevice), "usr_b"};
  raw_room("g-1", "group", "usr_a");
  raw_room("org-1", "org");
  raw_member("g-1", "usr_a");
  // The three calls below stop for different reasons: first this device's user cannot be looked
  // up, then usr_b is known but is not the creator, and last the organization room has no key at
  // all. None may leave a key or move the epoch.
  raw_member("g-1", "usr_b");
  // No directory row for this device yet.
  EXPECT_TRUE(rotate_room_key(*ctx, pool, "g-1", kThisDevice).empty());
  add_device(here);
  EXPECT_TRUE(rotate_room_key(*ctx, pool, "g-1", kThisDevice).empty());
  EXPECT_TRUE(rotate_room_key(*ctx, pool, "org-1", kThisDevice).empty());
  EXPECT_FALSE(load_room_key(*keyring, "g-1", 1));
  EXPECT_EQ(one("SELECT key_epoch FROM chat_rooms WHERE id = 'g-1'"), "0");
}

TEST_F(RoomKeys, ARotationReusesAKeyAlreadyHeldForTheNextEpoch) {
  add_device(ChatDevice{std::string(kThisDevice), "usr_a"});
  raw_room("g-1", "group", "usr_a");
  raw_member("g-1", "usr_a");
  auto waiting = generate_room_key();
  // A key for epoch 1 is in the keyring while the room still stands at 0. The rotation has to
  // adopt it, because store_room_key_once would refuse a different one for that epoch.
  ASSERT_TRUE(store_room_key_once(*keyring, "g-1", 1, waiting.view()));
  EXPECT_TRUE(rotate_room_key(*ctx, pool, "g-1", kThisDevice).empty());  // nobody else to tell
  EXPECT_EQ(load_room_key(*keyring, "g-1", 1), waiting);
  // An empty list is also what a refused rotation returns, so the epoch having moved to 1 is the
  // proof that this one took place.
  EXPECT_EQ(one("SELECT key_epoch FROM chat_rooms WHERE id = 'g-1'"), "1");
}

// The relay and the roster check react to the same departure at once: one key per epoch, one epoch up.
TEST_F(RoomKeys, ConcurrentRotationsOfOneRoomGiveOneKeyPerEpoch) {
  ChatDevice here{std::string(kThisDevice), "usr_a"}, b1{"b1", "usr_b"};
  add_device(here);
  add_device(b1);
  raw_room("g-1", "group", "usr_a");
  raw_member("g-1", "usr_a");
  raw_member("g-1", "usr_b");
  // Sized before the threads start, so each thread assigns its own element and the vector itself
  // never changes under them.
  std::vector<std::vector<local_sync::SyncMessage>> got(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = rotate_room_key(*ctx, pool, "g-1", kThisDevice); });
  for (auto& th : threads) th.join();
  const auto epochs = std::stoi(one("SELECT key_epoch FROM chat_rooms WHERE id = 'g-1'"));
  // Four calls move the room from 0 to 4, one epoch each. Two threads reading the same epoch
  // before either wrote it would leave a lower number.
  EXPECT_EQ(epochs, 4);
  // Every message of an epoch carries that epoch's one stored key.
  for (const auto& list : got) {
    // b1 is the one other device, so each rotation has one message. Which thread got which epoch
    // is left open; the epoch in the message says which stored key to compare with.
    ASSERT_EQ(list.size(), 1u);
    const auto* p = list[0].get<local_sync::MessageKind::ChatRoomKey>();
    auto opened = open_room_key(b1.secret.view(), p->sealed_key_b64);
    ASSERT_TRUE(opened);
    EXPECT_EQ(load_room_key(*keyring, "g-1", static_cast<std::uint64_t>(p->epoch)), *opened) << p->epoch;
  }
}

// Room and device ids can come from peers (a room made from a received envelope, a directory row):
// a line that names them stays one line whatever they hold.
TEST_F(RoomKeys, PeerIdsInALogLineCannotStartALineOfTheirOwn) {
  // The ids carry line breaks, a carriage return and terminal escape bytes, followed by text made
  // to look like a log line of the program.
  const std::string room = "g-1\n[LocalSync] forged\r\x1b[2K";
  const std::string device = "b4\n[chat] forged\x7f\xc2\x85";
  add_device(ChatDevice{std::string(kThisDevice), "usr_a"});
  // A device that cannot be sealed to is what makes the rotation write a line at all, and that
  // line names both the room and the device.
  add_device(ChatDevice{device, "usr_b"}, true, base64_encode(std::string(32, '\0')));
  raw_room(room, "group", "usr_a");
  raw_member(room, "usr_a");
  raw_member(room, "usr_b");

  ::testing::internal::CaptureStderr();
  (void)rotate_room_key(*ctx, pool, room, kThisDevice);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  EXPECT_EQ(err.find('\r'), std::string::npos) << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
  EXPECT_NE(err.find("g-1\\x0a[LocalSync] forged\\x0d\\x1b[2K for member device b4\\x0a[chat] forged\\x7f\\u{85}:"),
            std::string::npos)
      << err;
}

// Which received keys are taken: a verified active member of a known room may pass on a key of the
// current or an older epoch, only the issuer starts a newer one; a room not known here takes a key
// once from any verified device; a different held key stays unless the issuer replaces it while no
// message is sealed at that epoch. The room's epoch follows every key taken.
TEST_F(RoomKeys, ReceivedKeysTakenAndRefused) {
  ChatDevice here{std::string(kThisDevice), "usr_b"}, issuer{"a2", "usr_a"}, member{"c1", "usr_c"},
      unverified{"c2", "usr_c"}, outsider{"d1", "usr_d"}, gone{"e1", "usr_e"};
  for (const auto* d : {&here, &issuer, &member, &outsider, &gone}) add_device(*d);
  add_device(unverified, false);
  // take_room_key opens the frame with this device's secret from the keyring, so the secret must
  // be the one that matches the public key the offered keys are sealed to.
  ASSERT_TRUE(crypto::keyring_set_bytes(*keyring, crypto::kAppService, crypto::kSyncDeviceSecretAccount,
                                        here.secret.view()));
  // What the keyring holds for the frame's epoch beforehand: nothing, the very key that is
  // offered, or a different one.
  enum class Held { None, Same, Other };
  struct Case {
    const char* name;
    std::optional<const char*> room_kind;  // none: the room is not known here
    const ChatDevice* from;
    std::int64_t epoch;                    // the room stands at epoch 1
    Held held;
    std::optional<std::int64_t> message_epoch;
    KeyReceipt receipt;
    bool offered_kept;                     // the offered key is the one held afterwards
    std::string key_epoch;                 // the room's epoch afterwards
    std::string for_device = std::string(kThisDevice);
  };
  // Three rows show when the issuer may replace a held key at epoch 1: with no message, or with
  // one sealed at epoch 0 only, the offered key is stored; with a message sealed at epoch 1 the
  // local key stays, since replacing it would make that message unreadable.
  const Case cases[] = {
      {"issuer, newer epoch", "group", &issuer, 2, Held::None, std::nullopt, KeyReceipt::Stored, true, "2"},
      {"member, newer epoch", "group", &member, 2, Held::None, std::nullopt, KeyReceipt::Refused, false, "1"},
      {"member, current epoch", "group", &member, 1, Held::None, std::nullopt, KeyReceipt::Stored, true, "1"},
      {"member, older epoch", "group", &member, 0, Held::None, std::nullopt, KeyReceipt::Stored, true, "1"},
      {"unverified member device", "group", &unverified, 1, Held::None, std::nullopt, KeyReceipt::Refused, false, "1"},
      {"verified device of a non-member", "group", &outsider, 1, Held::None, std::nullopt, KeyReceipt::Refused, false, "1"},
      {"member who left", "group", &gone, 1, Held::None, std::nullopt, KeyReceipt::Refused, false, "1"},
      {"device not in the directory", "group", nullptr, 1, Held::None, std::nullopt, KeyReceipt::Refused, false, "1"},
      {"for another device", "group", &issuer, 1, Held::None, std::nullopt, KeyReceipt::Refused, false, "1", "other"},
      {"the organization room", "org", &issuer, 1, Held::None, std::nullopt, KeyReceipt::Refused, false, "1"},
      {"the same key again", "group", &member, 1, Held::Same, std::nullopt, KeyReceipt::AlreadyHeld, true, "1"},
      {"issuer, epoch unused", "group", &issuer, 1, Held::Other, std::nullopt, KeyReceipt::Stored, true, "1"},
      {"issuer, only another epoch used", "group", &issuer, 1, Held::Other, 0, KeyReceipt::Stored, true, "1"},
      {"issuer, epoch used", "group", &issuer, 1, Held::Other, 1, KeyReceipt::KeptLocal, false, "1"},
      {"member, another key, epoch unused", "group", &member, 1, Held::Other, std::nullopt, KeyReceipt::KeptLocal, false,
       "1"},
      {"room not known here (G5)", std::nullopt, &outsider, 0, Held::None, std::nullopt, KeyReceipt::Stored, true, ""},
      {"room not known here, another key held", std::nullopt, &issuer, 0, Held::Other, std::nullopt,
       KeyReceipt::KeptLocal, false, ""},
      {"direct room, smaller user starts an epoch", "direct", &issuer, 2, Held::None, std::nullopt, KeyReceipt::Stored,
       true, "2"},
      {"direct room, larger user starts an epoch", "direct", &member, 2, Held::None, std::nullopt, KeyReceipt::Refused,
       false, "1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A room id for each case keeps its rows and keyring entries apart from the others, as all
    // cases share one database and one keyring.
    const std::string room = "r-" + std::to_string(n++);
    if (c.room_kind) {
      // usr_a is the creator and also the smallest member id, so a2 is the issuer's device in the
      // group rows and in the direct rows alike.
      t.sql("INSERT INTO chat_rooms (id, kind, created_by, key_epoch) VALUES ('" + room + "', '" + *c.room_kind +
            "', 'usr_a', 1)");
      for (auto u : {"usr_a", "usr_b", "usr_c"}) raw_member(room, u);
      t.sql("INSERT INTO chat_room_members (id, room_id, user_id, left_at) VALUES ('gone-" + room + "', '" + room +
            "', 'usr_e', '2026-12-01T00:00:00Z')");
    }
    if (c.message_epoch)
      t.sql("INSERT INTO chat_messages (id, room_id, sender_user_id, kind, body, sent_at, key_epoch) VALUES ('m-" +
            room + "', '" + room + "', 'usr_a', 'text', 'x', '2026-12-19T10:00:00Z', " +
            std::to_string(*c.message_epoch) + ")");
    const auto offered = generate_room_key();
    const auto other = generate_room_key();
    const auto epoch = static_cast<std::uint64_t>(c.epoch);
    if (c.held == Held::Same) {
      ASSERT_TRUE(store_room_key_once(*keyring, room, epoch, offered.view()));
    }
    if (c.held == Held::Other) {
      ASSERT_TRUE(store_room_key_once(*keyring, room, epoch, other.view()));
    }
    // A case without a sender uses the id z9, which no directory row has. The sealing itself is
    // valid in each case, so a refusal comes from the rules about sender, room and epoch.
    local_sync::ChatRoomKeyPayload frame{room, c.epoch, *seal_room_key(here.public_b64(), offered.view()),
                                         c.for_device, c.from ? c.from->id : std::string("z9")};
    // A refused key is still a successful result, with the receipt saying why nothing was stored.
    // An error is kept for frames that cannot be processed, like the garbled one at the end.
    auto got = take_room_key(*ctx, pool, frame, here.id, &reseal_room_epoch);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(static_cast<int>(*got), static_cast<int>(c.receipt));
    const auto now = load_room_key(*keyring, room, epoch);
    // The receipt alone would not show what happened in the keyring, so the held key is read back.
    // It equals the offered one for Stored and for AlreadyHeld.
    if (c.offered_kept)
      EXPECT_EQ(now, offered);
    else
      EXPECT_NE(now, offered);
    if (c.held == Held::Other && !c.offered_kept) {
      EXPECT_EQ(now, other);
    }
    EXPECT_EQ(one("SELECT key_epoch FROM chat_rooms WHERE id = '" + room + "'"), c.key_epoch.empty() ? "<none>" : c.key_epoch);
  }
  // A key that does not open is an error naming the room, and nothing is stored.
  local_sync::ChatRoomKeyPayload garbled{"r-1", 1, "not base64 at all", here.id, member.id};
  t.sql("DELETE FROM chat_messages");
  auto bad = take_room_key(*ctx, pool, garbled, here.id, &reseal_room_epoch);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("could not open a room key for r-1 epoch 1"), std::string::npos) << bad.error();
}

// A request is answered with the room's current key, sealed to the asking device, only for a
// verified device of an active member other than this one; past the first epoch, only by the device
// of the member who issues the room's keys (or of any member where the room has no issuer).
TEST_F(RoomKeys, KeyRequestsAnsweredAndRefused) {
  ChatDevice here{std::string(kThisDevice), "usr_a"}, member{"c1", "usr_c"}, unverified{"c2", "usr_c"},
      gone{"e1", "usr_e"}, other{"b1", "usr_b"}, zero{"o1", "usr_0"};
  for (const auto* d : {&here, &member, &gone, &other, &zero}) add_device(*d);
  add_device(unverified, false);
  t.sql("INSERT INTO chat_rooms (id, kind, created_by, key_epoch) VALUES ('g', 'group', 'usr_a', 2)");
  for (auto u : {"usr_a", "usr_c"}) raw_member("g", u);
  t.sql("INSERT INTO chat_room_members (id, room_id, user_id, left_at) VALUES ('gone', 'g', 'usr_e', '2026-12-01')");
  t.sql("INSERT INTO chat_rooms (id, kind, created_by, key_epoch) VALUES ('keyless', 'group', 'usr_a', 0)");
  for (auto u : {"usr_a", "usr_c"}) raw_member("keyless", u);
  // usr_c's group: this device holds its keys as a member. The room moved on once, and its member
  // usr_e left on usr_c's device, which this device has not heard of yet.
  t.sql("INSERT INTO chat_rooms (id, kind, created_by, key_epoch) VALUES ('theirs', 'group', 'usr_c', 1), "
        "('theirs-new', 'group', 'usr_c', 0), ('no-issuer', 'group', NULL, 1)");
  for (auto room : {"theirs", "theirs-new", "no-issuer"})
    for (auto u : {"usr_a", "usr_b", "usr_c", "usr_e"}) raw_member(room, u);
  // A direct room past its first epoch: usr_a issues it, the smaller id; the same pair the other way round.
  t.sql("INSERT INTO chat_rooms (id, kind, created_by, key_epoch) VALUES ('d-mine', 'direct', NULL, 1), "
        "('d-theirs', 'direct', NULL, 1)");
  // usr_a is smaller than usr_c and so issues d-mine, while usr_0 is smaller than usr_a and issues
  // d-theirs. Both rooms are at epoch 1, where that difference decides.
  for (auto u : {"usr_a", "usr_c"}) raw_member("d-mine", u);
  for (auto u : {"usr_a", "usr_0"}) raw_member("d-theirs", u);
  const auto current = generate_room_key();
  // Both epochs are held and have different keys, so an answer with the older one would be noticed
  // when it is opened below.
  ASSERT_TRUE(store_room_key_once(*keyring, "g", 1, generate_room_key().view()));
  ASSERT_TRUE(store_room_key_once(*keyring, "g", 2, current.view()));
  // The rooms that can be answered share one key value, so a single comparison at the end serves
  // all cases.
  for (auto room : {"theirs", "no-issuer", "d-mine", "d-theirs"})
    ASSERT_TRUE(store_room_key_once(*keyring, room, 1, current.view()));
  ASSERT_TRUE(store_room_key_once(*keyring, "theirs-new", 0, current.view()));
  struct Case {
    const char* name;
    std::string room;
    const ChatDevice* from;
    std::optional<std::int64_t> answered_epoch;
  };
  const ChatDevice nobody{"z9", "usr_z"};
  // "theirs" and "theirs-new" differ in epoch. At epoch 0 nobody has been shut out by a rotation,
  // so any member holding the key may answer. At epoch 1 this device may not have heard of a later
  // departure, as with usr_e, who still looks active here, so it leaves the answer to usr_c's
  // device.
  const Case cases[] = {{"a verified member device", "g", &member, 2},
                        {"this device itself", "g", &here, std::nullopt},
                        {"an unverified device", "g", &unverified, std::nullopt},
                        {"a member who left", "g", &gone, std::nullopt},
                        {"a device not in the directory", "g", &nobody, std::nullopt},
                        {"a room whose key is not held", "keyless", &member, std::nullopt},
                        {"another member's group past its first epoch", "theirs", &gone, std::nullopt},
                        {"the same for a member who stayed", "theirs", &other, std::nullopt},
                        {"another member's group at its first epoch", "theirs-new", &other, 0},
                        {"a group without an issuer past its first epoch", "no-issuer", &other, 1},
                        {"a direct room this member issues", "d-mine", &member, 1},
                        {"a direct room the other member issues", "d-theirs", &zero, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A refusal is an empty answer without a reason, so the case name is what tells which rule was
    // meant to apply.
    auto answer = answer_room_key_request(pool, *keyring, {c.room, c.from->id}, here.id);
    ASSERT_EQ(answer.has_value(), c.answered_epoch.has_value());
    if (!answer) continue;
    const auto* key = answer->get<local_sync::MessageKind::ChatRoomKey>();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->epoch, *c.answered_epoch) << "the current epoch";
    EXPECT_EQ(key->for_device_id, c.from->id);
    EXPECT_EQ(key->sender_device_id, here.id);
    // Opening with the asking device's own secret proves that the answer was sealed to that
    // device, and comparing with `current` that it is the key of the room's present epoch.
    EXPECT_EQ(open_room_key(c.from->secret.view(), key->sealed_key_b64), current);
  }
}

}  // namespace
}  // namespace kalvoro::chat
