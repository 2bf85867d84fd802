// Team chat on the LAN lab across a pulled cable and a lossy one, and on a member's device that joins
// later: the owner's device h hosts, the members' devices x and y follow (see lan_lab_chat_test.cpp
// for the practice every case starts from).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "replication/lan_lab_case.hpp"
#include "replication/lan_lab_chat.hpp"

namespace kalvoro::local_sync::lab {
namespace {

// The texts of a room as the test sent them, in order, and the message ids they got.
struct Sent {
  std::vector<std::string> texts;
  std::vector<std::string> ids;

  void say(LabNode& from, const std::string& room, const std::string& text) {
    const Json sent = send_text(from, room, text);
    texts.push_back(text);
    ids.push_back(sent.is_object() ? sent.value("id", "") : "");
  }
};

std::string state_of(std::initializer_list<LabNode*> nodes) {
  std::string out;
  for (LabNode* n : nodes) out += chat_state(*n);
  return out;
}

// x and y write to their group and to the team room while y's cable is pulled out, then again while
// a quarter of what x's cable carries is lost; a reaction and a read mark ride along. Once the cable
// is whole again every message reached every device that should hold it: x and y hold the same rows
// of both rooms, h holds the same team room rows and none of the group's. No outbox entry and no
// relay queue entry is left on any device.
TEST(LanLabChat, SendsOverACutCableAndALossyOneLeaveTheSameChatRowsEverywhereAndNothingQueued) {
  LAB_OR_SKIP(lab);
  ChatPractice chat{lab};
  ASSERT_NO_FATAL_FAILURE(chat.open({"lab-h", "lab-x", "lab-y"}));
  LabNode& h = chat.node("lab-h");
  LabNode& x = chat.node("lab-x");
  LabNode& y = chat.node("lab-y");
  Sent group_sent{{"front desk opens at eight"}, {}};
  const std::string group = chat.group_reaches(x, {"lab-y"}, group_sent.texts[0]);
  ASSERT_FALSE(group.empty());
  const std::string team = org_room_on(x);
  ASSERT_FALSE(team.empty());
  Sent team_sent;
  team_sent.say(x, team, "team: good morning");
  const Json first = query_rows(x, "SELECT id FROM chat_messages WHERE room_id = ? ORDER BY sent_at LIMIT 1", {group});
  ASSERT_TRUE(first.is_array() && first.size() == 1u) << first.dump();

  ASSERT_TRUE(lab.link_down(y.place()));
  group_sent.say(x, group, "cut: x to the group");
  // y cannot acknowledge it while unplugged: it waits in x's outbox.
  EXPECT_EQ(outbox_of(x), Json::parse("[[1]]")) << chat_state(x);
  group_sent.say(y, group, "cut: y to the group");
  team_sent.say(x, team, "team: x while the cable is out");
  team_sent.say(y, team, "team: y while the cable is out");
  auto reacted = y.call("chat_toggle_reaction", {{"roomId", group}, {"messageId", first[0][0]}, {"emoji", "ok"}});
  EXPECT_TRUE(reacted) << reacted.error();
  ASSERT_TRUE(lab.link_up(y.place()));
  const Json back = wait_until_following(y, h.label(), 90s);
  ASSERT_TRUE(follows(back, h.label())) << back.dump() << "\n" << state_of({&y, &h});

  if (auto loss = lab.set_loss(x.place(), 25); !loss) GTEST_SKIP() << "no packet loss on this kernel: " << loss.error();
  for (int i = 1; i <= 3; ++i) {
    group_sent.say(x, group, "lossy " + std::to_string(i) + ": x to the group");
    group_sent.say(y, group, "lossy " + std::to_string(i) + ": y to the group");
    team_sent.say(x, team, "team: lossy " + std::to_string(i) + " from x");
    team_sent.say(y, team, "team: lossy " + std::to_string(i) + " from y");
  }
  const Json last = query_rows(y, "SELECT MAX(sent_at) FROM chat_messages WHERE room_id = ?", {group});
  ASSERT_TRUE(last.is_array() && last.size() == 1u) << last.dump();
  auto marked = y.call("chat_mark_read", {{"roomId", group}, {"upToSentAt", last[0][0]}});
  EXPECT_TRUE(marked) << marked.error();
  ASSERT_TRUE(lab.set_loss(x.place(), 0));

  for (LabNode* n : {&x, &y})
    EXPECT_EQ(wait_for_texts(*n, group, group_sent.texts, 90s), rows_of(group_sent.texts))
        << n->label() << "\n" << state_of({&x, &h, &y});
  for (LabNode* n : {&h, &x, &y})
    EXPECT_EQ(wait_for_texts(*n, team, team_sent.texts, 60s), rows_of(team_sent.texts))
        << n->label() << "\n" << state_of({&x, &h, &y});
  // The page sends the team room's backlog again once peers are back, as it does for every row.
  for (LabNode* n : {&x, &y}) {
    const int left = poll_until<int>([&] { return flush_pending(*n); }, [](const int& k) { return k == 0; }, 30s);
    EXPECT_EQ(left, 0) << n->label() << "\n" << n->log();
  }
  const Json nothing = Json::parse("[[0,0,0]]");
  for (LabNode* n : {&h, &x, &y})
    EXPECT_EQ(poll_until<Json>([&] { return queued_on(*n); }, [&](const Json& q) { return q == nothing; }, 60s),
              nothing)
        << n->label() << "\n" << state_of({&x, &h, &y});

  const Json on_x = chat_dump(x, {group, team});
  const Json on_y = poll_until<Json>([&] { return chat_dump(y, {group, team}); },
                                     [&](const Json& d) { return d == on_x; }, 30s);
  EXPECT_EQ(on_y, on_x) << dump_difference(on_y, on_x) << state_of({&x, &y});
  ASSERT_TRUE(on_x.contains("chat_messages"));
  EXPECT_EQ(on_x["chat_messages"].size(), group_sent.texts.size() + team_sent.texts.size());
  EXPECT_EQ(on_x["chat_message_reactions"].size(), 1u) << on_x.dump();
  EXPECT_FALSE(on_x["chat_read_state"].empty()) << on_x.dump();
  const Json team_on_x = chat_dump(x, {team});
  const Json team_on_h = poll_until<Json>([&] { return chat_dump(h, {team}); },
                                          [&](const Json& d) { return d == team_on_x; }, 30s);
  EXPECT_EQ(team_on_h, team_on_x) << dump_difference(team_on_h, team_on_x) << state_of({&x, &h});
  const Json none_of_group = chat_dump(h, {group});
  for (const auto& table : kChatTables)
    EXPECT_EQ(none_of_group.value(table, Json()), Json::array()) << "h holds " << table << " rows of the group\n"
                                                                 << none_of_group.dump();
}

// x and y talk in their group and in the team room; then a second device of y's member joins by
// snapshot. On it that member reads every past message of both rooms, each body opened, and its
// search finds them; also when y itself is away at the moment the new device asks, and comes back
// only afterwards (the host holds the ask for it).
enum class MembersOtherDevice { Connected, AwayWhenAsked };

void new_device_reads_every_past_message(LanLab& lab, MembersOtherDevice other) {
  ChatPractice chat{lab};
  ASSERT_NO_FATAL_FAILURE(chat.open({"lab-h", "lab-x", "lab-y"}));
  LabNode& h = chat.node("lab-h");
  LabNode& x = chat.node("lab-x");
  LabNode& y = chat.node("lab-y");
  Sent group_sent{{"the autoclave is serviced on monday"}, {}};
  const std::string group = chat.group_reaches(x, {"lab-y"}, group_sent.texts[0]);
  ASSERT_FALSE(group.empty());
  group_sent.say(y, group, "then the autoclave room stays shut");
  group_sent.say(x, group, "yes, the autoclave until noon");
  const std::string team = org_room_on(x);
  ASSERT_FALSE(team.empty());
  Sent team_sent;
  team_sent.say(x, team, "team: the courier comes at three");
  team_sent.say(y, team, "team: I sign for the courier");
  EXPECT_EQ(wait_for_texts(y, group, group_sent.texts), rows_of(group_sent.texts)) << state_of({&y, &x});
  EXPECT_EQ(wait_for_texts(x, group, group_sent.texts), rows_of(group_sent.texts)) << state_of({&x, &y});
  EXPECT_EQ(wait_for_texts(h, team, team_sent.texts), rows_of(team_sent.texts)) << state_of({&h, &x, &y});

  ASSERT_NO_FATAL_FAILURE(chat.add_device_of("lab-y2", "lab-y"));
  LabNode& y2 = chat.node("lab-y2");
  // Its first sessions asked for its rooms' history before the host trusted its row, and a device
  // asks again only after a while: a fresh session asks now. The answer (from y, the member's other
  // device) names the group before y2 holds its key; the key it then asks for brings the history
  // again, and the messages with it.
  const bool away = other == MembersOtherDevice::AwayWhenAsked;
  if (away) {
    ASSERT_TRUE(y.call("local_sync_stop"));
  }
  ASSERT_NO_FATAL_FAILURE(restart_sync(y2, chat.users["lab-y"]));
  const Json s = wait_until_following(y2, h.label(), 90s);
  ASSERT_TRUE(follows(s, h.label())) << s.dump() << "\n" << chat_state(y2);
  if (away) {
    ASSERT_NO_FATAL_FAILURE(restart_sync(y, chat.users["lab-y"]));
    const Json back = wait_until_following(y, h.label(), 90s);
    ASSERT_TRUE(follows(back, h.label())) << back.dump() << "\n" << chat_state(y);
  }
  EXPECT_EQ(wait_for_texts(y2, team, team_sent.texts, 60s), rows_of(team_sent.texts)) << state_of({&y2, &h});
  EXPECT_EQ(wait_for_texts(y2, group, group_sent.texts, 60s), rows_of(group_sent.texts))
      << state_of({&y2, &h, &y, &x});
  EXPECT_EQ(texts_read(y2, group), group_sent.texts);
  EXPECT_EQ(texts_read(y2, team), team_sent.texts);
  EXPECT_EQ(found_by_search(y2, group, "autoclave"), 3u);
  EXPECT_EQ(found_by_search(y2, team, "courier"), 2u);
  EXPECT_EQ(chat_dump(y2, {group, team}), chat_dump(y, {group, team}))
      << dump_difference(chat_dump(y2, {group, team}), chat_dump(y, {group, team}));
}

TEST(LanLabChat, AMembersNewDeviceJoinedBySnapshotReadsAndFindsEveryPastMessage) {
  LAB_OR_SKIP(lab);
  new_device_reads_every_past_message(lab, MembersOtherDevice::Connected);
}

TEST(LanLabChat, AMembersNewDeviceReadsEveryPastMessageAlsoWhenHerOtherDeviceWasAwayWhenItAsked) {
  LAB_OR_SKIP(lab);
  new_device_reads_every_past_message(lab, MembersOtherDevice::AwayWhenAsked);
}

}  // namespace
}  // namespace kalvoro::local_sync::lab
