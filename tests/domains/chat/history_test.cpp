// History catch-up between data folders, each with its own database and keyring: a member's new
// device gets the past of its rooms from one that holds it, searchable as it lands; nothing held
// here is overwritten; a room too large for one frame comes in several; a member who left gets
// nothing; and through the sync bridge only the hosting device or a verified device of this
// member may answer.
#include "domains/chat/history.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/modules.hpp"
#include "crypto/crypto_state.hpp"
#include "domains/chat/key_frames.hpp"
#include "domains/chat/messages.hpp"
#include "domains/chat/rooms.hpp"
#include "domains/chat/sealed_rows.hpp"
#include "replication/apply.hpp"
#include "replication/sync_bridge.hpp"
#include "chat_side.hpp"

namespace kalvoro::chat {
namespace {

using local_sync::ChatHistoryChunkPayload;
using local_sync::ChatHistoryRequestPayload;
using testing::ChatSide;
using testing::Rows;

// The body is compared as it is stored, so two folders match when the column holds the same text,
// not merely when both bodies open alike. COALESCE gives a null body a visible value, and the id
// breaks ties between equal times, so two dumps line up row by row.
const std::string kMessages =
    "SELECT id, room_id, sender_user_id, kind, COALESCE(body, '-'), sent_at, is_deleted, key_epoch FROM chat_messages "
    "ORDER BY sent_at, id";

// Alice's desk makes a group with Bob and Carla; her new laptop has only the room's key.
class History : public ::testing::Test {
 protected:
  void SetUp() override {
    // The inner loop also pairs a side with itself. Desk and laptop share the user usr_a but
    // differ in device id, which is what lets one member ask another device of her own.
    for (auto* s : {&desk, &laptop, &bob, &carla})
      for (auto* o : {&desk, &laptop, &bob, &carla}) s->knows(*o);
    auto made = create_group_room(desk.call(), "Lab", {"usr_b", "usr_c"});
    ASSERT_TRUE(made) << made.error();
    room = made->id;
    // The key of epoch 0 is handed over directly, without a key frame. Tests that need a device
    // without the key therefore have to bring one of their own, as the tablet does.
    desk.give_key(laptop, room, 0);
    desk.give_key(bob, room, 0);
    desk.give_key(carla, room, 0);
  }
  // ASSERT_TRUE inside a helper returns from the helper alone. After a failed send the test is
  // marked failed but runs on, so later counts may fail as a consequence.
  void say(ChatSide& who, const std::string& text) {
    auto sent = send_message(who.call(), {room, "text", text, std::nullopt});
    ASSERT_TRUE(sent) << sent.error();
  }
  // An empty room list asks for every room, and with neither the general time bound nor a bound
  // per room the whole past is wanted. Tests narrow the returned request by filling in those
  // fields.
  ChatHistoryRequestPayload ask(const ChatSide& from) const { return {from.device, {}, std::nullopt, {}}; }
  // The limit defaults to the real frame size, under which the small rooms here fit in one chunk.
  // A failed build is recorded and gives an empty vector, so a caller using at(0) then throws
  // instead of reading a chunk that is not there.
  std::vector<ChatHistoryChunkPayload> build(ChatSide& at, const ChatHistoryRequestPayload& r, std::string_view user,
                                             std::size_t limit = local_sync::kMaxFrameBytes) {
    auto built = build_history_chunks(*at.ctx, at.pool, r, user, limit);
    EXPECT_TRUE(built) << built.error();
    return built ? *built : std::vector<ChatHistoryChunkPayload>{};
  }
  // The result counts newly written messages, not rooms or members. An error also returns 0, but
  // it has already failed the EXPECT, so a test that expects 0 cannot pass on an error.
  std::size_t take(ChatSide& at, const ChatHistoryChunkPayload& c, std::string_view user) {
    auto applied = apply_history_chunk(*at.ctx, at.pool, c, user);
    EXPECT_TRUE(applied) << applied.error();
    return applied ? *applied : 0;
  }

  ChatSide desk{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "usr_a"}, laptop{"a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2", "usr_a"},
      bob{"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "usr_b"}, carla{"cccccccccccccccccccccccccccccccc", "usr_c"};
  std::string room;
};

TEST_F(History, AMembersNewDeviceGetsTheRoomItsMembersAndEveryMessageSearchableAtOnce) {
  say(desk, "mañana a las nueve");
  say(desk, "traigan las radiografías");
  // Without this the desk would have no read state row, and the chunk's read_state could not be
  // checked for exactly one entry.
  ASSERT_TRUE(mark_read(desk.call(), room, desk.one("SELECT MAX(sent_at) FROM chat_messages")));

  const auto chunks = build(desk, ask(laptop), "usr_a");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].for_device_id, laptop.device);
  EXPECT_EQ(chunks[0].responding_device_id, "") << "the sender fills it in";
  EXPECT_TRUE(chunks[0].is_last);
  EXPECT_EQ(chunks[0].room.kind, "group");
  EXPECT_EQ(chunks[0].members.size(), 3u);
  EXPECT_EQ(chunks[0].read_state.size(), 1u);

  // The count is taken before the apply and compared afterwards, so rows already captured on the
  // laptop do not disturb the check.
  const std::string captured = laptop.one("SELECT count(*) FROM sync_field_capture");
  EXPECT_EQ(take(laptop, chunks[0], "usr_a"), 2u);
  EXPECT_EQ(laptop.rows(kMessages), desk.rows(kMessages));
  EXPECT_EQ(laptop.rows("SELECT id, user_id, role, left_at IS NULL FROM chat_room_members ORDER BY id"),
            desk.rows("SELECT id, user_id, role, left_at IS NULL FROM chat_room_members ORDER BY id"));
  EXPECT_EQ(laptop.one("SELECT title FROM chat_rooms WHERE id = '" + room + "'"), "Lab");
  EXPECT_EQ(laptop.one("SELECT user_id FROM chat_read_state"), "usr_a");
  // The index is filled by the apply itself: no page has been shown on the laptop.
  EXPECT_EQ(laptop.one("SELECT count(*) FROM chat_messages_fts WHERE chat_messages_fts MATCH 'manana'"), "1");
  // The sent word carries an accent and the query does not, so a match also shows that the index
  // folds accents.
  EXPECT_EQ(laptop.one("SELECT count(*) FROM chat_messages_fts WHERE chat_messages_fts MATCH 'radiografias'"), "1");
  EXPECT_EQ(laptop.one("SELECT count(*) FROM sync_field_capture"), captured)
      << "nothing of the private room was noted as a local change";

  // The ids are all held by now, so a repeated chunk counts 0 and not 2. A device may thus receive
  // the same answer twice without duplicates.
  EXPECT_EQ(take(laptop, chunks[0], "usr_a"), 0u) << "the same chunk again writes nothing";
}

// A member's new device hears of a room from history before it holds the room's key: the messages
// wait, and the key once stored asks this member's devices for that room's past again, which then
// lands whole. The same key again, or the key of a room not known here, asks nothing.
TEST_F(History, HistoryThatCameAheadOfTheRoomsKeyIsAskedForAgainWhenTheKeyIsStored) {
  say(desk, "la llave llega después");
  say(desk, "y luego la historia");
  // This third device of usr_a is made here and not in the fixture, because SetUp gives the room
  // key to each fixture device.
  ChatSide tablet{"a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3", "usr_a"};
  // The tablet learns of all five devices, itself included, through the first call. The condition
  // merely keeps that self-pairing from being made twice.
  for (auto* s : {&desk, &laptop, &bob, &carla, &tablet}) {
    tablet.knows(*s);
    if (s != &tablet) s->knows(tablet);
  }
  // The key frame is sealed to the tablet's public key, and take_room_key_message is passed no
  // secret. The matching secret therefore has to be in the keyring before the first frame arrives.
  ASSERT_TRUE(
      crypto::keyring_set_bytes(*tablet.keyring, crypto::kAppService, crypto::kSyncDeviceSecretAccount, tablet.secret));
  // The chunk still applies without error: its messages are left out, while the room row lands, as
  // the next check shows. That row is what later tells a known room from an unknown one.
  EXPECT_EQ(take(tablet, build(desk, ask(tablet), "usr_a").at(0), "usr_a"), 0u) << "without the key nothing opens";
  EXPECT_EQ(tablet.one("SELECT kind FROM chat_rooms WHERE id = '" + room + "'"), "group");

  // The frame is built anew on each call, from the desk's epoch 0 key of the room named. One
  // helper thus serves the first delivery, the repeat and the room the tablet has not heard of.
  auto key_frame = [&](const std::string& of) {
    auto key = load_room_key(*desk.keyring, of, 0);
    EXPECT_TRUE(key);
    local_sync::ChatRoomKeyPayload frame{of, 0, *seal_room_key(tablet.public_b64(), key->view()), tablet.device,
                                         desk.device};
    return local_sync::SyncMessage::make<local_sync::MessageKind::ChatRoomKey>(std::move(frame));
  };
  auto asks_in = [&](const std::vector<local_sync::SyncMessage>& answers) {
    std::vector<ChatHistoryRequestPayload> asks;
    for (const auto& a : answers)
      if (const auto* r = a.get<local_sync::MessageKind::ChatHistoryRequest>()) asks.push_back(*r);
    return asks;
  };
  // Storing the key writes no messages by itself; it answers with a request naming this device and
  // this one room. Feeding that request back to the desk closes the circle, and both messages
  // land.
  const auto asks = asks_in(take_room_key_message(*tablet.ctx, tablet.pool, key_frame(room), tablet.device, false));
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].requesting_device_id, tablet.device);
  EXPECT_EQ(asks[0].room_ids, std::vector<std::string>{room});
  EXPECT_FALSE(asks[0].since_hlc) << "nothing of the room is held here yet";
  EXPECT_EQ(take(tablet, build(desk, asks[0], "usr_a").at(0), "usr_a"), 2u);
  EXPECT_EQ(tablet.rows(kMessages), desk.rows(kMessages));
  EXPECT_EQ(tablet.one("SELECT count(*) FROM chat_messages_fts WHERE chat_messages_fts MATCH 'llave'"), "1");

  EXPECT_TRUE(asks_in(take_room_key_message(*tablet.ctx, tablet.pool, key_frame(room), tablet.device, false)).empty())
      << "a key held already";
  // The tablet holds no row for this room, unlike the first one. Its key is new here, so the
  // missing room is what keeps the request from being made.
  auto other = create_group_room(desk.call(), "Otra", {"usr_b"});
  ASSERT_TRUE(other) << other.error();
  EXPECT_TRUE(asks_in(take_room_key_message(*tablet.ctx, tablet.pool, key_frame(other->id), tablet.device, false)).empty())
      << "a room whose first envelope is still to come";
}

TEST_F(History, NothingHeldHereIsOverwritten) {
  say(desk, "original");
  say(desk, "second");
  ASSERT_EQ(take(laptop, build(desk, ask(laptop), "usr_a").at(0), "usr_a"), 2u);
  const std::string first = desk.one("SELECT id FROM chat_messages WHERE sent_at = (SELECT MIN(sent_at) FROM chat_messages)");
  // After these three statements the laptop holds one message that differs from the desk's, lacks
  // the other, and has a role the desk never gave. An apply that replaced rows would undo the
  // first and the last.
  laptop.sql("UPDATE chat_messages SET edited_at = 'kept here', is_deleted = 1 WHERE id = '" + first + "'");
  laptop.sql("DELETE FROM chat_messages WHERE id != '" + first + "'");
  laptop.sql("UPDATE chat_room_members SET role = 'admin-here' WHERE user_id = 'usr_b'");

  // The desk sends both messages again. The first id is already held and stays as it is, the
  // second is missing, so 1 is written.
  EXPECT_EQ(take(laptop, build(desk, ask(laptop), "usr_a").at(0), "usr_a"), 1u) << "only the gap is filled";
  EXPECT_EQ(laptop.one("SELECT edited_at || ' ' || is_deleted FROM chat_messages WHERE id = '" + first + "'"), "kept here 1");
  EXPECT_EQ(laptop.one("SELECT role FROM chat_room_members WHERE user_id = 'usr_b'"), "admin-here");
  EXPECT_EQ(laptop.one("SELECT count(*) FROM chat_messages"), "2");
}

TEST_F(History, ARoomLargerThanOneFrameComesInSeveralChunksEachWithinTheFrame) {
  // Each text has 411 characters, 11 of prefix and 400 of filler, so the room carries 9864 before
  // sealing adds its own share.
  for (int i = 0; i < 24; ++i) say(desk, fmt::format("message {:02} {}", i, std::string(400, 'x')));
  // Emptied of messages, the chunk measures the fixed cost of room, members and read state. The
  // responder id is filled in because the sender adds it later and it takes space too. With 4000
  // bytes on top, 24 messages need at least three chunks.
  ChatHistoryChunkPayload bare = build(desk, ask(laptop), "usr_a").at(0);
  bare.messages.clear();
  bare.responding_device_id = desk.device;
  const std::size_t limit = *sealed_chunk_length(bare) + 4000;

  auto chunks = build(desk, ask(laptop), "usr_a", limit);
  ASSERT_GE(chunks.size(), 3u);
  std::size_t carried = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    auto& c = chunks[i];
    EXPECT_EQ(c.is_last, i + 1 == chunks.size()) << "chunk " << i;
    EXPECT_EQ(c.room.id, room);
    EXPECT_FALSE(c.messages.empty()) << "chunk " << i;
    EXPECT_EQ(c.members.empty(), i > 0) << "members ride on the first chunk only";
    // The builder leaves the responder empty, so the id is set before measuring. The limit must
    // hold for the frame as it is sent, not as it was built.
    c.responding_device_id = desk.device;
    EXPECT_LE(*sealed_chunk_length(c), limit) << "chunk " << i;
    carried += c.messages.size();
  }
  EXPECT_EQ(carried, 24u) << "every message once";
  std::size_t written = 0;
  for (const auto& c : chunks) written += take(laptop, c, "usr_a");
  EXPECT_EQ(written, 24u);
  EXPECT_EQ(laptop.rows(kMessages), desk.rows(kMessages));
}

TEST_F(History, AMessageThatFitsAFrameOnlyWithoutTheMembersGetsAChunkOfItsOwn) {
  for (int i = 0; i < 3; ++i) say(desk, fmt::format("note {} {}", i, std::string(300, 'y')));
  ChatHistoryChunkPayload whole = build(desk, ask(laptop), "usr_a").at(0);
  // The limit below is measured with a 64-character responder id, twice the length of the device
  // ids used here. With the field left empty it would come out smaller.
  whole.responding_device_id = std::string(64, 'f');
  ChatHistoryChunkPayload one = whole;
  one.members.clear();
  one.read_state.clear();
  one.messages.resize(1);
  // Room for one message alone, not for one message beside the members.
  const std::size_t limit = *sealed_chunk_length(one) + 16;
  // Putting the members back checks the premise: the same single message beside the members must
  // exceed the limit. If that stopped being true, the test would no longer reach the case it is
  // named for.
  one.members = whole.members;
  ASSERT_GT(*sealed_chunk_length(one), limit);

  const auto chunks = build(desk, ask(laptop), "usr_a", limit);
  // The members take the first chunk alone, and since 16 spare bytes cannot hold a second message,
  // the three notes need one chunk each: 1 + 3 = 4.
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_TRUE(chunks[0].messages.empty());
  EXPECT_EQ(chunks[0].members.size(), 3u);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(chunks[i].messages.size(), 1u) << i;
  std::size_t written = 0;
  for (const auto& c : chunks) written += take(laptop, c, "usr_a");
  EXPECT_EQ(written, 3u);
}

TEST_F(History, AMemberWhoLeftGetsNothingOfTheRoomEitherWay) {
  say(desk, "before she left");
  // This chunk is built while Carla is still a member and kept for the second half, where it is a
  // well-formed answer that reaches her after she left.
  const auto for_carla = build(desk, ask(carla), "usr_c");
  ASSERT_EQ(for_carla.size(), 1u);
  desk.sql("UPDATE chat_room_members SET left_at = '2026-12-19T10:00:00Z' WHERE user_id = 'usr_c'");
  EXPECT_TRUE(build(desk, ask(carla), "usr_c").empty()) << "the room is not answered for her";

  // Her own device, which knows she left, takes nothing even from a chunk built before.
  carla.sql("INSERT INTO chat_rooms (id, kind) VALUES ('" + room + "', 'group')");
  // The row uses membership_id, the id derived from room and user, so it stands for the same
  // membership the chunk describes. It says she left while the chunk still shows her active, and
  // the local row must win.
  carla.sql("INSERT INTO chat_room_members (id, room_id, user_id, left_at) VALUES ('" + membership_id(room, "usr_c") +
            "', '" + room + "', 'usr_c', '2026-12-19T10:00:00Z')");
  EXPECT_EQ(take(carla, for_carla[0], "usr_c"), 0u);
  EXPECT_EQ(carla.one("SELECT count(*) FROM chat_messages"), "0");
  // Her own row is the one that remains, so the chunk's other two members were not written either.
  // She holds the room key, which means the refusal rests on membership and not on an unreadable
  // chunk.
  EXPECT_EQ(carla.one("SELECT count(*) FROM chat_room_members"), "1");
}

TEST_F(History, TheTimeBoundsChooseWhatIsSent) {
  say(desk, "one");
  say(desk, "two");
  say(desk, "three");
  const Rows sent = desk.rows("SELECT sent_at FROM chat_messages ORDER BY sent_at");
  ASSERT_EQ(sent.size(), 3u);
  // The bounds are taken from the stored times of the first and second message, so each case tests
  // equality with a real row.
  const std::string t1 = sent[0][0], t2 = sent[1][0];
  // A message is sent when its time is strictly later than the bound. With t1 as bound, "two" and
  // "three" remain. With t1 in general and t2 for the room, only "three" does, since the room's
  // bound replaces the general one.
  struct Case {
    std::string name;
    std::optional<std::string> since;
    std::optional<std::string> for_room;
    std::size_t expected;
  } cases[] = {
      {"no bound", std::nullopt, std::nullopt, 3},
      {"equal to the bound is left out", t1, std::nullopt, 2},
      {"the room's bound wins over the general one", t1, t2, 1},
      {"the room's bound alone", std::nullopt, t1, 2},
  };
  for (const auto& c : cases) {
    ChatHistoryRequestPayload r = ask(laptop);
    r.since_hlc = c.since;
    if (c.for_room) r.since_hlc_by_room.entries.emplace_back(room, *c.for_room);
    const auto chunks = build(desk, r, "usr_a");
    ASSERT_EQ(chunks.size(), 1u) << c.name;
    EXPECT_EQ(chunks[0].messages.size(), c.expected) << c.name;
  }
  ChatHistoryRequestPayload other = ask(laptop);
  // A room id the desk does not have gives an empty list and no error, since the build helper
  // would have reported a failure.
  other.room_ids = {"some-other-room"};
  EXPECT_TRUE(build(desk, other, "usr_a").empty()) << "only the rooms asked for";
}

TEST_F(History, ARowWhoseEpochKeyIsNotHeldTravelsUnderTheCurrentKey) {
  say(desk, "kept epoch");
  say(desk, "epoch not held");
  say(desk, "epoch not a number");
  // The second message by time gets epoch 5, for which the desk has no key. The next statement
  // stores text in the epoch column, which cannot be read as a number at all.
  desk.sql("UPDATE chat_messages SET key_epoch = 5 WHERE body IS NOT NULL AND sent_at = (SELECT sent_at FROM "
           "chat_messages ORDER BY sent_at LIMIT 1 OFFSET 1)");
  desk.sql("UPDATE chat_messages SET key_epoch = 'x1' WHERE sent_at = (SELECT MAX(sent_at) FROM chat_messages)");
  const auto chunk = build(desk, ask(laptop), "usr_a").at(0);
  ASSERT_EQ(chunk.messages.size(), 3u);
  // This epoch belongs to the wrapping and says which key opens the row. It is separate from the
  // key_epoch column inside the row, which must arrive unchanged, as the last comparison checks.
  for (const auto& m : chunk.messages) EXPECT_EQ(m.key_epoch, 0) << m.id;
  EXPECT_EQ(take(laptop, chunk, "usr_a"), 3u) << "the laptop opens every row with the key it holds";
  EXPECT_EQ(laptop.rows("SELECT id, key_epoch FROM chat_messages ORDER BY id"),
            desk.rows("SELECT id, key_epoch FROM chat_messages ORDER BY id"));
}

TEST_F(History, AMessageRowNamingAnotherRoomEndsTheChunkAndKeepsWhatCameBefore) {
  say(desk, "fine");
  auto chunk = build(desk, ask(laptop), "usr_a").at(0);
  auto key = load_room_key(*desk.keyring, room, 0);
  ASSERT_TRUE(key);
  // The stray row is sealed with the room's real key, so it opens normally and the mismatch shows
  // only in its inner room_id. Placed first, it ends the apply before "fine" is reached, which is
  // why no message is stored.
  nlohmann::ordered_json row = {{"id", "m-stray"}, {"room_id", "elsewhere"}, {"sender_user_id", "usr_a"}};
  chunk.messages.insert(chunk.messages.begin(),
                        local_sync::ChatHistoryMessage{"m-stray", 0, *seal_row(key->view(), room, row)});
  // The call is made directly because the take helper would report the expected error as a test
  // failure.
  auto applied = apply_history_chunk(*laptop.ctx, laptop.pool, chunk, "usr_a");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "history row names a different room");
  EXPECT_EQ(laptop.one("SELECT count(*) FROM chat_room_members"), "3") << "members written before stay";
  EXPECT_EQ(laptop.one("SELECT count(*) FROM chat_messages"), "0");
}

TEST_F(History, TableNamesOutsideTheReplicatedTablesNeverReachTheDatabase) {
  auto conn = laptop.pool->acquire();
  ASSERT_TRUE(conn);
  // A table name cannot be bound as a SQL parameter, so these functions have to check it before it
  // becomes part of a statement. All three refuse a name outside the replicated tables.
  for (std::string_view table : {"sqlite_master", "chat_messages; DROP TABLE chat_rooms", "settings_x"}) {
    EXPECT_FALSE(read_table_columns(conn->get(), table)) << table;
    EXPECT_FALSE(read_rows_text_columns(conn->get(), table, "1 = ?", "1")) << table;
    EXPECT_FALSE(upsert_history_row(conn->get(), table, {"id"}, nlohmann::ordered_json{{"id", "x"}})) << table;
  }
  // The table name is accepted here, so the call gets as far as the row itself, and the missing id
  // is reported with the table's name.
  auto missing = upsert_history_row(conn->get(), "chat_messages", {"id", "room_id"},
                                    nlohmann::ordered_json{{"room_id", "r"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "chat_messages history row is missing the id column");
}

// ---- through the sync bridge ----------------------------------------------------------------------

constexpr std::string_view kHost = "11111111111111111111111111111111";

class LaptopLink : public local_sync::BridgeLink {
 public:
  bool follows_leader() const override { return true; }
  bool hosts_sync() const override { return false; }
  std::optional<std::string> member_user_id() const override { return "usr_a"; }
  std::optional<std::string> leader_device_id() const override { return std::string(kHost); }
  Status queue_to_leader(const local_sync::SyncMessage&) override { return ok(); }
  void post(const local_sync::SyncMessage&) override {}
  void send_directed(std::string_view, const local_sync::SyncMessage&) override {}
  Status send_chat_room_key(const local_sync::SyncMessage&) override { return ok(); }
};

TEST_F(History, ThroughTheBridgeOnlyTheHostOrAVerifiedDeviceOfThisMemberIsTaken) {
  say(desk, "from the desk");
  ChatSide unverified_phone{"dddddddddddddddddddddddddddddddd", "usr_a"};
  // The false leaves the phone unverified. It belongs to usr_a like the desk, so verification is
  // the one thing that separates the two.
  laptop.knows(unverified_phone, false);
  local_sync::SyncBridgeContext bridge;
  bridge.own_device_id = laptop.device;
  bridge.replica = std::make_shared<local_sync::Replica>(laptop.ctx, laptop.pool, main::program_modules().bridges());
  bridge.link = std::make_shared<LaptopLink>();
  bridge.emit_events = false;
  // This fills the two history handlers in bridge.chat. It must run before the loop is entered,
  // and the assertion after it stops the test if either handler is still empty.
  install_history_delivery(laptop.ctx, bridge.chat, laptop.pool);
  ASSERT_TRUE(bridge.chat.apply_history_chunk && bridge.chat.build_history_chunks);

  const auto chunk = build(desk, ask(laptop), "usr_a").at(0);
  // Each responder sends a copy of the same valid chunk, so acceptance or refusal can depend on
  // nothing but the responder id.
  auto from = [&](std::string responder) {
    auto c = chunk;
    c.responding_device_id = std::move(responder);
    return local_sync::SyncMessage::make<local_sync::MessageKind::ChatHistoryChunk>(std::move(c));
  };
  // A forged chunk: Bob's verified device, an unverified device of Alice's, one nobody knows.
  for (const std::string& forger : {bob.device, unverified_phone.device, std::string(32, 'e')}) {
    local_sync::sync_bridge_loop(bridge, from(forger));
    EXPECT_EQ(laptop.one("SELECT count(*) FROM chat_messages"), "0") << forger;
    // The room row is checked as well as the messages: a refused chunk must leave no trace, not
    // even the room it describes.
    EXPECT_EQ(laptop.one("SELECT count(*) FROM chat_rooms WHERE id = '" + room + "'"), "0") << forger;
  }
  local_sync::sync_bridge_loop(bridge, from(desk.device));
  EXPECT_EQ(laptop.one("SELECT count(*) FROM chat_messages"), "1") << "her own verified desk";
  // Without this the host's chunk would find its message already held, and a count of 1 would
  // prove nothing.
  laptop.sql("DELETE FROM chat_messages");
  // The laptop was never introduced to this device through knows. It is accepted because the link
  // names it as the leader.
  local_sync::sync_bridge_loop(bridge, from(std::string(kHost)));
  EXPECT_EQ(laptop.one("SELECT count(*) FROM chat_messages"), "1") << "the hosting device";
}

}  // namespace
}  // namespace kalvoro::chat
