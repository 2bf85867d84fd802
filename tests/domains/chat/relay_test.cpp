// The hosting device's chat relay between data folders of their own: the host applies what it is a
// target of and acknowledges only what that changed, hands the connected targets one frame each and
// queues the rest; the queues' bounds; and the room keys a device takes or refuses.
#include "domains/chat/relay.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <sstream>

#include "crypto/crypto_state.hpp"
#include "domains/chat/apply.hpp"
#include "domains/chat/outbox.hpp"
#include "domains/chat/rooms.hpp"
#include "domains/chat/room_keys.hpp"
#include "replication/org_channel_key.hpp"
#include "replication/sealed_frame.hpp"
#include "chat_side.hpp"

namespace kalvoro::chat {
namespace {

using namespace local_sync;
using testing::ChatSide;
using testing::Rows;

// Runs one relay coroutine to its end on an io_context of its own. co_spawn only schedules the
// task; io.run() carries it out and returns once no work is left, so the assertions after a call
// see all its effects. The detached token discards the outcome, an exception included, so a task
// that throws shows only through effects that are missing.
void run(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
  io.run();
}

// The host's server state over its own folder, with the org channel key, and the devices the test
// connects; what each connected device receives is opened with that key.
class HostRelay : public ::testing::Test {
 protected:
  // A fatal ASSERT_ failure in here keeps the test body from running, so the tests may rely on the
  // room, the org key and the server state being there.
  void SetUp() override {
    // Both loops go over the same four sides, so 16 calls tell each side of all four, itself
    // included. The relay drops ids the host does not know, so a side left out here would end like
    // the made-up ids in the tests below.
    for (auto* s : {&a, &h, &b, &c})
      for (auto* o : {&a, &h, &b, &c}) s->knows(*o);
    for (auto* s : {&h, &b, &c})
      ASSERT_TRUE(crypto::keyring_set_bytes(*s->keyring, crypto::kAppService, crypto::kSyncDeviceSecretAccount, s->secret));
    // The room is made on A's side alone and names the others by user id. The host and the other
    // sides hear of it only through what a test hands them.
    auto made = create_group_room(a.call(), "Front desk", {"usr_h", "usr_b", "usr_c"});
    ASSERT_TRUE(made) << made.error();
    room = made->id;
    org_hash = compute_org_hash("org-1");
    // The guard stays in `s` until SetUp returns, so the state is filled in under one hold. It
    // must be released before connect() or the relay asks for the same state.
    auto s = server->try_write();
    (*s)->pool = h.pool;
    (*s)->org_hash = org_hash;
    (*s)->keys = org_key_store(*h.ctx);
    (*s)->log = std::make_shared<LanLog>(out, err);
    // The fixture keeps a copy of the host's channel key because received() needs it to open what
    // the relay seals for the connected devices.
    auto key = (*s)->keys->load_or_create_org_channel_key(org_hash);
    ASSERT_TRUE(key);
    org_key = *key;
  }
  // Stands in for a device's live connection: the server state holds the sending end under the
  // device id and the test keeps the receiving end. A second call for the same device overwrites
  // the first record.
  Receiver<std::string> connect(const std::string& device) {
    auto [tx, rx] = make_channel<std::string>(kConnectionQueueSlots);
    ConnectedDevice rec;
    rec.device_id = device;
    rec.queue = std::move(tx);
    (*server->try_write())->connected[device] = std::move(rec);
    // A structured binding is not moved implicitly on return as a local variable is, so std::move
    // is needed to hand the receiver over without a copy.
    return std::move(rx);
  }
  // Drains what is waiting without blocking, so it belongs after run(). Each call returns only the
  // frames that came since the last one. A frame that does not parse or open fails the test and is
  // left out of the list.
  std::vector<SyncMessage> received(Receiver<std::string>& rx) {
    std::vector<SyncMessage> got;
    while (auto text = rx.try_recv()) {
      auto parsed = parse_sync_message(*text);
      EXPECT_TRUE(parsed);
      if (!parsed) continue;
      // Sealed and plain frames end up in the same list, so callers compare contents and not how a
      // frame travelled.
      if (auto* sealed = parsed->get<MessageKind::Encrypted>()) {
        auto inner = decrypt_sync_message(org_key.view(), org_hash, *sealed);
        EXPECT_TRUE(inner);
        if (inner) got.push_back(*inner);
      } else {
        got.push_back(*parsed);
      }
    }
    return got;
  }
  HostChat host() { return HostChat{h.ctx, server, h.device, false}; }
  // A writes the message in its own folder and the envelope it dispatched last is returned.
  // Nothing reaches the host until the test passes that envelope to the relay. EXPECT_ is used
  // because ASSERT_ returns without a value and cannot stand in a function that has one to return.
  ChatEnvelopePayload sent(const std::string& text) {
    auto m = send_message(a.call(), {room, "text", text, std::nullopt});
    EXPECT_TRUE(m) << (m ? "" : std::string(m.error()));
    return a.lan.dispatched.back();
  }

  // The device ids sort as a, b, c, h, and the expected rows of the ORDER BY queries below list B
  // before C for that reason.
  ChatSide a{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "usr_a"}, h{"hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh", "usr_h"},
      b{"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "usr_b"}, c{"cccccccccccccccccccccccccccccccc", "usr_c"};
  std::string room, org_hash;
  crypto::Key32 org_key;
  // The log in the server state writes to these streams. They are declared before `server`, so
  // they are destroyed after it. Tests read `err` for the lines about dropped ids.
  std::ostringstream out, err;
  SharedServerState server = std::make_shared<RwLocked<SyncServerState>>();
};

TEST_F(HostRelay, TheHostAppliesAcknowledgesForwardsOnceAndQueuesTheOfflineTarget) {
  // With the epoch 0 key the host can apply the message, which is the condition for its
  // acknowledgement; the next test leaves this step out. C is never connected here, so it is the
  // offline target.
  a.give_key(h, room, 0);
  auto to_a = connect(a.device);
  auto to_b = connect(b.device);
  auto env = sent("the 10 o'clock is here");
  // Added after sending, so A's own work never saw this id. It gets neither a frame nor a queue
  // row, only its place in the logged count, yet it stays in the target list B and the queue
  // receive, because the envelope is passed on whole.
  env.targets.push_back("not-in-the-directory");
  run(relay_chat_envelope(host(), env));

  EXPECT_EQ(h.one("SELECT COUNT(*) FROM chat_messages WHERE room_id = '" + room + "'"), "1");
  const auto acks = received(to_a);
  ASSERT_EQ(acks.size(), 1u);
  ASSERT_TRUE(acks[0].get<MessageKind::ChatAck>());
  EXPECT_EQ(*acks[0].get<MessageKind::ChatAck>(), (ChatAckPayload{env.message_id, h.device, a.device}));
  const auto forwarded = received(to_b);
  ASSERT_EQ(forwarded.size(), 1u);
  ASSERT_TRUE(forwarded[0].get<MessageKind::ChatEnvelope>());
  EXPECT_EQ(*forwarded[0].get<MessageKind::ChatEnvelope>(), env) << "forwarded unchanged, every target listed";
  // A queue id is the target's device id, a colon and its seq, and the first row for a device has
  // seq 1. B was served over its connection and the host is the relay itself, so C's row is the
  // only one.
  EXPECT_EQ(h.rows("SELECT id, target_device_id, seq FROM chat_delivery_queue"),
            (Rows{{c.device + ":1", c.device, "1"}}));
  auto queued = deserialize_chat_envelope(h.one("SELECT CAST(sealed_envelope AS TEXT) FROM chat_delivery_queue"));
  ASSERT_TRUE(queued) << queued.error();
  EXPECT_EQ(*queued, env);
  EXPECT_NE(err.str().find("addressed 1 unknown device id(s), dropped"), std::string::npos) << err.str();

  // Sent again (its sender never heard the acknowledgement): the host holds it already, changes
  // nothing and acknowledges it once more, so the sender's outbox lets it go.
  run(relay_chat_envelope(host(), env));
  EXPECT_EQ(h.one("SELECT COUNT(*) FROM chat_messages WHERE room_id = '" + room + "'"), "1");
  // The first acknowledgement was drained above, so this list holds only what the second relaying
  // sent.
  const auto again = received(to_a);
  ASSERT_EQ(again.size(), 1u);
  ASSERT_TRUE(again[0].get<MessageKind::ChatAck>());
  EXPECT_EQ(*again[0].get<MessageKind::ChatAck>(), (ChatAckPayload{env.message_id, h.device, a.device}));
}

// Forwarding does not depend on applying: B and C get their frames though the host could not store
// the message. Both are connected, so the empty delivery queue shows that neither frame was
// diverted there.
TEST_F(HostRelay, WithoutTheKeyTheHostDoesNotAcknowledgeButStillForwards) {
  auto to_a = connect(a.device);
  auto to_b = connect(b.device);
  auto to_c = connect(c.device);
  const auto env = sent("no key on the host yet");
  run(relay_chat_envelope(host(), env));
  EXPECT_EQ(h.one("SELECT COUNT(*) FROM chat_messages"), "0");
  EXPECT_TRUE(received(to_a).empty()) << "the envelope stays in the sender's outbox";
  EXPECT_EQ(received(to_b).size(), 1u);
  EXPECT_EQ(received(to_c).size(), 1u);
  EXPECT_EQ(h.one("SELECT COUNT(*) FROM chat_delivery_queue"), "0");
}

TEST_F(HostRelay, AConnectedTargetWhoseQueueIsFullIsQueued) {
  a.give_key(h, room, 0);
  // One slot, taken by "earlier", leaves no room for the relay's frame, which must then become a
  // queue row. `rx` stays in scope so that the channel is full and not closed. C, not connected,
  // is queued the ordinary way, which makes two rows.
  auto [tx, rx] = make_channel<std::string>(1);
  ASSERT_EQ(tx.offer("earlier"), OfferResult::Sent);
  ConnectedDevice rec;
  rec.device_id = b.device;
  rec.queue = std::move(tx);
  (*server->try_write())->connected[b.device] = std::move(rec);
  run(relay_chat_envelope(host(), sent("queued after all")));
  EXPECT_EQ(h.rows("SELECT target_device_id FROM chat_delivery_queue ORDER BY target_device_id"),
            (Rows{{b.device}, {c.device}}));
}

TEST_F(HostRelay, ARoomKeyGoesToItsConnectedDeviceOrWaitsInTheKeyQueue) {
  auto to_b = connect(b.device);
  // The sealed text is a plain word in all three frames: the host passes a room key on or stores
  // it as it came and does not open it.
  const ChatRoomKeyPayload for_b{room, 0, "sealed-b", b.device, a.device};
  const ChatRoomKeyPayload for_c{room, 0, "sealed-c", c.device, a.device};
  const ChatRoomKeyPayload for_ghost{room, 0, "sealed-x", "not-in-the-directory", a.device};
  run(queue_room_key_frame(host(), for_b));
  run(queue_room_key_frame(host(), for_c));
  run(queue_room_key_frame(host(), for_ghost));
  const auto got = received(to_b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0].get<MessageKind::ChatRoomKey>(), for_b);
  // One row only: B's key went over its connection and the frame for the unknown id was dropped
  // with a log line.
  EXPECT_EQ(h.rows("SELECT for_device_id, room_id, key_epoch, sealed_key_b64, sender_device_id FROM chat_room_key_queue"),
            (Rows{{c.device, room, "0", "sealed-c", a.device}}));
  EXPECT_NE(err.str().find("chat room-key frame for an unknown device id, dropped"), std::string::npos);
}

// Host H's member leaves on A: the host applies the departure, rotates (its user created the room)
// and every new key goes out through the key queue.
TEST_F(HostRelay, ADepartureAppliedOnTheHostRotatesAndQueuesTheNewKeys) {
  auto made = create_group_room(h.call(), "Host's group", {"usr_a", "usr_b", "usr_c"});
  ASSERT_TRUE(made);
  const std::string hosted = made->id;
  h.give_key(a, hosted, 0);
  // A learns the room from its first message, as it would over the LAN.
  ASSERT_TRUE(send_message(h.call(), {hosted, "text", "welcome", std::nullopt}));
  auto learnt = a.applies(h.lan.dispatched.back());
  ASSERT_TRUE(learnt && *learnt);
  // The room's setup may have left envelopes here; clearing them makes sure that the one taken
  // below comes from leave_room.
  a.lan.dispatched.clear();
  ASSERT_TRUE(leave_room(a.call(), hosted));
  ASSERT_FALSE(a.lan.dispatched.empty());
  const auto departure = a.lan.dispatched.back();
  ASSERT_TRUE(is_departure_kind(departure.kind)) << departure.kind;
  // No device is connected in this test, so each rotated key has to show up as a row in the key
  // queue and none can leave through a channel.
  run(relay_chat_envelope(host(), departure));
  EXPECT_EQ(h.one("SELECT key_epoch FROM chat_rooms WHERE id = '" + hosted + "'"), "1");
  EXPECT_EQ(h.rows("SELECT for_device_id, key_epoch, sender_device_id FROM chat_room_key_queue ORDER BY for_device_id"),
            (Rows{{b.device, "1", h.device}, {c.device, "1", h.device}}))
      << "the one who left gets no key of the new epoch";
}

// The queues' bounds, each case on a fresh pair of tables.
TEST_F(HostRelay, QueueBoundsTable) {
  ChatEnvelopePayload env;
  env.message_id = "m";
  env.room_id = room;
  env.targets = {b.device};
  // `n` envelopes of as many messages.
  auto envelopes = [&](int n, const std::string& target) {
    for (int i = 0; i < n; ++i) {
      // Ids m0, m1 and so on make each envelope a message of its own; with one id the queue would
      // keep a single row, as again_then_edited shows.
      env.message_id = "m" + std::to_string(i);
      ASSERT_TRUE(queue_envelope_for(h.pool, target, env));
    }
  };
  // One envelope sent three times while it waits, then a later kind of its row.
  auto again_then_edited = [&](const std::string& target) {
    env.message_id = "m";
    // `env` is shared by all the cases, so its kind is put back at the end; otherwise later cases
    // would queue edits.
    const std::string kind = env.kind;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue_envelope_for(h.pool, target, env));
    env.kind = "edit";
    ASSERT_TRUE(queue_envelope_for(h.pool, target, env));
    env.kind = kind;
  };
  // The lambdas capture by reference and run one case at a time, `before` and then `queue`. An
  // ASSERT_ inside one leaves only that lambda, so the rows are still compared afterwards.
  struct Case {
    const char* name;
    std::function<void()> before;  // rows already there
    std::function<void()> queue;   // the queueing that prunes
    std::string left_query;
    Rows left;
  };
  // Placeholders are device, seq and age in days. The id follows the queue's own device:seq form,
  // so the next envelope for that device becomes seq 2.
  const std::string old_row = "INSERT INTO chat_delivery_queue (id, target_device_id, seq, sealed_envelope, queued_at) "
                              "VALUES ('{0}:{1}', '{0}', {1}, x'7b7d', datetime('now', '-{2} days'))";
  // `n` rows already queued for `device`, seq 1 to n, queued an hour ago.
  auto queued_before = [&](const std::string& table, const std::string& device, int n) {
    // Key rows take their epoch from the counter, since a second key for the same device, room and
    // epoch would not be kept apart. An age of one hour keeps the age bound out of the count
    // cases.
    const bool keys = table == "chat_room_key_queue";
    h.sql(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {2}) INSERT INTO {0} "
                      "{3} SELECT '{1}:' || i, '{1}', i, {4}, datetime('now', '-1 hours') FROM n",
                      table, device, n,
                      keys ? "(id, for_device_id, seq, room_id, key_epoch, sealed_key_b64, queued_at)"
                           : "(id, target_device_id, seq, sealed_envelope, queued_at)",
                      keys ? "'r', i, 'k'" : "x'7b7d'"));
  };
  // The bounds are tried on both sides: 499 rows and one more make 500 and all stay, while 500 and
  // one more make 501, so seq 1 goes and 2 to 501 remain. The ages of 29 and 31 days do the same
  // for the time limit.
  const Case cases[] = {
      {"the 501st envelope removes the oldest by seq", [&] { queued_before("chat_delivery_queue", b.device, 500); },
       [&] { envelopes(1, b.device); }, "SELECT COUNT(*), MIN(seq), MAX(seq) FROM chat_delivery_queue",
       Rows{{"500", "2", "501"}}},
      {"the 500th envelope keeps them all", [&] { queued_before("chat_delivery_queue", b.device, 499); },
       [&] { envelopes(1, b.device); }, "SELECT COUNT(*), MIN(seq) FROM chat_delivery_queue", Rows{{"500", "1"}}},
      {"an envelope sent again while it waits is queued once, a later kind of its row beside it", [] {},
       [&] { again_then_edited(b.device); }, "SELECT seq, CAST(sealed_envelope AS TEXT) LIKE '%\"edit\"%' FROM chat_delivery_queue ORDER BY seq",
       Rows{{"1", "0"}, {"2", "1"}}},
      {"envelopes for one device leave the others' rows alone",
       [&] { queued_before("chat_delivery_queue", c.device, 500); }, [&] { envelopes(2, b.device); },
       "SELECT target_device_id, COUNT(*) FROM chat_delivery_queue GROUP BY 1 ORDER BY 1",
       Rows{{b.device, "2"}, {c.device, "500"}}},
      {"a row queued 31 days ago goes at the next queueing for its device",
       [&] { h.sql(fmt::format(fmt::runtime(old_row), b.device, 1, 31)); h.sql(fmt::format(fmt::runtime(old_row), c.device, 1, 31)); },
       [&] { envelopes(1, b.device); }, "SELECT id FROM chat_delivery_queue ORDER BY id",
       Rows{{b.device + ":2"}, {c.device + ":1"}}},
      {"a row queued 29 days ago stays", [&] { h.sql(fmt::format(fmt::runtime(old_row), b.device, 1, 29)); },
       [&] { envelopes(1, b.device); }, "SELECT id FROM chat_delivery_queue ORDER BY id",
       Rows{{b.device + ":1"}, {b.device + ":2"}}},
      {"the whole table keeps the newest 20,000",
       [&] {
         // The 20,000 rows are spread over 100 made-up devices, 200 each, below the 500 allowed
         // per device, so only the table-wide bound can act. The new row makes 20,001 and one must
         // go. B's count of 1 shows that it was not the new one, though its seq of 1 is as low as
         // any there.
         h.sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
               "INSERT INTO chat_delivery_queue (id, target_device_id, seq, sealed_envelope, queued_at) "
               "SELECT 'd' || (i % 100) || ':' || i, 'd' || (i % 100), i, x'7b7d', datetime('now', '-1 hours') FROM n");
       },
       [&] { envelopes(1, b.device); },
       "SELECT COUNT(*), SUM(target_device_id = '" + b.device + "'), MIN(seq) FROM chat_delivery_queue",
       Rows{{"20000", "1", "1"}}},
      {"a second key for one device, room and epoch keeps the first", [] {},
       [&] {
         // Five calls leave four rows. The second call succeeds but keeps "first"; changing the
         // epoch, the room or the device is each enough for a row of its own.
         ASSERT_TRUE(queue_room_key_for(h.pool, {room, 2, "first", b.device, a.device}));
         ASSERT_TRUE(queue_room_key_for(h.pool, {room, 2, "second", b.device, a.device}));
         ASSERT_TRUE(queue_room_key_for(h.pool, {room, 3, "next epoch", b.device, a.device}));
         ASSERT_TRUE(queue_room_key_for(h.pool, {"other-room", 2, "other room", b.device, a.device}));
         ASSERT_TRUE(queue_room_key_for(h.pool, {room, 2, "other device", c.device, a.device}));
       },
       "SELECT for_device_id, room_id, key_epoch, sealed_key_b64 FROM chat_room_key_queue ORDER BY for_device_id, seq",
       Rows{{b.device, room, "2", "first"}, {b.device, room, "3", "next epoch"}, {b.device, "other-room", "2", "other room"},
            {c.device, room, "2", "other device"}}},
      {"the 201st key removes the oldest of that device", [&] { queued_before("chat_room_key_queue", b.device, 200); },
       [&] { ASSERT_TRUE(queue_room_key_for(h.pool, {room, 0, "k", b.device, a.device})); },
       "SELECT COUNT(*), MIN(seq), MAX(seq) FROM chat_room_key_queue", Rows{{"200", "2", "201"}}},
      {"a key queued 31 days ago goes at the next queueing for its device",
       [&] {
         // The expired row still counts for the numbering: the new key gets seq 2 although row 1
         // is gone afterwards.
         h.sql("INSERT INTO chat_room_key_queue (id, for_device_id, seq, room_id, key_epoch, sealed_key_b64, queued_at) "
               "VALUES ('" + b.device + ":1', '" + b.device + "', 1, 'r', 0, 'old', datetime('now', '-31 days'))");
       },
       [&] { ASSERT_TRUE(queue_room_key_for(h.pool, {room, 0, "new", b.device, a.device})); },
       "SELECT sealed_key_b64, seq FROM chat_room_key_queue", Rows{{"new", "2"}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // All cases share the host's one database, so rows of an earlier case would otherwise count
    // towards the bounds of the next.
    h.sql("DELETE FROM chat_delivery_queue; DELETE FROM chat_room_key_queue");
    k.before();
    k.queue();
    EXPECT_EQ(h.rows(k.left_query), k.left);
  }
}

}  // namespace
}  // namespace kalvoro::chat
