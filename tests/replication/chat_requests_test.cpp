// The chat's asks after a (re)connection and the hosting device's answer to a history request: the
// 90/720-second throttle on an injected clock, what the asks carry, and who gets a history request
// passed on and who gets chunks.
#include "replication/chat_requests.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "replication/org_channel_key.hpp"
#include "replication/sealed_frame.hpp"
#include "support/lan_device.hpp"
#include "support/temp_dir.hpp"

namespace kalvoro::local_sync {
namespace {

using namespace std::chrono_literals;
using testing::LanDevice;
using Clock = std::chrono::steady_clock;

// The rows form one timeline over a single table, so each row's result rests on the rows before
// it. For example, r3 is first asked at 30 s, which is why it is refused at 119 s (89 s later) and
// due at 120 s.
TEST(AskThrottle, EachKeyIsAskedAtMostOncePer90SecondsAndForgottenAt720) {
  const Clock::time_point t0 = Clock::now();
  struct Step {
    std::chrono::seconds at;
    std::vector<std::string> keys;
    std::vector<std::string> due;
    std::size_t kept;  // entries left in the table
  } steps[] = {
      {0s, {"r1", "r2"}, {"r1", "r2"}, 2},
      {30s, {"r1", "r2", "r3"}, {"r3"}, 3},  // a room new since the last pass goes at once
      {89s, {"r1", "r2"}, {}, 3},
      {90s, {"r2", "r1"}, {"r2", "r1"}, 3},  // in the order given
      {119s, {"r3"}, {}, 3},
      {120s, {"r3"}, {"r3"}, 3},
      {809s, {}, {}, 3},
      {810s, {}, {}, 1},  // r1 and r2, asked at 90 s, are 720 s old
      {840s, {"r1"}, {"r1"}, 1},  // r3 forgotten, r1 asked anew
  };
  AskTable table;
  for (const auto& s : steps) {
    // Time is passed in as an offset from t0, so the test covers 840 seconds without sleeping.
    EXPECT_EQ(take_due_asks(table, s.keys, t0 + s.at), s.due) << "at " << s.at.count() << " s";
    // The size is read after the call, so it counts what the pass dropped as well as what it
    // added. At 840 s, r3 (asked at 120 s) is exactly 720 s old and leaves while r1 enters, hence
    // 1 and not 2. At 810 s, r3 is 690 s old and still stays.
    EXPECT_EQ(table.size(), s.kept) << "at " << s.at.count() << " s";
  }
}

// The key asks an envelope that cannot be opened makes: the first at once, each later one after
// twice the wait before (at most 640 s), each room on its own, forgotten after an hour's quiet.
TEST(AskThrottle, AnEnvelopesKeyAskWaitsTwiceAsLongEachTimeUpTo640Seconds) {
  // The waits between r1's granted asks are 10, 20, 40, 80, 160, 320, 640 and again 640 seconds,
  // giving 0, 10, 30, 70, 150, 310, 630, 1270 and 1910. The last ask comes 3600 s after that, at
  // 5510 s.
  const Clock::time_point t0 = Clock::now();
  struct Step {
    std::chrono::seconds at;
    std::string room;
    bool due;
  } steps[] = {
      {0s, "r1", true},     {0s, "r1", false},    {9s, "r1", false},    {10s, "r1", true},
      {10s, "r2", true},    {29s, "r1", false},   {30s, "r1", true},    {69s, "r1", false},
      {70s, "r1", true},    {150s, "r1", true},   {310s, "r1", true},   {630s, "r1", true},
      {1269s, "r1", false}, {1270s, "r1", true},  {1909s, "r1", false}, {1910s, "r1", true},
      {5510s, "r1", true},  // an hour after its last ask: asked anew
      {5511s, "r1", false},
  };
  EnvelopeKeyAsks asks;
  // A granted call also records the ask, so the same call repeated at 0 s is refused. A refused
  // call does not push the wait back: r1 is turned down at 9 s and still due at 10 s.
  for (const auto& s : steps) EXPECT_EQ(asks.due(s.room, t0 + s.at), s.due) << s.room << " at " << s.at.count() << " s";
}

constexpr std::string_view kMe = "00000000000000000000000000000001";

// Runs the two catch-up asks against a real database and a coordinator whose client queue ends in
// the test. What the asks send is read back from that queue, so no connection is needed.
class ChatAsks : public ::testing::Test {
 protected:
  void SetUp() override {
    d.open_database("org-1");
    // One room for each case the asks must tell apart: direct and group rooms the user is in, the
    // organization room, a room the user has left, and a room without messages.
    sql("INSERT INTO chat_rooms (id, kind) VALUES ('r-direct', 'direct'), ('r-group', 'group'), ('r-org', 'org'), "
        "('r-left', 'group'), ('r-empty', 'group')");
    // For r-left the value of left_at is not a date; being non-null is enough to mark the
    // membership as ended.
    sql("INSERT INTO chat_room_members (id, room_id, user_id, left_at) VALUES ('m1', 'r-direct', 'user-1', NULL), "
        "('m2', 'r-group', 'user-1', NULL), ('m3', 'r-org', 'user-1', NULL), ('m4', 'r-left', 'user-1', 'x'), "
        "('m5', 'r-empty', 'user-1', NULL), ('m6', 'r-group', 'user-2', NULL)");
    // The two newest messages sit in r-org (12:00) and r-left (13:00). If either room were
    // counted, the overall bound would move past the 11:00 that the tests expect, so a wrong room
    // choice shows up in the history line.
    sql("INSERT INTO chat_messages (id, room_id, sender_user_id, kind, sent_at, is_deleted) VALUES "
        "('a', 'r-direct', 'user-1', 'text', '2026-12-19T10:00:00.000Z', 0), "
        "('b', 'r-direct', 'user-1', 'text', '2026-12-19T11:00:00.000Z', 1), "
        "('c', 'r-group', 'user-2', 'text', '2026-12-19T10:30:00.000Z', 0), "
        "('d', 'r-org', 'user-1', 'text', '2026-12-19T12:00:00.000Z', 0), "
        "('e', 'r-left', 'user-1', 'text', '2026-12-19T13:00:00.000Z', 0)");
    // Nothing reads the queue while the asks run, so its capacity has to hold everything one pass
    // sends.
    auto [tx, rx] = make_channel<SyncMessage>(64);
    out = std::move(rx);
    // The stop sender is kept in the fixture because later tests build further client handles from
    // it.
    auto [stop_tx, stop_rx] = make_stop_channel();
    stop = std::move(stop_tx);
    auto client = std::make_shared<RwLocked<SyncClientState>>();
    d.edit_coordinator([&](CoordinatorState& cs) { cs.client = SyncClientHandle{*stop, tx, client}; });
  }
  // A failed ASSERT leaves just this helper, not the calling test, which then goes on with the
  // rows missing; the printed statement tells which insert it was.
  void sql(const std::string& q) {
    auto c = d.pool->acquire();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->get().exec(q).has_value()) << q;
  }
  // Each call hands out the same throttle and coordinator state, so a later pass sees what an
  // earlier one recorded. Only the user and the leader vary between passes.
  ChatCatchUp work(std::optional<std::string> user = "user-1", std::string leader = {}) {
    return ChatCatchUp{std::string(kMe),     std::move(user), compute_org_hash("org-1"), d.pool,
                       d.coordinator_state(), throttle,       std::move(leader)};
  }
  // Both asks as the catch-up tasks make them, at `at` after the start, toward `leader`; what went
  // out, in order.
  std::vector<std::string> pass(std::chrono::seconds at, std::optional<std::string> user = "user-1",
                                std::string leader = {}) {
    // The clock stands still for the whole pass, so the key asks and the history ask are judged at
    // the same instant.
    SteadyNow now = [this, at] { return t0 + at; };
    // Keys go before history; the expected lists compare the exact order in the queue and rely on
    // this.
    d.run(request_missing_room_keys(work(user, leader), now));
    d.run(request_chat_history(work(user, leader), now));
    std::vector<std::string> sent;
    // Draining the queue completely without waiting means the next pass reports only its own asks.
    while (auto m = out.try_recv()) {
      if (const auto* k = m->get<MessageKind::ChatRoomKeyRequest>()) {
        EXPECT_EQ(k->requesting_device_id, kMe);
        sent.push_back("key " + k->room_id);
      } else if (const auto* h = m->get<MessageKind::ChatHistoryRequest>()) {
        EXPECT_EQ(h->requesting_device_id, kMe);
        // No rooms are named in the request itself; rooms appear in it as the per-room bounds read
        // below.
        EXPECT_TRUE(h->room_ids.empty());
        std::string rooms;
        // The entries are written in the order they travel, so the tests pin that order too. A
        // room without messages has no entry, which is why r-empty is missing from the expected
        // line.
        for (const auto& [room, sent_at] : h->since_hlc_by_room.entries) rooms += " " + room + "=" + sent_at;
        sent.push_back("history " + h->since_hlc.value_or("-") + rooms);
      } else {
        // An unexpected kind is listed by its name, so it makes the comparison fail and does not
        // go unnoticed.
        sent.push_back(std::string(m->kind_name()));
      }
    }
    return sent;
  }

  ::kalvoro::testing::TempDir dir;
  // Declared after the directory it works in, so it is destroyed first and the directory outlives
  // the open database.
  LanDevice d{dir.path(), std::string(kMe)};
  AskThrottle throttle = std::make_shared<RwLocked<AskTable>>();
  Receiver<SyncMessage> out;
  std::optional<StopSender> stop;
  // One start per test, shared by its passes, so the offsets given to them can be compared with
  // each other.
  const Clock::time_point t0 = Clock::now();
};

TEST_F(ChatAsks, KeysAndHistoryAreAskedOncePerIntervalBoundedByTheNewestMessageHeld) {
  const std::vector<std::string> first = {
      "key r-direct", "key r-empty", "key r-group",
      // A deleted message still counts; the organization room and a room left do not.
      "history 2026-12-19T11:00:00.000Z r-direct=2026-12-19T11:00:00.000Z r-group=2026-12-19T10:30:00.000Z"};
  EXPECT_EQ(pass(0s), first);
  EXPECT_EQ(pass(45s), std::vector<std::string>{}) << "a second connection within 90 s asks nothing";
  sql("INSERT INTO chat_rooms (id, kind) VALUES ('r-new', 'direct')");
  sql("INSERT INTO chat_room_members (id, room_id, user_id) VALUES ('m7', 'r-new', 'user-1')");
  // The history ask went out at 0 s and is still held back at 60 s; a new room brings forward its
  // own key ask and nothing else.
  EXPECT_EQ(pass(60s), std::vector<std::string>{"key r-new"}) << "a room added meanwhile is asked for at once";
  // The asks of 0 s are 91 s old and due again, while r-new was asked 31 s ago and is left out. It
  // has no messages either, so the history line equals the first one.
  EXPECT_EQ(pass(91s), (std::vector<std::string>{"key r-direct", "key r-empty", "key r-group", first.back()}));
}

// A cycle's asks are queued on the connection to the device it elected; when that device does not
// host after all (its connection never came up) and the next cycle connects to another, that one is
// asked at once. Toward the same host the interval holds as before.
TEST_F(ChatAsks, AsksTowardADeviceThatDidNotHostDoNotHoldBackTheAsksOfTheHostThatDoes) {
  const std::vector<std::string> all = {
      "key r-direct", "key r-empty", "key r-group",
      "history 2026-12-19T11:00:00.000Z r-direct=2026-12-19T11:00:00.000Z r-group=2026-12-19T10:30:00.000Z"};
  EXPECT_EQ(pass(0s, "user-1", "device-y"), all);
  // The same asks went to device-y 3 s earlier, yet all go out, so the interval is counted per
  // device asked and not per room alone.
  EXPECT_EQ(pass(3s, "user-1", "device-h"), all);
  EXPECT_EQ(pass(6s, "user-1", "device-h"), std::vector<std::string>{});
  // Back to device-y after 9 s: its own interval is still running, so turning to another host did
  // not wipe what was recorded for it.
  EXPECT_EQ(pass(9s, "user-1", "device-y"), std::vector<std::string>{});
}

// Asks made while they reached nobody (the session's queue gone, nobody connected to this host) do
// not count against the interval: the next pass makes them.
TEST_F(ChatAsks, AsksThatReachedNobodyAreMadeAgainAtTheNextPass) {
  const std::vector<std::string> all = {
      "key r-direct", "key r-empty", "key r-group",
      "history 2026-12-19T11:00:00.000Z r-direct=2026-12-19T11:00:00.000Z r-group=2026-12-19T10:30:00.000Z"};
  auto client = std::make_shared<RwLocked<SyncClientState>>();
  // The receiver is moved into the block below and destroyed there, which leaves a sender whose
  // queue no longer has a reader.
  auto [closed_tx, closed_rx] = make_channel<SyncMessage>(4);
  { auto gone = std::move(closed_rx); }
  d.edit_coordinator([&](CoordinatorState& cs) { cs.client = SyncClientHandle{*stop, closed_tx, client}; });
  EXPECT_EQ(pass(0s), std::vector<std::string>{});
  // The second way to reach nobody: the coordinator has no client at all.
  d.edit_coordinator([&](CoordinatorState& cs) { cs.client.reset(); });
  EXPECT_EQ(pass(5s), std::vector<std::string>{});
  auto [tx, rx] = make_channel<SyncMessage>(64);
  out = std::move(rx);
  d.edit_coordinator([&](CoordinatorState& cs) { cs.client = SyncClientHandle{*stop, tx, client}; });
  // Only 10 s have passed since the first attempt, so a full set here proves that neither failed
  // pass left an entry in the throttle.
  EXPECT_EQ(pass(10s), all);
  EXPECT_EQ(pass(20s), std::vector<std::string>{}) << "asks that went out count as before";
}

TEST_F(ChatAsks, AMemberWithoutPrivateRoomsStillAsksForHistoryAndNoMemberAsksNothing) {
  EXPECT_EQ(pass(0s, std::nullopt), std::vector<std::string>{});
  EXPECT_TRUE(throttle->try_read().value()->empty()) << "the throttle is left untouched";
  // This user belongs to no room, so there are no key asks, and the history ask carries neither an
  // overall bound nor per-room ones.
  EXPECT_EQ(pass(0s, "user-9"), std::vector<std::string>{"history -"});
}

// ---- the hosting device's answer -----------------------------------------------------------------

constexpr std::string_view kHostDevice = "00000000000000000000000000000009";

// Sets up a host with four connected devices, each with its own queue of outgoing text frames.
// Tests feed it requests or chunks, then open the queues to see who was sent what.
class HostAnswer : public ::testing::Test {
 protected:
  void SetUp() override {
    d.open_database("org-1");
    org_hash = compute_org_hash("org-1");
    // The test keeps the same channel key that the server's store loads, because it needs it to
    // open the sealed frames.
    key = org_key_store(*d.context).load_or_create_org_channel_key(org_hash).value();
    server = std::make_shared<RwLocked<SyncServerState>>();
    // The write lock is held to the end of SetUp and released there, before a test lets the server
    // code take it.
    auto s = server->try_write();
    (*s)->org_hash = org_hash;
    (*s)->keys = org_key_store(*d.context);
    (*s)->pool = d.pool;
    (*s)->log = d.host->log;
    // Two devices of user-1, one of user-2, and one whose connection has no user: enough to tell
    // the asker, its siblings, outsiders and the unverified apart.
    for (auto [id, user] : {std::pair<std::string, std::optional<std::string>>{"asker", "user-1"},
                            {"sibling", "user-1"},
                            {"stranger", "user-2"},
                            {"unverified", std::nullopt}}) {
      auto [tx, rx] = make_channel<std::string>(16);
      ConnectedDevice c;
      c.device_id = id;
      c.user_id = user;
      c.queue = tx;
      (*s)->connected.emplace(id, std::move(c));
      queues.emplace(id, std::move(rx));
    }
  }
  // The host's own user is taken from its row in org_device_keys. Replacing that row lets a test
  // switch the host to another member midway.
  void host_user(const std::string& user) {
    auto c = d.pool->acquire();
    ASSERT_TRUE(c->get()
                    .exec(fmt::format("INSERT OR REPLACE INTO org_device_keys (id, user_id, public_key_b64) VALUES "
                                      "('{}', '{}', 'k')",
                                      kHostDevice, user))
                    .has_value());
  }
  // What each device's connection queue got, opened: "<device>: <kind> [responder]".
  std::vector<std::string> delivered() {
    std::vector<std::string> got;
    // The map is sorted by device id, so lines come grouped by device in alphabetical order,
    // whatever order the sends had across devices.
    for (auto& [id, rx] : queues) {
      while (auto text = rx.try_recv()) {
        auto frame = parse_sync_message(*text);
        EXPECT_TRUE(frame.has_value());
        const auto* sealed = frame->get<MessageKind::Encrypted>();
        EXPECT_NE(sealed, nullptr) << "sealed while the key is held";
        // A plain frame has already failed the test; skipping it avoids reading through a null
        // pointer.
        if (!sealed) continue;
        auto inner = decrypt_sync_message(key.view(), org_hash, *sealed);
        EXPECT_TRUE(inner.has_value());
        std::string line = id + ": " + std::string(inner->kind_name());
        if (const auto* c = inner->get<MessageKind::ChatHistoryChunk>())
          line += " " + c->room.id + " from " + c->responding_device_id + " for " + c->for_device_id;
        got.push_back(line);
      }
    }
    return got;
  }
  void answer(std::string from) {
    HistoryBuilder build = [this](const db::PoolHandle&, const ChatHistoryRequestPayload& r, const std::string& user)
        -> Result<std::vector<ChatHistoryChunkPayload>> {
      // Recorded before the failure switch is looked at, so built_for counts attempts and not
      // successes.
      built_for.push_back(user);
      if (fail_build) return fail("disk gone");
      std::vector<ChatHistoryChunkPayload> chunks(2);
      chunks[0].for_device_id = chunks[1].for_device_id = r.requesting_device_id;
      chunks[0].room.id = "r1";
      chunks[1].room.id = "r2";
      return chunks;
    };
    d.run(answer_history_request(server, ChatHistoryRequestPayload{std::move(from), {}, std::nullopt, {}},
                                 std::string(kHostDevice), build));
  }

  ::kalvoro::testing::TempDir dir;
  LanDevice d{dir.path(), std::string(kHostDevice)};
  std::string org_hash;
  crypto::Key32 key;
  SharedServerState server;
  std::map<std::string, Receiver<std::string>> queues;
  std::vector<std::string> built_for;
  bool fail_build = false;
};

TEST_F(HostAnswer, TheAskingUsersOtherDevicesGetTheRequestAndTheHostAnswersOnlyForItsOwnUser) {
  host_user("user-1");
  answer("asker");
  EXPECT_EQ(delivered(), (std::vector<std::string>{
                             "asker: ChatHistoryChunk r1 from " + std::string(kHostDevice) + " for asker",
                             "asker: ChatHistoryChunk r2 from " + std::string(kHostDevice) + " for asker",
                             "sibling: ChatHistoryRequest",
                         }))
      << "never back to the asker, never to another user's device";
  EXPECT_EQ(built_for, std::vector<std::string>{"user-1"});

  host_user("user-2");
  answer("asker");
  EXPECT_EQ(delivered(), std::vector<std::string>{"sibling: ChatHistoryRequest"})
      << "a host of another user only passes the request on";
  EXPECT_EQ(built_for.size(), 1u);
  EXPECT_TRUE(server->try_read().value()->held_history_asks.empty()) << "passed on, so not held";

  host_user("user-1");
  fail_build = true;
  answer("asker");
  // The sibling gets the request although the local build failed, so passing on does not hinge on
  // the host's own answer.
  EXPECT_EQ(delivered(), std::vector<std::string>{"sibling: ChatHistoryRequest"});
  EXPECT_NE(d.err.str().find("[LocalSync] leader could not build history chunks: disk gone"), std::string::npos);
}

// An ask no device could take when it came (the member's other devices were away, the host is
// another member's) goes to the next device of that member admitted, once; one whose asker has
// gone is let go.
TEST_F(HostAnswer, AnAskNobodyCouldTakeGoesToTheMembersNextDeviceAdmitted) {
  host_user("user-1");
  // Connecting an id again replaces both its entry and its queue. The write lock ends with the
  // lambda, so it is free when the server code runs next.
  const auto connect = [&](const std::string& id, const std::string& user) {
    auto [tx, rx] = make_channel<std::string>(16);
    ConnectedDevice c;
    c.device_id = id;
    c.user_id = user;
    c.queue = tx;
    auto s = server->try_write();
    (*s)->connected.insert_or_assign(id, std::move(c));
    queues.insert_or_assign(id, std::move(rx));
  };
  // The only connected device of user-2 is the asker itself and the host belongs to user-1, so the
  // ask is held.
  answer("stranger");
  EXPECT_EQ(delivered(), std::vector<std::string>{});
  EXPECT_TRUE(built_for.empty()) << "the host answers only for its own member";
  // Admitting a device of user-1 neither delivers the ask nor uses it up; the laptop of user-2
  // still receives it below.
  d.run(pass_held_history_asks(server, "sibling"));
  EXPECT_EQ(delivered(), std::vector<std::string>{}) << "not to another member's device";
  connect("stranger-laptop", "user-2");
  d.run(pass_held_history_asks(server, "stranger-laptop"));
  EXPECT_EQ(delivered(), std::vector<std::string>{"stranger-laptop: ChatHistoryRequest"});
  d.run(pass_held_history_asks(server, "stranger-laptop"));
  EXPECT_EQ(delivered(), std::vector<std::string>{}) << "handed on once";

  // Taken by a device of the member connected at the time: nothing held.
  answer("asker");
  (void)delivered();
  connect("asker-tablet", "user-1");
  d.run(pass_held_history_asks(server, "asker-tablet"));
  EXPECT_EQ(delivered(), std::vector<std::string>{});

  // The asker left before another device of its member came; and a held ask expires.
  const auto disconnect = [&](const std::string& id) { server->try_write().value()->connected.erase(id); };
  // The laptop has to leave first, otherwise it would take the ask directly and nothing would be
  // held.
  disconnect("stranger-laptop");
  answer("stranger");
  disconnect("stranger");
  connect("stranger-laptop", "user-2");
  d.run(pass_held_history_asks(server, "stranger-laptop"));
  EXPECT_EQ(delivered(), std::vector<std::string>{});
  connect("stranger", "user-2");
  disconnect("stranger-laptop");
  answer("stranger");
  connect("stranger-laptop", "user-2");
  // The time is passed in: the ask was held a moment before now, so adding the full limit makes it
  // at least old enough to expire. Asker and laptop are both connected, which leaves age as the
  // reason nothing arrives.
  d.run(pass_held_history_asks(server, "stranger-laptop", std::chrono::steady_clock::now() + kAskForgottenAfter));
  EXPECT_EQ(delivered(), std::vector<std::string>{});
}

TEST_F(HostAnswer, AConnectionWithoutAVerifiedUserIsDroppedWithItsLine) {
  host_user("user-1");
  // Two different causes, a connection without a user and no connection at all, end in the same
  // log line.
  for (const std::string from : {"unverified", "not-connected"}) {
    answer(from);
    EXPECT_NE(d.err.str().find("[LocalSync] ChatHistoryRequest from " + from +
                               " has no verified user on its connection; dropping"),
              std::string::npos)
        << d.err.str();
  }
  EXPECT_EQ(delivered(), std::vector<std::string>{});
  EXPECT_TRUE(built_for.empty());
}

TEST_F(HostAnswer, AChunkForTheHostItselfIsTakenOnlyFromAVerifiedDeviceOfItsOwnMember) {
  std::vector<std::string> taken;
  HistoryApplier apply = [&](const db::PoolHandle&, const ChatHistoryChunkPayload& c, const std::string& user)
      -> Result<std::size_t> {
    // The room kind is noted as it reaches the applier, so a change made on the way there becomes
    // visible.
    taken.push_back(c.responding_device_id + " " + c.room.kind + " " + user);
    return 1;
  };
  auto directory = [&](const std::string& device, const std::string& user, int verified) {
    auto c = d.pool->acquire();
    ASSERT_TRUE(c->get()
                    .exec(fmt::format("INSERT OR REPLACE INTO org_device_keys (id, user_id, public_key_b64, "
                                      "identity_verified) VALUES ('{}', '{}', 'k', {})",
                                      device, user, verified))
                    .has_value());
  };
  auto from = [&](const std::string& peer) {
    ChatHistoryChunkPayload c;
    c.for_device_id = std::string(kHostDevice);
    c.responding_device_id = peer;
    // Each chunk claims to be for the organization room. The applier sees "group" instead, so a
    // peer's claim about the kind does not reach the database code.
    c.room = ChatHistoryRoom{"r1", "org", std::nullopt, 0};
    d.run(take_history_chunk_here(server, peer, c, std::string(kHostDevice), apply, nullptr));
  };
  host_user("user-1");
  directory("sibling", "user-1", 1);
  directory("stranger", "user-2", 1);
  // The connection of this device does carry user-1, the host's member; the zero in the directory
  // is what keeps its chunk out.
  directory("asker", "user-1", 0);
  from("sibling");
  from("stranger");
  from("asker");
  from("not-connected");
  EXPECT_EQ(taken, std::vector<std::string>{"sibling group user-1"}) << "and never as the organization room";
  // The sibling stays verified and connected; changing only the host's member is enough to have
  // its next chunk refused.
  host_user("user-2");
  from("sibling");
  EXPECT_EQ(taken.size(), 1u) << "the host's member is another";
  EXPECT_NE(d.err.str().find("[LocalSync] history chunk for room r1 from stranger dropped"), std::string::npos);
}

TEST(HistoryRequestSealing, SealedWhenTheKeyIsHeldAndTakenInEitherForm) {
  EXPECT_EQ(classify_outgoing(MessageKind::ChatHistoryRequest, true), Outgoing::Seal);
  EXPECT_EQ(classify_outgoing(MessageKind::ChatHistoryRequest, false), Outgoing::SendPlain);
  const auto plain = SyncMessage::make<MessageKind::ChatHistoryRequest>(ChatHistoryRequestPayload{"dev", {}, {}, {}});
  // Both forms must be accepted, since a device without the key sends its request plain while one
  // that holds it seals the request.
  EXPECT_EQ(classify_arrival(plain, true), Arrival::Handle) << "a plain request from a device without the key";
  const crypto::Key32 key = crypto::generate_random_key();
  auto sealed = encrypt_sync_message(key.view(), "0123456789abcdef", plain);
  ASSERT_TRUE(sealed.has_value());
  // The decision needs just the message and whether a key is held; the key itself is not passed
  // in, so nothing is decrypted at this step.
  EXPECT_EQ(classify_arrival(*sealed, true), Arrival::Open);
  // A chunk, being chat content, never travels plain to a device that holds the key.
  const auto chunk = SyncMessage::make<MessageKind::ChatHistoryChunk>(ChatHistoryChunkPayload{});
  EXPECT_EQ(classify_arrival(chunk, true), Arrival::RefusePlaintextEntityData);
}

}  // namespace
}  // namespace kalvoro::local_sync
