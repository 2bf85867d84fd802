/*
 * Checks the frame reader and writer against each other: texts are parsed into a SyncMessage,
 * written back, and compared as exact bytes or as equal messages. Golden frames and refusal cases
 * are read from the wire data directory, while the other inputs stand in the tests as literals.
 * Further tests fix the limits on nesting, frame size and row width, the order of the kind table,
 * and the payloads used for refusals. The tests share helpers but no state, so they can run in any
 * order.
 */
#include "replication/wire_messages.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace kalvoro::local_sync {
namespace {

namespace fs = std::filesystem;

fs::path wire_data() { return fs::path(KALVORO_SOURCE_DIR) / "tests/data/wire"; }

// Binary mode keeps line ends as they are, which the byte comparisons rely on. A file that cannot
// be opened gives an empty string, so the failure shows up later, when the caller parses it.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value. A
// failed write is recorded and gives an empty text, so the caller's comparison fails as well.
std::string written(const SyncMessage& m) {
  auto t = write_sync_message(m);
  EXPECT_TRUE(t.has_value()) << (t ? std::string() : std::string(t.error()));
  return t ? *t : std::string();
}

// Every golden frame fills each field of its record, so a field lost on reading or on writing
// changes the bytes written back.
TEST(WireGolden, EveryKindReadsAndWritesBackItsExactBytes) {
  std::set<std::string> kinds_seen;
  for (const auto& entry : fs::directory_iterator(wire_data() / "golden")) {
    const std::string file = entry.path().filename().string();
    // The part before the first dot names the kind: Handshake.json must hold a frame of kind
    // Handshake.
    const std::string kind = file.substr(0, file.find('.'));
    const std::string text = read_file(entry.path());
    SCOPED_TRACE(file);
    auto m = parse_sync_message(text);
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(m->kind_name(), kind);
    // The comparison is exact, so a golden file must use the writer's key order and spacing and
    // must not end in a newline.
    EXPECT_EQ(written(*m), text);
    // When a message can be written, the variant with the fallback must give the same text.
    EXPECT_EQ(serialize_sync_message(*m), text);
    auto again = parse_sync_message(written(*m));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *m);
    kinds_seen.insert(kind);
  }
  // A kind added to the table fails here until it has a golden file. Files are counted by kind, so
  // a second one for the same kind would not make up for a missing one.
  EXPECT_EQ(kinds_seen.size(), kMessageKindCount) << "one golden frame per kind";
}

TEST(WireGolden, FieldsLandInTheirMembers) {
  auto m = parse_sync_message(read_file(wire_data() / "golden/Handshake.json"));
  ASSERT_TRUE(m.has_value());
  const auto* hs = m->get<MessageKind::Handshake>();
  ASSERT_NE(hs, nullptr);
  EXPECT_EQ(hs->device_name, "Recepción \"front\" desk");
  EXPECT_EQ(hs->last_sync_version, -5);
  EXPECT_EQ(hs->auth_timestamp, 1766040000);
  EXPECT_TRUE(hs->supports_encryption);
  EXPECT_EQ(hs->user_display_name, "Dra. Núñez");

  auto ack = parse_sync_message(read_file(wire_data() / "golden/HandshakeAck.json"));
  ASSERT_TRUE(ack.has_value());
  // The largest unsigned and signed 64-bit values. A double cannot hold either exactly, so a
  // reader that went through floating point would fail here.
  EXPECT_EQ(ack->get<MessageKind::HandshakeAck>()->peer_count, 18446744073709551615ULL);
  EXPECT_EQ(ack->get<MessageKind::HandshakeAck>()->current_sync_version, 9223372036854775807LL);

  // The same record serves two kinds; the kind stays what the frame said.
  auto nf = parse_sync_message(read_file(wire_data() / "golden/AttachmentNotFound.json"));
  ASSERT_TRUE(nf.has_value());
  EXPECT_EQ(nf->kind(), MessageKind::AttachmentNotFound);
  EXPECT_EQ(nf->get<MessageKind::AttachmentNotFound>()->attachment_id, "att-78");
  // `get` goes by the kind and not by the record type: asking for the other kind that shares this
  // record gives null.
  EXPECT_EQ(nf->get<MessageKind::AttachmentRequest>(), nullptr);
}

TEST(WireNegative, EachInputIsRefusedWithItsTextAndPosition) {
  const auto cases = json::Json::parse(read_file(wire_data() / "negative.json"));
  // Without this, an empty case file would let the loop pass without checking anything.
  ASSERT_GT(cases.size(), 0u);
  for (const auto& c : cases) {
    const std::string input = c["input"];
    SCOPED_TRACE(input);
    auto m = parse_sync_message(input);
    ASSERT_FALSE(m.has_value());
    // The whole text is compared, position included, so rewording a reader error means updating
    // the case file too.
    EXPECT_EQ(m.error(), c["error"].get<std::string>());
  }
}

TEST(WireRead, BothKeyOrdersAndUnknownKeysGiveTheSameMessage) {
  const std::string plain = R"({"type":"Ping","payload":{"timestamp":"t","idle":true}})";
  // Besides objects in any key order, the reader takes the frame as a pair of type and payload, a
  // payload as an array of its fields in declared order, and the type as an object with the kind
  // as its key and null as its value.
  const std::vector<std::string> same = {
      R"({"payload":{"timestamp":"t","idle":true},"type":"Ping"})",
      R"({"v":2,"type":"Ping","x":[1,{}],"payload":{"idle":true,"timestamp":"t","extra":{"a":[null]}},"z":null})",
      R"(["Ping",{"timestamp":"t","idle":true}])",
      R"(["Ping",["t",true]])",
      R"({"payload":["t",true],"type":"Ping"})",
      R"({"type":{"Ping":null},"payload":{"timestamp":"t","idle":true}})",
      " \t\r\n{\"type\":\"Ping\",\"payload\":{\"timestamp\":\"t\",\"idle\":true}}\n",
  };
  auto expected = parse_sync_message(plain);
  ASSERT_TRUE(expected.has_value());
  for (const auto& text : same) {
    SCOPED_TRACE(text);
    auto m = parse_sync_message(text);
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(*m, *expected);
  }
}

TEST(WireRead, DefaultsAbsenceAndNull) {
  // An array payload may stop early. These five values fill the fields up to last_sync_version;
  // supports_encryption then falls back to false and auth_timestamp stays absent.
  auto hs = parse_sync_message(R"({"type":"Handshake","payload":["d","h","1.0",null,0]})");
  ASSERT_TRUE(hs.has_value()) << hs.error();
  const auto& h = *hs->get<MessageKind::Handshake>();
  EXPECT_FALSE(h.device_name.has_value());
  EXPECT_FALSE(h.supports_encryption);
  EXPECT_FALSE(h.auth_timestamp.has_value());
  // device_name is written as null, never left out; absent optionals are left out.
  EXPECT_EQ(written(*hs),
            R"({"type":"Handshake","payload":{"device_id":"d","org_hash":"h","protocol_version":"1.0","device_name":null,"last_sync_version":0,"supports_encryption":false}})");

  // org_key_epoch is left out of this frame and must read as 0 instead of being refused as
  // missing.
  auto ack = parse_sync_message(R"({"type":"HandshakeAck","payload":{"device_id":"d","is_leader":true,"current_sync_version":0,"peer_count":1}})");
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->get<MessageKind::HandshakeAck>()->org_key_epoch, 0u);

  auto err = parse_sync_message(R"({"type":"Error","payload":["ORG_MISMATCH","Organization mismatch",null]})");
  ASSERT_TRUE(err.has_value()) << err.error();
  EXPECT_EQ(written(*err), R"({"type":"Error","payload":{"code":"ORG_MISMATCH","message":"Organization mismatch","details":null}})");

  // Only the device id is given. The absent list, stamp and map read as empty, none and empty, and
  // all three are written out.
  auto hist = parse_sync_message(R"({"type":"ChatHistoryRequest","payload":["d"]})");
  ASSERT_TRUE(hist.has_value()) << hist.error();
  EXPECT_EQ(written(*hist),
            R"({"type":"ChatHistoryRequest","payload":{"requesting_device_id":"d","room_ids":[],"since_hlc":null,"since_hlc_by_room":{}}})");

  // Optional fields given null read as none.
  auto snap = parse_sync_message(
      R"({"type":"SnapshotRequest","payload":{"invite_code":"","device_id":"d","device_name":null,"recipient_pubkey_b64":null}})");
  ASSERT_TRUE(snap.has_value()) << snap.error();
  EXPECT_FALSE(snap->get<MessageKind::SnapshotRequest>()->recipient_pubkey_b64.has_value());
}

TEST(WireRead, RepeatedMapKeysKeepTheLaterValue) {
  // "patients" comes as 1 and then as 3: the second replaces the first, so two entries remain and
  // not three.
  auto m = parse_sync_message(
      R"({"type":"SnapshotComplete","payload":{"invite_code":"","total_size":1,"final_checksum":"x","entity_counts":{"patients":1,"invoices":2,"patients":3}}})");
  ASSERT_TRUE(m.has_value()) << m.error();
  const auto& counts = m->get<MessageKind::SnapshotComplete>()->entity_counts;
  ASSERT_EQ(counts.entries.size(), 2u);
  EXPECT_EQ(*counts.find("patients"), 3u);
  EXPECT_EQ(*counts.find("invoices"), 2u);

  // A carried row with a repeated column keeps the later value, and is written once.
  auto row = parse_sync_message(
      R"({"type":"FieldChange","payload":{"entity_type":"t","entity_id":"i","field_name":"f","field_value":{"a":1,"b":{"c":1,"c":2},"a":3},"updated_at":"u","device_id":"d","sync_version":1}})");
  ASSERT_TRUE(row.has_value()) << row.error();
  auto text = write_sync_message(*row);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find(R"("field_value":{"a":3,"b":{"c":2}})"), std::string::npos) << *text;

  // A repeated key that the record does not declare is skipped like any unknown key.
  EXPECT_TRUE(parse_sync_message(R"({"type":"Ping","payload":{"timestamp":"t","x":1,"x":2}})").has_value());
  EXPECT_TRUE(parse_sync_message(R"({"type":"Ping","payload":{"timestamp":"t"},"x":1,"x":2})").has_value());
}

TEST(WireWrite, TextsAreEscapedExactlyAndReadBackEqual) {
  const std::string tricky = std::string("q\"b\\t\tc") + '\x01' + "é/\x7f\n\b\f\r" + '\x1f';
  auto m = SyncMessage::make<MessageKind::ChatTyping>(ChatTypingPayload{tricky, "u"});
  const std::string text = written(m);
  EXPECT_EQ(text, "{\"type\":\"ChatTyping\",\"payload\":{\"room_id\":\"q\\\"b\\\\t\\tc\\u0001é/\x7f\\n\\b\\f\\r\\u001f\",\"user_id\":\"u\"}}");
  auto back = parse_sync_message(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, m);
}

TEST(WireWrite, IntegersAtTheEndsOfTheirClasses) {
  SyncResponsePayload r;
  // The lowest value has no positive counterpart in 64 bits, so a reader that parses the digits as
  // a signed number and then negates them would overflow.
  r.current_version = std::numeric_limits<std::int64_t>::min();
  r.since_version = std::numeric_limits<std::int64_t>::max();
  auto m = SyncMessage::make<MessageKind::SyncResponse>(r);
  const std::string text = written(m);
  EXPECT_NE(text.find("\"current_version\":-9223372036854775808"), std::string::npos);
  auto back = parse_sync_message(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, m);
}

TEST(WireWrite, AValueThatCannotBeWrittenBecomesTheFallbackFrame) {
  // Three places where a write can fail: a byte that is not UTF-8 in a plain field, a NaN, for
  // which JSON has no number, and a column name that ends in the middle of a character.
  const std::vector<SyncMessage> unwritable = {
      SyncMessage::make<MessageKind::Ping>(PingPayload{"bad \xff utf-8", false}),
      SyncMessage::make<MessageKind::FieldChange>(
          FieldChangePayload{"t", "i", "f", AnyJson{json::Json(std::nan(""))}, "u", "d", 1}),
      SyncMessage::make<MessageKind::EntitySync>(
          EntitySyncPayload{"t", "i", AnyJson{}, FieldTimestamps{{{"col\xc3", FieldTimestamp{"u", "d"}}}}, 1, false}),
  };
  for (const auto& m : unwritable) {
    EXPECT_FALSE(write_sync_message(m).has_value());
    // This call has no way to report failure, so it returns the fixed error frame. That frame must
    // itself be readable, or the peer could not learn what went wrong.
    const std::string frame = serialize_sync_message(m);
    EXPECT_EQ(frame, kSerializeFailedFrame);
    auto back = parse_sync_message(frame);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->kind(), MessageKind::Error);
    EXPECT_EQ(back->get<MessageKind::Error>()->code, "SERIALIZE_FAILED");
  }
}

TEST(WireLimits, NestingAndSize) {
  // Builds a frame exactly `levels` deep. Two levels are the frame and its payload, so nested(127)
  // puts 125 brackets in details.
  const auto nested = [](int levels) {
    // The frame's own object is the first level, the payload the second.
    std::string inner;
    for (int i = 0; i < levels - 2; ++i) inner += '[';
    for (int i = 0; i < levels - 2; ++i) inner += ']';
    return R"({"type":"Error","payload":{"code":"c","message":"m","details":)" + inner + "}}";
  };
  // 127 levels are the most the reader takes; 128 is the first depth refused.
  EXPECT_TRUE(parse_sync_message(nested(127)).has_value());
  auto deep = parse_sync_message(nested(128));
  ASSERT_FALSE(deep.has_value());
  EXPECT_TRUE(deep.error().starts_with("recursion limit exceeded at line 1 column ")) << deep.error();
  // Deep nesting in an unknown key counts the same.
  std::string skipped = R"({"x":)" + std::string(200, '[') + std::string(200, ']') + R"(,"type":"Ping","payload":{"timestamp":"t"}})";
  EXPECT_TRUE(parse_sync_message(skipped).error().starts_with("recursion limit exceeded"));

  const std::string ping = R"({"type":"Ping","payload":{"timestamp":"t"}})";
  // The limit is inclusive: a frame of exactly that many bytes is read, and one byte less room
  // refuses it.
  EXPECT_TRUE(parse_sync_message(ping, ping.size()).has_value());
  auto big = parse_sync_message(ping, ping.size() - 1);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), "frame of " + std::to_string(ping.size()) + " bytes exceeds the limit of " + std::to_string(ping.size() - 1) + " bytes");
  EXPECT_EQ(kMaxFirstFrameBytes, 65536u);
}

TEST(WireKinds, TableOrderNamesAndPatientDataSet) {
  // These are positions in the MessageKind enum, so inserting or moving a kind shifts them and
  // this set has to be adjusted. The loop also checks that kinds outside the set are not marked as
  // entity data.
  const std::set<std::size_t> entity = {3, 4, 5, 6, 7, 8, 9, 11, 16, 25, 28};
  for (std::size_t i = 0; i < kMessageKindCount; ++i) {
    const auto k = static_cast<MessageKind>(i);
    EXPECT_EQ(is_entity_data(k), entity.contains(i)) << kind_name(k);
    EXPECT_EQ(kind_from_name(kind_name(k)), k);
  }
  EXPECT_EQ(kind_name(MessageKind::HandshakeChallenge), "HandshakeChallenge");
  EXPECT_EQ(kind_name(MessageKind::Error), "Error");
  // Names are matched by case; "ping" is not "Ping".
  EXPECT_FALSE(kind_from_name("ping").has_value());
}

TEST(WireRecords, OneRecordOnItsOwn) {
  // The values are positional, so a field added or moved in the record must be followed here. The
  // missing title is written as null and the empty member list as [], neither left out.
  ChatEnvelopePayload env{"m", "r", 3, "direct", std::nullopt, {"a"}, "s", "x", "edit", {}, {"u"}};
  auto text = write_record(env);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"message_id":"m","room_id":"r","key_epoch":3,"room_kind":"direct","room_title":null,"targets":["a"],"sender_device_id":"s","sealed_row_b64":"x","kind":"edit","member_user_ids":[],"mentions":["u"]})");
  auto back = read_record<ChatEnvelopePayload>(*text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, env);
  // With only message_id present, the error names the next required field, room_id, and not the
  // later ones.
  auto bad = read_record<ChatEnvelopePayload>(R"({"message_id":"m"})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("missing field `room_id`")) << bad.error();
}

TEST(WireErrors, RefusalForms) {
  // The second argument ends up as `admission` inside details, while the plain error below has
  // null details.
  auto m = SyncMessage::make<MessageKind::Error>(make_unauthorized("Device not authorized for this organization", "revoked"));
  EXPECT_EQ(written(m),
            R"({"type":"Error","payload":{"code":"UNAUTHORIZED","message":"Device not authorized for this organization","details":{"admission":"revoked"}}})");
  auto plain = SyncMessage::make<MessageKind::Error>(make_error("ORG_MISMATCH", "Organization mismatch"));
  EXPECT_EQ(written(plain), R"({"type":"Error","payload":{"code":"ORG_MISMATCH","message":"Organization mismatch","details":null}})");
}

}  // namespace
}  // namespace kalvoro::local_sync

namespace kalvoro::local_sync {
namespace {

TEST(WireRows, ColumnAndStampLimits) {
  // Columns and stamps are set independently, so each limit can be passed alone. With `object`
  // false the same number of values goes into an array, which has no column names.
  const auto row = [](std::size_t columns, std::size_t stamps, bool object = true) {
    EntitySyncPayload p{"patient", "p-1", AnyJson{object ? json::Json::object() : json::Json::array()}, {}, 1, false};
    for (std::size_t i = 0; i < columns; ++i) {
      if (object) p.entity_data.value["c" + std::to_string(i)] = i;
      else p.entity_data.value.push_back(i);
    }
    for (std::size_t i = 0; i < stamps; ++i) p.field_timestamps.entries.emplace_back("c" + std::to_string(i), FieldTimestamp{"u", "d"});
    return p;
  };
  // Both counts sit at their limit together: 512 is still allowed, and the two are not added up.
  EXPECT_TRUE(check_entity_sync_limits(row(512, 512)).has_value());
  EXPECT_TRUE(check_entity_sync_limits(row(600, 0, false)).has_value()) << "only an object's keys count";
  EXPECT_EQ(check_entity_sync_limits(row(513, 0)).error(), "patient p-1 carries 513 columns; at most 512 are taken");
  // Stamps are counted on their own, even when the row has no columns at all.
  EXPECT_EQ(check_entity_sync_limits(row(0, 513)).error(), "patient p-1 carries 513 column stamps; at most 512 are taken");
  // Through the codec: the limit is the receiver's, reading itself takes any size.
  auto text = write_sync_message(SyncMessage::make<MessageKind::EntitySync>(row(513, 513)));
  ASSERT_TRUE(text.has_value());
  auto back = parse_sync_message(*text);
  ASSERT_TRUE(back.has_value());
  // Reading has accepted the oversized row, so the receiving code has to call this check itself
  // before it uses the row.
  EXPECT_FALSE(check_entity_sync_limits(*back->get<MessageKind::EntitySync>()).has_value());
}

}  // namespace
}  // namespace kalvoro::local_sync
