// The bridge from a LAN connection into replication and chat: which path each message takes, what is
// sent back and by which way, the history guard, entity frames one at a time in arrival order while
// chat goes on beside them, and the stopped-direction query.
#include "replication/sync_bridge.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "replication/batch_apply.hpp"
#include "replication/catch_up.hpp"
#include "support/replica_fixture.hpp"

namespace kalvoro::local_sync {
namespace {

using kalvoro::testing::entity_sync;
using kalvoro::testing::kHere;
using kalvoro::testing::kPeer;
using kalvoro::testing::stamp_at;
using kalvoro::testing::stamps_of;
using nlohmann::json;
using Rows = std::vector<std::vector<std::string>>;

const std::string here(kHere), peer(kPeer);
const std::string kLeader = "11111111111111111111111111111111";

// Plays the connection for the bridge. A send is noted as its way and kind, with the whole message
// kept beside it, so a test can check both the route and the payload. The public fields are the
// role the bridge reads, and tests switch them between two messages.
class FakeLink : public BridgeLink {
 public:
  bool follower = true;
  bool host = false;
  std::optional<std::string> member = "u1";
  std::optional<std::string> leader = kLeader;

  bool follows_leader() const override { return follower; }
  bool hosts_sync() const override { return host; }
  std::optional<std::string> member_user_id() const override { return member; }
  std::optional<std::string> leader_device_id() const override { return leader; }
  Status queue_to_leader(const SyncMessage& m) override { return note("leader", m); }
  void post(const SyncMessage& m) override { (void)note("post", m); }
  void send_directed(std::string_view device, const SyncMessage& m) override { (void)note("to " + std::string(device), m); }
  Status send_chat_room_key(const SyncMessage& m) override { return note("room key", m); }

  // Returns a copy made under the lock, so a test may read it while a frame on another thread is
  // still sending.
  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<SyncMessage> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    sent_.clear();
    messages_.clear();
  }

 private:
  // Both lists grow under one lock, so an index in one belongs to the same index in the other. The
  // answer is ok, so the bridge takes the send as done.
  Status note(const std::string& way, const SyncMessage& m) {
    std::lock_guard lock(mutex_);
    sent_.push_back(way + ": " + std::string(m.kind_name()));
    messages_.push_back(m);
    return ok();
  }
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
  std::vector<SyncMessage> messages_;
};

// run() goes straight into sync_bridge_loop on the test's own thread, so its effects are there
// when it returns. The test of arrival order goes through SyncBridgeHandler and a thread pool
// instead, and needs eventually().
class Bridge : public kalvoro::testing::ReplicaFixture {
 protected:
  void SetUp() override {
    ReplicaFixture::SetUp();
    bridge.own_device_id = here;
    bridge.org_hash = "0123456789abcdef";
    bridge.replica = replica;
    // The context shares the link with the test, so a role changed on `link` is what the bridge
    // reads for the next message. Each test installs the hooks its messages need.
    bridge.link = link;
  }
  void run(const SyncMessage& m) { sync_bridge_loop(bridge, m); }
  // Waits up to ten seconds for `done`.
  template <class F>
  bool eventually(F done) {
    // 1000 tries of 10 ms make the ten seconds. The call after the loop catches a condition that
    // came true during the last sleep.
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
  SyncBridgeContext bridge;
};

ChatEnvelopePayload envelope(std::vector<std::string> targets, std::string kind = "message") {
  ChatEnvelopePayload e;
  e.message_id = "m1";
  e.room_id = "r1";
  e.room_kind = "direct";
  e.targets = std::move(targets);
  e.sender_device_id = peer;
  e.sealed_row_b64 = "x";
  e.kind = std::move(kind);
  return e;
}

TEST_F(Bridge, AChatEnvelopeIsAppliedThenAcknowledgedAndADepartureRotatesTheKey) {
  // The hook captures both variables by reference, so one hook gives the chat side's different
  // answers: the test sets `taken` before it sends.
  int applied = 0;
  EnvelopeTaken taken = EnvelopeTaken::Changed;
  bridge.chat.apply_chat_envelope = [&](const ChatEnvelopePayload&) -> Result<EnvelopeTaken> {
    ++applied;
    return taken;
  };
  bridge.chat.rotate_room_key = [&](const ChatEnvelopePayload&) {
    // Two messages are returned, a key and a Ping. The expected list at the end of the test holds
    // the key alone, so what is not a room key is not sent on this route.
    return std::vector<SyncMessage>{SyncMessage::make<MessageKind::ChatRoomKey>(ChatRoomKeyPayload{"r1", 2, "k", "d", here}),
                                    SyncMessage::make<MessageKind::Ping>(PingPayload{"t", false})};
  };
  run(SyncMessage::make<MessageKind::ChatEnvelope>(envelope({"someone-else"})));
  EXPECT_EQ(applied, 0) << "not addressed to this device";
  taken = EnvelopeTaken::Ignored;
  run(SyncMessage::make<MessageKind::ChatEnvelope>(envelope({here})));
  EXPECT_EQ(applied, 1);
  EXPECT_TRUE(link->sent().empty()) << "ignored: no event, no acknowledgement";
  EXPECT_TRUE(event_names().empty());
  // Without the key of its epoch: no acknowledgement (the sender sends it again), and the room's key
  // asked for, once however many of the room's envelopes come in a row.
  taken = EnvelopeTaken::KeyLacking;
  for (int i = 0; i < 3; ++i) run(SyncMessage::make<MessageKind::ChatEnvelope>(envelope({here})));
  EXPECT_EQ(link->sent(), (std::vector<std::string>{"post: ChatRoomKeyRequest"}));
  EXPECT_TRUE(event_names().empty());
  link->clear();
  // Under a key of its epoch that does not open it: what the chat side answers goes, a key by the
  // room-key route, once however many come in a row, and still no acknowledgement.
  taken = EnvelopeTaken::KeyDiffers;
  int answered = 0;
  bridge.chat.answer_unopened_envelope = [&](const ChatEnvelopePayload& e) {
    ++answered;
    EXPECT_EQ(e.room_id, "r2");
    return std::vector<SyncMessage>{SyncMessage::make<MessageKind::ChatRoomKey>(ChatRoomKeyPayload{"r2", 0, "k", peer, here})};
  };
  auto other_room = envelope({here});
  other_room.room_id = "r2";
  for (int i = 0; i < 3; ++i) run(SyncMessage::make<MessageKind::ChatEnvelope>(other_room));
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(link->sent(), (std::vector<std::string>{"room key: ChatRoomKey"}));
  link->clear();
  // A row held already (from the room's history, or sent again after a lost acknowledgement) is
  // acknowledged, so its sender's outbox lets it go, and raises nothing; a departure held already
  // rotates no key.
  taken = EnvelopeTaken::AlreadyHeld;
  run(SyncMessage::make<MessageKind::ChatEnvelope>(envelope({here}, "member_left")));
  EXPECT_EQ(link->sent(), (std::vector<std::string>{"leader: ChatAck"}));
  EXPECT_TRUE(event_names().empty());
  taken = EnvelopeTaken::Changed;
  // This device stands second in the target list, which is enough to be addressed.
  run(SyncMessage::make<MessageKind::ChatEnvelope>(envelope({"x", here}, "member_left")));
  EXPECT_EQ(link->sent(), (std::vector<std::string>{"leader: ChatAck", "leader: ChatAck", "room key: ChatRoomKey"}));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"sync://data-updated"}));
}

TEST_F(Bridge, AMentionNamesTheSenderOrNobodyWhenItsDeviceIsGone) {
  // The directory has a row for this device but none for `peer`, the sender. Looking up the
  // sender's member finds nothing, and the mention still goes out with an empty senderUserId.
  t.sql("INSERT INTO org_device_keys (id, user_id, public_key_b64) VALUES ('" + here + "', 'u1', 'k')");
  bridge.chat.apply_chat_envelope = [](const ChatEnvelopePayload&) -> Result<EnvelopeTaken> {
    return EnvelopeTaken::Changed;
  };
  auto e = envelope({here});
  e.mentions = {"u1"};
  run(SyncMessage::make<MessageKind::ChatEnvelope>(e));
  const auto events = ctx->recorded_events()->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].name, "chat://mention");
  EXPECT_EQ(events[1].payload.dump(), R"({"roomId":"r1","messageId":"m1","roomTitle":null,"senderUserId":""})");
}

TEST_F(Bridge, AHistoryChunkIsTakenOnlyFromTheHostOrAVerifiedDeviceOfThisMember) {
  // The rows differ so that a refusal below has one cause: a device of u1 that is not verified,
  // and a verified one that belongs to u2. The leader has no row and is taken because the link
  // names it.
  t.sql("INSERT INTO org_device_keys (id, user_id, public_key_b64, identity_verified) VALUES ('mine-verified', 'u1', 'k', "
        "1), ('mine-unverified', 'u1', 'k', 0), ('theirs', 'u2', 'k', 1)");
  std::vector<std::string> taken;
  bridge.chat.apply_history_chunk = [&](const ChatHistoryChunkPayload& c, std::string_view user) -> Result<std::size_t> {
    taken.push_back(c.responding_device_id + " " + c.room.kind + " " + std::string(user));
    return 1;
  };
  auto chunk = [&](std::string from, std::string kind, std::string to = here) {
    ChatHistoryChunkPayload c;
    c.for_device_id = std::move(to);
    c.responding_device_id = std::move(from);
    c.room = ChatHistoryRoom{"r1", std::move(kind), std::nullopt, 0};
    return SyncMessage::make<MessageKind::ChatHistoryChunk>(std::move(c));
  };
  run(chunk(kLeader, "direct"));
  // This room is taken, but not under the kind it was sent with: the hook sees `group` where the
  // chunk said `org`.
  run(chunk("mine-verified", "org"));
  run(chunk("mine-unverified", "group"));
  run(chunk("theirs", "group"));
  run(chunk("nobody-known", "group"));
  run(chunk(kLeader, "group", "another-device"));
  EXPECT_EQ(taken, (std::vector<std::string>{kLeader + " direct u1", "mine-verified group u1"}))
      << "an organization room cannot come in by history";
  link->member.reset();
  run(chunk(kLeader, "group"));
  EXPECT_EQ(taken.size(), 2u) << "no member signed in here: nothing is taken";
}

TEST_F(Bridge, AHistoryRequestIsAnsweredOnlyForThisMembersOwnDevice) {
  t.sql("INSERT INTO org_device_keys (id, user_id, public_key_b64) VALUES ('phone', 'u1', 'k'), ('other', 'u2', 'k')");
  // The two chunks come back without a responder. The loop at the end shows that the bridge writes
  // this device's id into them before it posts them.
  bridge.chat.build_history_chunks = [](const ChatHistoryRequestPayload&, std::string_view)
      -> Result<std::vector<ChatHistoryChunkPayload>> { return std::vector<ChatHistoryChunkPayload>(2); };
  auto request = [](std::string device) {
    return SyncMessage::make<MessageKind::ChatHistoryRequest>(ChatHistoryRequestPayload{std::move(device), {}, {}, {}});
  };
  run(request("other"));
  run(request("gone"));
  EXPECT_TRUE(link->sent().empty());
  run(request("phone"));
  EXPECT_EQ(link->sent(), (std::vector<std::string>{"post: ChatHistoryChunk", "post: ChatHistoryChunk"}));
  // The host passes a chunk on only when its responder is the connection it came by.
  for (const auto& m : link->messages()) {
    const auto* chunk = m.get<MessageKind::ChatHistoryChunk>();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->responding_device_id, here);
  }
}

// A chunk whose messages were not all written (this device lacks the key they are sealed under) asks
// for the room's key at once; one written whole asks nothing.
TEST_F(Bridge, AHistoryChunkWithMessagesLeftOutAsksForTheRoomsKey) {
  std::size_t writes = 0;
  bridge.chat.apply_history_chunk = [&](const ChatHistoryChunkPayload&, std::string_view) -> Result<std::size_t> {
    return writes;
  };
  auto chunk = [&](std::string room, std::size_t messages) {
    ChatHistoryChunkPayload c;
    c.for_device_id = here;
    c.responding_device_id = kLeader;
    c.room = ChatHistoryRoom{std::move(room), "group", std::nullopt, 0};
    c.messages.resize(messages);
    return SyncMessage::make<MessageKind::ChatHistoryChunk>(std::move(c));
  };
  // `messages` is what the chunk carries and `written` what the hook says it stored. The key is
  // asked for when fewer were written than came: 3 and 1 asks, 3 and 3 does not, and neither does
  // 0 and 0.
  struct Case {
    const char* name;
    std::size_t messages, written;
    bool asks;
  };
  const Case cases[] = {{"every message written", 3, 3, false},
                        {"a chunk without messages", 0, 0, false},
                        {"none opened", 3, 0, true},
                        {"some opened", 3, 1, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    writes = k.written;
    // Asks of earlier cases are still in the link, so the growth is compared and not the length.
    // The last two cases both ask for the same room, one after the other.
    const auto before = link->messages().size();
    run(chunk("g-1", k.messages));
    const auto after = link->messages();
    ASSERT_EQ(after.size() - before, k.asks ? 1u : 0u);
    if (!k.asks) continue;
    const auto* ask = after.back().get<MessageKind::ChatRoomKeyRequest>();
    ASSERT_TRUE(ask) << after.back().kind_name();
    EXPECT_EQ(ask->room_id, "g-1");
    EXPECT_EQ(ask->requesting_device_id, here);
  }
}

TEST_F(Bridge, CatchUpRepliesGoOnlyTowardTheLeader) {
  int built = 0;
  std::vector<std::string> markers;
  bridge.catch_up.build_catch_up_response = [&](const SyncRequestPayload&) -> Result<SyncMessage> {
    ++built;
    return SyncMessage::make<MessageKind::SyncResponse>(SyncResponsePayload{});
  };
  bridge.catch_up.record_direction_failure = [&](std::string_view marker, std::string_view peer_id, bool failed) {
    markers.push_back(std::string(marker) + "|" + std::string(peer_id) + "|" + (failed ? "failed" : "built"));
  };
  // Gives a next request when more is to follow and none otherwise. That is why the batch with
  // has_more sends one SyncRequest to the leader and the one without adds nothing.
  bridge.catch_up.read_catch_up_cursor = [](const CatchUpPosition& p) -> std::optional<SyncRequestPayload> {
    if (!p.has_more) return std::nullopt;
    return SyncRequestPayload{p.current_version, std::nullopt, false, p.current_change_id};
  };
  bridge.catch_up.apply.apply_sync_response = [](const ApplyScope&, const SyncResponsePayload&) { return ok(); };

  link->follower = false;
  link->host = true;
  // The reply is built although it goes nowhere here, and the result is recorded under an empty
  // peer id as not failed, which the hook writes as `built`.
  run(SyncMessage::make<MessageKind::SyncRequest>(SyncRequestPayload{}));
  EXPECT_EQ(built, 1);
  EXPECT_TRUE(link->sent().empty()) << "the hosting device drops the reply on this path";
  EXPECT_EQ(markers, (std::vector<std::string>{"__changes_not_prepared__||built"}));

  link->follower = true;
  link->host = false;
  SyncResponsePayload batch;
  batch.has_more = true;
  batch.current_version = 40;
  run(SyncMessage::make<MessageKind::SyncResponse>(batch));
  EXPECT_EQ(link->sent(), (std::vector<std::string>{"leader: SyncRequest"}));
  batch.has_more = false;
  run(SyncMessage::make<MessageKind::SyncResponse>(batch));
  EXPECT_EQ(link->sent().size(), 1u);
}

TEST_F(Bridge, AChangeThatLandsClearsItsStuckCountsAndADirectoryRowIsVerifiedAgain) {
  // The counts are kept under `patient` while the change comes in as `patients`. The two names
  // must be brought together for the row of p2 to go; p3 shows that the other counts stay.
  t.sql("INSERT INTO sync_stuck_changes VALUES ('patient', 'p2', 'x', 3, 'a', 'b'), ('patient', 'p3', 'x', 3, 'a', 'b')");
  int verified = 0;
  bridge.verify_device_directory = [&](std::string_view, std::string_view) { ++verified; };
  const json row{{"first_name", "A"}, {"last_name", "B"}};
  run(entity_sync("patients", "p2", row, stamps_of(row, stamp_at(1), peer)));
  EXPECT_EQ(rows("SELECT entity_id FROM sync_stuck_changes"), (Rows{{"p3"}}));
  EXPECT_EQ(verified, 0);
  run(entity_sync("org_device_key", peer, json{{"user_id", "u1"}, {"public_key_b64", "k"}},
                  stamps_of(json{{"user_id", 1}, {"public_key_b64", 1}}, stamp_at(1), peer)));
  EXPECT_EQ(verified, 1);
  // A failure is logged and ends only that message.
  run(entity_sync("patient", "p4", row, {{"first_name", FieldTimestamp{"garbage", peer}}}));
  EXPECT_EQ(one("SELECT COUNT(*) FROM patients WHERE id = 'p4'"), "0");
}

// A live change the host relays is sent once. When it fails on a member (here a stamp it cannot
// read; in a practice, a line whose bill is not there yet) the member asks the host again from its
// cursor, so the pages bring the change back: once for a burst of failures, again after an answer
// came or once the unanswered ask is old. The host asks no one.
TEST_F(Bridge, ALiveChangeThatFailsOnAMemberIsAskedForAgainFromItsCursor) {
  // The program's own catch-up answers are used here, so the cursor written next for the leader, 7
  // and c7, is what the ask must carry.
  bridge.catch_up = catch_up_answers(replica, here);
  write_peer_cursor(pool, *ctx->clock, kLeader, 7, "c7");
  const json row{{"first_name", "A"}, {"last_name", "B"}};
  const auto failing = [&](const std::string& id) {
    return entity_sync("patient", id, row, {{"first_name", FieldTimestamp{"garbage", peer}}});
  };
  run(failing("p1"));
  ASSERT_EQ(link->sent(), (std::vector<std::string>{"leader: SyncRequest"}));
  const auto sent = link->messages();
  const auto* asked = sent[0].get<MessageKind::SyncRequest>();
  ASSERT_NE(asked, nullptr);
  EXPECT_EQ(asked->since_version, 7);
  EXPECT_EQ(asked->since_change_id, "c7");
  EXPECT_FALSE(asked->retry_pass);
  run(failing("p2"));
  EXPECT_EQ(link->sent().size(), 1u) << "the first ask's pages bring the whole burst";
  // A page came (nothing in it): the next failure asks again.
  SyncResponsePayload page;
  // The page begins and ends at 7 and holds nothing, so its arrival alone is what lets the next
  // failure ask again.
  page.sender_device_id = kLeader;
  page.current_version = 7;
  page.since_version = 7;
  run(SyncMessage::make<MessageKind::SyncResponse>(page));
  // Counted after the page, so that whatever the page itself sent is not taken for the ask of p3.
  const auto before = link->sent().size();
  run(failing("p3"));
  EXPECT_EQ(link->sent().size(), before + 1);
  // Unanswered (its connection went): after a while a failure asks again.
  run(failing("p4"));
  EXPECT_EQ(link->sent().size(), before + 1);
  // p4 failed while the ask of p3 was fresh and was covered by it. After 31 s without a page that
  // ask no longer counts, and p5 asks.
  ctx->manual_clock()->advance(std::chrono::seconds(31));
  run(failing("p5"));
  EXPECT_EQ(link->sent().size(), before + 2);
  // A change that lands asks nothing; neither does the host for a failure of its own.
  run(entity_sync("patients", "p6", row, stamps_of(row, stamp_at(1), peer)));
  EXPECT_EQ(link->sent().size(), before + 2);
  link->follower = false;
  link->host = true;
  // Moved on once more, so that the age of the last ask cannot be what keeps p7 quiet; the role of
  // host is.
  ctx->manual_clock()->advance(std::chrono::seconds(31));
  run(failing("p7"));
  EXPECT_EQ(link->sent().size(), before + 2);
}

TEST_F(Bridge, ACatchUpPageWithADirectoryRowHasTheDirectoryVerifiedAgain) {
  int verified = 0;
  bridge.verify_device_directory = [&](std::string_view, std::string_view) { ++verified; };
  const json row{{"first_name", "A"}, {"last_name", "B"}};
  SyncResponsePayload page;
  page.changes.push_back(*entity_sync("patients", "p2", row, stamps_of(row, stamp_at(1), peer)).get<MessageKind::EntitySync>());
  run(SyncMessage::make<MessageKind::SyncResponse>(page));
  EXPECT_EQ(verified, 0);
  const json key{{"user_id", "u1"}, {"public_key_b64", "k"}};
  // The page is sent a second time with the key row added, so the only difference between no
  // verification and one is that row.
  page.changes.push_back(
      *entity_sync("org_device_keys", peer, key, stamps_of(json{{"user_id", 1}, {"public_key_b64", 1}}, stamp_at(1), peer))
           .get<MessageKind::EntitySync>());
  run(SyncMessage::make<MessageKind::SyncResponse>(page));
  EXPECT_EQ(verified, 1);
}

TEST_F(Bridge, EntityFramesApplyOneAtATimeInArrivalOrderWhileChatGoesOn) {
  // Four threads let frames overlap if nothing kept them in turn. The first one is parked in
  // before_write and holds one thread; the others are free for the chat message.
  boost::asio::thread_pool runtime(4);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> holding{false};
  std::promise<void> acked;
  bridge.chat.clear_outbox_entry = [&](std::string_view, std::string_view) {
    acked.set_value();
    return ok();
  };
  // The first frame holds its turn until the chat message has gone through.
  replica->before_write = [&] {
    // exchange() gives false to the first caller alone, so one frame waits and those after it pass
    // straight through.
    if (!holding.exchange(true)) released.wait();
  };
  SyncBridgeHandler handler(runtime.get_executor(), std::make_shared<const SyncBridgeContext>(bridge));
  constexpr int kFrames = 12;
  for (int i = 0; i < kFrames; ++i) {
    const json row{{"first_name", "P" + std::to_string(i)}, {"last_name", "X"}};
    handler(entity_sync("patient", "p-" + std::to_string(100 + i), row, stamps_of(row, stamp_at(1 + i), peer)));
  }
  handler(SyncMessage::make<MessageKind::ChatAck>(ChatAckPayload{"m1", peer, here}));
  EXPECT_EQ(acked.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "a chat message does not wait for the entity frames";
  EXPECT_EQ(one("SELECT COUNT(*) FROM patients"), "0") << "the first frame still holds the turn";
  release.set_value();
  // One log row per frame is waited for before join(), so a frame that got lost shows as a timeout
  // here.
  ASSERT_TRUE(eventually([&] { return one("SELECT COUNT(*) FROM sync_changelog") == std::to_string(kFrames); }));
  runtime.join();
  // The ids run from p-100 to p-111 in the order the frames were handed over, and rowid gives the
  // order in which they were logged.
  Rows want;
  for (int i = 0; i < kFrames; ++i) want.push_back({"p-" + std::to_string(100 + i)});
  EXPECT_EQ(rows("SELECT entity_id FROM sync_changelog ORDER BY rowid"), want);
}

TEST_F(Bridge, ADirectionHasStoppedOnceAMarkerFailedTwice) {
  t.sql("INSERT INTO sync_stuck_changes VALUES ('__catch_up_not_built__', '', 'x', 1, 'a', 'b')");
  auto stopped = count_stopped_directions(pool, "__catch_up_not_built__");
  ASSERT_TRUE(stopped.has_value());
  EXPECT_FALSE(*stopped);
  // One failed pass is not yet a stop, two are. The other marker has no row and reads as not
  // stopped.
  t.sql("UPDATE sync_stuck_changes SET failed_passes = 2");
  EXPECT_TRUE(*count_stopped_directions(pool, "__catch_up_not_built__"));
  EXPECT_FALSE(*count_stopped_directions(pool, "__changes_not_prepared__"));
}

// The iterator is left one past the match, so a repeated call looks for the next one: from 0 it
// moves to 1, then past index 2 to the end. Without a match the answer is false.
TEST(FindText, AdvancesPastTheFirstMatch) {
  const std::vector<std::string> v{"a", "b", "a"};
  auto it = v.begin();
  EXPECT_TRUE(find_text(it, v.end(), "a"));
  EXPECT_EQ(it - v.begin(), 1);
  EXPECT_TRUE(find_text(it, v.end(), "a"));
  EXPECT_EQ(it, v.end());
  it = v.begin();
  EXPECT_FALSE(find_text(it, v.end(), "z"));
}

}  // namespace
}  // namespace kalvoro::local_sync
