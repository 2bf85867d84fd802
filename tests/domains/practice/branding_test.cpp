// The branding record's JSON form (the writer and the two readers, which must agree), the card
// colours column, and reading the row.
#include "domains/practice/branding.hpp"

#include <gtest/gtest.h>

#include "support/temp_database.hpp"

namespace kalvoro::db::branding {
namespace {

// An accepted result gives an empty string, so comparing against an expected message also fails
// when the call succeeded where it should have been refused. As a template it takes results of
// differing value types, such as a record or an optional record.
template <class R>
std::string err(const R& r) {
  return r ? std::string() : std::string(r.error());
}

TEST(BrandingJson, EmptyRecordIsWrittenWithEveryKey) {
  // Absent optional fields are written as null and not left out, while the two required texts
  // become empty strings. The comparison is on the dumped text, so the order of the keys is pinned
  // along with their values. The adjacent raw literals join into one string.
  EXPECT_EQ(json::dump(branding_to_json(default_branding())),
            R"({"practice_name":"","tagline":null,"logo_path":null,"primary_color":"","secondary_color":null,)"
            R"("accent_color":null,"contact_email":null,"contact_phone":null,"address":null,"city":null,"state":null,)"
            R"("postal_code":null,"country":null,"phone":null,"email":null,"website":null,"tax_id":null,)"
            R"("invoice_footer":null,"default_tax_rate":null,"default_tax_name":null,"default_patient_id_type":null,)"
            R"("default_currency":null,"card_colors":{"patients":"#3b82f6","today":"#22c55e","week":"#a855f7",)"
            R"("completed":"#6b7280","revenue":"#10b981","profit":"#10b981"},"text_color_mode":null,)"
            R"("text_color":null,"tax_base":null,"tax_rounding":null,"regimen_fiscal":null,"fiscal_name":null,)"
            R"("acquisition_folder":null,"invoice_thank_you":null})");
  // The column holds the same compact object that the record nests under card_colors, so both
  // forms must change together.
  EXPECT_EQ(card_colors_text(default_card_colors()),
            R"({"patients":"#3b82f6","today":"#22c55e","week":"#a855f7","completed":"#6b7280",)"
            R"("revenue":"#10b981","profit":"#10b981"})");
}

TEST(BrandingJson, RatesAreWrittenAsShortestNumbers) {
  struct Case {
    std::optional<double> rate;
    std::string text;
  };
  // A whole rate keeps its fraction, 16.0 and not 16, so it still reads as a floating point
  // number. NaN and infinity have no JSON form and are written as null, just like an absent rate.
  const std::vector<Case> cases = {{16.0, "16.0"}, {8.5, "8.5"}, {0.1, "0.1"}, {std::nullopt, "null"},
                                   {std::numeric_limits<double>::quiet_NaN(), "null"},
                                   {std::numeric_limits<double>::infinity(), "null"}};
  for (const auto& c : cases) {
    Branding b;
    b.default_tax_rate = c.rate;
    const auto text = json::dump(branding_to_json(b));
    // The comma belongs to the searched text: it ends the number, so a longer spelling such as
    // 8.50 would not match "8.5,". This needs default_tax_rate to be followed by another key.
    EXPECT_NE(text.find(R"("default_tax_rate":)" + c.text + ","), std::string::npos) << text;
  }
}

// Both readers answer the same; the text reader adds the position.
TEST(BrandingJson, ReadersShareTheirRules) {
  // The error is the message both readers share. The position is appended only when checking the
  // text reader, since a parsed value no longer knows its columns.
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
    std::string position = "";
  };
  // Columns count from 1 and point at where reading stopped. {"practice_name":"a"} has 21
  // characters, so the missing field is noticed at the closing brace, column 21, while a duplicate
  // is reported right after the second key, before its value. Unknown keys are ignored even when
  // repeated, and keys are case-sensitive. In the array form ["a"] fails with length 3, because
  // tagline and logo_path may be absent but the fourth element, primary_color, may not.
  const std::vector<Case> cases = {
      {R"({"primary_color":"b","practice_name":"a","mystery":{"x":[1,2]},"MYSTERY":null})", ""},
      {R"({"practice_name":"a","primary_color":"b","mystery":1,"mystery":2})", ""},
      {R"({"practice_name":"a"})", "missing field `primary_color`", " at line 1 column 21"},
      {R"({"primary_color":"b"})", "missing field `practice_name`", " at line 1 column 21"},
      {R"({"practice_name":null,"primary_color":"b"})", "invalid type: null, expected a string",
       " at line 1 column 21"},
      {R"({"Practice_name":"a","primary_color":"b"})", "missing field `practice_name`", " at line 1 column 41"},
      {R"({"practice_name":"a","tagline":"x","tagline":"y","primary_color":"b"})", "duplicate field `tagline`",
       " at line 1 column 44"},
      {R"({"practice_name":"a","primary_color":"b","default_tax_rate":true})",
       "invalid type: boolean `true`, expected f64", " at line 1 column 64"},
      {R"({"practice_name":"a","primary_color":"b","city":5})", "invalid type: integer `5`, expected a string",
       " at line 1 column 49"},
      {R"({"practice_name":"a","primary_color":"b","card_colors":null})",
       "invalid type: null, expected struct CardColors", " at line 1 column 59"},
      {R"({"practice_name":"a","primary_color":"b","card_colors":"#fff"})",
       R"(invalid type: string "#fff", expected struct CardColors)", " at line 1 column 61"},
      {R"({"practice_name":"a","primary_color":"b","card_colors":{"patients":"1","today":"2"}})",
       "missing field `week`", " at line 1 column 83"},
      {R"({"practice_name":"a","primary_color":"b","card_colors":["1","2","3","4","5"]})",
       "invalid length 5, expected struct CardColors with 6 elements", " at line 1 column 76"},
      {R"({"practice_name":"a","primary_color":"b","card_colors":["1","2","3","4","5","6"]})", ""},
      {"[]", "invalid length 0, expected struct Branding with 31 elements", " at line 1 column 2"},
      {R"(["a"])", "invalid length 3, expected struct Branding with 31 elements", " at line 1 column 5"},
      {R"(["a",null,null])", "invalid length 3, expected struct Branding with 31 elements", " at line 1 column 15"},
      {R"(["a",null,null,"b"])", ""},
      {R"("a")", R"(invalid type: string "a", expected struct Branding)", " at line 1 column 3"},
      {"2.5", "invalid type: floating point `2.5`, expected struct Branding", " at line 1 column 3"},
      {"null", "invalid type: null, expected struct Branding", " at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto from_text = branding_from_text(c.text);
    auto doc = json::parse(c.text);
    // Each row of the table is well-formed JSON; where one is refused, the fault lies in the shape
    // of the record, so a parse failure here means a broken row.
    ASSERT_TRUE(doc.has_value()) << c.text;
    auto from_value = branding_from_json(doc->value());
    if (c.error.empty()) {
      ASSERT_TRUE(from_text.has_value()) << c.text << ": " << from_text.error();
      ASSERT_TRUE(from_value.has_value()) << c.text << ": " << from_value.error();
      EXPECT_EQ(*from_text, *from_value) << c.text;
      // Holds whether the colours were given in the row or filled in from the defaults.
      EXPECT_EQ(from_text->card_colors.profit.empty(), false);
    } else {
      EXPECT_EQ(err(from_text), c.error + c.position) << c.text;
      // An in-memory value holds only the first of repeated keys.
      if (c.error.starts_with("duplicate")) continue;
      EXPECT_EQ(err(from_value), c.error) << c.text;
    }
  }
  // The record itself ends at column 41 and a space follows, so the stray x stands at column 43. A
  // complete record is not enough; the text must end with it.
  EXPECT_EQ(err(branding_from_text(R"({"practice_name":"a","primary_color":"b"} x)")),
            "trailing characters at line 1 column 43");

  // Four elements reach just as far as primary_color; what comes after them takes its default.
  auto array = branding_from_text(R"(["a",null,null,"b"])");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->card_colors, default_card_colors()) << "missing card colours take the defaults";
  EXPECT_EQ(array->default_tax_rate, std::nullopt);

  // The changed fields cover a required text, an optional number, a nested colour and a key near
  // the end of the record. If reading failed, value_or would give an empty record, which differs
  // from this one and fails the comparison.
  auto written = default_branding();
  written.practice_name = "Sol";
  written.default_tax_rate = 16;
  written.card_colors.today = "#010203";
  written.acquisition_folder = "/srv/scans";
  EXPECT_EQ(branding_from_text(json::dump(branding_to_json(written))).value_or(Branding{}), written)
      << "what is written reads back";
}

TEST(BrandingCardColors, UnreadableColumnFallsBackToDefaults) {
  // The patients colour stands for the whole set, and printed tells whether a warning on stderr is
  // expected.
  struct Case {
    std::optional<std::string> text;
    std::string patients;
    bool printed;
  };
  // A NULL or empty column means no colours were chosen and falls back silently; text that is
  // present but unusable also warns. Colours are taken as a whole: with only profit wrong, the
  // good "#1" for patients is dropped as well and "#3b82f6" comes back.
  const std::vector<Case> cases = {
      {std::nullopt, "#3b82f6", false},
      {"", "#3b82f6", false},
      {R"({"patients":"#1","today":"#2","week":"#3","completed":"#4","revenue":"#5","profit":"#6"})", "#1", false},
      {R"(["#1","#2","#3","#4","#5","#6"])", "#1", false},
      {"{}", "#3b82f6", true},
      {"not json", "#3b82f6", true},
      {R"({"patients":"#1","today":"#2","week":"#3","completed":"#4","revenue":"#5","profit":6})", "#3b82f6", true},
      {R"({"patients":"#1","today":"#2","week":"#3","completed":"#4","revenue":"#5","profit":"#6"} x)", "#3b82f6",
       true},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    const auto colors = parse_card_colors(c.text);
    // Ends the capture begun just before the call. Each row needs its own pair, since googletest
    // allows one stderr capture at a time.
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(colors.patients, c.patients) << c.text.value_or("<null>");
    if (c.printed) {
      // Only the start and end of the warning are compared; the reason between the parentheses is
      // left open.
      EXPECT_TRUE(printed.starts_with("branding: card_colors JSON parse failed (")) << printed;
      EXPECT_TRUE(printed.ends_with("); using defaults\n")) << printed;
    } else {
      EXPECT_EQ(printed, "") << c.text.value_or("<null>");
    }
  }
}

TEST(BrandingRow, ReadsTheLiveSingletonOnly) {
  testing::TempDatabase t;
  // The result wraps an optional: an error, no row, or a record. With value_or(Branding{}) an
  // error turns into a present record, so this passes only when the read succeeded and found no
  // row.
  EXPECT_EQ(read_branding(t.db).value_or(Branding{}), std::nullopt);
  t.sql("INSERT INTO branding (id, practice_name, tagline) VALUES ('other', 'Other', 'x')");
  EXPECT_EQ(read_branding(t.db).value_or(Branding{}), std::nullopt) << "only the singleton counts";

  // The rate goes in as an integer and must come back as 16.0; the NULL colours must come back as
  // the default set.
  t.sql("INSERT INTO branding (id, default_tax_rate, card_colors) VALUES ('singleton', 16, NULL)");
  auto b = read_branding(t.db);
  ASSERT_TRUE(b.has_value()) << b.error();
  ASSERT_TRUE(b->has_value());
  EXPECT_EQ((*b)->practice_name, "My Practice") << "a row written without the column takes its default";
  EXPECT_EQ((*b)->primary_color, "#0066CC");
  EXPECT_EQ((*b)->default_tax_rate, 16.0);
  EXPECT_EQ((*b)->card_colors, default_card_colors());

  t.sql("UPDATE branding SET is_deleted = NULL WHERE id = 'singleton'");
  // Here the fallback is nullopt, so a failed read counts as absent and the check demands both
  // success and a record.
  EXPECT_TRUE(read_branding(t.db).value_or(std::nullopt).has_value()) << "NULL counts as live";
  t.sql("UPDATE branding SET is_deleted = 1 WHERE id = 'singleton'");
  EXPECT_EQ(read_branding(t.db).value_or(Branding{}), std::nullopt);

  // The upsert revives it, keeps created_at and writes every column.
  t.sql("UPDATE branding SET created_at = 'first' WHERE id = 'singleton'");
  auto written = default_branding();
  written.practice_name = "Sol";
  written.tax_base = "post_discount";
  // The row is marked deleted at this point, and the time passed in must end up in updated_at.
  ASSERT_TRUE(upsert_branding(t.db, written, "2026-01-01T00:00:00+00:00").has_value());
  EXPECT_EQ(read_branding(t.db).value_or(std::nullopt), written);
  // The earlier rate of 16 is gone: an absent field overwrites the stored value with NULL instead
  // of leaving it alone.
  EXPECT_EQ(t.rows("SELECT created_at, updated_at, is_deleted, default_tax_rate FROM branding WHERE id = 'singleton'"),
            (std::vector<std::vector<std::string>>{{"first", "2026-01-01T00:00:00+00:00", "0", "<null>"}}));

  // SQLite keeps a blob as a blob even in a text column, so this plants a value of the wrong type.
  // The read must fail and name the column, not return a default.
  t.sql("UPDATE branding SET primary_color = x'00' WHERE id = 'singleton'");
  EXPECT_EQ(err(read_branding(t.db)), "mismatched types: column `primary_color` holds blob, expected text");
}

}  // namespace
}  // namespace kalvoro::db::branding
