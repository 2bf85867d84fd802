// A direct room opened first by the member whose user id sorts later: the opener's device asks for
// the room's key, the partner's device opens the room on that request and issues epoch 0, and the
// opener's stand-in key gives way, with what it sealed sealed again. Each device is a data folder of
// its own with a real database and keyring; frames pass between them as the LAN would carry them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crypto/crypto_state.hpp"
#include "domains/chat/apply.hpp"
#include "domains/chat/key_frames.hpp"
#include "domains/chat/messages.hpp"
#include "domains/chat/outbox.hpp"
#include "domains/chat/sealed_rows.hpp"
#include "chat_side.hpp"

namespace kalvoro::chat {
namespace {

using local_sync::ChatEnvelopePayload;
using local_sync::ChatRoomKeyPayload;
using local_sync::ChatRoomKeyRequestPayload;
using local_sync::MessageKind;
using local_sync::SyncMessage;
using testing::ChatSide;
using testing::Rows;

// Ann ("usr_a") sorts before Ben ("usr_b"), so Ann's devices issue the keys of their direct room.
// Cat is a third member; Ned's device is verified but Ned is no active member of the practice.
class DirectRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* s : {&a, &b, &b2, &c, &n})
      for (auto* o : {&a, &b, &b2, &c, &n}) s->knows(*o, o != &b2);
    for (auto* s : {&a, &b, &b2, &c, &n}) {
      ASSERT_TRUE(crypto::keyring_set_bytes(*s->keyring, crypto::kAppService, crypto::kSyncDeviceSecretAccount,
                                            s->secret));
      s->sql("INSERT INTO org_member_mirror (qv_user_id, email, display_name, role, status, last_synced_at) VALUES "
             "('usr_a', 'a@x', 'A', 'owner', 'active', '2026-12-19'), ('usr_b', 'b@x', 'B', 'member', 'active', "
             "'2026-12-19'), ('usr_c', 'c@x', 'C', 'member', 'active', '2026-12-19'), ('usr_n', 'n@x', 'N', "
             "'member', 'removed', '2026-12-19')");
    }
    room = direct_room_id("usr_a", "usr_b");
  }

  static SyncMessage request(const std::string& room_id, const ChatSide& from) {
    return SyncMessage::make<MessageKind::ChatRoomKeyRequest>(ChatRoomKeyRequestPayload{room_id, from.device});
  }
  static std::vector<ChatRoomKeyPayload> keys_in(const std::vector<SyncMessage>& messages) {
    std::vector<ChatRoomKeyPayload> out;
    for (const auto& m : messages)
      if (const auto* k = m.get<MessageKind::ChatRoomKey>()) out.push_back(*k);
    return out;
  }
  static std::vector<ChatEnvelopePayload> envelopes_in(const std::vector<SyncMessage>& messages) {
    std::vector<ChatEnvelopePayload> out;
    for (const auto& m : messages)
      if (const auto* e = m.get<MessageKind::ChatEnvelope>()) out.push_back(*e);
    return out;
  }
  // The frame of `keys` addressed to `side`'s device, as a message.
  static SyncMessage key_for(const std::vector<ChatRoomKeyPayload>& keys, const ChatSide& side) {
    for (const auto& k : keys)
      if (k.for_device_id == side.device) return SyncMessage::make<MessageKind::ChatRoomKey>(k);
    ADD_FAILURE() << "no key for " << side.device;
    return {};
  }
  static std::vector<std::string> bodies(ChatSide& side, const std::string& room_id) {
    std::vector<std::string> out;
    auto page = list_message_views(*side.keyring, side.pool, room_id, std::nullopt, 50);
    EXPECT_TRUE(page) << page.error();
    for (const auto& m : page ? *page : std::vector<ChatMessageView>{})
      out.push_back(m.body.value_or(m.body_unavailable ? "<unavailable>" : "<none>"));
    std::reverse(out.begin(), out.end());  // oldest first
    return out;
  }
  static Result<bool> apply(ChatSide& to, const ChatEnvelopePayload& e) {
    return to.applies(e);
  }
  std::string rooms_on(ChatSide& side) { return side.one("SELECT COUNT(*) FROM chat_rooms WHERE kind = 'direct'"); }

  ChatSide a{"a1000000000000000000000000000000", "usr_a"}, b{"b1000000000000000000000000000000", "usr_b"},
      b2{"b2000000000000000000000000000000", "usr_b"}, c{"c1000000000000000000000000000000", "usr_c"},
      n{"e1000000000000000000000000000000", "usr_n"};
  std::string room;
};

TEST_F(DirectRequests, OnlyTheRightRequesterOpensTheRoomOnTheIssuersDevice) {
  struct Case {
    const char* name;
    ChatSide* at;
    std::string room_id;
    std::string from;
  };
  const Case refused[] = {
      {"another room id", &a, direct_room_id("usr_b", "usr_c"), b.device},
      {"an id that is no direct room", &a, "g-1", b.device},
      {"a third member asking for the pair's room", &a, room, c.device},
      {"an unverified device of the partner", &a, room, b2.device},
      {"a practice member who is not active", &a, direct_room_id("usr_a", "usr_n"), n.device},
      {"a device not in the directory", &a, room, "d9000000000000000000000000000000"},
      {"this device's own request", &a, room, a.device},
      {"the device of the member who does not issue", &b, room, a.device},
  };
  for (const auto& k : refused) {
    SCOPED_TRACE(k.name);
    auto out = take_room_key_message(*k.at->ctx, k.at->pool,
                                     SyncMessage::make<MessageKind::ChatRoomKeyRequest>(
                                         ChatRoomKeyRequestPayload{k.room_id, k.from}),
                                     k.at->device, false);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(rooms_on(*k.at), "0");
    EXPECT_EQ(k.at->one("SELECT COUNT(*) FROM chat_room_members WHERE room_id != 'org'"), "0");
    EXPECT_FALSE(load_room_key(*k.at->keyring, k.room_id, 0));
  }

  auto out = take_room_key_message(*a.ctx, a.pool, request(room, b), a.device, false);
  const auto keys = keys_in(out);
  ASSERT_EQ(keys.size(), 1u) << "the partner's one verified device; none for this device itself";
  EXPECT_EQ(keys[0].room_id, room);
  EXPECT_EQ(keys[0].epoch, 0);
  EXPECT_EQ(keys[0].for_device_id, b.device);
  EXPECT_EQ(keys[0].sender_device_id, a.device);
  const auto key = load_room_key(*a.keyring, room, 0);
  ASSERT_TRUE(key);
  EXPECT_EQ(open_room_key(b.secret.view(), keys[0].sealed_key_b64), *key);
  EXPECT_EQ(a.rows("SELECT kind, title IS NULL, created_by IS NULL, key_epoch FROM chat_rooms WHERE id = '" + room + "'"),
            (Rows{{"direct", "1", "1", "0"}}));
  EXPECT_EQ(a.rows("SELECT user_id, role, left_at IS NULL FROM chat_room_members WHERE room_id = '" + room +
                   "' ORDER BY user_id"),
            (Rows{{"usr_a", "member", "1"}, {"usr_b", "member", "1"}}));

  // The room is known now: a request is answered as any other, with the key already issued.
  const auto again = keys_in(take_room_key_message(*a.ctx, a.pool, request(room, b), a.device, false));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(open_room_key(b.secret.view(), again[0].sealed_key_b64), *key);
  EXPECT_EQ(rooms_on(a), "1");
}

TEST_F(DirectRequests, ARoomTheIssuersDeviceAlreadyKnowsIsAnsweredAsBefore) {
  ASSERT_TRUE(get_or_create_direct_room(a.call(), "usr_b"));
  const auto key = load_room_key(*a.keyring, room, 0);
  ASSERT_TRUE(key);
  const Rows members = a.rows("SELECT id, user_id, left_at FROM chat_room_members ORDER BY id");
  const auto answered = keys_in(take_room_key_message(*a.ctx, a.pool, request(room, b), a.device, false));
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(open_room_key(b.secret.view(), answered[0].sealed_key_b64), *key);
  EXPECT_EQ(a.rows("SELECT id, user_id, left_at FROM chat_room_members ORDER BY id"), members);

  // A room Ben has left on this device is not opened again by his request.
  a.sql("UPDATE chat_room_members SET left_at = '2026-12-19' WHERE user_id = 'usr_b'");
  EXPECT_TRUE(take_room_key_message(*a.ctx, a.pool, request(room, b), a.device, false).empty());
  EXPECT_EQ(a.one("SELECT left_at FROM chat_room_members WHERE user_id = 'usr_b'"), "2026-12-19");
}

// Ben opens the room and writes at once; his first envelope cannot open on Ann's device. His request
// opens the room there, Ann's key replaces his stand-in, and the message goes again sealed under it.
TEST_F(DirectRequests, TheLaterOpenersFirstMessageReachesThePartnerOnceTheKeyArrives) {
  auto opened = get_or_create_direct_room(b.call(), "usr_a");
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_EQ(opened->id, room);
  ASSERT_EQ(b.lan.room_keys.size(), 1u) << "the opener asks for the room's key";
  const auto* asked = b.lan.room_keys[0].get<MessageKind::ChatRoomKeyRequest>();
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->room_id, room);
  EXPECT_EQ(asked->requesting_device_id, b.device);
  const auto stand_in = load_room_key(*b.keyring, room, 0);
  ASSERT_TRUE(stand_in);

  ASSERT_TRUE(send_message(b.call(), {room, "text", "a word in private", std::nullopt}));
  const ChatEnvelopePayload first = b.lan.dispatched.back();
  EXPECT_EQ(first.targets, std::vector<std::string>{a.device});
  auto early = apply(a, first);
  EXPECT_TRUE(!early || !*early) << "no key for it there yet";
  EXPECT_EQ(rooms_on(a), "0");

  const auto issued = keys_in(take_room_key_message(*a.ctx, a.pool, b.lan.room_keys[0], a.device, false));
  const auto resent = envelopes_in(take_room_key_message(*b.ctx, b.pool, key_for(issued, b), b.device, false));
  const auto key = load_room_key(*b.keyring, room, 0);
  ASSERT_TRUE(key);
  EXPECT_EQ(key, load_room_key(*a.keyring, room, 0));
  EXPECT_NE(key, stand_in);
  EXPECT_EQ(bodies(b, room), std::vector<std::string>{"a word in private"}) << "sealed again under the new key";

  ASSERT_EQ(resent.size(), 1u) << "the waiting envelope goes again at once";
  EXPECT_EQ(resent[0].message_id, first.message_id);
  EXPECT_EQ(resent[0].targets, std::vector<std::string>{a.device});
  auto applied = apply(a, resent[0]);
  ASSERT_TRUE(applied && *applied) << (applied ? "not applied" : std::string(applied.error()));
  EXPECT_EQ(bodies(a, room), std::vector<std::string>{"a word in private"});
  // The outbox still holds it until Ann's device acknowledges it; then the resend has nothing.
  ASSERT_TRUE(clear_outbox_entry(b.pool, first.message_id, a.device));
  EXPECT_EQ(b.one("SELECT COUNT(*) FROM chat_outbox"), "0");

  ASSERT_TRUE(send_message(a.call(), {room, "text", "gladly", std::nullopt}));
  applied = apply(b, a.lan.dispatched.back());
  ASSERT_TRUE(applied && *applied) << (applied ? "not applied" : std::string(applied.error()));
  EXPECT_EQ(bodies(b, room), (std::vector<std::string>{"a word in private", "gladly"}));
}

// Ann's device opened the room on Ben's request, but its answer was lost on the way (the session
// dropped for a new network key): Ben still seals under his stand-in, which does not open under
// Ann's key. Ann's device answers such an envelope with its key for Ben's device, which replaces the
// stand-in and sends the message again; an envelope Ben cannot open is answered by his asking.
TEST_F(DirectRequests, AnEnvelopeUnderAStandInWhoseReplacementWasLostBringsTheIssuersKey) {
  ASSERT_TRUE(get_or_create_direct_room(b.call(), "usr_a"));
  const auto stand_in = load_room_key(*b.keyring, room, 0);
  ASSERT_TRUE(stand_in);
  ASSERT_FALSE(keys_in(take_room_key_message(*a.ctx, a.pool, b.lan.room_keys[0], a.device, false)).empty());
  const auto issuer_key = load_room_key(*a.keyring, room, 0);
  ASSERT_TRUE(issuer_key);
  ASSERT_NE(issuer_key, stand_in);

  ASSERT_TRUE(send_message(b.call(), {room, "text", "a word in private", std::nullopt}));
  const ChatEnvelopePayload first = b.lan.dispatched.back();
  auto taken = take_chat_envelope(*a.ctx, a.pool, first, a.device);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(*taken, local_sync::EnvelopeTaken::KeyDiffers);
  EXPECT_TRUE(bodies(a, room).empty());

  const auto answer = answer_unopened_envelope(*a.ctx, a.pool, first, a.device);
  const auto offered = keys_in(answer);
  ASSERT_EQ(answer.size(), 1u);
  ASSERT_EQ(offered.size(), 1u) << "the issuer's key, for the sender's device only";
  EXPECT_EQ(offered[0].for_device_id, b.device);
  const auto resent = envelopes_in(take_room_key_message(*b.ctx, b.pool, key_for(offered, b), b.device, false));
  EXPECT_EQ(load_room_key(*b.keyring, room, 0), issuer_key);
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0].message_id, first.message_id);
  auto applied = apply(a, resent[0]);
  ASSERT_TRUE(applied && *applied) << (applied ? "not applied" : std::string(applied.error()));
  EXPECT_EQ(bodies(a, room), std::vector<std::string>{"a word in private"});

  // The other way round: Ben's device, not the issuer's, asks for the room's key.
  const auto asked = answer_unopened_envelope(*b.ctx, b.pool, first, b.device);
  ASSERT_EQ(asked.size(), 1u);
  const auto* request = asked[0].get<MessageKind::ChatRoomKeyRequest>();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->room_id, room);
  EXPECT_EQ(request->requesting_device_id, b.device);

  // An envelope whose sealed row is not even a ciphertext stays an error.
  auto garbled = first;
  garbled.sealed_row_b64 = "not base64 !";
  EXPECT_FALSE(take_chat_envelope(*a.ctx, a.pool, garbled, a.device));
}

// The issuer's different key takes the stand-in's place only while every message sealed under the
// stand-in is the opener's own; a message of the partner's keeps the held key.
TEST_F(DirectRequests, AStandInKeyGivesWayOnlyWhileTheOpenersOwnMessagesUseIt) {
  struct Case {
    const char* name;
    const char* sender;  // of a message at epoch 0, or none
    KeyReceipt receipt;
  };
  const Case cases[] = {{"no message yet", nullptr, KeyReceipt::Stored},
                        {"only the opener's message", "usr_b", KeyReceipt::Stored},
                        {"a message of the partner's", "usr_a", KeyReceipt::KeptLocal}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ChatSide opener{b.device, "usr_b"};
    opener.secret = b.secret;
    for (auto* o : {&a, &opener}) opener.knows(*o);
    ASSERT_TRUE(crypto::keyring_set_bytes(*opener.keyring, crypto::kAppService, crypto::kSyncDeviceSecretAccount,
                                          opener.secret));
    ASSERT_TRUE(get_or_create_direct_room(opener.call(), "usr_a"));
    const auto stand_in = load_room_key(*opener.keyring, room, 0);
    ASSERT_TRUE(stand_in);
    if (k.sender)
      opener.sql("INSERT INTO chat_messages (id, room_id, sender_user_id, kind, body, sent_at, key_epoch) VALUES "
                 "('m1', '" + room + "', '" + k.sender + "', 'text', '" +
                 *seal_message_body(stand_in->view(), room, "hi") + "', '2026-12-19T10:00:00Z', 0)");
    const auto issuer_key = generate_room_key();
    const ChatRoomKeyPayload frame{room, 0, *seal_room_key(b.public_b64(), issuer_key.view()), opener.device,
                                   a.device};
    auto taken = take_room_key(*opener.ctx, opener.pool, frame, opener.device, &reseal_room_epoch);
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(*taken, k.receipt);
    const bool replaced = k.receipt == KeyReceipt::Stored;
    EXPECT_EQ(load_room_key(*opener.keyring, room, 0), replaced ? issuer_key : *stand_in);
    if (k.sender) {
      EXPECT_EQ(bodies(opener, room), std::vector<std::string>{"hi"});
    }
  }

  // In a group the rule is as before: any message at the epoch keeps the held key.
  const std::string group = "g-1";
  b.sql("INSERT INTO chat_rooms (id, kind, created_by) VALUES ('g-1', 'group', 'usr_a')");
  for (const auto* u : {"usr_a", "usr_b"})
    b.sql(std::string("INSERT INTO chat_room_members (id, room_id, user_id) VALUES ('g-1:") + u + "', 'g-1', '" + u + "')");
  const auto held = generate_room_key();
  ASSERT_TRUE(store_room_key_once(*b.keyring, group, 0, held.view()));
  b.sql("INSERT INTO chat_messages (id, room_id, sender_user_id, kind, body, sent_at, key_epoch) VALUES ('g1', 'g-1', "
        "'usr_b', 'text', '" + *seal_message_body(held.view(), group, "mine") + "', '2026-12-19T10:00:00Z', 0)");
  const auto other = generate_room_key();
  auto taken = take_room_key(*b.ctx, b.pool, {group, 0, *seal_room_key(b.public_b64(), other.view()), b.device, a.device},
                             b.device, &reseal_room_epoch);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(*taken, KeyReceipt::KeptLocal);
  EXPECT_EQ(load_room_key(*b.keyring, group, 0), held);
}

}  // namespace
}  // namespace kalvoro::chat
