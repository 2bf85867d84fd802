// Received chat envelopes between data folders, each with its own database and keyring, the
// envelopes built by the sending folder's real code: every order of arrival ends in the same rows,
// each check of the receive path in its order, the bindings that keep one member from writing as
// another, and a removal that moves the room to an epoch the removed member never gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "crypto/crypto_state.hpp"
#include "domains/chat/apply.hpp"
#include "domains/chat/messages.hpp"
#include "domains/chat/outbox.hpp"
#include "domains/chat/sealed_rows.hpp"
#include "chat_side.hpp"

namespace kalvoro::chat {
namespace {

using local_sync::ChatEnvelopePayload;
using testing::ChatSide;
using testing::Rows;

constexpr std::string_view kThumbs = "\xF0\x9F\x91\x8D";

// Alice's folder, where the group is made, and Bob's, which has only its key.
class BetweenFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* s : {&a, &b, &c})
      for (auto* o : {&a, &b, &c}) s->knows(*o);
    auto made = create_group_room(a.call(), "Lab", {"usr_b", "usr_c"});
    ASSERT_TRUE(made) << made.error();
    room = made->id;
    a.give_key(b, room, 0);
    a.give_key(c, room, 0);
  }

  ChatEnvelopePayload envelope(ChatSide& from, const std::string& id, std::string_view kind, std::string_view table) {
    auto built = build_chat_envelope(*from.keyring, from.pool, id, room, from.device, kind, table);
    EXPECT_TRUE(built && *built) << (built ? std::string("no envelope") : std::string(built.error()));
    return built && *built ? **built : ChatEnvelopePayload{};
  }
  std::string sealed(ChatSide& side, const std::string& text, std::uint64_t epoch = 0) {
    return *seal_message_body(load_room_key(*side.keyring, room, epoch)->view(), room, text);
  }
  Result<bool> apply(ChatSide& to, const ChatEnvelopePayload& e) {
    return to.applies(e);
  }
  // The rows that must agree, without the stamps each device keeps for itself.
  Rows state(ChatSide& s) {
    Rows out;
    for (const auto* q :
         {"SELECT id, kind, title, key_epoch FROM chat_rooms WHERE kind != 'org' ORDER BY id",
          "SELECT id, user_id, role, left_at IS NULL FROM chat_room_members ORDER BY id",
          "SELECT id, room_id, sender_user_id, kind, COALESCE(body, '-'), sent_at, COALESCE(edited_at, '-'), "
          "COALESCE(deleted_at, '-'), is_deleted, key_epoch, created_at, updated_at FROM chat_messages ORDER BY id",
          "SELECT id, message_id, user_id, emoji, is_deleted FROM chat_message_reactions ORDER BY id",
          "SELECT id, user_id, last_read_at FROM chat_read_state ORDER BY id",
          "SELECT message_id, body FROM chat_messages_fts ORDER BY message_id"}) {
      auto part = s.rows(q);
      out.push_back({q});
      out.insert(out.end(), part.begin(), part.end());
    }
    return out;
  }

  ChatSide a{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "usr_a"}, b{"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "usr_b"},
      c{"cccccccccccccccccccccccccccccccc", "usr_c"};
  std::string room;
};

TEST_F(BetweenFolders, EveryOrderOfArrivalEndsInTheSameRows) {
  auto sent = send_message(a.call(), {room, "text", "first draft", std::nullopt});
  ASSERT_TRUE(sent) << sent.error();
  const std::string m = sent->id;
  std::vector<ChatEnvelopePayload> envs;
  envs.push_back(a.lan.dispatched.at(0));
  a.sql("UPDATE chat_messages SET body = '" + sealed(a, "edited") + "', edited_at = '2026-12-19T10:05:00Z', "
        "updated_at = '2026-12-19 10:05:00' WHERE id = '" + m + "'");
  envs.push_back(envelope(a, m, "edit", "chat_messages"));
  const std::string reaction = reaction_id(m, "usr_a", kThumbs);
  a.sql("INSERT INTO chat_message_reactions (id, message_id, room_id, user_id, emoji) VALUES ('" + reaction + "', '" + m +
        "', '" + room + "', 'usr_a', '" + std::string(kThumbs) + "')");
  envs.push_back(envelope(a, reaction, "reaction", "chat_message_reactions"));
  const std::string read = read_state_id(room, "usr_a");
  a.sql("INSERT INTO chat_read_state (id, room_id, user_id, last_read_at) VALUES ('" + read + "', '" + room +
        "', 'usr_a', '2026-12-19T10:06:00Z')");
  envs.push_back(envelope(a, read, "read_state", "chat_read_state"));
  a.sql("UPDATE chat_messages SET is_deleted = 1, deleted_at = '2026-12-19T10:07:00Z', body = NULL, updated_at = "
        "'2026-12-19 10:07:00' WHERE id = '" + m + "'");
  envs.push_back(envelope(a, m, "delete", "chat_messages"));

  std::vector<int> order(envs.size());
  std::iota(order.begin(), order.end(), 0);
  std::optional<Rows> first;
  int orders = 0;
  do {
    b.sql("DELETE FROM chat_messages; DELETE FROM chat_message_reactions; DELETE FROM chat_read_state; DELETE FROM "
          "chat_room_members; DELETE FROM chat_rooms WHERE kind != 'org'; DELETE FROM chat_messages_fts");
    for (int i : order) {
      // Twice each: a repeated delivery changes nothing more.
      for (int again = 0; again < 2; ++again) {
        auto r = apply(b, envs[i]);
        ASSERT_TRUE(r) << envs[i].kind << ": " << r.error();
      }
    }
    auto now = state(b);
    if (!first)
      first = now;
    else
      ASSERT_EQ(now, *first) << "order " << orders;
    ++orders;
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(orders, 120);
  // Where everything arrived, the message is the tombstone the sender holds, and unsearchable.
  EXPECT_EQ(b.rows("SELECT is_deleted, body IS NULL, edited_at, deleted_at FROM chat_messages"),
            (Rows{{"1", "1", "2026-12-19T10:05:00Z", "2026-12-19T10:07:00Z"}}));
  EXPECT_EQ(b.one("SELECT COUNT(*) FROM chat_messages_fts"), "0");
  EXPECT_EQ(b.rows("SELECT user_id, role FROM chat_room_members ORDER BY user_id"),
            (Rows{{"usr_a", "member"}, {"usr_b", "member"}, {"usr_c", "member"}}));
  EXPECT_EQ(b.rows("SELECT kind, title, created_by IS NULL FROM chat_rooms WHERE id = '" + room + "'"),
            (Rows{{"group", "Lab", "1"}}));
}

TEST_F(BetweenFolders, AMessageAppliedIsReadableAndSearchableThere) {
  auto sent = send_message(a.call(), {room, "text", "see you at noon", std::nullopt});
  ASSERT_TRUE(sent);
  auto applied = apply(b, a.lan.dispatched.at(0));
  ASSERT_TRUE(applied && *applied);
  // An existing message is kept as it is, and its envelope counts as taken: acknowledged, so the
  // sender's outbox lets it go, though nothing changed.
  auto again = take_chat_envelope(*b.ctx, b.pool, a.lan.dispatched.at(0), b.device);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, local_sync::EnvelopeTaken::AlreadyHeld);
  auto page = list_message_views(*b.keyring, b.pool, room, std::nullopt, 50);
  ASSERT_TRUE(page && page->size() == 1u);
  EXPECT_EQ((*page)[0].body, "see you at noon");
  EXPECT_EQ(b.one("SELECT body FROM chat_messages_fts"), "see you at noon");
}

TEST_F(BetweenFolders, ChecksInTheirOrder) {
  auto sent = send_message(a.call(), {room, "text", "hello", std::nullopt});
  ASSERT_TRUE(sent);
  const auto good = a.lan.dispatched.at(0);
  auto other_key = generate_room_key();
  auto reseal = [&](const std::function<void(nlohmann::ordered_json&)>& change) {
    auto row = *open_sealed_row(load_room_key(*a.keyring, room, 0)->view(), room, good.sealed_row_b64);
    change(row);
    auto e = good;
    e.sealed_row_b64 = *seal_row(load_room_key(*a.keyring, room, 0)->view(), room, row);
    return e;
  };
  struct Row {
    std::string name;
    ChatEnvelopePayload env;
    std::string want;  // "ignored" or the error
  };
  std::vector<Row> rows_;
  auto with = [&](std::string name, auto change, std::string want) {
    auto e = good;
    change(e);
    rows_.push_back({std::move(name), std::move(e), std::move(want)});
  };
  with("unknown kind", [](auto& e) { e.kind = "member"; }, "ignored");
  with("no key for the epoch", [](auto& e) { e.key_epoch = 7; }, "key lacking");
  with("sealed under another key", [&](auto& e) {
    e.sealed_row_b64 = *seal_row(other_key.view(), room, nlohmann::ordered_json::object());
  }, "key differs");
  with("not an object", [&](auto& e) {
    e.sealed_row_b64 = *seal_row(load_room_key(*a.keyring, room, 0)->view(), room, nlohmann::ordered_json::array());
  }, "sealed chat row is not a JSON object");
  rows_.push_back({"another room", reseal([](auto& r) { r["room_id"] = "elsewhere"; }),
                   "sealed chat row names a different room"});
  rows_.push_back({"another id", reseal([](auto& r) { r["id"] = "m-other"; }),
                   "sealed chat row id does not match the envelope"});
  with("unknown sender device", [](auto& e) { e.sender_device_id = "dddd"; }, "ignored");
  rows_.push_back({"author is not the sender", reseal([](auto& r) { r["sender_user_id"] = "usr_b"; }), "ignored"});
  for (const auto& r : rows_) {
    auto got = take_chat_envelope(*b.ctx, b.pool, r.env, b.device);
    if (r.want == "ignored" || r.want == "key lacking" || r.want == "key differs") {
      ASSERT_TRUE(got) << r.name << ": " << got.error();
      const auto want = r.want == "ignored"       ? local_sync::EnvelopeTaken::Ignored
                        : r.want == "key lacking" ? local_sync::EnvelopeTaken::KeyLacking
                                                  : local_sync::EnvelopeTaken::KeyDiffers;
      EXPECT_EQ(*got, want) << r.name;
    } else {
      ASSERT_FALSE(got) << r.name;
      EXPECT_EQ(got.error(), r.want) << r.name;
    }
    EXPECT_EQ(b.one("SELECT COUNT(*) FROM chat_rooms WHERE id = '" + room + "'"), "0") << r.name;
  }
}

// One member may not edit, delete, react or mark read as another, nor reuse another's row id.
TEST_F(BetweenFolders, RowsAreBoundToTheirAuthorsAndTheirIds) {
  auto sent = send_message(a.call(), {room, "text", "alice's words", std::nullopt});
  ASSERT_TRUE(sent);
  ASSERT_TRUE(apply(b, a.lan.dispatched.at(0)));
  // Carol holds the message too and forges rows under her own name for Alice's id.
  ASSERT_TRUE(apply(c, a.lan.dispatched.at(0)));
  const std::string m = sent->id;
  c.sql("UPDATE chat_messages SET sender_user_id = 'usr_c', body = '" + sealed(c, "carol's words") +
        "', edited_at = '2026-12-19T11:00:00Z' WHERE id = '" + m + "'");
  auto forged_edit = envelope(c, m, "edit", "chat_messages");
  auto r = apply(b, forged_edit);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
  c.sql("UPDATE chat_messages SET is_deleted = 1, body = NULL WHERE id = '" + m + "'");
  r = apply(b, envelope(c, m, "delete", "chat_messages"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
  auto page = list_message_views(*b.keyring, b.pool, room, std::nullopt, 10);
  ASSERT_TRUE(page);
  EXPECT_EQ((*page)[0].body, "alice's words");
  EXPECT_FALSE((*page)[0].is_deleted);

  // A reaction or read position whose id is not the one its columns give is refused.
  const std::string alices = reaction_id(m, "usr_a", kThumbs);
  c.sql("INSERT INTO chat_message_reactions (id, message_id, room_id, user_id, emoji) VALUES ('" + alices + "', '" + m +
        "', '" + room + "', 'usr_c', '" + std::string(kThumbs) + "')");
  EXPECT_EQ(apply(b, envelope(c, alices, "reaction", "chat_message_reactions")).error(),
            "sealed reaction row id does not match its message, user and emoji");
  const std::string alices_read = read_state_id(room, "usr_a");
  c.sql("INSERT INTO chat_read_state (id, room_id, user_id, last_read_at) VALUES ('" + alices_read + "', '" + room +
        "', 'usr_c', '2030-01-01T00:00:00Z')");
  EXPECT_EQ(apply(b, envelope(c, alices_read, "read_state", "chat_read_state")).error(),
            "sealed read-state row id does not match its room and user");
  EXPECT_EQ(b.one("SELECT COUNT(*) FROM chat_message_reactions") + b.one("SELECT COUNT(*) FROM chat_read_state"), "00");
}

TEST_F(BetweenFolders, OnlyVerifiedActiveMembersWriteAndEnvelopesDoNotAddMembers) {
  auto first = send_message(a.call(), {room, "text", "one", std::nullopt});
  ASSERT_TRUE(first);
  ASSERT_TRUE(apply(b, a.lan.dispatched.at(0)));

  // Carol's device loses its verification in Bob's directory.
  ASSERT_TRUE(apply(c, a.lan.dispatched.at(0)));
  auto from_c = send_message(c.call(), {room, "text", "from carol", std::nullopt});
  ASSERT_TRUE(from_c) << from_c.error();
  b.sql("UPDATE org_device_keys SET identity_verified = 0 WHERE id = '" + c.device + "'");
  auto r = apply(b, c.lan.dispatched.at(0));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // Verified again, but departed from the room as Bob's folder knows it.
  b.sql("UPDATE org_device_keys SET identity_verified = 1 WHERE id = '" + c.device + "'");
  b.sql("UPDATE chat_room_members SET left_at = '2026-12-19 09:00:00' WHERE user_id = 'usr_c'");
  r = apply(b, c.lan.dispatched.at(0));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);

  // An envelope of a known room listing one more member adds nobody.
  ASSERT_TRUE(send_message(a.call(), {room, "text", "two", std::nullopt}));
  auto listed = a.lan.dispatched.back();
  listed.member_user_ids.push_back("usr_intruder");
  r = apply(b, listed);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(b.one("SELECT COUNT(*) FROM chat_room_members WHERE user_id = 'usr_intruder'"), "0");
  EXPECT_EQ(b.one("SELECT left_at FROM chat_room_members WHERE user_id = 'usr_c'"), "2026-12-19 09:00:00");
}

TEST_F(BetweenFolders, ANewRoomNeedsItsSenderAmongTheListedMembers) {
  ASSERT_TRUE(send_message(a.call(), {room, "text", "one", std::nullopt}));
  auto e = a.lan.dispatched.at(0);
  e.member_user_ids = {"usr_b", "usr_c"};
  auto r = apply(b, e);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(b.one("SELECT COUNT(*) FROM chat_rooms WHERE id = '" + room + "'"), "0");
  // A departure cannot introduce a room either.
  ASSERT_TRUE(leave_room(a.call(), room));
  const auto left = a.lan.dispatched.back();
  ASSERT_EQ(left.kind, "member_left");
  r = apply(b, left);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
  EXPECT_EQ(b.one("SELECT COUNT(*) FROM chat_rooms WHERE id = '" + room + "'"), "0");
}

// An administrator removes Zed: Zed's folder learns it, gets no key of the next epoch, and only
// Alice's older messages stay readable there.
TEST_F(BetweenFolders, ARemovedMemberNeverGetsTheNextEpoch) {
  ChatSide z{"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", "usr_z"};
  for (auto* s : {&a, &b, &c, &z}) {
    s->knows(z);
    if (s != &z) z.knows(*s);
  }
  ASSERT_TRUE(upsert_membership(*a.ctx, a.pool, room, "usr_z", "member"));
  a.give_key(z, room, 0);
  for (auto* s : {&a, &z})
    s->sql("INSERT INTO org_member_mirror (qv_user_id, email, display_name, role, status, last_synced_at) VALUES "
           "('usr_a', 'a@x', 'A', 'owner', 'active', '2026-12-19'), ('usr_b', 'b@x', 'B', 'member', 'active', "
           "'2026-12-19')");
  ASSERT_TRUE(send_message(a.call(), {room, "text", "before", std::nullopt}));
  ASSERT_TRUE(apply(z, a.lan.dispatched.back()));

  // Bob is no administrator: his removal of Zed is ignored.
  a.sql("UPDATE chat_room_members SET left_at = datetime('now') WHERE room_id = '" + room + "' AND user_id = 'usr_z'");
  auto removal = send_membership_row(*a.keyring, a.pool, room, "usr_z", a.device, "member_removed");
  ASSERT_TRUE(removal && *removal);
  EXPECT_NE(std::find((*removal)->targets.begin(), (*removal)->targets.end(), z.device), (*removal)->targets.end());
  auto by_bob = **removal;
  by_bob.sender_device_id = b.device;
  auto r = apply(z, by_bob);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  r = apply(z, **removal);
  ASSERT_TRUE(r && *r);
  EXPECT_NE(z.one("SELECT left_at FROM chat_room_members WHERE user_id = 'usr_z'"), "<null>");

  auto keys = rotate_room_key(*a.ctx, a.pool, room, a.device);
  std::vector<std::string> to;
  for (const auto& k : keys) to.push_back(k.get<local_sync::MessageKind::ChatRoomKey>()->for_device_id);
  std::sort(to.begin(), to.end());
  EXPECT_EQ(to, (std::vector<std::string>{b.device, c.device}));

  auto after = send_message(a.call(), {room, "text", "after", std::nullopt});
  ASSERT_TRUE(after);
  const auto later = a.lan.dispatched.back();
  EXPECT_EQ(later.key_epoch, 1);
  EXPECT_EQ(std::find(later.targets.begin(), later.targets.end(), z.device), later.targets.end());
  // Relayed to Zed anyway: ignored, no key of epoch 1 there.
  r = apply(z, later);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // Even a copy of the row that reached Zed's folder another way lists as unavailable.
  z.sql("INSERT INTO chat_messages (id, room_id, sender_user_id, kind, body, sent_at, key_epoch) VALUES ('" +
        after->id + "', '" + room + "', 'usr_a', 'text', '" +
        a.one("SELECT body FROM chat_messages WHERE id = '" + after->id + "'") + "', '" + after->sent_at + "', 1)");
  auto page = list_message_views(*z.keyring, z.pool, room, std::nullopt, 10);
  ASSERT_TRUE(page && page->size() == 2u);
  EXPECT_TRUE((*page)[0].body_unavailable);
  EXPECT_EQ((*page)[1].body, "before");
}

// X's new group on A reaches Y on B: the key first, for a room B has never seen, then the first
// envelope makes the room there.
TEST_F(BetweenFolders, ANewGroupsKeyAndFirstMessageReachAnotherFolder) {
  ChatSide y{"yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy", "usr_y"};
  y.knows(a);
  y.knows(y);
  a.knows(y);
  ASSERT_TRUE(crypto::keyring_set_bytes(*y.keyring, crypto::kAppService, crypto::kSyncDeviceSecretAccount, y.secret));
  auto group = create_group_room(a.call(), "Night shift", {"usr_y"});
  ASSERT_TRUE(group);
  auto key = load_room_key(*a.keyring, group->id, 0);
  local_sync::ChatRoomKeyPayload frame{group->id, 0, *seal_room_key(y.public_b64(), key->view()), y.device, a.device};

  // True when the key was stored.
  const auto received = [&](const local_sync::ChatRoomKeyPayload& f) -> Result<bool> {
    auto receipt = take_room_key(*y.ctx, y.pool, f, y.device, &reseal_room_epoch);
    if (!receipt) return fail(receipt.error());
    return *receipt == KeyReceipt::Stored;
  };
  auto for_other = frame;
  for_other.for_device_id = b.device;
  EXPECT_EQ(received(for_other), false);
  auto from_stranger = frame;
  from_stranger.sender_device_id = "unknown-device";
  EXPECT_EQ(received(from_stranger), false);
  EXPECT_FALSE(load_room_key(*y.keyring, group->id, 0));
  auto taken = received(frame);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_TRUE(*taken);
  EXPECT_EQ(load_room_key(*y.keyring, group->id, 0), key);

  ASSERT_TRUE(send_message(a.call(), {group->id, "text", "welcome", std::nullopt}));
  auto applied = apply(y, a.lan.dispatched.back());
  ASSERT_TRUE(applied && *applied);
  auto page = list_message_views(*y.keyring, y.pool, group->id, std::nullopt, 10);
  ASSERT_TRUE(page && page->size() == 1u);
  EXPECT_EQ((*page)[0].body, "welcome");

  // Now that the room is known there, only its issuer's devices may hand it keys.
  y.knows(b);
  auto next = generate_room_key();
  local_sync::ChatRoomKeyPayload from_member{group->id, 1, *seal_room_key(y.public_b64(), next.view()), y.device,
                                             b.device};
  EXPECT_EQ(received(from_member), false);
  EXPECT_FALSE(load_room_key(*y.keyring, group->id, 1));
}

}  // namespace
}  // namespace kalvoro::chat
