// The chat commands' work for the signed-in member on a real database file and keyring, with the LAN
// side recorded: which rooms and memberships one command writes (all or nothing), who makes a new
// room's first key, every refusal in its order with nothing written, and that a committed message
// is answered and shared whatever happens after the commit.
#include <gtest/gtest.h>

#include "domains/chat/chat_ops.hpp"
#include "domains/chat/messages.hpp"
#include "domains/chat/outbox.hpp"
#include "domains/chat/room_keys.hpp"
#include "domains/chat/sealed_rows.hpp"
#include "chat_fixture.hpp"

namespace kalvoro::chat {
namespace {

using testing::ChatDevice;
using testing::ChatFixture;
using testing::RecordingLan;
using testing::Rows;

class ChatOps : public ChatFixture {
 protected:
  // Acts for the named member on this one device. Calls for different users share the database,
  // the keyring and the recorder, so a key made in alice's call is there for bob's too.
  ChatCall as(std::string user) { return ChatCall{*ctx, pool, lan, std::move(user)}; }
  // Everything a refused command must have left alone.
  std::string written() {
    // Six row counts joined by slashes, "0/0/0/0/0/0" on a fresh database. It notices rows added
    // or removed but not rows changed in place, so tests of edits compare the contents instead.
    return one("SELECT (SELECT COUNT(*) FROM chat_rooms) || '/' || (SELECT COUNT(*) FROM chat_room_members) || '/' || "
               "(SELECT COUNT(*) FROM chat_messages) || '/' || (SELECT COUNT(*) FROM chat_outbox) || '/' || (SELECT "
               "COUNT(*) FROM chat_messages_fts) || '/' || (SELECT COUNT(*) FROM sync_changelog)");
  }
  RecordingLan lan;
};

// The id is worked out from the two users and does not depend on who asks. The second call
// therefore finds the first one's room, and the answers are equal in full.
TEST_F(ChatOps, ADirectRoomIsTheSameRoomFromEitherSide) {
  auto from_a = get_or_create_direct_room(as("alice"), "bob");
  ASSERT_TRUE(from_a) << from_a.error();
  auto from_b = get_or_create_direct_room(as("bob"), "alice");
  ASSERT_TRUE(from_b) << from_b.error();
  EXPECT_EQ(from_a->id, direct_room_id("alice", "bob"));
  EXPECT_EQ(*from_a, *from_b);
  EXPECT_EQ(from_a->member_ids, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(from_a->kind, "direct");
  // Both calls announce the room and ask for its key to be sealed, also the second, which found
  // the room already there. The members are listed in the same order whoever opens it.
  EXPECT_EQ(lan.calls, (std::vector<std::string>{"room " + from_a->id + " alice bob", "seal " + from_a->id,
                                                 "room " + from_a->id + " alice bob", "seal " + from_a->id}));
  // No change-log row leaves for a private room; the key made once stays.
  EXPECT_EQ(one("SELECT COUNT(*) FROM sync_changelog"), "0");

  // The departed partner becomes a member again when the other side opens the room. A direct room
  // is thus never replaced by a second one with another id.
  ASSERT_TRUE(leave_room(as("bob"), from_a->id));
  auto again = get_or_create_direct_room(as("alice"), "bob");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->member_ids, (std::vector<std::string>{"alice", "bob"}));

  const auto before = written();
  EXPECT_EQ(get_or_create_direct_room(as("alice"), "alice").error(), kDirectWithYourself);
  EXPECT_EQ(written(), before);
}

// The partner with the larger id opens the room first: without a key of its own it could not send
// until the other device came online and issued one.
TEST_F(ChatOps, TheOpenerOfAKeylessDirectRoomCanSendAtOnce) {
  auto room = get_or_create_direct_room(as("zed"), "amy");
  ASSERT_TRUE(room) << room.error();
  auto k0 = load_room_key(*keyring, room->id, 0);
  ASSERT_TRUE(k0);
  auto sent = send_message(as("zed"), {room->id, "text", "first!", std::nullopt});
  ASSERT_TRUE(sent) << sent.error();
  // Opening it again keeps that key.
  ASSERT_TRUE(get_or_create_direct_room(as("amy"), "zed"));
  // The key itself is compared, not just its presence. A new key under epoch 0 would leave the
  // message already sent unreadable.
  EXPECT_EQ(load_room_key(*keyring, room->id, 0), k0);
}

TEST_F(ChatOps, AGroupIsCreatedWithItsMembersAndItsCreatorsKey) {
  // The list names usr_b twice and the creator once, and still gives three memberships with the
  // creator as the only admin. The title is trimmed before it is stored.
  auto room = create_group_room(as("usr_a"), "  Front desk \n", {"usr_b", "usr_a", "usr_c", "usr_b"});
  ASSERT_TRUE(room) << room.error();
  EXPECT_EQ(room->title, "Front desk");
  EXPECT_EQ(room->created_by, "usr_a");
  EXPECT_EQ(room->member_ids, (std::vector<std::string>{"usr_a", "usr_b", "usr_c"}));
  EXPECT_EQ(rows("SELECT user_id, role FROM chat_room_members ORDER BY user_id"),
            (Rows{{"usr_a", "admin"}, {"usr_b", "member"}, {"usr_c", "member"}}));
  EXPECT_TRUE(load_room_key(*keyring, room->id, 0));
  // 36 characters is the length of a UUID in its text form. Unlike a direct room, a group gets an
  // id that does not come from its members, so the same people can have several groups.
  EXPECT_EQ(room->id.size(), 36u);

  const auto before = written();
  // The title is tested after trimming, so one made of white space counts as missing.
  EXPECT_EQ(create_group_room(as("usr_a"), " \t\n", {"usr_b"}).error(), kGroupNeedsName);
  EXPECT_EQ(written(), before);
}

// A membership that cannot be written takes the room with it: a retry then makes one room, not two.
TEST_F(ChatOps, ARoomAndItsMembershipsAreOneWrite) {
  // The trigger refuses one member while the others are accepted. ABORT undoes only the failing
  // statement in SQLite, so the zero counts below need the whole transaction to be rolled back.
  t.sql("CREATE TRIGGER refuse_member BEFORE INSERT ON chat_room_members WHEN NEW.user_id = 'usr_bad' "
        "BEGIN SELECT RAISE(ABORT, 'membership refused'); END");
  auto room = create_group_room(as("usr_a"), "Lab", {"usr_b", "usr_bad"});
  ASSERT_FALSE(room);
  EXPECT_EQ(room.error(), "membership refused");
  EXPECT_EQ(written(), "0/0/0/0/0/0");
  // Nothing may be announced for a room that was rolled back, or other devices would hear of one
  // that does not exist.
  EXPECT_TRUE(lan.calls.empty());
  EXPECT_FALSE(get_or_create_direct_room(as("usr_a"), "usr_bad"));
  EXPECT_EQ(written(), "0/0/0/0/0/0");
}

// The leaver's own second device has to learn of the departure too, so the targets are b2 and a1.
// The device that sends it is left out, and member_user_ids names only those who remain.
TEST_F(ChatOps, LeavingSendsTheDepartureAlsoToTheLeaversOtherDevices) {
  ChatDevice here{std::string(kThisDevice), "usr_b"}, b2{"b2", "usr_b"}, a1{"a1", "usr_a"};
  for (const auto* d : {&here, &b2, &a1}) add_device(*d);
  auto room = create_group_room(as("usr_a"), "Lab", {"usr_b"});
  ASSERT_TRUE(room);
  ASSERT_TRUE(leave_room(as("usr_b"), room->id));
  const auto left_at = one("SELECT left_at FROM chat_room_members WHERE user_id = 'usr_b'");
  EXPECT_NE(left_at, "<null>");
  ASSERT_EQ(lan.dispatched.size(), 1u);
  const auto& env = lan.dispatched[0];
  EXPECT_EQ(env.kind, "member_left");
  // The envelope carries the id of the membership row, since a departure has no chat message of
  // its own.
  EXPECT_EQ(env.message_id, membership_id(room->id, "usr_b"));
  auto targets = env.targets;
  // The order of the targets is not part of the contract, so they are sorted before they are
  // compared.
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"a1", "b2"}));
  EXPECT_EQ(env.member_user_ids, std::vector<std::string>{"usr_a"});

  ASSERT_TRUE(leave_room(as("usr_b"), room->id));  // twice: still fine, the first time kept
  EXPECT_EQ(one("SELECT left_at FROM chat_room_members WHERE user_id = 'usr_b'"), left_at);

  raw_room("org-1", "org");
  const auto before = written();
  EXPECT_EQ(leave_room(as("usr_b"), "org-1").error(), kCannotLeaveOrg);
  EXPECT_EQ(leave_room(as("usr_b"), "missing").error(), kRoomNotFound);
  EXPECT_EQ(written(), before);
}

// ---------------------------------------------------------------------------------------------
// Sending.

class Sending : public ChatOps {
 protected:
  // The steps build on each other. The devices come first, then the rooms, then the departure,
  // which needs its room. The keyless room gets a key when it is created, and that key is taken
  // out of the keyring to act as one that has not arrived.
  void SetUp() override {
    ChatOps::SetUp();
    for (const auto* d : {&here, &b1}) add_device(*d);
    raw_room("org-1", "org");
    group = create_group_room(as("usr_a"), "Lab", {"usr_b", "usr_gone"})->id;
    keyless = create_group_room(as("usr_b"), "Not yet", {"usr_a"})->id;
    ASSERT_TRUE(keyring->remove(kRoomKeyService, room_key_account(keyless, 0)));
    ASSERT_TRUE(leave_room(as("usr_gone"), group));
    // Creating the rooms and leaving one has already filled the recorder and the outbox. Both are
    // emptied last, so the tests can count from zero.
    lan.calls.clear();
    lan.dispatched.clear();
    t.sql("DELETE FROM chat_outbox");
  }
  // Only these two devices are in the directory, one of them this device. What usr_a shares with
  // the group therefore has the single target b1, and usr_gone has no device at all.
  ChatDevice here{std::string(kThisDevice), "usr_a"}, b1{"b1", "usr_b"};
  std::string group, keyless;
  // Nothing is stored under this id. Whether it counts as present is decided by the check that
  // each test passes in.
  AttachmentMeta photo{"att-1", "x.png", "image/png", 10, std::string(64, 'a'), std::nullopt};
};

TEST_F(Sending, RefusalsComeInTheirOrderAndWriteNothing) {
  // One row for each refusal, in the order in which the checks run. Where two faults meet, the
  // earlier one must answer: a system message without a body is refused for its kind, not for the
  // missing text.
  struct Row {
    std::string name, user;
    SendInput input;
    // False passes an empty AttachmentCheck. A picture is then refused because nobody can look for
    // it, which is a different answer from one that was looked for and not found.
    bool with_check;
    std::string want;
  };
  const Row rows_[] = {
      {"kind differs by case", "usr_a", {group, "Text", "hi", std::nullopt}, true, "Unknown message kind 'Text'."},
      {"system before the body test", "usr_a", {group, "system", std::nullopt, std::nullopt}, true,
       std::string(kSystemMessage)},
      {"only white space", "usr_a", {group, "text", " \n\t", std::nullopt}, true, std::string(kNeedsTextOrAttachment)},
      {"no body at all", "usr_a", {group, "text", std::nullopt, std::nullopt}, true, std::string(kNeedsTextOrAttachment)},
      {"room missing", "usr_a", {"missing", "text", "hi", std::nullopt}, true, std::string(kRoomNotFound)},
      {"departed member", "usr_gone", {group, "text", "hi", std::nullopt}, true, std::string(kNotAMember)},
      {"stranger", "usr_x", {group, "text", "hi", std::nullopt}, true, std::string(kNotAMember)},
      {"attachment not checked here", "usr_a", {group, "image", std::nullopt, photo}, false,
       std::string(kAttachmentsNotHere)},
      {"attachment not stored here", "usr_a", {group, "image", std::nullopt, photo}, true,
       "Attachment att-1 is not stored on this device."},
      {"key not here", "usr_a", {keyless, "text", "hi", std::nullopt}, true, std::string(kKeyNotHereYet)},
  };
  // This check refuses everything with a text of its own. That text must reach the caller
  // unchanged, as the row for the attachment not stored here expects.
  const AttachmentCheck check = [](const db::PoolHandle&, const AttachmentMeta& m) -> Status {
    return fail("Attachment " + m.attachment_id + " is not stored on this device.");
  };
  const auto before = written();
  for (const auto& r : rows_) {
    auto got = send_message(as(r.user), r.input, r.with_check ? check : AttachmentCheck{});
    ASSERT_FALSE(got) << r.name;
    EXPECT_EQ(got.error(), r.want) << r.name;
  }
  EXPECT_EQ(written(), before);
  EXPECT_TRUE(lan.dispatched.empty());
}

TEST_F(Sending, AnOrganizationRoomMessageTravelsAsAnEntity) {
  // The sender has no membership row: the organization room takes messages from any signed-in
  // user. The body is stored as plain text with its outer spaces kept, since trimming only decides
  // whether there is any text.
  auto sent = send_message(as("anyone"), {"org-1", "text", "  hello all  ", std::nullopt});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(rows("SELECT body, key_epoch, sender_user_id FROM chat_messages"), (Rows{{"  hello all  ", "0", "anyone"}}));
  EXPECT_EQ(lan.calls, std::vector<std::string>{"entity chat_message " + sent->id});
  // No envelope and no outbox row, because this message reaches the other devices through the
  // change log. Sending it both ways would deliver it twice.
  EXPECT_TRUE(lan.dispatched.empty());
  EXPECT_EQ(one("SELECT COUNT(*) FROM chat_outbox"), "0");
  EXPECT_EQ(rows("SELECT entity_type, entity_id FROM sync_changelog WHERE entity_type = 'chat_message'"),
            (Rows{{"chat_message", sent->id}}));
  EXPECT_EQ(one("SELECT body FROM chat_messages_fts"), "  hello all  ");
}

TEST_F(Sending, AGroupMessageIsSealedAtTheCurrentEpochAndSharedOnce) {
  // The key for epoch 3 is put in place and the room is then moved to that epoch by hand. The key
  // of epoch 0 is still there, so the test shows that the room's epoch picks the key.
  auto k3 = generate_room_key();
  ASSERT_TRUE(store_room_key_once(*keyring, group, 3, k3.view()));
  t.sql("UPDATE chat_rooms SET key_epoch = 3 WHERE id = '" + group + "'");
  auto sent = send_message(as("usr_a"), {group, "text", " hi @[usr_b] ", std::nullopt});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->body, " hi @[usr_b] ");
  EXPECT_EQ(sent->key_epoch, 3);
  const auto stored = one("SELECT body FROM chat_messages WHERE id = '" + sent->id + "'");
  EXPECT_EQ(open_message_body_text(k3.view(), group, stored), " hi @[usr_b] ");
  // The room id is bound into the sealed body, so the right key does not open it for another room.
  EXPECT_EQ(open_message_body_text(k3.view(), "other-room", stored), std::nullopt);
  EXPECT_EQ(one("SELECT body FROM chat_messages_fts"), " hi @[usr_b] ");

  ASSERT_EQ(lan.dispatched.size(), 1u);
  // usr_a's own device and the departed member are left out. The mention is taken from the
  // "@[usr_b]" in the text and travels as a separate list.
  EXPECT_EQ(lan.dispatched[0].targets, std::vector<std::string>{"b1"});
  EXPECT_EQ(lan.dispatched[0].key_epoch, 3);
  EXPECT_EQ(lan.dispatched[0].mentions, std::vector<std::string>{"usr_b"});
  EXPECT_EQ(rows("SELECT target_device_id FROM chat_outbox"), (Rows{{"b1"}}));
  // Private messages must not appear in the change log, which would carry them beyond the members
  // of the room.
  EXPECT_EQ(one("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'chat_message'"), "0");
}

// A caption of two spaces counts as none, so the body is NULL and there is nothing to search for.
// The epoch is still recorded, because the picture is sealed too and the message's epoch tells
// which key opens it.
TEST_F(Sending, ACaptionlessPictureStoresNoBodyButTheEpoch) {
  const AttachmentCheck stored_here = [](const db::PoolHandle&, const AttachmentMeta&) -> Status { return ok(); };
  auto sent = send_message(as("usr_a"), {group, "image", "  ", photo}, stored_here);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(rows("SELECT body IS NULL, key_epoch, attachment_id, byte_size, duration_ms IS NULL FROM chat_messages"),
            (Rows{{"1", "0", "att-1", "10", "1"}}));
  EXPECT_EQ(sent->body, std::nullopt);
  EXPECT_FALSE(sent->attachment_removed);
  EXPECT_EQ(one("SELECT COUNT(*) FROM chat_messages_fts"), "0");
}

// Search entries are written as messages land; a page fills in only those missing or out of date and
// writes nothing when all are current.
TEST_F(Sending, APageWritesOnlyTheSearchEntriesThatAreNotCurrent) {
  std::vector<std::string> ids;
  for (auto text : {"one", "two", "three", "four"}) {
    auto sent = send_message(as("usr_a"), {group, "text", text, std::nullopt});
    ASSERT_TRUE(sent) << sent.error();
    ids.push_back(sent->id);
  }
  // The rowid is read along with the text because it gives away a rewrite: an entry deleted and
  // inserted again would carry the same text under another rowid.
  auto entries = [&] { return rows("SELECT rowid, message_id, body FROM chat_messages_fts ORDER BY rowid"); };
  const auto sent = entries();
  ASSERT_EQ(sent.size(), 4u);
  ASSERT_TRUE(list_message_views(*keyring, pool, group, std::nullopt, 10));
  EXPECT_EQ(entries(), sent) << "a page over current entries rewrote them";

  // Three kinds of damage, one for each message: the entry of the first is missing, that of the
  // second has old text and that of the third is there twice. The fourth stays as it was.
  t.sql("DELETE FROM chat_messages_fts WHERE message_id = '" + ids[0] + "'");
  t.sql("UPDATE chat_messages_fts SET body = 'stale' WHERE message_id = '" + ids[1] + "'");
  t.sql("INSERT INTO chat_messages_fts (message_id, room_id, sent_at, sender_user_id, body) SELECT message_id, "
        "room_id, sent_at, sender_user_id, body FROM chat_messages_fts WHERE message_id = '" + ids[2] + "'");
  auto page = list_message_views(*keyring, pool, group, std::nullopt, 10);
  ASSERT_TRUE(page && page->size() == 4u);
  const std::string texts[] = {"one", "two", "three", "four"};
  // Comparing with exactly one row also proves that the doubled entry was reduced to one.
  for (std::size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(rows("SELECT body FROM chat_messages_fts WHERE message_id = '" + ids[i] + "'"), (Rows{{texts[i]}}))
        << texts[i];
  // The entries were read in rowid order, which is the order of sending, so sent[3][0] is the
  // rowid of the fourth message.
  EXPECT_EQ(one("SELECT rowid FROM chat_messages_fts WHERE message_id = '" + ids[3] + "'"), sent[3][0])
      << "a current entry was rewritten";
}

// What follows the commit may fail; the member is still told the message was sent, and it is shared.
TEST_F(Sending, NothingAfterTheCommitFailsTheSend) {
  // Two tables are out of reach during the send, documents and the search table. The message row
  // and its envelope need neither, so both must still be there afterwards.
  t.sql("ALTER TABLE documents RENAME TO documents_elsewhere");
  t.sql("DROP TABLE chat_messages_fts");
  auto sent = send_message(as("usr_a"), {group, "text", "still here", std::nullopt});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(one("SELECT COUNT(*) FROM chat_messages WHERE id = '" + sent->id + "'"), "1");
  ASSERT_EQ(lan.dispatched.size(), 1u);
  EXPECT_EQ(lan.dispatched[0].message_id, sent->id);
}

TEST_F(Sending, TwoMessagesInOneMillisecondKeepTheirOrder) {
  auto first = send_message(as("usr_a"), {group, "text", "one", std::nullopt});
  auto second = send_message(as("usr_a"), {group, "text", "two", std::nullopt});
  ASSERT_TRUE(first && second);
  // The times are compared as text and must differ. Equal values would leave the order of the two
  // messages open.
  EXPECT_LT(first->sent_at, second->sent_at);
}

TEST_F(Sending, AnEditIsTrimmedSealedAtTheCurrentEpochAndShared) {
  auto sent = send_message(as("usr_a"), {group, "text", "draft", std::nullopt});
  ASSERT_TRUE(sent);
  ChatDevice gone{"gone-1", "usr_gone"};
  // The departed member's device is in the directory before the key changes, and the rotation
  // still returns a single entry.
  add_device(gone);
  ASSERT_TRUE(rotate_room_key(*ctx, pool, group, kThisDevice).size() == 1u);
  // An edit is trimmed before it is stored, whereas a sent message keeps its outer spaces.
  auto edited = edit_message(as("usr_a"), group, sent->id, "  final words \n");
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_EQ(edited->body, "final words");
  EXPECT_EQ(edited->key_epoch, 1);
  EXPECT_TRUE(edited->edited_at);
  const auto stored = one("SELECT body FROM chat_messages WHERE id = '" + sent->id + "'");
  // The message was sent under epoch 0, and the edit is sealed again under the key of epoch 1. The
  // key_epoch of the row has to move with it, or readers would try the old key.
  EXPECT_EQ(open_message_body_text(load_room_key(*keyring, group, 1)->view(), group, stored), "final words");
  EXPECT_EQ(one("SELECT body FROM chat_messages_fts WHERE message_id = '" + sent->id + "'"), "final words");
  ASSERT_EQ(lan.dispatched.back().kind, "edit");
  // The pending "message" rows were replaced by the edit.
  EXPECT_EQ(rows("SELECT json_extract(CAST(sealed_envelope AS TEXT), '$.kind') FROM chat_outbox"), (Rows{{"edit"}}));
}

TEST_F(Sending, EditAndDeleteRefusalsInTheirOrder) {
  auto mine = send_message(as("usr_a"), {group, "text", "mine", std::nullopt});
  auto theirs = send_message(as("usr_b"), {group, "text", "theirs", std::nullopt});
  auto elsewhere = send_message(as("usr_a"), {"org-1", "text", "org", std::nullopt});
  auto gone = send_message(as("usr_a"), {group, "text", "gone", std::nullopt});
  ASSERT_TRUE(mine && theirs && elsewhere && gone);
  ASSERT_TRUE(delete_message(as("usr_a"), group, gone->id));
  struct Row {
    std::string name, user, room, id, body, want;
  };
  // The rows follow the order of the checks. Empty text is refused before the message is looked
  // up, and the message is looked up before the key, so the keyless room answers that the message
  // was not found.
  const Row edits[] = {
      {"room missing", "usr_a", "missing", mine->id, "x", std::string(kRoomNotFound)},
      {"not a member", "usr_gone", group, mine->id, "x", std::string(kNotAMember)},
      {"empty before the lookup", "usr_a", group, "no-such-id", "  ", std::string(kEditEmpty)},
      {"missing", "usr_a", group, "no-such-id", "x", std::string(kMessageNotFound)},
      {"of another room", "usr_a", group, elsewhere->id, "x", std::string(kMessageNotFound)},
      {"another sender's", "usr_a", group, theirs->id, "x", std::string(kOnlyOwnEdit)},
      {"deleted", "usr_a", group, gone->id, "x", std::string(kEditDeleted)},
      {"key missing", "usr_a", keyless, "no-such-id", "x", std::string(kMessageNotFound)},
  };
  // Bodies and edit times are compared here, because an edit that slipped through would leave
  // every row count the same. The snapshot comes after the deletion, which is part of the setup.
  const auto before = one("SELECT GROUP_CONCAT(COALESCE(body, '-') || COALESCE(edited_at, '-'), '|') FROM chat_messages");
  for (const auto& r : edits) {
    auto got = edit_message(as(r.user), r.room, r.id, r.body);
    ASSERT_FALSE(got) << r.name;
    EXPECT_EQ(got.error(), r.want) << r.name;
  }
  EXPECT_EQ(delete_message(as("usr_a"), group, theirs->id).error(), kOnlyOwnDelete);
  EXPECT_EQ(delete_message(as("usr_a"), group, elsewhere->id).error(), kMessageNotFound);
  EXPECT_EQ(delete_message(as("usr_gone"), group, mine->id).error(), kNotAMember);
  EXPECT_EQ(one("SELECT GROUP_CONCAT(COALESCE(body, '-') || COALESCE(edited_at, '-'), '|') FROM chat_messages"), before);
}

TEST_F(Sending, ADeletionLeavesATombstoneAndIsSharedAgainWhenRepeated) {
  const AttachmentCheck stored_here = [](const db::PoolHandle&, const AttachmentMeta&) -> Status { return ok(); };
  auto sent = send_message(as("usr_a"), {group, "image", "caption", photo}, stored_here);
  ASSERT_TRUE(sent) << sent.error();
  std::vector<std::string> reclaimed;
  const AttachmentReclaim reclaim = [&](const db::PoolHandle&, const std::string& id) { reclaimed.push_back(id); };
  // The row loses its attachment_id, so the id must be read before it is cleared for the reclaim
  // callback to receive it.
  ASSERT_TRUE(delete_message(as("usr_a"), group, sent->id, reclaim));
  const auto tombstone = rows("SELECT is_deleted, body IS NULL, attachment_id IS NULL, deleted_at FROM chat_messages");
  EXPECT_EQ(tombstone[0][0], "1");
  EXPECT_EQ(tombstone[0][1], "1");
  EXPECT_EQ(tombstone[0][2], "1");
  EXPECT_EQ(one("SELECT COUNT(*) FROM chat_messages_fts"), "0");
  EXPECT_EQ(reclaimed, std::vector<std::string>{"att-1"});
  // The second deletion keeps the first deleted_at and does not reclaim again, but it does send
  // the envelope once more. That makes three in all, one for the picture and two for its deletion.
  ASSERT_TRUE(delete_message(as("usr_a"), group, sent->id, reclaim));
  EXPECT_EQ(rows("SELECT is_deleted, body IS NULL, attachment_id IS NULL, deleted_at FROM chat_messages"), tombstone);
  EXPECT_EQ(reclaimed.size(), 1u);
  ASSERT_EQ(lan.dispatched.size(), 3u);
  EXPECT_EQ(lan.dispatched[1].kind, "delete");
  EXPECT_EQ(lan.dispatched[2].kind, "delete");
}

// The position waits in the outbox until the device took it, one row per device: a newer mark
// replaces the one still waiting.
TEST_F(Sending, AReadPositionOnlyMovesForwardAndWaitsInTheOutboxUntilTaken) {
  ASSERT_TRUE(mark_read(as("usr_a"), group, "2026-12-19T10:00:00.000000002Z"));
  // An hour earlier than the first mark, so the stored position stays. The call still succeeds and
  // still sends an envelope, which is why two are counted below.
  ASSERT_TRUE(mark_read(as("usr_a"), group, "2026-12-19T09:00:00.000000000Z"));
  EXPECT_EQ(rows("SELECT id, last_read_at FROM chat_read_state"),
            (Rows{{read_state_id(group, "usr_a"), "2026-12-19T10:00:00.000000002Z"}}));
  ASSERT_EQ(lan.dispatched.size(), 2u);
  EXPECT_EQ(lan.dispatched[1].kind, "read_state");
  EXPECT_EQ(lan.dispatched[1].targets, std::vector<std::string>{"b1"});
  EXPECT_EQ(rows("SELECT message_id, target_device_id FROM chat_outbox"),
            (Rows{{read_state_id(group, "usr_a"), "b1"}}));
  // Without the room's key the position is kept here and nothing is sent.
  ASSERT_TRUE(mark_read(as("usr_a"), keyless, "2026-12-19T10:00:00Z"));
  EXPECT_EQ(lan.dispatched.size(), 2u);
  // A departed member cannot move a read position, even to a later time.
  EXPECT_EQ(mark_read(as("usr_gone"), group, "2026-12-19T11:00:00Z").error(), kNotAMember);
  // The organization room's position travels as its change-log row.
  ASSERT_TRUE(mark_read(as("anyone"), "org-1", "2026-12-19T10:00:00Z"));
  EXPECT_EQ(one("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'chat_read_state'"), "1");
}

// The row id is made from message, user and emoji, so toggling flips is_deleted on one row and
// adds no second. On, off and on again leaves one row for usr_a, and usr_b's equal reaction gets
// its own.
TEST_F(Sending, AReactionTogglesOnOneRow) {
  auto sent = send_message(as("usr_a"), {group, "text", "react to me", std::nullopt});
  auto gone = send_message(as("usr_a"), {group, "text", "gone", std::nullopt});
  auto elsewhere = send_message(as("usr_a"), {"org-1", "text", "org", std::nullopt});
  ASSERT_TRUE(sent && gone && elsewhere);
  ASSERT_TRUE(delete_message(as("usr_a"), group, gone->id));
  lan.dispatched.clear();
  const std::string thumbs = "\xF0\x9F\x91\x8D";
  // True means the reaction is now set, false that it was taken back. The spaces around the emoji
  // are trimmed, so this call and the next hit the same row.
  EXPECT_EQ(toggle_reaction(as("usr_a"), group, sent->id, " " + thumbs + " "), true);
  EXPECT_EQ(toggle_reaction(as("usr_a"), group, sent->id, thumbs), false);
  EXPECT_EQ(toggle_reaction(as("usr_a"), group, sent->id, thumbs), true);
  EXPECT_EQ(toggle_reaction(as("usr_b"), group, sent->id, thumbs), true);
  EXPECT_EQ(rows("SELECT id, user_id, emoji, is_deleted FROM chat_message_reactions ORDER BY user_id"),
            (Rows{{reaction_id(sent->id, "usr_a", thumbs), "usr_a", thumbs, "0"},
                  {reaction_id(sent->id, "usr_b", thumbs), "usr_b", thumbs, "0"}}));
  ASSERT_EQ(lan.dispatched.size(), 4u);
  EXPECT_EQ(lan.dispatched[0].kind, "reaction");
  // One pending envelope per reaction row, the newest.
  EXPECT_EQ(one("SELECT COUNT(DISTINCT message_id) || '/' || COUNT(*) FROM chat_outbox WHERE message_id IN ('" +
                reaction_id(sent->id, "usr_a", thumbs) + "', '" + reaction_id(sent->id, "usr_b", thumbs) + "')"),
            "2/2");

  // The limit counts bytes, not characters. One thumb is 4 bytes in UTF-8, so four of them make 16
  // and are accepted, and one more letter makes 17 and is refused.
  const std::string sixteen = "\xF0\x9F\x91\x8D\xF0\x9F\x91\x8D\xF0\x9F\x91\x8D\xF0\x9F\x91\x8D";
  EXPECT_EQ(toggle_reaction(as("usr_a"), group, sent->id, sixteen), true);
  struct Row {
    std::string name, user, room, id, emoji, want;
  };
  const Row rows_[] = {
      {"not a member", "usr_gone", group, sent->id, thumbs, std::string(kNotAMember)},
      {"blank", "usr_a", group, sent->id, "  ", std::string(kNotAReaction)},
      {"17 bytes", "usr_a", group, sent->id, sixteen + "x", std::string(kNotAReaction)},
      {"missing", "usr_a", group, "no-such-id", thumbs, std::string(kMessageNotFound)},
      {"of another room", "usr_a", group, elsewhere->id, thumbs, std::string(kCannotReact)},
      {"deleted", "usr_a", group, gone->id, thumbs, std::string(kCannotReact)},
  };
  // Joins the number of rows with their flags. With the three reactions set so far it reads
  // "30,0,0", so both a new row and a flipped flag would show.
  const auto before = one("SELECT COUNT(*) || GROUP_CONCAT(is_deleted) FROM chat_message_reactions");
  for (const auto& r : rows_) {
    auto got = toggle_reaction(as(r.user), r.room, r.id, r.emoji);
    ASSERT_FALSE(got) << r.name;
    EXPECT_EQ(got.error(), r.want) << r.name;
  }
  EXPECT_EQ(one("SELECT COUNT(*) || GROUP_CONCAT(is_deleted) FROM chat_message_reactions"), before);
}

}  // namespace
}  // namespace kalvoro::chat
