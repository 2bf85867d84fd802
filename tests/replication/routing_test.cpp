// The hosting device's routes with a real server state, real connection queues and relay
// subscribers: every message kind on every route with and without the org channel key, the
// undelivered list, the roster, and the drain of a returning device's chat queues against a real
// database.
#include "replication/routing.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <utility>

#include "replication/active_db.hpp"
#include "domains/chat/chat_lan.hpp"
#include "domains/chat/device_queue_drain.hpp"
#include "domains/chat/outbox.hpp"
#include "replication/org_channel_key.hpp"
#include "replication/relay_rules.hpp"
#include "replication/sealed_frame.hpp"
#include "support/lan_device.hpp"
#include "support/temp_dir.hpp"

namespace kalvoro::local_sync {
namespace {

using namespace std::chrono_literals;
using testing::LanDevice;

// Expands to one default-constructed message for each index of the payload variant, in the
// variant's order. With kMessageKindCount as the length, a kind added to the variant and the count
// joins the tests without being listed here, provided its payload can be default-constructed.
template <std::size_t... I>
std::vector<SyncMessage> one_of_each_kind(std::index_sequence<I...>) {
  return {SyncMessage{SyncPayload(std::in_place_index<I>)}...};
}

// Fixture with a real server state and no network: a connected device is a record whose queue ends
// in a receiver held by the test, and the relay is read through a subscription. The routes put
// text frames in, and the tests take them out with `drained` after the call has finished. No
// channel key exists until a test calls make_key.
class Routing : public ::kalvoro::testing::OrgDeviceTest {
 protected:
  void SetUp() override {
    OrgDeviceTest::SetUp();
    if (HasFatalFailure()) return;
    org_hash = compute_org_hash("org-1");
    server = std::make_shared<RwLocked<SyncServerState>>();
    // The guard holds the write lock until SetUp returns; the helpers take the lock afresh in each
    // call.
    auto s = server->try_write();
    (*s)->pool = pool;
    (*s)->org_hash = org_hash;
    (*s)->keys = org_key_store(*d.context);
    (*s)->log = d.host->log;
  }

  // Loads the key of org-1 or creates it on the first call. The server's key store is built from
  // the same context, so from then on the routes find the key and seal with it.
  crypto::Key32 make_key() {
    auto key = org_key_store(*d.context).load_or_create_org_channel_key(org_hash);
    EXPECT_TRUE(key.has_value());
    return key ? *key : crypto::Key32{};
  }
  // Connects `device` with a queue of `capacity`; the receiving end is the test's.
  Receiver<std::string> connect(const std::string& device, std::size_t capacity = kConnectionQueueSlots) {
    auto [tx, rx] = make_channel<std::string>(capacity);
    auto s = server->try_write();
    ConnectedDevice rec;
    rec.device_id = device;
    rec.queue = std::move(tx);
    (*s)->connected[device] = std::move(rec);
    // `rx` is a structured binding, which a return does not move from by itself, so the move is
    // spelled out. The receiver must be kept by the caller: once it is destroyed, the device's
    // queue counts as closed.
    return std::move(rx);
  }
  BroadcastReceiver<std::string> subscribe() { return (*server->try_read())->relay.subscribe(); }
  // Takes what is waiting and does not block, so it belongs after the call that sends.
  static std::vector<std::string> drained(Receiver<std::string>& rx) {
    std::vector<std::string> out;
    while (auto v = rx.try_recv()) out.push_back(std::move(*v));
    return out;
  }
  // A broadcast receiver can yield something other than text; that ends the reading, and the
  // frames after it are not returned.
  static std::vector<std::string> drained(BroadcastReceiver<std::string>& rx) {
    std::vector<std::string> out;
    while (auto v = rx.try_recv()) {
      auto* text = std::get_if<std::string>(&*v);
      if (!text) break;
      out.push_back(std::move(*text));
    }
    return out;
  }
  std::int64_t count(const std::string& text) {
    auto conn = pool->acquire();
    auto n = db::query_scalar<std::int64_t>(conn->get(), text, 0);
    return n ? *n : -1;
  }

  std::string org_hash;
  SharedServerState server;
};

// What left on a route, opened when sealed: the message itself, or none when it was refused.
struct Sent {
  std::optional<SyncMessage> message;
  bool sealed = false;
};

// Sends each message kind down four routes: broadcast, relay, directed and the reply to one peer.
// Entity data without a key must be refused on all of them, and each route reports it in its own
// way: an error, a logged line, the device in the undelivered list, an error. The round without
// the key has to come first, because a key once made stays in the store.
TEST_F(Routing, EveryKindOnEveryRouteWithAndWithoutTheKey) {
  const auto messages = one_of_each_kind(std::make_index_sequence<kMessageKindCount>{});
  for (const bool with_key : {false, true}) {
    std::optional<crypto::Key32> key;
    if (with_key) key = make_key();
    auto a = connect("dev-a");
    auto relay = subscribe();
    auto open = [&](const std::string& text) -> Sent {
      auto parsed = parse_sync_message(text);
      EXPECT_TRUE(parsed.has_value()) << text;
      if (!parsed) return {};
      // With a key the frame is opened, and the inner message is compared with the one sent.
      // Without a key the Encrypted kind, itself one of the messages under test, falls through and
      // is returned as it came, not marked as sealed.
      if (auto* sealed = parsed->get<MessageKind::Encrypted>(); sealed && key) {
        auto inner = decrypt_sync_message(key->view(), org_hash, *sealed);
        EXPECT_TRUE(inner.has_value());
        return Sent{inner ? std::optional<SyncMessage>(*inner) : std::nullopt, true};
      }
      return Sent{std::move(*parsed), false};
    };
    for (const auto& message : messages) {
      const std::string label = fmt::format("{} with_key={}", message.kind_name(), with_key);
      const bool refused = !with_key && is_entity_data(message.kind());
      // Emptied for each message, since the relay and the directed route are both checked by
      // searching this text for their line.
      d.err.str("");

      const Status broadcast = d.run(broadcast_sync_message(server, message));
      auto relayed = drained(relay);
      if (refused) {
        ASSERT_FALSE(broadcast.has_value()) << label;
        EXPECT_EQ(broadcast.error(), "refusing to broadcast patient data before the org channel key is established");
        EXPECT_TRUE(relayed.empty()) << label;
      } else {
        ASSERT_TRUE(broadcast.has_value()) << label << ": " << broadcast.error();
        ASSERT_EQ(relayed.size(), 1u) << label;
        const Sent sent = open(relayed[0]);
        EXPECT_EQ(sent.sealed, with_key) << label;
        EXPECT_EQ(sent.message, message) << label;
      }

      // The relay returns nothing, so a refusal shows in the missing frame and in the error
      // stream.
      d.run(relay_sync_message(server, message));
      relayed = drained(relay);
      EXPECT_EQ(relayed.size(), refused ? 0u : 1u) << label;
      if (!relayed.empty()) {
        EXPECT_EQ(open(relayed[0]).message, message) << label;
      }
      EXPECT_EQ(d.err.str().find("[LocalSync] dropping relayed entity-data frame: no org channel key to encrypt with") !=
                    std::string::npos,
                refused)
          << label;

      // The result names the devices that did not get the frame: after a refusal that is the whole
      // target list, otherwise nobody.
      const auto left = d.run(send_directed_frame(server, {"dev-a"}, message));
      auto directed = drained(a);
      EXPECT_EQ(left, refused ? std::vector<std::string>{"dev-a"} : std::vector<std::string>{}) << label;
      EXPECT_EQ(directed.size(), refused ? 0u : 1u) << label;
      if (!directed.empty()) {
        const Sent sent = open(directed[0]);
        EXPECT_EQ(sent.sealed, with_key) << label;
        EXPECT_EQ(sent.message, message) << label;
      }
      EXPECT_EQ(d.err.str().find("[LocalSync] dropping directed entity-data frame: no org channel key to encrypt with") !=
                    std::string::npos,
                refused)
          << label;

      const auto reply = d.run(seal_for_peer(server, message));
      if (refused) {
        ASSERT_FALSE(reply.has_value()) << label;
        EXPECT_EQ(reply.error(), "refusing to send patient data before the org channel key is established");
      } else {
        ASSERT_TRUE(reply.has_value()) << label << ": " << reply.error();
        // The reply is Encrypted because it was sealed or because the message was of that kind to
        // begin with, so the expectation allows for both.
        EXPECT_EQ(reply->kind() == MessageKind::Encrypted, with_key || message.kind() == MessageKind::Encrypted)
            << label;
        const Sent sent = open(serialize_sync_message(*reply));
        EXPECT_EQ(sent.message, message) << label;
      }
    }
  }
}

// A Ping is not entity data and goes out without a key, so the missing subscriber is the one
// reason for the error here.
TEST_F(Routing, WithNobodySubscribedABroadcastFailsAndARelayIsDroppedSilently) {
  const auto ping = SyncMessage::make<MessageKind::Ping>({});
  const Status broadcast = d.run(broadcast_sync_message(server, ping));
  ASSERT_FALSE(broadcast.has_value());
  EXPECT_EQ(broadcast.error(), kNoDeviceReceivedError);
  d.run(relay_sync_message(server, ping));
  EXPECT_EQ(d.err.str(), "");
}

// Four devices fail in four ways: not connected, queue full, receiver gone, no queue at all. They
// come back in the order they were asked for, and dev-a still gets its frame. The two with a queue
// that refused are logged with the reason.
TEST_F(Routing, DirectedSendsReportWhoDidNotGetTheFrameAndNeverWait) {
  const auto ping = SyncMessage::make<MessageKind::Ping>({});
  auto a = connect("dev-a");
  // Two slots, which the two single sends below fill; the third frame finds no room.
  auto full = connect("dev-full", 2);
  // The receiver is moved into a local in a block of its own and destroyed there, which closes the
  // queue while the device stays in the connected list.
  auto closed = connect("dev-closed");
  { auto dropped = std::move(closed); }
  auto unqueued = connect("dev-unqueued");
  (*server->try_write())->connected["dev-unqueued"].queue = Sender<std::string>();
  ASSERT_EQ(d.run(send_directed_frame(server, {"dev-full"}, ping)), std::vector<std::string>{});
  ASSERT_EQ(d.run(send_directed_frame(server, {"dev-full"}, ping)), std::vector<std::string>{});
  d.err.str("");

  const auto left = d.run(
      send_directed_frame(server, {"dev-a", "dev-away", "dev-full", "dev-closed", "dev-unqueued"}, ping));
  EXPECT_EQ(left, (std::vector<std::string>{"dev-away", "dev-full", "dev-closed", "dev-unqueued"}));
  EXPECT_EQ(drained(a).size(), 1u);
  EXPECT_EQ(d.err.str(),
            "[LocalSync] directed frame not delivered to dev-full (will re-queue): no available capacity\n"
            "[LocalSync] directed frame not delivered to dev-closed (will re-queue): channel closed\n")
      << "a device that is not connected or has no queue is left out without a line";
}

// The last two fields of an entry are whether the device is the host and whether its user is away;
// for the host the latter comes from is_idle. dev-a therefore ends in false, true, and the host in
// true, true. The roster goes out in plain here because no channel key was made.
TEST_F(Routing, TheRosterListsTheConnectedDevicesThenTheHostLast) {
  LocalSyncState live;
  live.user_id = "user-host";
  live.user_display_name = "Dr Host";
  live.is_idle = true;
  const auto alone = build_peer_roster("host-device", *server->try_read().value(), live);
  ASSERT_EQ(alone.entries.size(), 1u);
  EXPECT_EQ(alone.entries[0], (PeerRosterEntry{"host-device", "user-host", "Dr Host", true, true}));

  auto a = connect("dev-a");
  {
    auto s = server->try_write();
    (*s)->connected["dev-a"].user_id = "user-a";
    (*s)->connected["dev-a"].user_display_name = "Ana";
    (*s)->connected["dev-a"].is_away = true;
  }
  auto b = connect("dev-b");
  // The host's own list from discovery: dev-a is heard, dev-c is heard but not connected.
  for (const char* id : {"dev-a", "dev-c"}) {
    LanPeer heard;
    heard.device_id = id;
    heard.ip_address = "10.0.0.9";
    live.peers.push_back(heard);
  }
  // The shared state starts as a copy of `live`, so what the broadcast writes into it has to be
  // read back from `shared_live`.
  auto shared_live = std::make_shared<RwLocked<LocalSyncState>>(live);
  auto relay = subscribe();
  d.run(broadcast_peer_roster("host-device", server, shared_live));
  auto frames = drained(relay);
  ASSERT_EQ(frames.size(), 1u);
  auto parsed = parse_sync_message(frames[0]);
  ASSERT_TRUE(parsed && parsed->get<MessageKind::PeerRoster>()) << frames[0];
  const auto& entries = parsed->get<MessageKind::PeerRoster>()->entries;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], (PeerRosterEntry{"dev-a", "user-a", "Ana", false, true}));
  EXPECT_EQ(entries[1], (PeerRosterEntry{"dev-b", std::nullopt, std::nullopt, false, false}));
  EXPECT_EQ(entries[2], (PeerRosterEntry{"host-device", "user-host", "Dr Host", true, true}));
  // The host's chat shows the connected devices' members as present, as the followers' do.
  const auto peers = (*shared_live->try_read())->peers;
  ASSERT_EQ(peers.size(), 2u) << "nobody added: dev-b was not heard here";
  EXPECT_EQ(peers[0].user_id, "user-a");
  EXPECT_EQ(peers[0].user_display_name, "Ana");
  EXPECT_TRUE(peers[0].is_away);
  EXPECT_FALSE(peers[1].user_id) << "dev-c is not connected";
}

// The cursor is replaced by a fixed one, 7 and "c-7", which the request must carry, and the clock
// is moved by hand. The plan at 59 s is turned down but remembered as deferred; the forced plan at
// the same moment goes out and clears that mark. The last one comes 60 s after the forced one.
TEST_F(Routing, OneUnforcedCatchUpAskPerDeviceAMinuteWithTheWantedOneDeferred) {
  d.host->read_peer_cursor = [](const db::PoolHandle&, const std::string&) { return PeerCursor{7, "c-7"}; };
  auto plan = [&](bool forced) { return d.run(plan_catch_up_request(d.host, "dev-a", server, forced)); };
  auto ask = [&]() { return (*server->try_read())->catch_up_asks.at("dev-a"); };
  auto clock = d.context->manual_clock();

  const auto first = plan(false);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (SyncRequestPayload{7, std::nullopt, false, "c-7"}));
  clock->advance(59s);
  EXPECT_FALSE(plan(false)) << "59 s after the last ask";
  EXPECT_TRUE(ask().deferred);
  EXPECT_TRUE(plan(true)) << "a forced plan always asks";
  EXPECT_FALSE(ask().deferred);
  clock->advance(60s);
  EXPECT_TRUE(plan(false)) << "a whole minute after the last ask";
}

TEST_F(Routing, ADeviceKeyIsLiveOnlyWhileItsRowExistsUndeleted) {
  sql("INSERT INTO org_device_keys (id, user_id, public_key_b64) VALUES ('live', 'u', 'pk')");
  sql("INSERT INTO org_device_keys (id, user_id, public_key_b64, is_deleted) VALUES ('gone', 'u', 'pk', 1)");
  const std::vector<std::pair<std::string, bool>> cases = {{"live", true}, {"gone", false}, {"unknown", false}};
  for (const auto& [device, live] : cases) EXPECT_EQ(is_device_key_live(pool, device), live) << device;
  EXPECT_FALSE(is_device_key_live(db::PoolHandle(), "live")) << "no pool reads as not live";
}

// A returning device's chat queues: a verified directory row of user-a, a member of room-1 and no
// longer of room-left.
class DeviceQueueDrain : public Routing {
 protected:
  void SetUp() override {
    Routing::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    // The tests rely on identity_verified being 1: a row that is not verified gets no room keys.
    sql("INSERT INTO org_device_keys (id, user_id, public_key_b64, identity_verified) VALUES ('dev-a', 'user-a', 'pk', 1)");
    sql("INSERT INTO chat_room_members (id, room_id, user_id) VALUES ('m1', 'room-1', 'user-a')");
    sql("INSERT INTO chat_room_members (id, room_id, user_id, left_at) VALUES ('m2', 'room-left', 'user-a', "
        "'2024-01-01T00:00:00Z')");
  }
  // `seq` doubles as the key epoch and the sealed text is made from the id, so row k1 with seq 1
  // must arrive as epoch 1 with "sealed-k1". A null sender is stored as SQL NULL.
  void room_key(const std::string& id, int seq, const std::string& room, const char* sender) {
    sql(fmt::format("INSERT INTO chat_room_key_queue (id, for_device_id, seq, room_id, key_epoch, sealed_key_b64, "
                    "sender_device_id) VALUES ('{}', 'dev-a', {}, '{}', {}, 'sealed-{}', {})",
                    id, seq, room, seq, id, sender ? fmt::format("'{}'", sender) : std::string("NULL")));
  }
  // The body is pasted between single quotes, so it must not contain one; the JSON built below
  // uses double quotes.
  void envelope(const std::string& id, int seq, const std::string& body) {
    sql(fmt::format("INSERT INTO chat_delivery_queue (id, target_device_id, seq, sealed_envelope) VALUES ('{}', "
                    "'dev-a', {}, '{}')",
                    id, seq, body));
  }
  // The fields not set here keep their defaults. The key epoch is one of them, which is why a test
  // below sees epoch 0.
  static std::string envelope_json(const std::string& message_id) {
    ChatEnvelopePayload env;
    env.message_id = message_id;
    env.room_id = "room-1";
    env.targets = {"dev-a"};
    return *write_record(env);
  }
  std::vector<std::string> left_in(const std::string& table) {
    std::vector<std::string> out;
    auto conn = pool->acquire();
    auto ids = db::query_column<std::string>(conn->get(), "SELECT id FROM " + table + " ORDER BY seq");
    if (ids) out = *ids;
    return out;
  }
  // Turns frames back into messages in the order they were sent. A sealed frame that does not open
  // is recorded as a failure and left out. Without a key a sealed frame would come back as
  // Encrypted, so a test that expects plain frames can tell the difference.
  std::vector<SyncMessage> opened(const std::vector<std::string>& frames, const std::optional<crypto::Key32>& key) {
    std::vector<SyncMessage> out;
    for (const auto& text : frames) {
      auto parsed = parse_sync_message(text);
      EXPECT_TRUE(parsed.has_value());
      if (!parsed) continue;
      if (auto* sealed = parsed->get<MessageKind::Encrypted>(); sealed && key) {
        auto inner = decrypt_sync_message(key->view(), org_hash, *sealed);
        EXPECT_TRUE(inner.has_value());
        if (inner) out.push_back(*inner);
      } else {
        out.push_back(*parsed);
      }
    }
    return out;
  }
};

// Six rows give four frames: k1 and k2, then msg-1 and msg-2. The two rows that are not sent end
// differently: the key of the room that user-a has left is removed from its queue, while the
// envelope that can't be parsed stays there.
TEST_F(DeviceQueueDrain, RoomKeysThenEnvelopesOldestFirstSkippingLeftRoomsAndUnreadableRows) {
  const auto key = make_key();
  room_key("k1", 1, "room-1", nullptr);
  room_key("k-left", 2, "room-left", "dev-x");
  room_key("k2", 3, "room-1", "dev-x");
  envelope("e1", 1, envelope_json("msg-1"));
  envelope("e-bad", 2, "{not json");
  envelope("e2", 3, envelope_json("msg-2"));
  auto a = connect("dev-a");
  d.run(chat::drain_device_queues(server, "dev-a"));

  const auto got = opened(drained(a), key);
  ASSERT_EQ(got.size(), 4u);
  ASSERT_TRUE(got[0].get<MessageKind::ChatRoomKey>());
  EXPECT_EQ(*got[0].get<MessageKind::ChatRoomKey>(), (ChatRoomKeyPayload{"room-1", 1, "sealed-k1", "dev-a", ""}))
      << "a null sender goes out as the empty text";
  EXPECT_EQ(got[1].get<MessageKind::ChatRoomKey>()->sealed_key_b64, "sealed-k2") << "the left room's key is not sent";
  ASSERT_TRUE(got[2].get<MessageKind::ChatEnvelope>());
  EXPECT_EQ(got[2].get<MessageKind::ChatEnvelope>()->message_id, "msg-1");
  EXPECT_EQ(got[3].get<MessageKind::ChatEnvelope>()->message_id, "msg-2") << "an unreadable row does not stop the rest";
  EXPECT_EQ(left_in("chat_room_key_queue"), std::vector<std::string>{});
  EXPECT_EQ(left_in("chat_delivery_queue"), std::vector<std::string>{"e-bad"});
}

// The hosting device's own envelope handed to a connection that ended before it went out: the
// device's next admission sends it again, after what waited in its queue, until it is acknowledged;
// the room's key goes ahead of the first of them, once per room and epoch.
TEST_F(DeviceQueueDrain, OwnEnvelopesNotYetAcknowledgedFollowTheQueueAndStayUntilAcknowledged) {
  const auto key = make_key();
  envelope("e1", 1, envelope_json("msg-1"));
  // The row id is computed from message and target, as the program does it. The last character of
  // `id` becomes the seconds of queued_at, so o1 to o5 are queued one second apart, in that order.
  const auto own = [&](const std::string& id, const std::string& message, const std::string& target, int attempts) {
    sql(fmt::format("INSERT INTO chat_outbox (id, message_id, room_id, target_device_id, sealed_envelope, attempts, "
                    "queued_at) VALUES ('{}', '{}', 'room-1', '{}', CAST('{}' AS BLOB), {}, '2024-01-01 00:00:0{}')",
                    chat::outbox_row_id(message, target), message, target, envelope_json(message), attempts, id.back()));
  };
  own("o1", "msg-1", "dev-a", 0);   // also waiting in the queue: sent once
  own("o2", "msg-2", "dev-a", 3);
  own("o3", "msg-3", "dev-b", 0);   // another device's
  own("o4", "msg-4", "dev-a", 51);  // past the outbox's bound
  own("o5", "msg-5", "dev-a", 0);
  auto a = connect("dev-a");
  std::vector<std::string> asked;
  // Stands in for the lookup of room keys. It notes each room, epoch and target it is asked for
  // and answers with a key marked "sealed-again", so the frames show where that key was placed.
  const chat::KeysAhead keys_ahead = [&](const db::PoolHandle&, std::string_view room, std::int64_t epoch,
                                         const std::vector<std::string>& targets) {
    asked.push_back(fmt::format("{} {} {}", room, epoch, targets.size() == 1 ? targets[0] : "?"));
    return std::vector<SyncMessage>{SyncMessage::make<MessageKind::ChatRoomKey>(
        ChatRoomKeyPayload{std::string(room), epoch, "sealed-again", targets[0], "dev-host"})};
  };
  d.run(chat::drain_device_queues(server, "dev-a", keys_ahead));

  std::vector<std::string> ids;
  for (const auto& m : opened(drained(a), key)) {
    if (auto* env = m.get<MessageKind::ChatEnvelope>()) ids.push_back(env->message_id);
    if (auto* k = m.get<MessageKind::ChatRoomKey>()) ids.push_back("key " + k->room_id + " " + k->sealed_key_b64);
  }
  // msg-1 comes from the delivery queue, and the outbox's copy of it is not sent again. The key
  // then goes ahead of msg-2, the first envelope taken from the outbox, and not again ahead of
  // msg-5, which has the same room and epoch. msg-3 is for dev-b and msg-4 is past the bound, so
  // neither appears.
  EXPECT_EQ(ids, (std::vector<std::string>{"msg-1", "key room-1 sealed-again", "msg-2", "msg-5"}));
  EXPECT_EQ(asked, std::vector<std::string>{"room-1 0 dev-a"});
  EXPECT_EQ(left_in("chat_delivery_queue"), std::vector<std::string>{});
  auto conn = pool->acquire();
  auto rows = db::query_column<std::string>(
      conn->get(), "SELECT message_id || ':' || attempts FROM chat_outbox ORDER BY message_id");
  ASSERT_TRUE(rows.has_value()) << rows.error();
  // A send raises the attempts by one: msg-2 from 3 to 4, msg-5 from 0 to 1. msg-1 stays at 0
  // because it went out through the other queue.
  EXPECT_EQ(*rows, (std::vector<std::string>{"msg-1:0", "msg-2:4", "msg-3:0", "msg-4:51", "msg-5:1"}))
      << "each row stays for its acknowledgement";
}

TEST_F(DeviceQueueDrain, AFullQueueStopsEachQueueAtItsFirstUndeliveredRow) {
  // Without a key the envelope would stay behind for that reason, and the test would not show the
  // effect of the full queue.
  make_key();
  room_key("k1", 1, "room-1", "dev-x");
  room_key("k2", 2, "room-1", "dev-x");
  room_key("k3", 3, "room-1", "dev-x");
  envelope("e1", 1, envelope_json("msg-1"));
  auto a = connect("dev-a");
  {
    auto s = server->try_write();
    // Leaves two slots free, whatever the capacity: k1 and k2 take them, k3 finds none. The
    // condition adds 2 on the left instead of subtracting it on the right, so the unsigned count
    // can't wrap around.
    for (std::size_t i = 0; i + 2 < kConnectionQueueSlots; ++i) (*s)->connected.at("dev-a").queue.offer("earlier");
  }
  d.run(chat::drain_device_queues(server, "dev-a"));
  EXPECT_EQ(drained(a).size(), kConnectionQueueSlots);
  EXPECT_EQ(left_in("chat_room_key_queue"), std::vector<std::string>{"k3"});
  EXPECT_EQ(left_in("chat_delivery_queue"), std::vector<std::string>{"e1"}) << "the envelopes were tried and stopped";
  EXPECT_NE(d.err.str().find("directed frame not delivered to dev-a (will re-queue): no available capacity"),
            std::string::npos);
}

// No key is made here. Room keys may go out unsealed, while an envelope is refused without the
// channel key, so it stays in its queue and nothing is lost.
TEST_F(DeviceQueueDrain, WithoutTheKeyRoomKeysGoPlainAndEveryEnvelopeStays) {
  room_key("k1", 1, "room-1", "dev-x");
  envelope("e1", 1, envelope_json("msg-1"));
  envelope("e2", 2, envelope_json("msg-2"));
  auto a = connect("dev-a");
  d.run(chat::drain_device_queues(server, "dev-a"));
  const auto got = opened(drained(a), std::nullopt);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].get<MessageKind::ChatRoomKey>()) << "sent plain";
  EXPECT_EQ(left_in("chat_room_key_queue"), std::vector<std::string>{});
  EXPECT_EQ(left_in("chat_delivery_queue"), (std::vector<std::string>{"e1", "e2"}));
}

// The row is removed from the queue although nothing is sent. Here the device is still in the
// directory and just its identity is not verified.
TEST_F(DeviceQueueDrain, AnUnverifiedOrUnknownDeviceLosesItsQueuedRoomKeys) {
  sql("UPDATE org_device_keys SET identity_verified = 0 WHERE id = 'dev-a'");
  room_key("k1", 1, "room-1", "dev-x");
  auto a = connect("dev-a");
  d.run(chat::drain_device_queues(server, "dev-a"));
  EXPECT_TRUE(drained(a).empty());
  EXPECT_EQ(left_in("chat_room_key_queue"), std::vector<std::string>{});
}

// What the hosting device asked while nobody was connected went nowhere: a device's admission, after
// its queues, has the host ask its connected devices again for the keys and history it lacks, once
// per interval however many devices come.
TEST_F(DeviceQueueDrain, AnAdmissionHasTheHostAskAgainForTheKeysAndHistoryItLacks) {
  const auto key = make_key();
  // The host's user is a member of room-1 and no key for that room is stored, so the room's key is
  // among the things the host has to ask for.
  sql("INSERT INTO chat_rooms (id, kind) VALUES ('room-1', 'group')");
  sql("INSERT INTO chat_room_members (id, room_id, user_id) VALUES ('m-host', 'room-1', 'user-host')");
  auto [stop_tx, stop_rx] = make_stop_channel();
  d.edit_coordinator([&](CoordinatorState& cs) {
    cs.config = CoordinatorConfig{d.host, "host-device", "org-1", std::nullopt, "user-host", std::nullopt, std::nullopt};
    cs.server = SyncServerHandle{stop_tx, server, 0};
  });
  auto a = connect("dev-a");
  auto relay = subscribe();
  // Reads what the host has asked on the relay since the last call, as the relay is emptied each
  // time. The frames are sealed, hence the key.
  const auto asks = [&] {
    std::vector<std::string> out;
    for (const auto& m : opened(drained(relay), key)) {
      if (auto* k = m.get<MessageKind::ChatRoomKeyRequest>()) out.push_back("key " + k->room_id + " by " + k->requesting_device_id);
      if (auto* h = m.get<MessageKind::ChatHistoryRequest>()) out.push_back("history by " + h->requesting_device_id);
    }
    return out;
  };
  d.run(chat::after_admission(d.coordinator, d.context, server, "dev-a", "host-device"));
  EXPECT_EQ(asks(), (std::vector<std::string>{"key room-1 by host-device", "history by host-device"}));
  // A second device arrives with the clock not moved. The interval belongs to the host and not to
  // the device, so nothing new is asked for dev-b.
  auto b = connect("dev-b");
  d.run(chat::after_admission(d.coordinator, d.context, server, "dev-b", "host-device"));
  EXPECT_EQ(asks(), std::vector<std::string>{}) << "asked a moment ago";
  d.edit_coordinator([&](CoordinatorState& cs) { cs.server.reset(); });
}

}  // namespace
}  // namespace kalvoro::local_sync
