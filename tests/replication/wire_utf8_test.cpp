// A peer's frame whose row text is not UTF-8 is refused whole, plain or sealed, with an error that
// says so; nothing in it is repaired into other text, and a well-formed frame after it is taken as
// sent, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/codec.hpp"
#include "replication/sealed_frame.hpp"
#include "replication/wire_messages.hpp"

namespace kalvoro::local_sync {
namespace {

constexpr std::string_view kMark = "@@NAME@@";

// An EntitySync frame of a patient whose first name is `name`, as a peer would write it.
std::string row_frame_with(std::string_view name) {
  json::Json data = json::Json::object();
  data["id"] = "p-utf8";
  data["first_name"] = std::string(kMark);
  auto text = write_sync_message(
      SyncMessage::make<MessageKind::EntitySync>(EntitySyncPayload{"patient", "p-utf8", AnyJson{data}, {}, 3, true}));
  EXPECT_TRUE(text.has_value()) << text.error();
  std::string frame = text ? *text : std::string();
  frame.replace(frame.find(kMark), kMark.size(), name);
  return frame;
}

std::string first_name_of(const SyncMessage& m) {
  const auto* row = m.get<MessageKind::EntitySync>();
  if (!row || !row->entity_data.value.is_object()) return "<no row>";
  return row->entity_data.value.value("first_name", std::string("<no name>"));
}

struct Bytes {
  const char* what;
  std::string bytes;
};

const std::vector<Bytes>& ill_formed() {
  static const std::vector<Bytes> cases{
      {"lone continuation byte", "Ana\x80"},
      {"overlong slash", "\xc0\xaf"},
      {"overlong three-byte form", "\xe0\x80\xaf"},
      {"two-byte lead cut short", "Jos\xc3"},
      {"three-byte lead cut short", "\xe2\x82"},
      {"four-byte lead cut short", "\xf0\x9f\x98"},
      {"encoded surrogate", "\xed\xa0\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80"},
      {"lead byte F5", "\xf5\x80\x80\x80"},
      {"byte FE", "\xfe"},
      {"byte FF", "\xff"},
      {"Latin-1 n with tilde", "Mu\xf1oz"},
  };
  return cases;
}

crypto::Key32 channel_key() {
  crypto::Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(40 + i);
  return k;
}

const std::string kOrgHash = compute_org_hash("org-utf8");

EncryptedPayload seal_bytes(std::string_view inner) {
  std::array<std::uint8_t, 24> nonce{};
  nonce[0] = 7;
  auto c = crypto::seal_ciphertext_with_nonce(channel_key().view(), nonce, as_bytes(inner), as_bytes(kOrgHash));
  EXPECT_TRUE(c.has_value());
  return c ? EncryptedPayload{c->v, c->n, c->c} : EncryptedPayload{};
}

TEST(WireUtf8, APlainFrameWithIllFormedRowTextIsRefusedAndTheNextFrameIsTakenAsSent) {
  const std::string good = row_frame_with("Ana Mu\xc3\xb1oz \xe2\x82\xac \xf0\x9f\x98\x80");
  for (const auto& c : ill_formed()) {
    SCOPED_TRACE(c.what);
    const std::string frame = row_frame_with(c.bytes);
    auto parsed = parse_sync_message(frame);
    ASSERT_FALSE(parsed.has_value()) << "taken as " << first_name_of(*parsed);
    EXPECT_TRUE(parsed.error().starts_with("invalid unicode code point at line 1 column ")) << parsed.error();
    // The refusal leaves the reader as it was: the next frame comes through untouched.
    auto next = parse_sync_message(good);
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_EQ(first_name_of(*next), "Ana Mu\xc3\xb1oz \xe2\x82\xac \xf0\x9f\x98\x80");
  }
}

TEST(WireUtf8, ASealedFrameWhoseInnerRowIsIllFormedIsRefusedBeforeItIsRead) {
  const auto key = channel_key();
  for (const auto& c : ill_formed()) {
    SCOPED_TRACE(c.what);
    auto opened = decrypt_sync_message(key.view(), kOrgHash, seal_bytes(row_frame_with(c.bytes)));
    ASSERT_FALSE(opened.has_value()) << "taken as " << first_name_of(*opened);
    EXPECT_EQ(opened.error(), "decrypt: inner message not utf8: invalid utf-8 sequence");
  }
  auto fine = decrypt_sync_message(key.view(), kOrgHash, seal_bytes(row_frame_with("Jos\xc3\xa9")));
  ASSERT_TRUE(fine.has_value()) << fine.error();
  EXPECT_EQ(first_name_of(*fine), "Jos\xc3\xa9");
}

// Escapes in the JSON text are read by the same rule: a lone surrogate is no character.
TEST(WireUtf8, EscapedSurrogatesMustPair) {
  struct Case {
    const char* escaped;
    bool taken;
    std::string name;
  };
  const std::vector<Case> cases{
      {R"(\ud800)", false, ""},
      {R"(\udc00x)", false, ""},
      {R"(\ud83d\u0041)", false, ""},
      {R"(\ud83d\ude00)", true, "\xf0\x9f\x98\x80"},
      {R"(\u00f1)", true, "\xc3\xb1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    auto parsed = parse_sync_message(row_frame_with(c.escaped));
    ASSERT_EQ(parsed.has_value(), c.taken) << (parsed ? first_name_of(*parsed) : parsed.error());
    if (c.taken) EXPECT_EQ(first_name_of(*parsed), c.name);
    else EXPECT_TRUE(parsed.error().starts_with("invalid unicode code point")) << parsed.error();
  }
}

// A row read here that holds such bytes (a file written by another program, say) is not sent in a
// repaired form either: writing the frame fails and the row stays unsent.
TEST(WireUtf8, ARowHoldingIllFormedTextIsNeverWrittenForAPeer) {
  for (const auto& c : ill_formed()) {
    SCOPED_TRACE(c.what);
    json::Json data = json::Json::object();
    data["first_name"] = c.bytes;
    auto text = write_sync_message(
        SyncMessage::make<MessageKind::EntitySync>(EntitySyncPayload{"patient", "p-utf8", AnyJson{data}, {}, 1, false}));
    ASSERT_FALSE(text.has_value()) << *text;
    EXPECT_EQ(text.error(), "a text is not valid UTF-8");
  }
}

}  // namespace
}  // namespace kalvoro::local_sync
