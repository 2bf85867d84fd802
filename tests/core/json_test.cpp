// The JSON layer: strict reading, decoding texts, number formatting and the written forms.
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kalvoro::json {
namespace {

// Most record decoding tests use this type. The first four fields are required and version may be
// left out of the object form. In the array form the five fields are read by position, and there
// even version needs its slot, though null fills it.
struct RecordChangeInput {
  std::string entity_type;
  std::string entity_id;
  std::string operation;
  // Takes JSON of any kind, null included, so {"data":null} decodes while an object without the
  // key fails with a missing field error. Keys repeated at any depth inside it still make the
  // decode fail.
  Json data;
  std::optional<std::int64_t> version;
  KALVORO_JSON_RECORD(RecordChangeInput, entity_type, entity_id, operation, data, version)
};

// Mixes two kinds of field that may be left out. Field keeps an absent key apart from an explicit
// null, while std::optional reads both as no value. An update can therefore tell "leave the email
// alone" from "clear it", but cannot do so for permissions.
struct UpdateUserInput {
  Field<std::string> email;
  Field<std::string> staff_id;
  std::optional<std::vector<std::string>> permissions;
  std::optional<bool> is_active;
  KALVORO_JSON_RECORD(UpdateUserInput, email, staff_id, permissions, is_active)
};

struct CardColors {
  std::string patients;
  std::string profit;
  KALVORO_JSON_RECORD(CardColors, patients, profit)
};

// Spells out json_name and json_fields by hand because three fields carry the kDefaulted flag.
// When such a key is missing the member keeps its initializer; a null or a value of the wrong kind
// is still an error, as {"card_colors":null} shows.
struct Settings {
  std::string practice_name;
  double default_tax_rate = 0;
  // These values differ from any used in the inputs, so a test can see that the default survived a
  // decode that never mentioned the key.
  CardColors card_colors{"#111", "#222"};
  std::vector<std::string> tags;
  static constexpr std::string_view json_name = "Settings";
  static constexpr auto json_fields() {
    return std::tuple{field("practice_name", &Settings::practice_name),
                      field("default_tax_rate", &Settings::default_tax_rate, kDefaulted),
                      field("card_colors", &Settings::card_colors, kDefaulted),
                      field("tags", &Settings::tags, kDefaulted)};
  }
};

// The members are in snake case but the JSON keys are in camel case: days_ahead is read from and
// written to daysAhead. Error texts name the camel case key.
struct CamelInput {
  std::string patient_id;
  std::optional<std::uint32_t> days_ahead;
  KALVORO_JSON_RECORD_CAMEL(CamelInput, patient_id, days_ahead)
};

// As wide as the widest records the program declares.
struct Wide {
  std::optional<int> f0;
  std::optional<int> f1;
  std::optional<int> f2;
  std::optional<int> f3;
  std::optional<int> f4;
  std::optional<int> f5;
  std::optional<int> f6;
  std::optional<int> f7;
  std::optional<int> f8;
  std::optional<int> f9;
  std::optional<int> f10;
  std::optional<int> f11;
  std::optional<int> f12;
  std::optional<int> f13;
  std::optional<int> f14;
  std::optional<int> f15;
  std::optional<int> f16;
  std::optional<int> f17;
  std::optional<int> f18;
  std::optional<int> f19;
  std::optional<int> f20;
  std::optional<int> f21;
  std::optional<int> f22;
  std::optional<int> f23;
  std::optional<int> f24;
  std::optional<int> f25;
  std::optional<int> f26;
  std::optional<int> f27;
  std::optional<int> f28;
  std::optional<int> f29;
  std::optional<int> f30;
  std::optional<int> f31;
  std::optional<int> f32;
  std::optional<int> f33;
  std::optional<int> f34;
  std::optional<int> f35;
  std::optional<int> f36;
  std::optional<int> f37;
  std::optional<int> f38;
  std::optional<int> f39;
  // The list sets both the written order and the array positions. A static_assert further down
  // expects 40 entries, f0 to f39, so a member added here has to be counted there too.
  KALVORO_JSON_RECORD(Wide, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39)
};

// With kOmitIfNone an empty optional leaves its key out of the written object; without the flag it
// would be written as null.
struct Sparse {
  std::string id;
  std::optional<std::string> note;
  static constexpr std::string_view json_name = "Sparse";
  static constexpr auto json_fields() {
    return std::tuple{field("id", &Sparse::id), field("note", &Sparse::note, kOmitIfNone)};
  }
};

// One field is enough to check the singular "1 element" in the length error; the other records
// have two or more fields and give the plural.
struct Single {
  std::string only;
  KALVORO_JSON_RECORD(Single, only)
};

// Decodes a parsed value (as command arguments are): texts without positions.
template <class T>
std::string decode_error(std::string_view text) {
  // The whole parsed document goes to decode, not just its value, because the document holds the
  // record of repeated keys that the duplicate field errors rest on. The "parse: " prefix keeps a
  // syntax error in a table entry from passing for a decoding error.
  auto doc = parse(text);
  if (!doc) return "parse: " + doc.error();
  auto r = decode<T>(*doc);
  return r ? std::string("ok") : r.error();
}

// Decodes straight from text: texts with positions.
template <class T>
std::string decode_text_error(std::string_view text) {
  auto r = decode_text<T>(text);
  return r ? std::string("ok") : r.error();
}

// Holds plain pointers to string literals. The comparisons are still by content, because the other
// side of each EXPECT_EQ is a std::string.
struct TextCase {
  const char* text;
  const char* want;  // "ok" or the error text
};

TEST(JsonDecode, RecordTextsTable) {
  // Errors come in reading order: the first bad value or repeat wins, and a missing field is
  // reported when the object has nothing worse. In array form, [1] fails on the type of its first
  // element and not on its length. Too few and too many elements have different texts: 4 elements
  // name the struct and its 5 fields, 6 elements ask for fewer.
  const TextCase cases[] = {
      {R"({"entity_type":"patient","entity_id":"p1","operation":"update","data":{},"version":3})", "ok"},
      {R"({"entity_id":"p1","operation":"update","data":{}})", "missing field `entity_type`"},
      {R"({"entity_type":"patient","operation":"update","data":{}})", "missing field `entity_id`"},
      {R"({"entity_type":"patient","entity_id":"p1","operation":"u"})", "missing field `data`"},
      {R"({"entity_type":"a","entity_type":"b","entity_id":"p1","operation":"u","data":1})",
       "duplicate field `entity_type`"},
      // A field is read as it is met: a bad first value is reported before its repeat.
      {R"({"entity_type":1,"entity_type":"b"})", "invalid type: integer `1`, expected a string"},
      // A repeat is reported where it stands, before later problems.
      {R"({"entity_type":"a","entity_type":"b","entity_id":5})", "duplicate field `entity_type`"},
      {R"({"entity_type":"a","entity_id":5,"entity_type":"b"})", "invalid type: integer `5`, expected a string"},
      // Repeated unknown keys are skipped like any unknown key.
      {R"({"x":1,"x":[2],"entity_type":"a","entity_id":"b","operation":"c","data":null})", "ok"},
      {R"({"entity_type":null,"entity_id":"b","operation":"c","data":1})", "invalid type: null, expected a string"},
      {R"({"entity_type":"a","entity_id":"b","operation":"c","data":1,"version":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"entity_type":"a","entity_id":"b","operation":"c","data":1,"version":"3"})",
       "invalid type: string \"3\", expected i64"},
      {R"({"entity_type":"a","entity_id":"b","operation":"c","data":1,"version":null})", "ok"},
      {R"({"entity_type":"a","entity_id":"b","operation":"c","data":{"k":1,"k":2}})", "duplicate field `k`"},
      {R"({"entity_type":"a","entity_id":"b","operation":"c","data":[{"k":{"z":1,"z":1}}]})", "duplicate field `z`"},
      // The repeat is found wherever its object stands, also when members follow it.
      {R"({"data":{"k":1,"k":2},"entity_type":"a","entity_id":"b","operation":"c"})", "duplicate field `k`"},
      {R"({"data":{"w":{"k":1,"k":2},"v":1},"entity_type":"a","entity_id":"b","operation":"c"})", "duplicate field `k`"},
      {R"(["a","b","c",{},1])", "ok"},
      {R"(["a","b","c",{},null])", "ok"},
      {R"(["a","b"])", "invalid length 2, expected struct RecordChangeInput with 5 elements"},
      {R"(["a","b","c",{}])", "invalid length 4, expected struct RecordChangeInput with 5 elements"},
      {R"(["a","b","c",{},1,2])", "invalid length 6, expected fewer elements in array"},
      {R"([1])", "invalid type: integer `1`, expected a string"},
      {R"("str")", "invalid type: string \"str\", expected struct RecordChangeInput"},
      {R"(5)", "invalid type: integer `5`, expected struct RecordChangeInput"},
      {R"(null)", "invalid type: null, expected struct RecordChangeInput"},
      {R"(true)", "invalid type: boolean `true`, expected struct RecordChangeInput"},
  };
  // Streaming the input text into the check names the failing table row.
  for (const auto& c : cases) EXPECT_EQ(decode_error<RecordChangeInput>(c.text), c.want) << c.text;
}

TEST(JsonDecode, NestedRecordsDefaultsAndOneFieldRecords) {
  // Only practice_name is required, so ["A"] is a complete array form and [] fails at length 0.
  // CardColors has no defaulted fields, so once its key is given both colours must be there. Keys
  // match by exact case: Practice_name counts as unknown and the real field as missing.
  const TextCase cases[] = {
      {R"({"practice_name":"A"})", "ok"},
      {R"({"practice_name":"A","card_colors":{"patients":"#1"}})", "missing field `profit`"},
      {R"({"practice_name":"A","card_colors":"red"})", "invalid type: string \"red\", expected struct CardColors"},
      {R"({"practice_name":"A","card_colors":["#1"]})", "invalid length 1, expected struct CardColors with 2 elements"},
      {R"({"practice_name":"A","card_colors":null})", "invalid type: null, expected struct CardColors"},
      {R"({"practice_name":"A","default_tax_rate":"16"})", "invalid type: string \"16\", expected f64"},
      {R"({"practice_name":"A","tags":{}})", "invalid type: map, expected a sequence"},
      {R"({"practice_name":"A","tags":["x",1]})", "invalid type: integer `1`, expected a string"},
      {R"(["A"])", "ok"},
      {R"([])", "invalid length 0, expected struct Settings with 4 elements"},
      {R"({"Practice_name":"A"})", "missing field `practice_name`"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error<Settings>(c.text), c.want) << c.text;

  // An integer in the text is accepted for a double field, so 16 becomes 16.0; the string "16" in
  // the table above is not converted.
  const auto s = decode_text<Settings>(R"({"practice_name":"A","default_tax_rate":16})").value();
  EXPECT_EQ(s.default_tax_rate, 16.0);
  EXPECT_EQ(s.card_colors.patients, "#111");  // default kept
  EXPECT_EQ(decode_error<Single>(R"([])"), "invalid length 0, expected struct Single with 1 element");
}

TEST(JsonDecode, AbsentNullAndValueStayApart) {
  const auto absent = decode_text<UpdateUserInput>(R"({})").value();
  EXPECT_TRUE(absent.email.absent());
  EXPECT_FALSE(absent.permissions);
  // The same null gives two results: email records that a null was sent, while permissions ends up
  // just as if its key were absent.
  const auto nulled = decode_text<UpdateUserInput>(R"({"email":null,"permissions":null})").value();
  EXPECT_TRUE(nulled.email.is_null());
  // A null counts as present, so present() alone does not promise that there is a value to
  // dereference.
  EXPECT_TRUE(nulled.email.present());
  // For an explicit null this gives nothing, so code that must recognise a request to clear the
  // field has to ask is_null() instead.
  EXPECT_FALSE(nulled.email.value_or_none());
  const auto given = decode_text<UpdateUserInput>(R"({"email":"a@b.c","is_active":false})").value();
  // An ASSERT and not an EXPECT, because the next line dereferences the field and must not run
  // when it holds no value.
  ASSERT_TRUE(given.email.has_value());
  EXPECT_EQ(*given.email, "a@b.c");
  // Compares the optional itself with false. An empty optional is not equal to false, so this also
  // proves that the value was set.
  EXPECT_EQ(given.is_active, false);
  EXPECT_EQ(decode_error<UpdateUserInput>(R"({"email":"a","email":"b"})"), "duplicate field `email`");
  EXPECT_EQ(decode_error<UpdateUserInput>(R"({"is_active":1})"), "invalid type: integer `1`, expected a boolean");
  // Tri-state fields may be left out of the array form; optional ones need their value.
  // The count named is the position of the first field the array had to reach.
  EXPECT_EQ(decode_error<UpdateUserInput>(R"([null])"), "invalid length 2, expected struct UpdateUserInput with 4 elements");
  // Null fills every slot here. In the shorter [null] above, element 0 goes to email, staff_id at
  // index 1 may be missing, and permissions at index 2 is the first field that needs a value. That
  // is why the text says length 2 for an array of one element.
  EXPECT_EQ(decode_error<UpdateUserInput>(R"([null,null,null,null])"), "ok");
}

TEST(JsonDecode, CamelCaseKeys) {
  const auto v = decode_text<CamelInput>(R"({"patientId":"p","daysAhead":7})").value();
  EXPECT_EQ(v.patient_id, "p");
  EXPECT_EQ(v.days_ahead, 7u);
  // The snake case spelling is not accepted as a second name. It is skipped as an unknown key,
  // which leaves patientId missing.
  EXPECT_EQ(decode_error<CamelInput>(R"({"patient_id":"p"})"), "missing field `patientId`");
  EXPECT_EQ(decode_error<CamelInput>(R"({"patientId":"p","patientId":"q"})"), "duplicate field `patientId`");
  EXPECT_EQ(dump(encode(v)), R"({"patientId":"p","daysAhead":7})");
  EXPECT_EQ(camel_case("last_modified_device"), "lastModifiedDevice");
  // A leading underscore stays and does not turn the next letter into a capital; only underscores
  // between words are folded.
  EXPECT_EQ(camel_case("_private"), "_private");
  EXPECT_TRUE(key_matches("lastModifiedDevice", "last_modified_device", true));
  // The whole key has to match. This one stops short of the declared name and the next one runs
  // past it, so a comparison that ends with the shorter of the two would wrongly accept one of
  // them.
  EXPECT_FALSE(key_matches("lastModified", "last_modified_device", true));
  EXPECT_FALSE(key_matches("lastModifiedDeviceX", "last_modified_device", true));
}

TEST(JsonDecode, NumbersTable) {
  struct Case {
    const char* text;
    // A pointer to one instantiation of decode_error lets a single table cover many target types,
    // each row choosing its own.
    std::string (*run)(std::string_view);
    const char* want;
  };
  // The wording depends on what went wrong. An integer outside the target's range is an "invalid
  // value": 256 for u8, whose top is 255, or -1 for u64. A value of another kind is an "invalid
  // type", and that includes 2.0 for u64: a number written with a point or exponent counts as
  // floating point even when it is whole, so 1e3 is refused and shown as 1000.0.
  const Case cases[] = {
      {"255", &decode_error<std::uint8_t>, "ok"},
      {"256", &decode_error<std::uint8_t>, "invalid value: integer `256`, expected u8"},
      {"-1", &decode_error<std::uint64_t>, "invalid value: integer `-1`, expected u64"},
      {"18446744073709551615", &decode_error<std::uint64_t>, "ok"},
      {"9223372036854775807", &decode_error<std::int64_t>, "ok"},
      {"9223372036854775808", &decode_error<std::int64_t>, "invalid value: integer `9223372036854775808`, expected i64"},
      {"-9223372036854775808", &decode_error<std::int64_t>, "ok"},
      {"2147483648", &decode_error<std::int32_t>, "invalid value: integer `2147483648`, expected i32"},
      {"-2147483649", &decode_error<std::int32_t>, "invalid value: integer `-2147483649`, expected i32"},
      {"2.0", &decode_error<std::uint64_t>, "invalid type: floating point `2.0`, expected u64"},
      {"1e3", &decode_error<std::int64_t>, "invalid type: floating point `1000.0`, expected i64"},
      {"true", &decode_error<std::int32_t>, "invalid type: boolean `true`, expected i32"},
      {"16", &decode_error<double>, "ok"},
      {"-0.5", &decode_error<double>, "ok"},
      {"\"16\"", &decode_error<double>, "invalid type: string \"16\", expected f64"},
      {"null", &decode_error<double>, "invalid type: null, expected f64"},
      {"[]", &decode_error<float>, "invalid type: sequence, expected f32"},
      {"{}", &decode_error<std::string>, "invalid type: map, expected a string"},
      {"[]", &decode_error<std::map<std::string, int>>, "invalid type: sequence, expected a map"},
      {R"({"a":1,"a":2})", &decode_error<std::map<std::string, int>>, "duplicate field `a`"},
      {R"({"a":1,"b":"x"})", &decode_error<std::map<std::string, int>>, "invalid type: string \"x\", expected i32"},
      {"[1,300]", &decode_error<std::vector<std::uint8_t>>, "invalid value: integer `300`, expected u8"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(c.text), c.want) << c.text;
  EXPECT_EQ(decode_text<double>("16").value(), 16.0);
  // 18446744073709551615 is 2^64 - 1, which a double cannot hold exactly. The decoded value and
  // the literal both round to 2^64, so they compare equal.
  EXPECT_EQ(decode_text<double>("18446744073709551615").value(), 18446744073709551615.0);
}

TEST(JsonDecode, StringsInErrorTextsAreQuotedAndEscaped) {
  EXPECT_EQ(decode_error<int>(R"("a\"b\\c\nd\u0001é")"),
            "invalid type: string \"a\\\"b\\\\c\\nd\\u{1}é\", expected i32");
}

enum class Operation { Create, Update, Delete };
}  // namespace

// A template specialization has to stand in a namespace that encloses the primary template. The
// unnamed namespace is closed before this and opened again after it, since specializing from
// inside it would not compile.
template <>
struct EnumTexts<Operation> {
  // The order of the pairs is the order in which the error text lists the variants. Keep the 3 in
  // step with the entries: a larger number would still compile and leave pairs with empty texts.
  // The doubled braces are for std::array and the plain array inside it.
  static constexpr std::array<std::pair<Operation, std::string_view>, 3> values{
      {{Operation::Create, "create"}, {Operation::Update, "update"}, {Operation::Delete, "delete"}}};
};

namespace {

TEST(JsonDecode, TextEnums) {
  EXPECT_EQ(decode_text<Operation>(R"("update")").value(), Operation::Update);
  // Variant texts are compared with their case, so "Update" does not match "update".
  EXPECT_EQ(decode_error<Operation>(R"("Update")"),
            "unknown variant `Update`, expected one of `create`, `update`, `delete`");
  EXPECT_EQ(decode_error<Operation>("1"), "invalid type: integer `1`, expected string or map");
  EXPECT_EQ(dump(encode(Operation::Delete)), R"("delete")");
  EXPECT_EQ(to_text(Operation::Create), "create");
  // The wording changes with the number of variants: three or more read "one of", two are joined
  // by "or", one stands alone, and an empty list gets a text of its own. The next checks go
  // through the smaller counts.
  const std::string_view two[] = {"a", "b"};
  EXPECT_EQ(unknown_variant("c", two), "unknown variant `c`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant("c", std::span<const std::string_view>(two, 1)), "unknown variant `c`, expected `a`");
  EXPECT_EQ(unknown_variant("c", {}), "unknown variant `c`, there are no variants");
}

TEST(JsonArgs, CommandArgumentTexts) {
  const auto run = [](std::string_view text) -> std::string {
    auto doc = parse(text);
    if (!doc) return "parse: " + doc.error();
    // The names in braces pair up by position with the template types: "id" is read as a string,
    // "input" as UpdateUserInput and "limit" as an optional integer. Changing the order of one
    // list means changing the other.
    auto r = decode_args<std::string, UpdateUserInput, std::optional<std::int32_t>>("update_user", *doc,
                                                                                   {"id", "input", "limit"});
    return r ? std::string("ok") : r.error();
  };
  // Arguments are checked in the order of the name list, not in the order of the JSON, so
  // {"input":5} complains about the missing id before it looks at input. A missing optional
  // argument is fine and unknown keys are ignored. Arguments that are null as a whole act like an
  // object without keys.
  const TextCase cases[] = {
      {R"({"id":"u1","input":{}})", "ok"},
      {R"({"id":"u1","input":{},"limit":null})", "ok"},
      {R"({"id":"u1","input":{},"unknown":[1]})", "ok"},
      {R"({})", "invalid args `id` for command `update_user`: command update_user missing required key id"},
      {R"({"input":5})", "invalid args `id` for command `update_user`: command update_user missing required key id"},
      {R"({"id":"u1"})", "invalid args `input` for command `update_user`: command update_user missing required key input"},
      {R"({"id":5,"input":{}})", "invalid args `id` for command `update_user`: invalid type: integer `5`, expected a string"},
      {R"({"id":null,"input":{}})", "invalid args `id` for command `update_user`: invalid type: null, expected a string"},
      {R"({"id":"u1","input":{"email":"a","email":"b"}})",
       "invalid args `input` for command `update_user`: duplicate field `email`"},
      {R"({"id":"u1","input":[]})",
       "invalid args `input` for command `update_user`: invalid length 2, expected struct UpdateUserInput with 4 elements"},
      {R"({"id":"u1","input":"x"})",
       "invalid args `input` for command `update_user`: invalid type: string \"x\", expected struct UpdateUserInput"},
      {R"({"id":"u1","input":{},"limit":1.5})",
       "invalid args `limit` for command `update_user`: invalid type: floating point `1.5`, expected i32"},
      {R"({"id":"u1","id":"u2","input":{}})", "invalid args `id` for command `update_user`: duplicate field `id`"},
      {R"(null)", "invalid args `id` for command `update_user`: command update_user missing required key id"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.text), c.want) << c.text;

  auto doc = parse(R"({"id":"u1","input":{"email":null,"is_active":true},"limit":20})").value();
  auto args = decode_args<std::string, UpdateUserInput, std::optional<std::int32_t>>("update_user", doc,
                                                                                     {"id", "input", "limit"});
  ASSERT_TRUE(args);
  // Binds references to the decoded tuple, in the order of the template types, so args has to stay
  // alive while these names are used.
  auto& [id, input, limit] = *args;
  EXPECT_EQ(id, "u1");
  EXPECT_TRUE(input.email.is_null());
  EXPECT_TRUE(input.staff_id.absent());
  EXPECT_EQ(limit, 20);
  EXPECT_EQ(invalid_args("cmd", "name", "detail"), "invalid args `name` for command `cmd`: detail");
  // A command without parameters accepts the same document although it holds id, input and limit,
  // because keys that nobody asked for are not errors.
  auto none = decode_command_arguments<>("get_users", doc, {});
  EXPECT_TRUE(none);
  // The parsed document is a temporary that is gone at the end of this statement, while the error
  // is read on the next one. The error text must therefore not point into the document.
  auto bad = decode_command_arguments<RecordChangeInput>("record_sync_change", parse(R"({"input":[1]})").value(),
                                                         {"input"});
  EXPECT_EQ(bad.error(), "invalid args `input` for command `record_sync_change`: invalid type: integer `1`, expected a string");
  // The first field of RecordChangeInput is required, so the empty array fails at length 0. For
  // UpdateUserInput the same [] is reported as length 2, because its two leading fields may be
  // missing.
  auto short_input = decode_command_arguments<RecordChangeInput>("record_sync_change", parse(R"({"input":[]})").value(),
                                                                 {"input"});
  EXPECT_EQ(short_input.error(),
            "invalid args `input` for command `record_sync_change`: invalid length 0, expected struct RecordChangeInput "
            "with 5 elements");
}

TEST(JsonParse, SyntaxErrorTextsTable) {
  // Columns count from 1 and point at the offending character: in [1,] it is the bracket at column
  // 4. When the text ends too early, the column is the number of characters already read on that
  // line, so empty text gives column 0, and so does text that ends right after a newline.
  const TextCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} []", "trailing characters at line 1 column 4"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1] null", "trailing characters at line 1 column 5"},
      {"12x", "trailing characters at line 1 column 3"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 10"},
      {"tru", "expected ident at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"1.", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"{\n  \"a\": [1,\n", "EOF while parsing a value at line 3 column 0"},
      {"{\n  \"a\": x}", "expected value at line 2 column 8"},
      {"[1]\n", "ok"},
      {" {\"a\" : [ 1 , 2 ] } ", "ok"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.want) << c.text;
  }
}

TEST(JsonDecodeText, ErrorsCarryTheirPosition) {
  // A wrong scalar is placed at its last character: in {"entity_type":1} the 1 is the 16th. A
  // missing field is placed at the closing brace, since only there is it certain: column 19 in the
  // second row. A repeated key is placed at its closing quote, and a map in the wrong place at its
  // opening brace.
  const TextCase cases[] = {
      {R"({"entity_type":1})", "invalid type: integer `1`, expected a string at line 1 column 16"},
      {R"({"entity_type":"a"})", "missing field `entity_id` at line 1 column 19"},
      {"{\n  \"entity_type\": \"a\",\n  \"entity_type\": \"b\"\n}", "duplicate field `entity_type` at line 3 column 15"},
      {"[\n\"a\"\n]", "invalid length 1, expected struct RecordChangeInput with 5 elements at line 3 column 1"},
      {R"({"entity_type":"a","entity_id":"b","operation":"c","data":{"x":{"y":1,"y":2}}})",
       "duplicate field `y` at line 1 column 73"},
      {R"({"entity_type":"a","entity_id":"b","operation":"c","data":0,"version":{"v":1}})",
       "invalid type: map, expected i64 at line 1 column 71"},
      {"[\"a\",", "EOF while parsing a value at line 1 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_text_error<RecordChangeInput>(c.text), c.want) << c.text;
  // Decoding an already parsed value names no position.
  auto doc = parse(R"({"entity_type":1})").value();
  EXPECT_EQ(decode<RecordChangeInput>(doc).error(), "invalid type: integer `1`, expected a string");
}

TEST(JsonParse, NestingLimit) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 127 nested arrays are the deepest accepted. With 128, the error stands at column 128, which is
  // the opening bracket that goes one too far.
  EXPECT_TRUE(parse(nested(127)));
  auto deep = parse(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 128");
  // Depth counts inside skipped repeats too.
  std::string skipped = "{\"a\":1,\"a\":" + nested(127) + "}";
  // The enclosing object takes one level itself: 1 + 127 = 128 is over the limit, while 1 + 126 =
  // 127 on the next line just fits. The inner value belongs to a repeated key and is dropped, yet
  // it is still measured.
  EXPECT_FALSE(parse(skipped));
  EXPECT_TRUE(parse("{\"a\":1,\"a\":" + nested(126) + "}"));
}

TEST(JsonSplitMembers, ValuesComeBackAsWrittenAndEnvelopesAreChecked) {
  struct Case {
    // Owns its text, unlike TextCase, because one of the inputs is built at run time.
    std::string text;
    std::vector<std::pair<std::string, std::string>> members;  // empty with an error
    std::string error;
  };
  // Far deeper than the 127 levels that parse accepts, so splitting has to get through a value
  // without building it or spending a stack frame on each bracket.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const Case cases[] = {
      {R"({})", {}, ""},
      {R"( { "id" : 7 , "cmd":"x", "args" : { "a" : [1, "}"] , "b":"\"{" } } )",
       {{"id", "7"}, {"cmd", R"("x")"}, {"args", R"({ "a" : [1, "}"] , "b":"\"{" })"}}, ""},
      {R"({"a\u0062":null,"n":-1.5e3,"t":true})", {{"ab", "null"}, {"n", "-1.5e3"}, {"t", "true"}}, ""},
      // Depth is the reader's business, not this one's: a deep value passes through whole.
      {"{\"args\":" + deep + "}", {{"args", deep}}, ""},
      {R"({"cmd":"a","cmd":"b"})", {}, "duplicate field `cmd` at line 1 column 16"},
      {R"({"a":{"b":[}})", {}, "mismatched bracket at line 1 column 12"},
      {R"({"a":[1,2})", {}, "mismatched bracket at line 1 column 10"},
      {R"({"a":"open})", {}, "EOF while parsing a string at line 1 column 11"},
      {R"({"a":1 "b":2})", {}, "expected `,` or `}` at line 1 column 8"},
      {R"({"a" 1})", {}, "expected `:` at line 1 column 6"},
      {R"({a:1})", {}, "key must be a string at line 1 column 2"},
      {R"([1])", {}, "expected an object at line 1 column 1"},
      {R"({"a":1} x)", {}, "trailing characters at line 1 column 9"},
      {R"({"a":})", {}, "expected value at line 1 column 6"},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters because the deep case is more than 200,000 characters long and would
    // flood the failure output.
    SCOPED_TRACE(c.text.substr(0, 80));
    auto got = split_members(c.text);
    // An empty error text marks a row that must succeed. Rows with an error leave members empty,
    // and the continue keeps them away from the comparison below.
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& m : *got) seen.emplace_back(m.key, std::string(m.text));
    EXPECT_EQ(seen, c.members);
  }
}

TEST(JsonParse, RepeatsKeepTheFirstValueAndAreRecorded) {
  auto doc = parse(R"({"a":1,"b":{"c":2,"c":{"d":[1,2]},"e":3},"a":[9]})").value();
  // The later values for a and c are dropped whole, nested contents included, and the kept members
  // stay in their original order.
  EXPECT_EQ(dump(doc.value()), R"({"a":1,"b":{"c":2,"e":3}})");
  // The pointer has to be checked first because the following lines dereference it; a null result
  // would otherwise crash the test run.
  ASSERT_NE(doc.duplicates_of(doc.value()), nullptr);
  EXPECT_EQ(doc.duplicates_of(doc.value())->front().key, "a");
  // before tells how many kept members precede the repeat. The outer object has kept a and b when
  // the second a arrives, which gives 2; the inner one has kept only c, which gives 1.
  EXPECT_EQ(doc.duplicates_of(doc.value())->front().before, 2u);
  EXPECT_EQ(doc.duplicates_of(doc.value()["b"])->front().before, 1u);
  EXPECT_EQ(Node(doc).first_duplicate_within()->key, "a");
  EXPECT_EQ(Node(doc.value()["b"], &doc).first_duplicate_within()->key, "c");

  // Large objects switch to a hashed key set; repeats are still found.
  std::string big = "{";
  for (int i = 0; i < 100; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Repeats a key from the middle of k0 to k99 with another value. The size must stay 100 and k42
  // must still be 42, not 0.
  big += "\"k42\":0}";
  auto bigdoc = parse(big).value();
  EXPECT_EQ(bigdoc.value().size(), 100u);
  EXPECT_EQ(bigdoc.value()["k42"], 42);
  EXPECT_EQ(bigdoc.duplicates_of(bigdoc.value())->front().key, "k42");
}

TEST(JsonNumbers, ShortestRoundTripWithPointZero) {
  // Plain notation is used from 1e-5 up to but not including 1e16, with exponents outside that
  // range: 0.00001 stays plain and 0.000001 becomes 1e-6. Whole numbers in plain form get ".0" so
  // that they read back as floating point. 9007199254740993 is 2^53 + 1, which a double cannot
  // hold, so the literal is already ...992 before it is formatted.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {16.0, "16.0"},
      {100.0, "100.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {1e16, "1e16"},
      {1.2345e16, "1.2345e16"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {12.34, "12.34"},
  };
  for (auto [v, want] : cases) {
    EXPECT_EQ(format_double(v), want) << want;
    // -0.0 and 0.0 compare equal, so the round trip could not notice a lost sign. The text check
    // above is the one that covers it.
    if (std::string_view(want) == "-0.0") continue;
    EXPECT_EQ(std::strtod(format_double(v).c_str(), nullptr), v) << want;
  }
  // JSON has no way to write NaN or infinity, so both become null. Such a value does not survive a
  // round trip: decoding null as a double is an error.
  EXPECT_EQ(format_double(std::nan("")), "null");
  EXPECT_EQ(format_double(std::numeric_limits<double>::infinity()), "null");
  // The plain form spells out all the digits where format_double would switch to an exponent:
  // 1.5e-7 becomes 0.00000015.
  EXPECT_EQ(format_double_plain(1e21), "1000000000000000000000.0");
  EXPECT_EQ(format_double_plain(1.5e-7), "0.00000015");
  EXPECT_EQ(format_double_plain(2.0), "2.0");
}

TEST(JsonWrite, ReleasingWriterGivesTheSameTextAndFreesTheValue) {
  const Json values[] = {
      nullptr, true, 5, -2.5, "t\u00e9xt\n", Json::array(), Json::object(),
      Json::parse(R"([{"b":1,"a":[1,2.0,"x",{"z":null}]},[],{},[[["deep"]]]])"),
      Json::parse(R"({"patients":[{"id":"p1","name":"Ana"},{"id":"p2","name":"Bo"}],"total":2})"),
  };
  for (const auto& v : values) {
    // The writer uses up its argument and leaves it null, so it works on a copy while v stays
    // whole for the expected text.
    Json copy = v;
    EXPECT_EQ(dump_releasing(copy), dump(v)) << dump(v);
    EXPECT_TRUE(copy.is_null());
  }
}

TEST(JsonWrite, CompactOrderedAndCanonicalTexts) {
  Json v = Json::object();
  v["b"] = 1;
  v["a"] = {{"d", Json::array({1.0, Json{{"z", nullptr}, {"y", 2}}})}, {"c", "x"}};
  // Becomes null in the tree or in the text; either way both written forms below show null.
  v["n"] = number(std::nan(""));
  v["f"] = 16.0;
  v["i"] = -3;
  // A C++ hex escape takes in every hex digit that follows it. It ends after \x01 here only
  // because é is not one; a letter such as a or b in that place would change the character.
  v["s"] = "q\"\\\n\x01é";
  EXPECT_EQ(dump(v), R"({"b":1,"a":{"d":[1.0,{"z":null,"y":2}],"c":"x"},"n":null,"f":16.0,"i":-3,"s":"q\"\\\n\u0001é"})");
  // Keys are sorted at every depth, so the object inside the array goes from z, y to y, z. Array
  // elements keep their order, since there the order carries meaning.
  EXPECT_EQ(canonical(v),
            R"({"a":{"c":"x","d":[1.0,{"y":2,"z":null}]},"b":1,"f":16.0,"i":-3,"n":null,"s":"q\"\\\n\u0001é"})");
  EXPECT_EQ(dump(Json(std::numeric_limits<double>::infinity())), "null");
  // The byte FF can never occur in UTF-8. It is written as the replacement character U+FFFD, bytes
  // EF BF BD, so the output remains valid text instead of the write failing.
  EXPECT_EQ(dump(Json("bad\xff")), "\"bad\xEF\xBF\xBD\"");
  EXPECT_EQ(dump(Json::array()), "[]");
  EXPECT_EQ(dump(Json::object()), "{}");
  // Two spaces for each level, and empty containers stay on one line as {}.
  EXPECT_EQ(dump_pretty(Json{{"a", Json::array({1, 2})}, {"b", Json::object()}}),
            "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}");
  // Key order of the canonical text is byte order (upper case before lower, "é" after "z").
  EXPECT_EQ(canonical(Json{{"é", 1}, {"z", 2}, {"Z", 3}, {"a", 4}}), "{\"Z\":3,\"a\":4,\"z\":2,\"é\":1}");
  // Canonical text does not depend on the order the keys were made in.
  EXPECT_EQ(canonical(parse(R"({"x":{"b":1,"a":2},"w":[]})").value().value()),
            canonical(parse(R"({"w":[],"x":{"a":2,"b":1}})").value().value()));
}

TEST(JsonWrite, WideRecordsAndOmittedNones) {
  static_assert(std::tuple_size_v<decltype(Wide::json_fields())> == 40);
  // Gives only the first and the last field, so the checks show that both ends of the 40-entry
  // list are wired to their own keys and that the ones between are left empty.
  const auto w = decode_text<Wide>(R"({"f0":1,"f39":39})").value();
  EXPECT_EQ(w.f39, 39);
  const std::string text = encode_text(w);
  EXPECT_TRUE(text.starts_with(R"({"f0":1,"f1":null,)")) << text;
  EXPECT_TRUE(text.ends_with(R"("f38":null,"f39":39})")) << text;
  EXPECT_EQ(encode_text(Sparse{"a", std::nullopt}), R"({"id":"a"})");
  EXPECT_EQ(encode_text(Sparse{"a", "n"}), R"({"id":"a","note":"n"})");
}

TEST(JsonWrite, RecordsInDeclarationOrderAndMapsSorted) {
  // The record macro has to leave the struct an aggregate, or this list of member values in
  // declaration order would no longer compile.
  RecordChangeInput r{"patient", "p1", "update", Json{{"k", 1.5}}, std::nullopt};
  EXPECT_EQ(encode_text(r),
            R"({"entity_type":"patient","entity_id":"p1","operation":"update","data":{"k":1.5},"version":null})");
  UpdateUserInput u;
  // Asks for null explicitly; the next line shows the other way to fill a Field, by assigning a
  // plain value.
  u.email = Field<std::string>::null();
  u.staff_id = std::string("s1");
  EXPECT_EQ(encode_text(u), R"({"email":null,"staff_id":"s1","permissions":null,"is_active":null})");
  // std::map sorts its keys by byte, so the capital in Alpha puts it ahead of beta. The values
  // follow the number rules above: 1 is written as 1.0 and NaN as null.
  std::map<std::string, double> m{{"zeta", 1}, {"Alpha", 2.5}, {"beta", std::nan("")}};
  EXPECT_EQ(encode_text(m), R"({"Alpha":2.5,"beta":null,"zeta":1.0})");
  // Written records read back equal.
  const auto back = decode_text<RecordChangeInput>(encode_text(r)).value();
  EXPECT_EQ(back.entity_id, "p1");
  EXPECT_EQ(back.data, r.data);
  // The empty version was written as null, and reading null into an optional gives an empty one
  // again, so nothing is lost on the way.
  EXPECT_FALSE(back.version);
}

}  // namespace
}  // namespace kalvoro::json
