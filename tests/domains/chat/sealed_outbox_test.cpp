// Sealed chat rows and bodies, envelopes and the outbox on a real database file: a sealed row byte
// for byte against a vector computed outside this program, every way a sealed row fails to open,
// which devices an envelope reaches, and the outbox's replacing, grouping and attempt limit.
#include <gtest/gtest.h>

#include <array>
#include <numeric>

#include "core/codec.hpp"
#include "domains/chat/outbox.hpp"
#include "domains/chat/room_keys.hpp"
#include "domains/chat/rooms.hpp"
#include "domains/chat/sealed_rows.hpp"
#include "chat_fixture.hpp"
#include "support/counting_keyring.hpp"

namespace kalvoro::chat {
namespace {

using testing::ChatDevice;
using testing::ChatFixture;
using testing::RecordingLan;
using testing::Rows;

constexpr std::string_view kDecryptFailed = "decryption failed (bad key, tampered ciphertext, or corrupted data)";

crypto::Key32 counting_key() {
  crypto::Key32 k;
  std::iota(k.begin(), k.end(), std::uint8_t{0});
  return k;
}

// Key 00..1f, nonce 64..7b, the direct room of "alice" and "bob" as associated data; computed with
// an independent XChaCha20-Poly1305.
constexpr std::string_view kAliceBobRoom = "757946135e7e25b0122c85d74a9fc16359d5d5f3810a48837a39fd028142ef3d";
constexpr std::string_view kSealedRowVector =
    "eyJ2IjoxLCJuIjoiWkdWbVoyaHBhbXRzYlc1dmNIRnljM1IxZG5kNGVYcDciLCJjIjoiQjFHUTFOMFVxKysyRXJFZDFBRFNwQVRTTmxQZUR2MkZ1"
    "MnhRa1JwdFRYV2NZM0ZMVG9iRzlkaGxYU2t3WVR3d1Y0T3pMcW1CQVorck9tOTluYnVHWFdheThOM29YWk5NM1RUYThQM0l0bnJIMytSRHZZZmgx"
    "N00veHZXZnNzYVhKQlMvQ2htT1FaUnl1TTRLTzhPSVNOcTJTTFE9In0=";

nlohmann::ordered_json vector_row() {
  nlohmann::ordered_json row;
  row["id"] = "m1";
  row["room_id"] = std::string(kAliceBobRoom);
  row["body"] = "hi";
  return row;
}

TEST(SealedRows, ASealedRowMatchesTheVectorByteForByte) {
  ASSERT_EQ(direct_room_id("alice", "bob"), kAliceBobRoom);
  std::array<std::uint8_t, crypto::kNonceBytes> nonce;
  std::iota(nonce.begin(), nonce.end(), std::uint8_t{100});
  auto sealed = seal_row_with_nonce(counting_key().view(), nonce, kAliceBobRoom, vector_row());
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(*sealed, kSealedRowVector);
  auto opened = open_sealed_row(counting_key().view(), kAliceBobRoom, kSealedRowVector);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, vector_row());
  // Fresh nonces: the same row never seals to the same text twice.
  EXPECT_NE(*seal_row(counting_key().view(), kAliceBobRoom, vector_row()),
            *seal_row(counting_key().view(), kAliceBobRoom, vector_row()));
}

TEST(SealedRows, EveryAlteredRowFailsByItsStep) {
  const auto key = counting_key();
  auto other_epoch = generate_room_key();
  auto ciphertext_json = [](std::string_view b64) { return std::string(as_text(*base64_decode(b64))); };
  std::string flipped = ciphertext_json(kSealedRowVector);
  // A changed byte inside the ciphertext's base64 (still base64, other bytes).
  const auto c_at = flipped.find("\"c\":\"") + 10;
  flipped[c_at] = flipped[c_at] == 'A' ? 'B' : 'A';
  auto sealed_array = seal_row(key.view(), kAliceBobRoom, nlohmann::ordered_json::array({1, 2}));

  struct Row {
    std::string name;
    std::string_view room;
    const crypto::Key32* key;
    std::string text;
    std::string want;  // the error's start, or "ok"
  };
  const Row rows[] = {
      {"as sealed", kAliceBobRoom, &key, std::string(kSealedRowVector), "ok"},
      {"surrounding blanks", kAliceBobRoom, &key, "  " + std::string(kSealedRowVector) + "\n", "ok"},
      {"another room id", "another-room", &key, std::string(kSealedRowVector), "open row: " + std::string(kDecryptFailed)},
      {"a changed byte", kAliceBobRoom, &key, base64_encode(flipped), "open row: " + std::string(kDecryptFailed)},
      {"another epoch's key", kAliceBobRoom, &other_epoch, std::string(kSealedRowVector),
       "open row: " + std::string(kDecryptFailed)},
      {"not base64", kAliceBobRoom, &key, "%%%", "sealed row is not base64: "},
      {"not a ciphertext", kAliceBobRoom, &key, base64_encode(R"({"v":1,"n":"AA=="})"), "parse ciphertext: "},
      {"trailing text", kAliceBobRoom, &key, base64_encode(ciphertext_json(kSealedRowVector) + "x"), "parse ciphertext: "},
      {"version 2", kAliceBobRoom, &key, base64_encode(R"({"v":2,"n":"AA==","c":"AA=="})"),
       "open row: unsupported ciphertext format version: 2"},
      {"an array opens here", kAliceBobRoom, &key, *sealed_array, "ok"},
  };
  for (const auto& r : rows) {
    auto got = open_sealed_row(r.key->view(), r.room, r.text);
    if (r.want == "ok") {
      EXPECT_TRUE(got) << r.name << ": " << got.error();
    } else {
      ASSERT_FALSE(got) << r.name;
      EXPECT_TRUE(got.error().starts_with(r.want)) << r.name << ": " << got.error();
    }
  }
}

using MessageBodies = ChatFixture;

// A page over two epochs where only the newer key is here: one keyring read per epoch, the older
// bodies unavailable, the organization room's bodies untouched.
TEST_F(MessageBodies, APageOpensEachEpochWithOneKeyringRead) {
  raw_room("g-1", "group", "usr_a");
  raw_room("org-1", "org");
  auto k1 = generate_room_key();
  ASSERT_TRUE(store_room_key_once(*keyring, "g-1", 1, k1.view()));
  auto k0 = generate_room_key();  // never reached this device
  std::vector<StoredBody> page;
  for (int i = 0; i < 6; ++i) {
    const auto& k = i % 2 ? k1 : k0;
    page.push_back({i % 2, *seal_message_body(k.view(), "g-1", "text " + std::to_string(i))});
  }
  page.push_back({1, std::nullopt});  // a deleted message
  page.push_back({1, "plain text in a private room"});
  page.push_back({1, *seal_message_body(k1.view(), "other-room", "copied in")});

  auto counting = std::make_shared<testing::CountingKeyring>(keyring);
  open_message_bodies(*counting, pool, "g-1", page);
  EXPECT_EQ(counting->reads("g-1:0"), 1);
  EXPECT_EQ(counting->reads("g-1:1"), 1);
  for (int i = 0; i < 6; ++i) {
    if (i % 2) {
      EXPECT_EQ(page[i].body, "text " + std::to_string(i));
      EXPECT_FALSE(page[i].body_unavailable);
    } else {
      EXPECT_EQ(page[i].body, std::nullopt);
      EXPECT_TRUE(page[i].body_unavailable);
    }
  }
  EXPECT_FALSE(page[6].body_unavailable);
  EXPECT_TRUE(page[7].body_unavailable);
  EXPECT_TRUE(page[8].body_unavailable);

  const std::string looks_sealed = *seal_message_body(k1.view(), "org-1", "x");
  std::vector<StoredBody> org{{0, looks_sealed}};
  open_message_bodies(*keyring, pool, "org-1", org);
  EXPECT_EQ(org[0].body, looks_sealed);
  EXPECT_FALSE(org[0].body_unavailable);
}

TEST(Mentions, TakenByTheirRules) {
  using V = std::vector<std::string>;
  struct Row {
    std::string text;
    V want;
  };
  const Row rows[] = {
      {"hi @[usr_a] and @[usr-b]", {"usr_a", "usr-b"}},
      {"twice @[u1] @[u1]", {"u1"}},
      {"empty @[] and @[has space] and @[" + std::string(65, 'x') + "] @[" + std::string(64, 'y') + "]",
       {std::string(64, 'y')}},
      {"unclosed @[usr_a", {}},
      {"nested @[@[usr_a]] ", {}},
      {"@[a]@[b]", {"a", "b"}},
      {"no mentions", {}},
  };
  for (const auto& r : rows) EXPECT_EQ(extract_mentions(r.text), r.want) << r.text;
  EXPECT_EQ(extract_mentions(std::nullopt), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Envelopes and the outbox.

class Envelopes : public ChatFixture {
 protected:
  void SetUp() override {
    ChatFixture::SetUp();
    for (const auto* d : {&here, &a2, &b1, &b_unverified, &c1}) add_device(*d, d != &b_unverified);
    raw_room("g-1", "group", "usr_a");
    t.sql("UPDATE chat_rooms SET title = 'Lab' WHERE id = 'g-1'");
    for (auto u : {"usr_a", "usr_b"}) raw_member("g-1", u);
    raw_room("org-1", "org");
    ASSERT_TRUE(store_room_key_once(*keyring, "g-1", 0, key.view()));
    add_message("m-1", "hello @[usr_b] and @[nobody]");
  }
  void add_message(const std::string& id, const std::string& text) {
    auto body = seal_message_body(key.view(), "g-1", text);
    auto st = t.db.prepare("INSERT INTO chat_messages (id, room_id, sender_user_id, kind, body, sent_at) VALUES (?, "
                           "'g-1', 'usr_a', 'text', ?, '2026-12-19T10:00:00Z')");
    ASSERT_TRUE(st);
    st->bind_all(id, *body);
    ASSERT_TRUE(st->run());
  }
  Result<std::optional<local_sync::ChatEnvelopePayload>> build(std::string_view id, std::string_view kind,
                                                               std::string_view table = "chat_messages",
                                                               std::string_view room = "g-1") {
    return build_chat_envelope(*keyring, pool, id, room, kThisDevice, kind, table);
  }

  ChatDevice here{std::string(kThisDevice), "usr_a"}, a2{"a2", "usr_a"}, b1{"b1", "usr_b"}, b_unverified{"b2", "usr_b"},
      c1{"c1", "usr_c"};
  crypto::Key32 key = generate_room_key();
};

TEST_F(Envelopes, AMessageIsSealedForTheOtherVerifiedDevicesOfActiveMembers) {
  auto built = build("m-1", "message");
  ASSERT_TRUE(built && *built) << (built ? std::string() : std::string(built.error()));
  const auto& env = **built;
  auto targets = env.targets;
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"a2", "b1"}));
  EXPECT_EQ(env.message_id, "m-1");
  EXPECT_EQ(env.room_kind, "group");
  EXPECT_EQ(env.room_title, "Lab");
  EXPECT_EQ(env.key_epoch, 0);
  EXPECT_EQ(env.sender_device_id, kThisDevice);
  auto members = env.member_user_ids;
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<std::string>{"usr_a", "usr_b"}));
  EXPECT_EQ(env.mentions, (std::vector<std::string>{"usr_b", "nobody"}));
  auto row = open_sealed_row(key.view(), "g-1", env.sealed_row_b64);
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ((*row)["id"], "m-1");
  EXPECT_EQ((*row)["key_epoch"], "0");  // numbers travel as text
  EXPECT_EQ((*row)["attachment_id"], nullptr);
  EXPECT_EQ((*row)["body"], one("SELECT body FROM chat_messages WHERE id = 'm-1'"));

  EXPECT_EQ(rows("SELECT id, message_id, room_id, target_device_id, attempts FROM chat_outbox ORDER BY target_device_id"),
            (Rows{{outbox_row_id("m-1", "a2"), "m-1", "g-1", "a2", "0"}, {outbox_row_id("m-1", "b1"), "m-1", "g-1", "b1", "0"}}));
  EXPECT_EQ(outbox_row_id("m-1", "dev-b"), "29d11a28fb5e90f1cc3ad319422d30687e1d43729d364b727498d186b101c8cc");
  auto stored = deserialize_chat_envelope(one("SELECT CAST(sealed_envelope AS TEXT) FROM chat_outbox LIMIT 1"));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, env);
}

TEST_F(Envelopes, TheOrganizationRoomBuildsNothing) {
  auto built = build("anything", "message", "chat_messages", "org-1");
  ASSERT_TRUE(built);
  EXPECT_FALSE(*built);
  EXPECT_EQ(one("SELECT COUNT(*) FROM chat_outbox"), "0");
}

TEST_F(Envelopes, RefusalsInTheOrderOfTheSteps) {
  raw_room("g-keyless", "group", "usr_a");
  struct Row {
    std::string name, room, id, table, want;
  };
  const Row rows_[] = {
      {"no room", "missing", "m-1", "chat_messages", "chat room not found"},
      {"no key", "g-keyless", "m-1", "chat_messages", "no room key to seal the envelope with"},
      {"no row", "g-1", "m-404", "chat_messages", "chat_messages row m-404 not found"},
      {"not a chat table", "g-1", "m-1", "patients", "read patients columns: not a chat table"},
  };
  for (const auto& r : rows_) {
    auto got = build(r.id, "message", r.table, r.room);
    ASSERT_FALSE(got) << r.name;
    EXPECT_EQ(got.error(), r.want) << r.name;
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM chat_outbox"), "0");
}

TEST_F(Envelopes, ALaterKindReplacesThePendingRowsAndASecondMessageKeepsTheOlder) {
  ASSERT_TRUE(build("m-1", "message"));
  t.sql("UPDATE chat_outbox SET attempts = 7");
  ASSERT_TRUE(build("m-1", "message"));
  EXPECT_EQ(one("SELECT GROUP_CONCAT(attempts) FROM chat_outbox"), "7,7");
  ASSERT_TRUE(build("m-1", "edit"));
  EXPECT_EQ(rows("SELECT attempts, json_extract(CAST(sealed_envelope AS TEXT), '$.kind') FROM chat_outbox"),
            (Rows{{"0", "edit"}, {"0", "edit"}}));
  ASSERT_TRUE(build("m-1", "delete"));
  EXPECT_EQ(one("SELECT GROUP_CONCAT(DISTINCT json_extract(CAST(sealed_envelope AS TEXT), '$.kind')) FROM chat_outbox"),
            "delete");
}

TEST_F(Envelopes, ADepartingMembersOwnDevicesGetTheirMembershipRowOnce) {
  ChatDevice b3{"b3", "usr_b"};
  t.sql("UPDATE chat_room_members SET id = '" + membership_id("g-1", "usr_b") + "', left_at = datetime('now') WHERE "
        "user_id = 'usr_b'");
  auto built = send_membership_row(*keyring, pool, "g-1", "usr_b", kThisDevice, "member_left");
  ASSERT_TRUE(built && *built) << (built ? std::string() : std::string(built.error()));
  auto targets = (*built)->targets;
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"a2", "b1"}));
  EXPECT_EQ(rows("SELECT target_device_id FROM chat_outbox"), (Rows{{"a2"}}));  // b1 has no outbox row
  auto row = open_sealed_row(key.view(), "g-1", (*built)->sealed_row_b64);
  ASSERT_TRUE(row);
  EXPECT_NE((*row)["left_at"], nullptr);
}

TEST_F(Envelopes, AResendGroupsTargetsAndDropsRowsPastFiftyAttempts) {
  add_message("m-2", "second");
  ASSERT_TRUE(build("m-1", "message"));
  ASSERT_TRUE(build("m-2", "message"));
  t.sql("UPDATE chat_outbox SET attempts = 50 WHERE message_id = 'm-1'");
  t.sql("DELETE FROM chat_outbox WHERE message_id = 'm-2' AND target_device_id = 'b1'");
  t.sql("INSERT INTO chat_outbox (id, message_id, room_id, target_device_id, sealed_envelope) VALUES ('junk', 'm-9', "
        "'g-1', 'b1', 'not an envelope')");

  RecordingLan lan;
  lan.fail_resend = true;
  ::testing::internal::CaptureStderr();
  resend_chat_outbox(pool, lan);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[LocalSync] could not resend a pending chat envelope: Chat envelope send timed out after 10s"),
            std::string::npos);
  ASSERT_EQ(lan.resent.size(), 2u);  // one per message, the unreadable row left out
  std::map<std::string, std::vector<std::string>> targets;
  for (auto e : lan.resent) {
    std::sort(e.targets.begin(), e.targets.end());
    targets[e.message_id] = e.targets;
  }
  EXPECT_EQ(targets["m-1"], (std::vector<std::string>{"a2", "b1"}));
  EXPECT_EQ(targets["m-2"], (std::vector<std::string>{"a2"}));
  EXPECT_EQ(rows("SELECT message_id, attempts FROM chat_outbox ORDER BY message_id, target_device_id"),
            (Rows{{"m-1", "51"}, {"m-1", "51"}, {"m-2", "1"}, {"m-9", "0"}}));

  // 51: dropped before the next pass reads anything.
  lan.resent.clear();
  resend_chat_outbox(pool, lan);
  ASSERT_EQ(lan.resent.size(), 1u);
  EXPECT_EQ(lan.resent[0].message_id, "m-2");
  EXPECT_EQ(rows("SELECT message_id, attempts FROM chat_outbox ORDER BY message_id"), (Rows{{"m-2", "2"}, {"m-9", "0"}}));

  ASSERT_TRUE(clear_outbox_entry(pool, "m-2", "a2"));
  ASSERT_TRUE(clear_outbox_entry(pool, "m-2", "a2"));
  EXPECT_EQ(rows("SELECT message_id FROM chat_outbox"), (Rows{{"m-9"}}));
}

// While a session runs, a row nobody acknowledged goes again once its time has come: 15 s after it
// was queued, then each time twice as long after as the time before, by the attempts counted on it;
// each due pass counts one more, so the next one waits longer.
TEST_F(Envelopes, ADuePassResendsARowOnlyOnceItsTimeHasComeEachTimeLaterThanBefore) {
  struct Case {
    std::int64_t attempts;
    std::int64_t age_seconds;
    bool due;
  } cases[] = {
      {0, 5, false},  {0, 16, true},  {1, 40, false},          {1, 50, true},
      {3, 200, false}, {3, 230, true}, {25, 300 * 86400, false}, {50, 400 * 86400, true},
      {51, 400 * 86400, false},  // past the attempts limit: dropped instead
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.attempts << " attempts, queued " << c.age_seconds << " s ago");
    t.sql("DELETE FROM chat_outbox");
    ASSERT_TRUE(build("m-1", "message"));
    t.sql("UPDATE chat_outbox SET attempts = " + std::to_string(c.attempts) + ", queued_at = datetime('now', '-" +
          std::to_string(c.age_seconds) + " seconds')");
    RecordingLan lan;
    resend_chat_outbox(pool, lan, {}, OutboxRows::Due);
    EXPECT_EQ(lan.resent.size(), c.due ? 1u : 0u);
    if (!c.due) continue;
    EXPECT_EQ(rows("SELECT DISTINCT attempts FROM chat_outbox"), (Rows{{std::to_string(c.attempts + 1)}}));
    RecordingLan again;
    resend_chat_outbox(pool, again, {}, OutboxRows::Due);
    EXPECT_TRUE(again.resent.empty()) << "the next time is later";
    RecordingLan every;
    resend_chat_outbox(pool, every, {}, OutboxRows::All);
    EXPECT_EQ(every.resent.size(), c.attempts + 1 <= kMaxOutboxAttempts ? 1u : 0u) << "a new session sends every row";
  }
}

// A key that could not go when the room was made (no session at that moment) goes ahead of the
// envelopes that need it: once per room, epoch and device in a pass, and only from the room's issuer.
TEST_F(Envelopes, AResendHandsTheIssuersKeyToEachTargetAheadOfItsFirstEnvelope) {
  add_message("m-2", "second");
  ASSERT_TRUE(build("m-1", "message"));
  ASSERT_TRUE(build("m-2", "message"));

  RecordingLan lan;
  resend_chat_outbox(pool, lan, issuer_keys_ahead(ctx, std::string(kThisDevice)));
  EXPECT_EQ(lan.sends, (std::vector<std::string>{"key g-1 0 a2", "key g-1 0 b1", "envelope m-1", "envelope m-2"}));
  for (const auto& m : lan.room_keys) {
    const auto* k = m.get<local_sync::MessageKind::ChatRoomKey>();
    ASSERT_TRUE(k);
    const ChatDevice& device = k->for_device_id == "a2" ? a2 : b1;
    auto held = open_room_key(device.secret.view(), k->sealed_key_b64);
    ASSERT_TRUE(held) << held.error();
    EXPECT_TRUE(std::ranges::equal(held->view(), key.view())) << "the room's own key, sealed to " << k->for_device_id;
  }

  t.sql("UPDATE chat_rooms SET created_by = 'usr_b' WHERE id = 'g-1'");
  RecordingLan other;
  resend_chat_outbox(pool, other, issuer_keys_ahead(ctx, std::string(kThisDevice)));
  EXPECT_EQ(other.sends, (std::vector<std::string>{"envelope m-1", "envelope m-2"})) << "not the issuer: no key";
}

// The only device of usr_b, trusted here for the first time, gets, for itself alone, what usr_a
// wrote in the rooms the two share, oldest first and each as it stands; not what others wrote, not
// the rooms usr_b is not in, not the organization room, and no second copy for the devices that had
// theirs. It is handed the key of each shared room this member issues on its own, and a resend hands
// the key ahead of the envelopes too; a second device of usr_b is left to usr_b's history catch-up.
TEST_F(Envelopes, ANewlyTrustedDeviceIsQueuedWhatThisMemberWroteInTheRoomsTheyShare) {
  const auto message = [&](const std::string& room, const std::string& id, const std::string& sender,
                           const std::string& at, const std::string& extra) {
    auto body = seal_message_body(key.view(), room, "text of " + id);
    auto st = t.db.prepare("INSERT INTO chat_messages (id, room_id, sender_user_id, kind, body, sent_at) VALUES (?, ?, ?, "
                           "'text', ?, ?)");
    ASSERT_TRUE(st);
    st->bind_all(id, room, sender, *body, at);
    ASSERT_TRUE(st->run());
    if (!extra.empty()) t.sql("UPDATE chat_messages SET " + extra + " WHERE id = '" + id + "'");
  };
  message("g-1", "m-edited", "usr_a", "2026-12-19T10:01:00Z", "edited_at = '2026-12-19T10:05:00Z'");
  message("g-1", "m-deleted", "usr_a", "2026-12-19T10:02:00Z", "is_deleted = 1, body = NULL");
  message("g-1", "m-theirs", "usr_b", "2026-12-19T10:03:00Z", "");
  raw_room("g-2", "group", "usr_a");
  raw_member("g-2", "usr_a");
  raw_member("g-2", "usr_c");
  ASSERT_TRUE(store_room_key_once(*keyring, "g-2", 0, key.view()));
  message("g-2", "m-elsewhere", "usr_a", "2026-12-19T10:04:00Z", "");
  raw_room("g-left", "group", "usr_a");
  raw_member("g-left", "usr_a");
  raw_member("g-left", "usr_b");
  t.sql("UPDATE chat_room_members SET left_at = '2026-12-19 09:00:00' WHERE room_id = 'g-left' AND user_id = 'usr_b'");
  ASSERT_TRUE(store_room_key_once(*keyring, "g-left", 0, key.view()));
  message("g-left", "m-after-they-left", "usr_a", "2026-12-19T10:04:30Z", "");
  ASSERT_TRUE(build("m-1", "message"));
  const Rows before = rows("SELECT target_device_id, message_id FROM chat_outbox ORDER BY target_device_id");
  // usr_b's device of before is gone: the new one is the only one of that member here.
  t.sql("UPDATE org_device_keys SET is_deleted = 1 WHERE id = 'b1'");

  ChatDevice b3{"b3", "usr_b"};
  add_device(b3);
  ChatDevice a3{"a3", "usr_a"};
  add_device(a3);
  EXPECT_EQ(queue_for_new_devices(*keyring, pool, kThisDevice, {"b3", "a3", std::string(kThisDevice), "unknown"}), 3u);
  EXPECT_EQ(rows("SELECT target_device_id, message_id FROM chat_outbox WHERE target_device_id != 'b3' ORDER BY "
                 "target_device_id"),
            before);
  Rows kinds;
  for (const auto& row : rows("SELECT CAST(sealed_envelope AS TEXT) FROM chat_outbox WHERE target_device_id = 'b3' "
                              "ORDER BY queued_at, rowid")) {
    auto env = deserialize_chat_envelope(row[0]);
    ASSERT_TRUE(env) << env.error();
    EXPECT_EQ(env->targets, std::vector<std::string>{"b3"});
    EXPECT_EQ(env->sender_device_id, kThisDevice);
    kinds.push_back({env->message_id, env->kind});
  }
  EXPECT_EQ(kinds, (Rows{{"m-1", "message"}, {"m-edited", "edit"}, {"m-deleted", "delete"}}));

  // The key of each shared room this device's member issues goes to it on its own, messages or not.
  raw_room("g-theirs", "group", "usr_b");
  raw_member("g-theirs", "usr_a");
  raw_member("g-theirs", "usr_b");
  ASSERT_TRUE(store_room_key_once(*keyring, "g-theirs", 0, key.view()));
  const auto keys = issuer_keys_for_new_devices(*ctx, pool, kThisDevice, {"b3"});
  ASSERT_EQ(keys.size(), 1u);
  const auto* handed = keys[0].get<local_sync::MessageKind::ChatRoomKey>();
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->room_id, "g-1");
  EXPECT_EQ(handed->for_device_id, "b3");
  auto opened = open_room_key(b3.secret.view(), handed->sealed_key_b64);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(std::ranges::equal(opened->view(), key.view()));

  // A further device of usr_b, while b3 is trusted here, is left to usr_b's history catch-up.
  ChatDevice b4{"b4", "usr_b"};
  add_device(b4);
  EXPECT_EQ(queue_for_new_devices(*keyring, pool, kThisDevice, {"b4"}), 0u);

  t.sql("DELETE FROM chat_outbox WHERE target_device_id != 'b3'");
  RecordingLan lan;
  resend_chat_outbox(pool, lan, issuer_keys_ahead(ctx, std::string(kThisDevice)));
  EXPECT_EQ(lan.sends, (std::vector<std::string>{"key g-1 0 b3", "envelope m-1", "envelope m-edited", "envelope m-deleted"}));
}

}  // namespace
}  // namespace kalvoro::chat
