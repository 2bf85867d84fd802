// What the chat page reads, on a real database file and keyring: the room list (visibility, order,
// newest message, unread counts from the (room, sent_at) index), message pages and reactions with
// their membership checks, and word search over the index of opened bodies.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "crypto/crypto_state.hpp"
#include "domains/chat/apply.hpp"
#include "domains/chat/chat_ops.hpp"
#include "domains/chat/key_frames.hpp"
#include "domains/chat/lists.hpp"
#include "domains/chat/messages.hpp"
#include "domains/chat/rooms.hpp"
#include "domains/chat/room_keys.hpp"
#include "domains/chat/sealed_rows.hpp"
#include "domains/chat/search.hpp"
#include "chat_fixture.hpp"
#include "chat_side.hpp"

namespace kalvoro::chat {
namespace {

using testing::ChatFixture;
using testing::RecordingLan;
using testing::Rows;

// A fixed id for the organization room, which has no member rows of its own in these tests and is
// open to every user.
constexpr std::string_view kOrg = "org-room";

class ChatLists : public ChatFixture {
 protected:
  // The base SetUp comes first because raw_room writes to the database it prepares.
  void SetUp() override {
    ChatFixture::SetUp();
    raw_room(kOrg, "org");
  }
  // Each call acts as whichever user is named, over the same database, keyring and recording LAN.
  // Several members can so take part in one test without any frame passing between devices.
  ChatCall as(std::string user) { return ChatCall{*ctx, pool, lan, std::move(user)}; }
  // A failed send is recorded and returns an empty id, so the test goes on and later lookups by
  // that id find nothing.
  std::string send(std::string_view user, std::string_view room, std::string_view text) {
    auto sent = send_message(as(std::string(user)), {std::string(room), "text", std::string(text), std::nullopt});
    EXPECT_TRUE(sent) << sent.error();
    return sent ? sent->id : std::string();
  }
  std::string group(std::string_view admin, std::string_view title, std::vector<std::string> members) {
    auto made = create_group_room(as(std::string(admin)), title, members);
    EXPECT_TRUE(made) << made.error();
    return made ? made->id : std::string();
  }
  std::string sent_at(const std::string& message) { return one("SELECT sent_at FROM chat_messages WHERE id = '" + message + "'"); }
  // The ids keep the order list_rooms gave them, because the order is part of what the tests
  // check.
  std::vector<std::string> room_ids(std::string_view user) {
    auto list = list_rooms(*keyring, pool, user);
    EXPECT_TRUE(list) << list.error();
    std::vector<std::string> out;
    if (list)
      for (const auto& s : *list) out.push_back(s.room.id);
    return out;
  }
  // Leaving out the room searches all rooms the user may see; giving one narrows the search to it.
  // Hits keep the order of the search.
  std::vector<std::string> hit_ids(std::string_view user, std::string_view query,
                                   const std::optional<std::string>& room = std::nullopt) {
    auto hits = search_messages(pool, user, query, room);
    EXPECT_TRUE(hits) << hits.error();
    std::vector<std::string> out;
    if (hits)
      for (const auto& h : *hits) out.push_back(h.message_id);
    return out;
  }
  // The last column of EXPLAIN QUERY PLAN holds the readable step. The steps are joined by line
  // breaks so that a test can look for an index or a scan by its wording.
  std::string plan(std::string_view sql) {
    std::string out;
    for (const auto& row : rows("EXPLAIN QUERY PLAN " + std::string(sql))) out += row.back() + "\n";
    return out;
  }
  RecordingLan lan;
};

TEST_F(ChatLists, TheRoomListShowsWhatTheUserSeesMostRecentlyUpdatedFirst) {
  const auto front = group("alice", "Front desk", {"bob"});
  const auto lab = group("carol", "Lab", {"bob"});  // alice is no member
  const auto left = group("bob", "Old", {"alice"});
  ASSERT_TRUE(leave_room(as("alice"), left));
  // All rooms first get one equal time, then two get later ones. The order of those two is thereby
  // fixed, while "Lab" and "Old" stay tied for Bob.
  t.sql("UPDATE chat_rooms SET updated_at = '2026-01-01 00:00:00'");
  t.sql("UPDATE chat_rooms SET updated_at = '2026-01-02 00:00:00' WHERE id = '" + front + "'");
  t.sql("UPDATE chat_rooms SET updated_at = '2026-01-03 00:00:00' WHERE id = '" + std::string(kOrg) + "'");
  // Alice misses "Lab", where she was never a member, and "Old", which she left. The organization
  // room comes first with the latest time.
  EXPECT_EQ(room_ids("alice"), (std::vector<std::string>{std::string(kOrg), front}));
  auto bob = room_ids("bob");
  ASSERT_EQ(bob.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(bob.begin(), bob.begin() + 2), (std::vector<std::string>{std::string(kOrg), front}));
  // The two tied rooms may come in either order, so they are sorted by id before comparing. Room
  // ids are generated, hence the expected pair is ordered at run time too.
  std::sort(bob.begin() + 2, bob.end());
  EXPECT_EQ(std::vector<std::string>(bob.begin() + 2, bob.end()), (lab < left ? std::vector<std::string>{lab, left}
                                                                              : std::vector<std::string>{left, lab}));
  // A user without memberships still has the organization room.
  EXPECT_EQ(room_ids("dave"), (std::vector<std::string>{std::string(kOrg)}));

  // Sending refreshes the room's time: it moves to the top, with its newest message opened.
  send("alice", front, "first");
  const auto newest = send("bob", front, "see you at noon");
  auto list = list_rooms(*keyring, pool, "alice");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  // The front desk stood below the organization room before the two sends. They renew its
  // updated_at, which puts it first without any direct change to the row.
  EXPECT_EQ((*list)[0].room.id, front);
  EXPECT_EQ((*list)[0].room.member_ids, (std::vector<std::string>{"alice", "bob"}));
  ASSERT_TRUE((*list)[0].last_message);
  EXPECT_EQ((*list)[0].last_message->id, newest);
  EXPECT_EQ((*list)[0].last_message->body, "see you at noon");
  // Two messages are in the room, but "first" is Alice's own and does not count for her, so Bob's
  // message makes 1.
  EXPECT_EQ((*list)[0].unread, 1);
  // A room without messages.
  EXPECT_FALSE((*list)[1].last_message);
  EXPECT_EQ((*list)[1].unread, 0);

  // A deleted newest message is still the newest, shown deleted.
  ASSERT_TRUE(delete_message(as("bob"), front, newest));
  list = list_rooms(*keyring, pool, "alice");
  ASSERT_TRUE(list && (*list)[0].last_message);
  // Deleting takes the message out of the unread count, from 1 to 0, but not out of its place as
  // newest. The list does not fall back to "first".
  EXPECT_EQ((*list)[0].last_message->id, newest);
  EXPECT_TRUE((*list)[0].last_message->is_deleted);
  EXPECT_EQ((*list)[0].unread, 0);
}

// Whom the room's window says this device has not reached: members without a device trusted here,
// and members each of whose trusted devices has had something of the room waiting for over half a
// minute; not one whose envelope left a moment ago, nor one with another device that took it.
TEST_F(ChatLists, TheRoomListNamesTheMembersThisDeviceDoesNotReach) {
  const auto room = group("alice", "Desk", {"bob", "carol", "dave"});
  const auto other = group("alice", "Other", {"bob"});
  // Bob has two trusted devices, Dave one, and Carol one that is not trusted, so in the first room
  // she counts as unreached without anything waiting for her.
  add_device({"b1", "bob"});
  add_device({"b2", "bob"});
  add_device({"c1", "carol"}, false);
  add_device({"d1", "dave"});
  // The queue time is given relative to the database's present time, so each row has a known age.
  // The row id joins room, device and age to keep the rows distinct.
  const auto waiting = [&](const std::string& r, const std::string& device, const std::string& since) {
    t.sql("INSERT INTO chat_outbox (id, message_id, room_id, target_device_id, sealed_envelope, queued_at) VALUES ('" +
          r + device + since + "', 'm', '" + r + "', '" + device + "', x'7b7d', datetime('now', '" + since + "'))");
  };
  waiting(room, "d1", "-1 minutes");
  waiting(room, "b1", "-2 seconds");
  waiting(room, "b2", "-5 minutes");
  waiting(other, "b1", "-5 minutes");
  waiting(other, "b2", "-5 minutes");
  const auto unreached = [&](const std::string& user) {
    auto list = list_rooms(*keyring, pool, user);
    EXPECT_TRUE(list) << list.error();
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& s : list ? *list : std::vector<ChatRoomSummary>{}) out[s.room.id] = s.unreached_member_ids;
    return out;
  };
  auto seen = unreached("alice");
  // In this room d1 has waited 60 seconds, past the half minute, so Dave is named. Of Bob's
  // devices b2 has waited five minutes but b1 two seconds, and one device within the time is
  // enough to leave him out.
  EXPECT_EQ(seen[room], (std::vector<std::string>{"carol", "dave"}));
  // Here both of Bob's devices have waited five minutes. What waits in one room does not count for
  // another, so he is unreached in this room and reached in the first.
  EXPECT_EQ(seen[other], std::vector<std::string>{"bob"});
  EXPECT_EQ(seen[std::string(kOrg)], std::vector<std::string>{});
  // Seen from bob: alice has no device this one trusts.
  EXPECT_EQ(unreached("bob")[other], std::vector<std::string>{"alice"});
}

TEST_F(ChatLists, UnreadCountsLiveMessagesOfOthersAfterTheReadState) {
  const auto room = group("alice", "Desk", {"bob"});
  // The sending order matters: Bob's first, Alice's own, then Bob's second, third and a deleted
  // one. Three live messages of others remain for Alice, and the read times below cut that series
  // at known points.
  const auto b1 = send("bob", room, "one");
  const auto own = send("alice", room, "mine");
  const auto b2 = send("bob", room, "two");
  const auto b3 = send("bob", room, "three");
  const auto gone = send("bob", room, "gone");
  ASSERT_TRUE(delete_message(as("bob"), room, gone));
  const std::string state_id = read_state_id(room, "alice");
  // Each case replaces Alice's read state and gives the count expected from the same five
  // messages.
  struct Case {
    const char* name;
    std::optional<std::string> read_at;  // none: no read state row
    int state_deleted;
    std::int64_t unread;
  };
  // Only a time strictly after the read time counts. Reading up to Bob's first leaves two, and
  // reading up to Alice's own, which lies between his first and second, leaves the same two. Text
  // times all sort after an empty string, so that case gives 3, like no read state.
  const Case cases[] = {
      {"no read state: every live message of others", std::nullopt, 0, 3},
      {"read up to the first: equal does not count", sent_at(b1), 0, 2},
      {"read up to her own message", sent_at(own), 0, 2},
      {"read up to the second", sent_at(b2), 0, 1},
      {"read everything", sent_at(b3), 0, 0},
      {"a deleted read state is still taken", sent_at(b2), 1, 1},
      {"an empty read time reads as none", std::string(), 0, 3},
  };
  for (const auto& c : cases) {
    t.sql("DELETE FROM chat_read_state");
    if (c.read_at)
      t.sql("INSERT INTO chat_read_state (id, room_id, user_id, last_read_at, is_deleted) VALUES ('" + state_id + "', '" +
            room + "', 'alice', '" + *c.read_at + "', " + std::to_string(c.state_deleted) + ")");
    // The connection lives inside the loop body and goes back to the pool before the next case
    // writes its row.
    auto conn = pool->acquire();
    ASSERT_TRUE(conn);
    auto n = count_unread(conn->get(), room, "alice");
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, c.unread) << c.name;
  }
  // Bob's own messages never count for him; alice's one does.
  auto conn = pool->acquire();
  ASSERT_TRUE(conn);
  // Bob has no read state, so nothing is cut off by time. Four of the five messages are his, which
  // leaves Alice's single one.
  EXPECT_EQ(*count_unread(conn->get(), room, "bob"), 1);
}

// The list is polled every few seconds: each room's newest message and unread count must come from
// the (room, sent_at) index, never a pass over the room's or the table's messages.
TEST_F(ChatLists, TheRoomListReadsTheRoomTimeIndexNeverAScan) {
  // Both columns must appear in the search step. With the room alone in it, SQLite would walk all
  // the room's messages and test each time, and the cost would grow with the room's history.
  const auto unread = plan(kUnreadCountSql);
  EXPECT_NE(unread.find("USING INDEX idx_chat_messages_room_sent (room_id=? AND sent_at>?)"), std::string::npos)
      << unread;
  EXPECT_EQ(unread.find("SCAN chat_messages"), std::string::npos) << unread;
  // TEMP B-TREE would mean that SQLite collects the rows and sorts them. Its absence shows that
  // the index already gives the time order, so the newest message is read from its end.
  const auto newest = plan(newest_message_sql());
  EXPECT_NE(newest.find("USING INDEX idx_chat_messages_room_sent (room_id=?)"), std::string::npos) << newest;
  EXPECT_EQ(newest.find("SCAN chat_messages"), std::string::npos) << newest;
  EXPECT_EQ(newest.find("TEMP B-TREE"), std::string::npos) << newest;
}

TEST_F(ChatLists, PagesAreClampedAndWalkBackWithoutRepeats) {
  // The times differ in a nine-digit fraction that starts at 100000000, so they all have the same
  // width and sort as text in the order of i. 205 rows are enough to go past the largest page of
  // 200.
  for (int i = 0; i < 205; ++i)
    t.sql("INSERT INTO chat_messages (id, room_id, sender_user_id, kind, body, sent_at) VALUES ('m" + std::to_string(i) +
          "', '" + std::string(kOrg) + "', 'bob', 'text', 'word', '2026-12-19T10:00:00." +
          std::to_string(100000000 + i) + "Z')");
  // A failed page returns 999, a size no page can have, so an error is not mistaken for a small
  // result.
  auto size = [&](std::optional<std::string> before, std::int64_t limit) -> std::size_t {
    auto page = list_messages(*keyring, pool, "alice", kOrg, before, limit);
    EXPECT_TRUE(page) << page.error();
    return page ? page->size() : 999;
  };
  // The limit is held between 1 and 200: 0 and -5 both give one message, 500 gives 200.
  EXPECT_EQ(size(std::nullopt, 0), 1u);
  EXPECT_EQ(size(std::nullopt, -5), 1u);
  EXPECT_EQ(size(std::nullopt, 500), 200u);
  // An empty time is taken as a real bound, not as no bound. No time sorts before it, so the page
  // is empty.
  EXPECT_EQ(size(std::string(), 30), 0u);

  auto first = list_messages(*keyring, pool, "alice", kOrg, std::nullopt, 30);
  ASSERT_TRUE(first && first->size() == 30u);
  EXPECT_EQ(first->front().id, "m204");
  // The first page runs from m204 down to m175. The time of m175 then serves as an exclusive
  // bound, so the next page starts at m174 with nothing repeated or skipped.
  auto older = list_messages(*keyring, pool, "alice", kOrg, first->back().sent_at, 30);
  ASSERT_TRUE(older && older->size() == 30u);
  EXPECT_EQ(older->front().id, "m174");  // the next one, the held oldest not repeated
  EXPECT_LT(older->front().sent_at, first->back().sent_at);
}

TEST_F(ChatLists, PagesAndReactionsNeedAnActiveMembership) {
  const auto room = group("alice", "Desk", {"bob"});
  const auto m = send("bob", room, "hello");
  // Four calls leave two reactions, because the second "wow" from Bob removes the first. Both
  // members may hold the same "ok", since a reaction belongs to message, user and kind together.
  ASSERT_TRUE(toggle_reaction(as("alice"), room, m, "ok"));
  ASSERT_TRUE(toggle_reaction(as("bob"), room, m, "ok"));
  ASSERT_TRUE(toggle_reaction(as("bob"), room, m, "wow"));
  ASSERT_TRUE(toggle_reaction(as("bob"), room, m, "wow"));  // taken back
  // The times are set by hand, with Bob's earlier, so that the expected order comes from
  // created_at and not from the order of the calls, in which Alice was first.
  t.sql("UPDATE chat_message_reactions SET created_at = CASE user_id WHEN 'alice' THEN '2026-01-01 00:00:02' ELSE "
        "'2026-01-01 00:00:01' END");
  auto reactions = list_reactions(pool, "alice", room);
  ASSERT_TRUE(reactions) << reactions.error();
  ASSERT_EQ(reactions->size(), 2u);
  EXPECT_EQ((*reactions)[0].user_id, "bob");
  EXPECT_EQ((*reactions)[1], (ChatReactionView{reaction_id(m, "alice", "ok"), m, "alice", "ok"}));

  ASSERT_TRUE(leave_room(as("bob"), room));
  // Bob left and Carol was never in the room, and both get the same answer.
  EXPECT_EQ(list_messages(*keyring, pool, "bob", room, std::nullopt, 30).error(), kNotAMember);
  EXPECT_EQ(list_reactions(pool, "bob", room).error(), kNotAMember);
  EXPECT_EQ(list_messages(*keyring, pool, "carol", room, std::nullopt, 30).error(), kNotAMember);
  EXPECT_EQ(list_messages(*keyring, pool, "alice", "missing", std::nullopt, 30).error(), kRoomNotFound);
  // Alice is still an active member, so this shows that a deleted room is reported as not found,
  // like one that never existed, whoever asks.
  t.sql("UPDATE chat_rooms SET is_deleted = 1 WHERE id = '" + room + "'");
  EXPECT_EQ(list_reactions(pool, "alice", room).error(), kRoomNotFound);
}

TEST_F(ChatLists, AMessageUnderAKeyNeverReceivedListsUnreadableBesideReadableOnes) {
  const auto room = group("alice", "Desk", {"bob"});
  const auto readable = send("bob", room, "readable");
  // The row names epoch 7, and this device holds no such key for the room. The far-off time puts
  // it before the readable message, so the page has to get past it to list the other.
  t.sql("INSERT INTO chat_messages (id, room_id, sender_user_id, kind, body, sent_at, key_epoch) VALUES ('later', '" +
        room + "', 'bob', 'text', '{\"nonce\":\"AA\",\"ciphertext\":\"AA\"}', '9999-01-01T00:00:00.000000000Z', 7)");
  auto page = list_messages(*keyring, pool, "alice", room, std::nullopt, 30);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].id, "later");
  EXPECT_EQ((*page)[0].body, std::nullopt);
  // The flag tells a body that could not be opened from one that is simply absent. The page itself
  // succeeds, and the second row is unaffected.
  EXPECT_TRUE((*page)[0].body_unavailable);
  EXPECT_EQ((*page)[1].id, readable);
  EXPECT_EQ((*page)[1].body, "readable");
  EXPECT_FALSE((*page)[1].body_unavailable);
  // What cannot be opened here is never in the index.
  EXPECT_EQ(rows("SELECT message_id FROM chat_messages_fts ORDER BY message_id"), (Rows{{readable}}));
}

TEST_F(ChatLists, APageDoesNotPutADeletedMessageBackIntoTheIndex) {
  const auto m = send("bob", kOrg, "to be removed");
  // Deleting removes the message's index entry. The page is then read by another user and still
  // lists the message, which is the moment at which an entry could come back.
  ASSERT_TRUE(delete_message(as("bob"), kOrg, m));
  auto page = list_messages(*keyring, pool, "alice", kOrg, std::nullopt, 30);
  ASSERT_TRUE(page && page->size() == 1u);
  EXPECT_TRUE((*page)[0].is_deleted);
  EXPECT_EQ(one("SELECT COUNT(*) FROM chat_messages_fts"), "0");
}

TEST(ChatSearchQuery, RunsOfLettersAndDigitsBecomeQuotedPrefixTerms) {
  // Each run becomes a quoted prefix term and the terms are joined by AND. Quoting makes the word
  // OR in the input an ordinary term instead of an operator, and a quote mark or star in the input
  // separates words, so neither reaches the index query as syntax. Input with no letter or digit
  // gives an empty query. The literals with a combining mark are split after the escape because a
  // following "a" would be read as another hexadecimal digit.
  const std::pair<std::string, std::string> cases[] = {
      {"hola, mundo!", R"("hola"* AND "mundo"*)"},
      {"ma", R"("ma"*)"},
      {"  ¡¿?!,. -- ", ""},
      {"", ""},
      {"mañana", R"("mañana"*)"},
      {"man\xCC\x83""ana", "\"man\xCC\x83""ana\"*"},  // a decomposed tilde stays in its word
      {"\xCC\x83x", R"("x"*)"},                        // a mark alone starts nothing
      {"2024-05 Ⅻ ٣", R"("2024"* AND "05"* AND "Ⅻ"* AND "٣"*)"},
      {R"(a"b*c OR d)", R"("a"* AND "b"* AND "c"* AND "OR"* AND "d"*)"},
      {"\xFF\xFEok", R"("ok"*)"},  // bytes that are no UTF-8 separate
      {"日本語", R"("日本語"*)"},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(fts_prefix_query(query), expected) << query;
}

TEST_F(ChatLists, SearchFindsWhatTheUserMayStillSee) {
  // The three groups differ in why Alice may or may not search them: she is a member of the first,
  // leaves the second, and the third is deleted. The word "secreto" is put in a message of each
  // group, so one query tests all three reasons.
  const auto desk = group("alice", "Desk", {"bob"});
  const auto secret = group("bob", "Secret", {"alice"});
  const auto closed = group("alice", "Closed", {"bob"});
  const auto manana = send("bob", kOrg, "Nos vemos mañana, ¿vale?");
  const auto cancion = send("alice", desk, "La canción nueva");
  const auto hidden = send("bob", secret, "secreto del cajón");
  const auto in_closed = send("alice", closed, "secreto cerrado");
  const auto removed = send("bob", desk, "secreto borrado");
  ASSERT_TRUE(delete_message(as("bob"), desk, removed));
  ASSERT_TRUE(leave_room(as("alice"), secret));
  t.sql("UPDATE chat_rooms SET is_deleted = 1 WHERE id = '" + closed + "'");
  // A deleted message whose entry stayed behind is still not shown.
  t.sql("INSERT INTO chat_messages_fts (message_id, room_id, sent_at, sender_user_id, body) VALUES ('" + removed + "', '" +
        desk + "', 'x', 'bob', 'secreto borrado')");

  // A case runs one query as one user, with or without a room filter, and compares the full list
  // of hits.
  struct Case {
    const char* user;
    const char* query;
    std::optional<std::string> room;
    std::vector<std::string> hits;
  };
  // Case and accents do not matter, and neither does word order, as the two queries with "vemos"
  // show. The query "bob" gives one hit although he sent three messages: one lies in a group Alice
  // left and one is deleted. "ma" within the desk group finds nothing, since its match is in the
  // organization room.
  const Case cases[] = {
      {"alice", "ma", std::nullopt, {manana}},
      {"alice", "MANANA", std::nullopt, {manana}},
      {"alice", "vemos ma", std::nullopt, {manana}},
      {"alice", "ma vemos", std::nullopt, {manana}},
      {"alice", "cancion", std::nullopt, {cancion}},
      {"alice", "canción!!", std::nullopt, {cancion}},
      {"dave", "mañana", std::nullopt, {manana}},   // the organization room is everyone's
      {"dave", "cancion", std::nullopt, {}},        // a group he is not in
      {"alice", "secreto", std::nullopt, {}},       // one group left, one deleted, one message deleted
      {"bob", "secreto", std::nullopt, {hidden}},
      {"bob", "cajon", std::nullopt, {hidden}},
      {"alice", "bob", std::nullopt, {manana}},     // the sender's id is searched too
      {"alice", "nueva", desk, {cancion}},
      {"alice", "ma", desk, {}},
      {"alice", "secreto", secret, {}},             // the room filter never widens what is seen
      {"alice", "?!, ...", std::nullopt, {}},
      {"alice", "zzz", std::nullopt, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(hit_ids(c.user, c.query, c.room), c.hits) << c.user << " / " << c.query;
  (void)in_closed;

  // The query is a prefix, but the marks enclose the whole matched word in its original spelling.
  // The organization room has no title here, so the hit carries none, while the group's hit below
  // has "Desk".
  auto hits = search_messages(pool, "alice", "mañ", std::nullopt);
  ASSERT_TRUE(hits && hits->size() == 1u);
  EXPECT_EQ((*hits)[0].room_id, kOrg);
  EXPECT_EQ((*hits)[0].room_title, std::nullopt);
  EXPECT_EQ((*hits)[0].sender_user_id, "bob");
  EXPECT_EQ((*hits)[0].snippet, "Nos vemos [MATCH]mañana[/MATCH], ¿vale?");
  hits = search_messages(pool, "alice", "nueva", std::nullopt);
  ASSERT_TRUE(hits && hits->size() == 1u);
  EXPECT_EQ((*hits)[0].room_title, "Desk");
}

TEST_F(ChatLists, SearchAnswersNewestFirstAtMostAHundred) {
  // The rows are inserted directly, which fills no index, so each is indexed by a call of its own.
  // Ids and times rise together and keep the same width.
  for (int i = 0; i < 120; ++i) {
    const std::string id = "m" + std::to_string(1000 + i);
    const std::string at = "2026-12-19T10:00:00." + std::to_string(100000000 + i) + "Z";
    t.sql("INSERT INTO chat_messages (id, room_id, sender_user_id, kind, body, sent_at) VALUES ('" + id + "', '" +
          std::string(kOrg) + "', 'bob', 'text', 'eco', '" + at + "')");
    ASSERT_TRUE(index_chat_message(pool, id, kOrg, "bob", at, "eco"));
  }
  auto ids = hit_ids("alice", "eco");
  // All 120 messages match and 100 are returned. Counting down from m1119, the hundredth is m1020,
  // so the 20 oldest are the ones left out.
  ASSERT_EQ(ids.size(), 100u);
  EXPECT_EQ(ids.front(), "m1119");
  EXPECT_EQ(ids.back(), "m1020");
}

TEST_F(ChatLists, IndexingReplacesTheSingleEntryAndBlankTextRemovesIt) {
  const auto m = send("bob", kOrg, "uno");
  const auto at = sent_at(m);
  // The send already indexed "uno", so this is the second entry for the message and the next call
  // the third. If each call added a row, the body query would return several and the old words
  // would still be found.
  ASSERT_TRUE(index_chat_message(pool, m, kOrg, "bob", at, "dos"));
  ASSERT_TRUE(index_chat_message(pool, m, kOrg, "bob", at, "tres"));
  EXPECT_EQ(rows("SELECT body FROM chat_messages_fts"), (Rows{{"tres"}}));
  EXPECT_EQ(hit_ids("alice", "uno"), std::vector<std::string>{});
  // Text of nothing but spaces, a tab and a line break leaves no words to index, so the entry is
  // removed and no empty row is kept.
  ASSERT_TRUE(index_chat_message(pool, m, kOrg, "bob", at, " \t\n "));
  EXPECT_EQ(one("SELECT COUNT(*) FROM chat_messages_fts"), "0");
}

TEST_F(ChatLists, AFailingSearchSaysSoInItsOwnWords) {
  send("bob", kOrg, "hola");
  // With the index table gone the database reports an error of its own. The caller gets the fixed
  // text kSearchFailed in its place.
  t.sql("DROP TABLE chat_messages_fts");
  auto hits = search_messages(pool, "alice", "hola", std::nullopt);
  ASSERT_FALSE(hits);
  EXPECT_EQ(hits.error(), kSearchFailed);
  // Nothing to look for reads nothing, so it cannot fail.
  EXPECT_TRUE(search_messages(pool, "alice", "¡!", std::nullopt));
}

// Rows that arrived without a send or apply here (a snapshot, history) are indexed in one pass: what
// opens is found, what does not open stays out, and a second pass writes nothing.
TEST_F(ChatLists, LandedMessagesAreIndexedInOnePass) {
  const auto desk = group("alice", "Desk", {"bob"});
  // The key is loaded from this device's keyring, where creating the group put it, so the body
  // sealed below is one that can be opened here.
  const auto key = load_room_key(*keyring, desk, 0);
  ASSERT_TRUE(key);
  const auto sealed = seal_message_body(key->view(), desk, "informe listo");
  ASSERT_TRUE(sealed) << sealed.error();
  // The rows go straight into the table, as they would from a snapshot, so neither sending nor
  // applying has indexed them. Epoch and deletion are parameters because they decide what the pass
  // may take.
  auto insert = [&](const std::string& id, const std::string& room, const std::string& body, int epoch, int deleted) {
    t.sql("INSERT INTO chat_messages (id, room_id, sender_user_id, kind, body, sent_at, key_epoch, is_deleted) VALUES "
          "('" + id + "', '" + room + "', 'bob', 'text', '" + body + "', '2026-12-19T10:00:00.000000000Z', " +
          std::to_string(epoch) + ", " + std::to_string(deleted) + ")");
  };
  insert("org-1", std::string(kOrg), "reunión a las tres", 0, 0);
  insert("org-gone", std::string(kOrg), "reunión cancelada", 0, 1);
  insert("desk-1", desk, *sealed, 0, 0);
  insert("desk-later", desk, *sealed, 4, 0);  // a key this device does not hold
  // The search before the pass finds nothing, which proves that the later hits come from the pass.
  EXPECT_EQ(hit_ids("alice", "reunion"), std::vector<std::string>{});
  // Of four rows two are indexed. One of the others is deleted, and the last carries the same
  // sealed text as desk-1 but names epoch 4, whose key is not held.
  EXPECT_EQ(index_all_chat_messages(*keyring, pool), 2u);
  EXPECT_EQ(hit_ids("alice", "reunion"), (std::vector<std::string>{"org-1"}));
  EXPECT_EQ(hit_ids("alice", "informe"), (std::vector<std::string>{"desk-1"}));
  EXPECT_EQ(rows("SELECT message_id FROM chat_messages_fts ORDER BY message_id"), (Rows{{"desk-1"}, {"org-1"}}));
  // The row that cannot be opened is still without an entry, but it is not counted again, so
  // running the pass repeatedly is harmless.
  EXPECT_EQ(index_all_chat_messages(*keyring, pool), 0u);
}

// A message that lands from another device is searchable there at once, before any page shows it.
TEST(ChatSearchBetweenFolders, AnAppliedMessageIsFoundBeforeAnyPageIsRead) {
  testing::ChatSide a{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "usr_a"};
  testing::ChatSide b{"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "usr_b"};
  for (auto* s : {&a, &b})
    for (auto* o : {&a, &b}) s->knows(*o);
  auto made = create_group_room(a.call(), "Lab", {"usr_b"});
  ASSERT_TRUE(made) << made.error();
  // The key is all that B is given beforehand. Search shows just the rooms a user belongs to, so
  // the applied frame has to bring room and membership along with the message.
  a.give_key(b, made->id, 0);
  auto sent = send_message(a.call(), {made->id, "text", "Llegó la muestra", std::nullopt});
  ASSERT_TRUE(sent) << sent.error();
  auto applied = b.applies(a.lan.dispatched.at(0));
  // The result has two ways to be negative, an error or a plain false for a frame that was not
  // applied, and the failure text tells them apart.
  ASSERT_TRUE(applied && *applied) << (applied ? std::string("not applied") : std::string(applied.error()));
  auto hits = search_messages(b.pool, "usr_b", "llego", std::nullopt);
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].message_id, sent->id);
  EXPECT_EQ(b.one("SELECT COUNT(*) FROM chat_messages_fts"), "1");
}

// Messages that landed before their room key (history, a snapshot) are found once the key arrives,
// without a page showing them first; those of another epoch stay out.
TEST(ChatSearchBetweenFolders, MessagesThatLandedBeforeTheirKeyAreFoundOnceItArrives) {
  testing::ChatSide a{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "usr_a"};
  testing::ChatSide b{"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "usr_b"};
  for (auto* s : {&a, &b})
    for (auto* o : {&a, &b}) s->knows(*o);
  // A's key frame is sealed to B's public key. B opens it with the device secret from its own
  // keyring, so the secret must be stored there before the frame is taken.
  ASSERT_TRUE(crypto::keyring_set_bytes(*b.keyring, crypto::kAppService, crypto::kSyncDeviceSecretAccount,
                                        b.secret.view()));
  auto made = create_group_room(a.call(), "Lab", {"usr_b"});
  ASSERT_TRUE(made) << made.error();
  const auto key = load_room_key(*a.keyring, made->id, 0);
  ASSERT_TRUE(key);
  const auto sealed = seal_message_body(key->view(), made->id, "Llegó la muestra");
  ASSERT_TRUE(sealed) << sealed.error();
  // Room and members are written by hand so that membership cannot be the reason for an empty
  // search. What is missing on B is the key and nothing else.
  b.sql("INSERT INTO chat_rooms (id, kind, created_by, key_epoch) VALUES ('" + made->id + "', 'group', 'usr_a', 0)");
  for (auto u : {"usr_a", "usr_b"})
    b.sql("INSERT INTO chat_room_members (id, room_id, user_id) VALUES ('m-" + std::string(u) + "', '" + made->id +
          "', '" + u + "')");
  // Both rows hold the same text sealed under the epoch 0 key and differ only in the epoch they
  // name. The arriving key is for epoch 0, so early-0 may be indexed and early-3 must wait.
  for (const auto& [id, epoch] : {std::pair{"early-0", 0}, std::pair{"early-3", 3}})
    b.sql("INSERT INTO chat_messages (id, room_id, sender_user_id, kind, body, sent_at, key_epoch) VALUES ('" +
          std::string(id) + "', '" + made->id + "', 'usr_a', 'text', '" + *sealed +
          "', '2026-12-19T10:00:00.000000000Z', " + std::to_string(epoch) + ")");
  auto found = [&] {
    auto hits = search_messages(b.pool, "usr_b", "llego", std::nullopt);
    EXPECT_TRUE(hits) << hits.error();
    std::vector<std::string> ids;
    if (hits)
      for (const auto& h : *hits) ids.push_back(h.message_id);
    return ids;
  };
  EXPECT_EQ(found(), std::vector<std::string>{});

  auto sealed_key = seal_room_key(b.public_b64(), key->view());
  ASSERT_TRUE(sealed_key) << sealed_key.error();
  const auto frame = local_sync::SyncMessage::make<local_sync::MessageKind::ChatRoomKey>(
      local_sync::ChatRoomKeyPayload{made->id, 0, *sealed_key, b.device, a.device});
  // Taking the frame stores the key, indexes the messages of that epoch already lying here, and
  // answers with a request for the room's past. The checks below follow those three effects.
  const auto answers = take_room_key_message(*b.ctx, b.pool, frame, b.device, false);
  ASSERT_EQ(answers.size(), 1u) << "no envelope waits here; only the room's history is asked for again";
  EXPECT_TRUE(answers[0].get<local_sync::MessageKind::ChatHistoryRequest>());
  ASSERT_TRUE(load_room_key(*b.keyring, made->id, 0));
  EXPECT_EQ(found(), std::vector<std::string>{"early-0"});
  // The same key again writes nothing more.
  EXPECT_TRUE(take_room_key_message(*b.ctx, b.pool, frame, b.device, false).empty());
  // A second frame with a key already held returns no answer and adds no entry, so the single row
  // for early-0 is still all there is.
  EXPECT_EQ(b.one("SELECT COUNT(*) FROM chat_messages_fts"), "1");
}

}  // namespace
}  // namespace kalvoro::chat
