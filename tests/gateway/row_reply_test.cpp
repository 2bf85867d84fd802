// A list of table rows is written into its answer straight from each row's fields: the text must be
// the one the row's JSON tree gives, byte for byte, for every kind of member value.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "core/json_write.hpp"
#include "core/record.hpp"
#include "domains/scheduling/appointments.hpp"
#include "gateway/command_binding.hpp"
#include "store/record.hpp"
#include "store/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace kalvoro::main {
namespace {

// Checks that two ways of writing the same row give equal bytes. Random records go through the
// direct writer and through the JSON tree, a short list of appointments goes through the gateway's
// reply, and random SQLite rows are written straight from their columns and again by way of a
// record. The slower route's text is the reference in each test, so no expected JSON is spelled
// out. Both random tests start from a fixed seed, which they print.
#define KALVORO_TEST_SCALAR_FIELDS(F) \
  F(Key, std::string, id)             \
  F(Required, std::string, label)     \
  F(Optional, double, amount)         \
  F(Clearable, std::int64_t, count)   \
  F(Editable, bool, flag)             \
  F(Kept, std::string, note)          \
  F(Output, std::int32_t, small)

// The list member is kept apart from the scalar ones because the table test reuses the scalars
// alone, each in a column of its own.
#define KALVORO_TEST_ROW_FIELDS(F) \
  KALVORO_TEST_SCALAR_FIELDS(F)    \
  F(Clearable, std::vector<std::string>, tags)

struct TestRow {
  KALVORO_ROW(TestRow, "test_rows", KALVORO_TEST_ROW_FIELDS)
};

// The reference text: the whole row becomes a tree before any of it is dumped.
std::string by_tree(const auto& row) { return json::dump(json::encode(row)); }
std::string written(const auto& row) {
  std::string out;
  json::write_record(out, row);
  return out;
}

TEST(RowReply, EveryKindOfValueIsWrittenAsItsTreeWrites) {
  // JSON has no form for NaN or the infinities, so the two writers must agree on what stands in
  // their place.
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // Besides quotes, escapes and control characters, some texts are not valid UTF-8: bytes that
  // never occur in it, a three-byte sequence cut after two, and an overlong zero. Both writers
  // must treat such bytes alike.
  const std::vector<std::string> texts = {"",       "plain",          "quote \" and \\ back",  "line\nbreak\ttab\x01",
                                          "Peña ÁÉ", "\xFF\xFE broken", "half \xE2\x82",         "emoji 🙂 \x7F",
                                          "\xC0\x80 overlong", "</script>"};
  const std::vector<double> numbers = {0.0, -0.0, 0.1, 1e21, 1e-7, 123456789.125, -3.5, 1e308, nan, inf, -inf};
  // The extremes of the 64-bit range lose digits if a writer passes them through a double, which
  // is exact only up to 2^53.
  const std::vector<std::int64_t> counts = {0, -1, std::numeric_limits<std::int64_t>::max(),
                                            std::numeric_limits<std::int64_t>::min()};
  std::mt19937 random(20261221);
  std::printf("seed 20261221\n");
  for (int round = 0; round < 300; ++round) {
    TestRow r;
    r.id = texts[random() % texts.size()];
    r.label = texts[random() % texts.size()];
    // Two rounds in three set the member; in the others it stays as a new record has it, so the
    // unset form of each kind is compared too.
    if (random() % 3) r.amount = numbers[random() % numbers.size()];
    if (random() % 3) r.count = counts[random() % counts.size()];
    if (random() % 3) r.flag = random() % 2 == 0;
    if (random() % 2) r.note = texts[random() % texts.size()];
    // The cast wraps the generator's unsigned 32-bit values, so about half of the numbers are
    // negative.
    if (random() % 2) r.small = static_cast<std::int32_t>(random());
    if (random() % 2) r.tags = std::vector<std::string>{texts[random() % texts.size()], "x"};
    EXPECT_EQ(written(r), by_tree(r)) << "round " << round;
  }
}

TEST(RowReply, AListOfAppointmentsAnswersTheTextOfItsTree) {
  // The rows differ in which members are set, and the third has little more than its id, so unset
  // members are written in a list as well.
  std::vector<db::appointments::Appointment> rows(3);
  rows[0].id = "a1";
  rows[0].patient_id = "p1";
  rows[0].date = "2024-02-29";
  rows[0].service_fee = 300.0;
  rows[0].notes = "Control \"anual\"\n";
  rows[1].id = "a2";
  rows[1].reminder_minutes_before = 1440;
  rows[1].status = "completed";
  rows[2].id = "a3";
  rows[2].service_fee = 0.1;
  // The whole vector is encoded, so the brackets and the commas between rows are part of the
  // comparison.
  const std::string expected = json::dump(json::encode(rows));
  // The reply is given a copy, because the rows are read again below.
  auto reply = binding::encode_reply(std::vector<db::appointments::Appointment>(rows));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  // The reply must carry finished text; without this check the next line would read an empty
  // optional.
  ASSERT_TRUE(reply->text.has_value());
  EXPECT_EQ(*reply->text, expected);
  EXPECT_EQ(written(rows[0]), by_tree(rows[0]));
}

// The same kinds of member kept in a table: each text, number and null as a column holds it.
#define KALVORO_TEST_TABLE_ROW_FIELDS(F) \
  KALVORO_TEST_SCALAR_FIELDS(F)          \
  F(Optional, std::int32_t, level)

struct TestTableRow {
  KALVORO_ROW(TestTableRow, "test_rows", KALVORO_TEST_TABLE_ROW_FIELDS)
};

// The row written from its statement's columns, or the read's error.
std::string from_columns(const db::Statement& st) {
  // On an error the text written so far is dropped and only the message is returned. Both helpers
  // use the same "error: " prefix, so a refused row must give the same error by both routes.
  std::string out;
  auto status = db::write_record_row<TestTableRow>(out, st);
  return status ? out : "error: " + std::string(status.error());
}

// The row read into its record, then written.
std::string through_record(const db::Statement& st) {
  auto rec = db::read_record<TestTableRow>(st);
  return rec ? written(*rec) : "error: " + std::string(rec.error());
}

TEST(RowReply, ARowIsWrittenFromItsColumnsAsItsRecordIsWritten) {
  testing::TempDir dir;
  auto db = db::Connection::open((dir.path() / "rows.db").string());
  ASSERT_TRUE(db) << std::string(db.error());
  // Untyped columns, so that a column may hold any storage class.
  ASSERT_TRUE(db->exec("CREATE TABLE test_rows (id, label, amount, count, flag, note, level)"));
  // This list adds a surrogate encoded as three bytes, which UTF-8 forbids although its bytes have
  // the shape of a valid sequence.
  const std::vector<std::string> texts = {"",         "plain",         "quote \" and \\ back", "line\nbreak\ttab\x01",
                                          "Peña ÁÉ",  "\xFF\xFE broken", "half \xE2\x82",        "emoji 🙂 \x7F",
                                          "\xC0\x80 overlong", "\xED\xA0\x80 surrogate", "</script>"};
  // What a column holds: each storage class, the ones a field refuses included.
  const std::vector<std::string> values = {"NULL", "0", "1", "-7", "2147483648", "0.5", "1e308", "x'00ff'", "'12'", "?"};
  std::mt19937 random(20261229);
  std::printf("seed 20261229\n");
  int refused = 0;
  // One transaction around all rounds spares a commit for each delete and insert.
  ASSERT_TRUE(db->exec("BEGIN"));
  for (int round = 0; round < 400; ++round) {
    ASSERT_TRUE(db->exec("DELETE FROM test_rows"));
    // Mostly well-typed rows, now and then a column of another class.
    auto pick = [&](const std::vector<std::string>& typed) {
      // One pick in eight comes from the mixed list, for instance a blob for a number or
      // 2147483648, one past the largest std::int32_t, for `level`.
      return random() % 8 == 0 ? values[random() % values.size()] : typed[random() % typed.size()];
    };
    // The placeholders follow the column order of CREATE TABLE. The id is always a bound text; the
    // other six columns are picked.
    const std::string sql = fmt::format("INSERT INTO test_rows VALUES (?, {}, {}, {}, {}, {}, {})",
                                        pick({"?"}), pick({"NULL", "0.1", "-3.5", "12", "1e21"}),
                                        pick({"NULL", "0", "-1", "9223372036854775807"}), pick({"NULL", "0", "1", "5"}),
                                        pick({"NULL", "?"}), pick({"NULL", "0", "-2147483648", "2147483647"}));
    auto row = db->prepare(sql);
    ASSERT_TRUE(row) << sql;
    int bound = 0;
    // Binds a random text to each question mark from left to right. No literal in the lists
    // contains one, so the marks found are exactly the statement's parameters.
    for (std::size_t at = 0; (at = sql.find('?', at)) != std::string::npos; ++at)
      row->bind(++bound, texts[random() % texts.size()]);
    ASSERT_TRUE(row->run()) << sql;
    auto st = db->prepare(fmt::format("SELECT {} FROM test_rows", db::record_columns<TestTableRow>()));
    ASSERT_TRUE(st);
    // A failed step and a missing row both count as false here, so the comparison runs only on a
    // row that was read.
    ASSERT_TRUE(st->step().value_or(false));
    const std::string expected = through_record(*st);
    // The record route decides what counts as refused; the direct route must then match its
    // message.
    if (expected.starts_with("error: ")) ++refused;
    EXPECT_EQ(from_columns(*st), expected) << "round " << round << ": " << sql;
  }
  ASSERT_TRUE(db->exec("COMMIT"));
  // Without a refused row, the comparison of errors would have passed without being tried.
  EXPECT_GT(refused, 0) << "no round held a column of a class its field refuses";
}

}  // namespace
}  // namespace kalvoro::main
