// Texts beyond their kind's bound, or holding control characters, are refused at the command edge
// before any handler runs: nothing is written, and the refusal names the key without quoting the text.
#include "gateway/text_bounds.hpp"

#include <gtest/gtest.h>

#include "domains/patients/patients.hpp"
#include "support/gateway_fixture.hpp"

namespace kalvoro::main {
namespace {

// Feeds argument documents to the check on texts, then sends real commands through the gateway to
// see the same rules hold there. The first tests call the check and the error clipper directly and
// compare whole messages, so wording, key and counts are all fixed. The later ones run on a
// signed-in fixture: refused calls must leave the tables empty, and accepted names must come back
// trimmed and otherwise unchanged.
TEST(TextBounds, EachKeyHasAKindAndEachKindABound) {
  // One argument document and the exact refusal it must get; an empty optional means the document
  // is accepted.
  struct Case {
    std::string json;
    std::optional<std::string> refusal;
  };
  // Each bound is tried at its edge: 200 characters pass as a name and 201 do not, and 257 is one
  // past what an id may have.
  const std::string name201(201, 'a'), name200(200, 'a'), id257(257, 'x');
  const Case cases[] = {
      {R"({"input":{"first_name":")" + name200 + R"("}})", std::nullopt},
      {R"({"input":{"first_name":")" + name201 + R"("}})", "TEXT_TOO_LONG: `first_name` is too long: 201 characters, at most 200."},
      // Characters, not bytes: 200 two-byte letters are a valid name.
      {R"({"input":{"last_name":")" + [] { std::string s; for (int i = 0; i < 200; ++i) s += "\xc3\xb1"; return s; }() + R"("}})",
       std::nullopt},
      {R"({"input":{"name":"Ana\u0000Ruiz"}})", "TEXT_CONTROL_CHARACTERS: `name` must not contain control characters."},
      {R"({"input":{"name":"Ana\nRuiz"}})", "TEXT_CONTROL_CHARACTERS: `name` must not contain control characters."},
      {R"({"input":{"name":" \tAna Ruiz\r\n"}})", std::nullopt},  // trimmed by the command
      {R"({"input":{"notes":"line one\nline two\ttabbed\r\n"}})", std::nullopt},
      {R"({"input":{"notes":"bell\u0007"}})", "TEXT_CONTROL_CHARACTERS: `notes` must not contain control characters."},
      {R"({"notes":")" + std::string(100'001, 'n') + R"("})", "TEXT_TOO_LONG: `notes` is too long: 100001 characters, at most 100000."},
      {R"({"id":")" + id257 + R"("})", "TEXT_TOO_LONG: `id` is too long: 257 characters, at most 256."},
      {R"({"itemIds":[")" + id257 + R"("]})", "TEXT_TOO_LONG: `itemIds` is too long: 257 characters, at most 256."},
      {R"({"patient_id":"p\u0001"})", "TEXT_CONTROL_CHARACTERS: `patient_id` must not contain control characters."},
      // Payloads are their commands' to bound, whatever they hold.
      {R"({"input":{"file_data":")" + std::string(300'000, 'Q') + R"("}})", std::nullopt},
      {R"({"thumbnail_b64":")" + std::string(300'000, 'Q') + R"("})", std::nullopt},
      {R"({"entries":[{"message":"\u001b[31mred\u001b[0m"}]})", std::nullopt},
      {R"({"path":"/tmp/x.csv","contents":")" + std::string(200'000, 'c') + R"("})", std::nullopt},
      {R"({"a":1,"b":[true,null,2.5],"c":{}})", std::nullopt},
  };
  for (const auto& c : cases) {
    // The document must parse first, since the check works on decoded values. The messages show
    // only 60 characters because some cases are hundreds of thousands long.
    auto doc = json::parse(c.json);
    ASSERT_TRUE(doc) << c.json.substr(0, 60);
    EXPECT_EQ(refuse_unbounded_text(doc->value()), c.refusal) << c.json.substr(0, 60);
  }
}

TEST(TextBounds, DeepNestingAndLongKeysAreRefused) {
  // A hundred objects, one inside the other, around a single number: the braces balance, so the
  // text is valid JSON and the refusal comes from its depth alone.
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += R"({"a":)";
  deep += "1";
  for (int i = 0; i < 100; ++i) deep += "}";
  auto doc = json::parse(deep);
  ASSERT_TRUE(doc);
  EXPECT_EQ(refuse_unbounded_text(doc->value()), std::optional<std::string>("the arguments are nested too deeply"));
  // The value is a plain number, so only the 300-character key can cause the refusal, and the
  // message does not repeat that key.
  auto keyed = json::parse(R"({")" + std::string(300, 'k') + R"(":1})");
  ASSERT_TRUE(keyed);
  EXPECT_EQ(refuse_unbounded_text(keyed->value()), std::optional<std::string>("an argument's name is too long."));
}

TEST(TextBounds, ErrorTextsAreCutOnACharacterBoundary) {
  EXPECT_EQ(clip_error_text("short"), "short");
  std::string accents;
  for (int i = 0; i < 1500; ++i) accents += "\xc3\xa9";  // 3,000 bytes of "é"
  // The letters take two bytes each, so 2,000 bytes keep 1,000 whole ones; with the three bytes of
  // the ellipsis the result is 2,003 bytes long.
  const auto clipped = clip_error_text(accents);
  EXPECT_EQ(clipped.size(), 2000u + std::string("…").size());
  EXPECT_TRUE(clipped.ends_with("\xc3\xa9…"));
}

// A gateway with the patient indexes installed and an owner signed in, ready for commands that
// create rows.
class TextBoundCommands : public kalvoro::testing::GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    // A fatal failure in the base set-up only returns from that function, so it is checked here
    // before its database is used.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(db::patients::install_patient_indexes(t.db).has_value());
    // The member's row is written before the sign-in that uses its id, and OR REPLACE lets it take
    // the place of a row already there.
    t.sql("INSERT OR REPLACE INTO org_member_mirror (qv_user_id, email, display_name, role, status, last_synced_at) "
          "VALUES ('u-owner', 'o@clinic.test', 'M', 'owner', 'active', 'x')");
    sign_in("u-owner");
  }
};

TEST_F(TextBoundCommands, ARefusedTextWritesNothingAndIsNotEchoed) {
  // Ten mebibytes, 10 * 1024 * 1024 = 10485760 characters, the count the refusal must report.
  const std::string huge(10 * 1024 * 1024, 'Z');
  const auto refusal = error("create_patient", R"({"input":{"first_name":")" + huge + R"(","last_name":"Ruiz"}})");
  // Comparing the whole message also proves that none of the text is repeated in it.
  EXPECT_EQ(refusal, "TEXT_TOO_LONG: `first_name` is too long: 10485760 characters, at most 200.");
  EXPECT_EQ(error("create_inventory_item", R"({"input":{"name":")" + std::string(2000, 'x') + R"(","unit":"box"}})"),
            "TEXT_TOO_LONG: `name` is too long: 2000 characters, at most 200.");
  // The zero character sits in the middle of the name, where code working on C strings would stop
  // and see only "Zo".
  EXPECT_EQ(error("create_patient", R"({"input":{"first_name":"Zo\u0000e","last_name":"Ruiz"}})"),
            "TEXT_CONTROL_CHARACTERS: `first_name` must not contain control characters.");
  // Counted after all three refusals, so one row written by any of them would show.
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM patients"), (std::vector<std::vector<std::string>>{{"0"}}));
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM inventory_items"), (std::vector<std::vector<std::string>>{{"0"}}));
  // Within bounds the same call goes through, with what was typed kept as it was.
  const auto made = ok_json("create_patient", R"({"input":{"first_name":"Zoë 😀","last_name":"Ruiz"}})");
  EXPECT_EQ(made["first_name"], "Zoë 😀");
}

// Names keep every character typed, emoji and accents included, and lose only the blanks around them.
TEST_F(TextBoundCommands, NamesKeepEmojiAndLoseTheBlanksAroundThem) {
  // The name as it stands inside the JSON text, and the name the command must answer with.
  struct Case {
    const char* typed;
    const char* kept;
  };
  // The doubled backslashes leave the escapes to the JSON parser, so a no-break space, a tab and a
  // line end arrive as real characters and are trimmed. The last emoji but one is several code
  // points held together by a joiner, and must come back whole.
  const Case cases[] = {
      {"Zoë ", "Zoë"},           {"  Zoë", "Zoë"},          {"Zoë 😀", "Zoë 😀"},
      {"😀 Zoë ", "😀 Zoë"},      {"Zoë\\u00a0", "Zoë"},     {"👩🏽‍⚕️", "👩🏽‍⚕️"},
      {"\\tNúñez\\r\\n", "Núñez"},
  };
  // All cases share one database and several trim to the same "Zoë", so creating a second patient,
  // item or service of that name must succeed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const std::string typed = c.typed;
    // Both names get the same text, so each field's trimming is checked on its own.
    const auto patient = ok_json("create_patient", R"({"input":{"first_name":")" + typed + R"(","last_name":")" +
                                                       typed + R"("}})");
    EXPECT_EQ(patient["first_name"], c.kept);
    EXPECT_EQ(patient["last_name"], c.kept);
    const auto item = ok_json("create_inventory_item", R"({"input":{"name":")" + typed + R"("}})");
    EXPECT_EQ(item["name"], c.kept);
    const auto service = ok_json("create_service", R"({"input":{"name":")" + typed + R"(","base_price":1}})");
    EXPECT_EQ(service["name"], c.kept);
  }
}

}  // namespace
}  // namespace kalvoro::main
