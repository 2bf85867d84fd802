// Team chat between real kalvoro-node processes on the LAN lab: the owner's device hosts, members'
// devices follow. Every device's directory row carries the identity assertion a test platform
// signed for its member and key, so each device trusts the others' rows as it would in a practice.
// Messages are written through each node's gateway and read back from the other node's gateway and
// database file (the search index holds the opened text of what a device could open).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "replication/lan_lab_case.hpp"
#include "replication/lan_lab_chat.hpp"

namespace kalvoro::local_sync::lab {
namespace {

TEST(LanLabChat, AGroupMadeOnTheHostReachesTheMembersDevice) {
  LAB_OR_SKIP(lab);
  ChatPractice chat{lab};
  ASSERT_NO_FATAL_FAILURE(chat.open({"lab-a", "lab-b"}));
  chat.group_reaches(chat.node("lab-a"), {"lab-b"}, "welcome to the front desk");
}

// b killed with -9 while a sends five messages: after b starts again its member reads each once, in
// order, and finds them by search; a's outbox and the host's queue for b are empty once b's
// acknowledgements came.
TEST(LanLabChat, MessagesSentWhileTheMembersDeviceWasKilledArriveOnceInOrderAfterItsRestart) {
  LAB_OR_SKIP(lab);
  ChatPractice chat{lab};
  ASSERT_NO_FATAL_FAILURE(chat.open({"lab-a", "lab-b"}));
  LabNode& a = chat.node("lab-a");
  LabNode& b = chat.node("lab-b");
  const std::string room = chat.group_reaches(a, {"lab-b"}, "welcome to the front desk");
  ASSERT_FALSE(room.empty());

  b.kill9();
  std::vector<std::string> texts{"welcome to the front desk"};
  for (int i = 1; i <= 5; ++i) {
    texts.push_back("while you were away " + std::to_string(i));
    ASSERT_TRUE(send_text(a, room, texts.back()).is_object());
  }
  // The host learns of b's end from its connection; until then a send may still go to the dead
  // socket. Either way each message waits for b: in the host's queue or in a's outbox.
  EXPECT_EQ(query_rows(a, "SELECT COUNT(*) FROM chat_outbox"), Json::parse("[[5]]"));

  // A restarted device looks for the host and connects again with back-off; on a loaded machine
  // under the sanitizers that takes most of a minute now and then.
  ASSERT_NO_FATAL_FAILURE(chat.practice.restart(b));
  EXPECT_EQ(wait_for_texts(b, room, texts, 120s), rows_of(texts)) << chat_state(b) << chat_state(a);
  EXPECT_EQ(query_rows(b, "SELECT COUNT(*), COUNT(DISTINCT id) FROM chat_messages WHERE room_id = ?", {room}),
            Json::parse("[[6,6]]"));
  EXPECT_EQ(texts_read(b, room), texts);
  EXPECT_EQ(found_by_search(b, room, "away"), 5u);

  EXPECT_EQ(wait_for_empty_outbox(a, 60s), kNone) << chat_state(a) << chat_state(b);
  EXPECT_EQ(query_rows(a, "SELECT COUNT(*) FROM chat_delivery_queue"), kNone);
  // Connected again, a new message arrives at once.
  texts.push_back("back again");
  ASSERT_TRUE(send_text(a, room, texts.back()).is_object());
  EXPECT_EQ(wait_for_texts(b, room, texts, 60s), rows_of(texts)) << chat_state(b) << chat_state(a);
}

// Three devices: the owner's h hosts, the members' x and y follow. A group x makes with y reaches y
// through h, which holds neither its key nor its text; y's answer reaches x the same way.
TEST(LanLabChat, AGroupMadeOnOneMembersDeviceReachesAnotherMembersDeviceThroughTheHost) {
  LAB_OR_SKIP(lab);
  ChatPractice chat{lab};
  ASSERT_NO_FATAL_FAILURE(chat.open({"lab-h", "lab-x", "lab-y"}));
  LabNode& h = chat.node("lab-h");
  LabNode& x = chat.node("lab-x");
  LabNode& y = chat.node("lab-y");
  const std::string room = chat.group_reaches(x, {"lab-y"}, "stock count at five");
  ASSERT_FALSE(room.empty());

  ASSERT_TRUE(send_text(y, room, "on my way").is_object());
  EXPECT_EQ(wait_for_texts(x, room, {"stock count at five", "on my way"}),
            rows_of({"stock count at five", "on my way"}))
      << chat_state(x) << chat_state(h) << chat_state(y);
  EXPECT_EQ(wait_for_empty_outbox(y), kNone) << chat_state(y);
  EXPECT_EQ(texts_read(y, room), (std::vector<std::string>{"stock count at five", "on my way"}));
  // The host passed both on without holding what it cannot open.
  EXPECT_EQ(query_rows(h, "SELECT COUNT(*) FROM chat_messages_fts WHERE body IN ('stock count at five', 'on my way')"),
            kNone);
  EXPECT_EQ(query_rows(h, "SELECT COUNT(*) FROM chat_delivery_queue"), kNone);
}

// Four devices: the owner's h hosts; x makes a group with y and z. z's member is then taken off the
// practice's member list, and x and y read the list again: x, the group's maker, ends z's membership
// and moves the room to a new key, which reaches y and not z. What x and y send afterwards y reads,
// while z neither holds it nor finds it, also after z connects again (h still lists its member) and
// asks anew for the room's keys and history.
TEST(LanLabChat, AMemberTakenOffTheMemberListGetsNoNewRoomKeyAndNothingSentAfterwards) {
  LAB_OR_SKIP(lab);
  ChatPractice chat{lab};
  ASSERT_NO_FATAL_FAILURE(chat.open({"lab-h", "lab-x", "lab-y", "lab-z"}));
  LabNode& h = chat.node("lab-h");
  LabNode& x = chat.node("lab-x");
  LabNode& y = chat.node("lab-y");
  LabNode& z = chat.node("lab-z");
  const std::string before = "inventory on friday";
  const std::string room = chat.group_reaches(x, {"lab-y", "lab-z"}, before);
  ASSERT_FALSE(room.empty());
  const Json one = Json::parse("[[1]]");

  ASSERT_NO_FATAL_FAILURE(chat.remove_from_roster("lab-z"));
  ASSERT_NO_FATAL_FAILURE(chat.refresh_roster(x));
  ASSERT_NO_FATAL_FAILURE(chat.refresh_roster(y));
  EXPECT_EQ(wait_for_key_epoch(y, room, 1), one) << chat_state(y) << chat_state(x);
  EXPECT_EQ(key_epoch_on(x, room), one);
  EXPECT_EQ(chat.membership_open(x, room, "lab-z"), kNone);
  EXPECT_EQ(chat.membership_open(y, room, "lab-z"), kNone);
  EXPECT_EQ(chat.membership_open(y, room, "lab-y"), one);

  std::vector<std::string> texts{before, "the safe code changed"};
  ASSERT_TRUE(send_text(x, room, texts.back()).is_object());
  EXPECT_EQ(wait_for_texts(y, room, texts), rows_of(texts)) << chat_state(y) << chat_state(x);
  texts.push_back("noted, the safe");
  ASSERT_TRUE(send_text(y, room, texts.back()).is_object());
  EXPECT_EQ(wait_for_texts(x, room, texts), rows_of(texts)) << chat_state(x) << chat_state(y);
  // Nothing waits for z: it is no target of either.
  EXPECT_EQ(wait_for_empty_outbox(x), kNone) << chat_state(x);
  EXPECT_EQ(wait_for_empty_outbox(y), kNone) << chat_state(y);

  // z connects again: a fresh session asks for the keys of its rooms and for their history.
  ASSERT_NO_FATAL_FAILURE(restart_sync(z, chat.users["lab-z"]));
  const Json s = wait_until_following(z, h.label(), 30s);
  ASSERT_TRUE(follows(s, h.label())) << s.dump() << "\n" << z.log();
  // Sent after z's asks went out: once y holds it, any answer to them would have come.
  texts.push_back("last one about the safe");
  ASSERT_TRUE(send_text(x, room, texts.back()).is_object());
  EXPECT_EQ(wait_for_texts(y, room, texts), rows_of(texts)) << chat_state(y) << chat_state(x);
  EXPECT_EQ(wait_for_empty_outbox(x), kNone) << chat_state(x);

  EXPECT_EQ(key_epoch_on(z, room), kNone) << chat_state(z);
  EXPECT_EQ(texts_on(z, room), rows_of({before})) << chat_state(z);
  EXPECT_EQ(texts_read(z, room), std::vector<std::string>{before});
  EXPECT_EQ(found_by_search(z, room, "safe"), 0u);
  EXPECT_EQ(found_by_search(y, room, "safe"), 3u);
  EXPECT_EQ(query_rows(h, "SELECT COUNT(*) FROM chat_room_key_queue WHERE for_device_id = ?", {z.label()}), kNone);
  EXPECT_EQ(query_rows(h, "SELECT COUNT(*) FROM chat_delivery_queue WHERE target_device_id = ?", {z.label()}), kNone);
}

// A direct room opened first on the device of the member whose id sorts last: that device makes a
// stand-in key at once and asks the other member's devices, whose member issues the room's keys, for
// the real one. The room then works both ways through the host, also when the other device's sync
// was off while the room was opened and its first message sent (the ask for the key went to nobody):
// the envelope it cannot open makes it ask for the room's key.
enum class OtherDevice { Connected, SyncOffMeanwhile };

void direct_room_works_both_ways(LanLab& lab, OtherDevice other_device) {
  ChatPractice chat{lab};
  ASSERT_NO_FATAL_FAILURE(chat.open({"lab-h", "lab-x", "lab-y"}));
  const bool x_sorts_last = chat.users["lab-x"] > chat.users["lab-y"];
  LabNode& opener = chat.node(x_sorts_last ? "lab-x" : "lab-y");
  LabNode& other = chat.node(x_sorts_last ? "lab-y" : "lab-x");
  LabNode& h = chat.node("lab-h");
  const bool away = other_device == OtherDevice::SyncOffMeanwhile;
  if (away) {
    ASSERT_TRUE(other.call("local_sync_stop"));
  }
  auto direct = opener.call("chat_get_or_create_direct_room", {{"otherUserId", chat.users[other.label()]}});
  ASSERT_TRUE(direct) << direct.error() << "\n" << opener.log();
  const std::string room = (*direct)["id"];
  ASSERT_TRUE(send_text(opener, room, "a word in private").is_object());
  if (away) {
    ASSERT_NO_FATAL_FAILURE(restart_sync(other, chat.users[other.label()]));
    const Json back = wait_until_following(other, h.label(), 90s);
    ASSERT_TRUE(follows(back, h.label())) << back.dump() << "\n" << other.log();
  }
  EXPECT_EQ(wait_for_texts(other, room, {"a word in private"}, 60s), rows_of({"a word in private"}))
      << chat_state(other) << chat_state(opener) << chat_state(h);
  EXPECT_EQ(query_rows(other, "SELECT kind FROM chat_rooms WHERE id = ?", {room}), Json::parse(R"([["direct"]])"));
  ASSERT_TRUE(send_text(other, room, "gladly").is_object()) << chat_state(other);
  EXPECT_EQ(wait_for_texts(opener, room, {"a word in private", "gladly"}), rows_of({"a word in private", "gladly"}))
      << chat_state(opener) << chat_state(other);
  EXPECT_EQ(wait_for_empty_outbox(opener), kNone) << chat_state(opener);
  EXPECT_EQ(wait_for_empty_outbox(other), kNone) << chat_state(other);
}

TEST(LanLabChat, ADirectRoomOpenedFirstByTheLargerUserIdWorksBothWays) {
  LAB_OR_SKIP(lab);
  direct_room_works_both_ways(lab, OtherDevice::Connected);
}

TEST(LanLabChat, ADirectRoomOpenedFirstByTheLargerUserIdWhileTheOtherDeviceIsAwayWorksOnceItIsBack) {
  LAB_OR_SKIP(lab);
  direct_room_works_both_ways(lab, OtherDevice::SyncOffMeanwhile);
}

}  // namespace
}  // namespace kalvoro::local_sync::lab
