// A snapshot row read straight from its text: every row it reads is one the whole-document reader
// takes, with the same id, stamps, times and values of the same kinds; the rows the export writes
// are of that form.
#include "replication/snapshot_plain_row.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "replication/merge.hpp"
#include "replication/wire_messages.hpp"

namespace kalvoro::local_sync {
namespace {

// Pieces of texts, numbers and other values, plain and not, valid and not.
const std::vector<std::string> kStringBodies = {
    "Ana", "", "a b", "é", "€uro", "😀", "\\n", "\\\"", "\\\\", "\\/", "\\t\\b\\f\\r", "\\u00e9", "\\ud83d\\ude00",
    "\\ud800", "\xC0\x80", "\xED\xA0\x80", "\xF5", "\xE2\x82", "\x01", "\t", "\\x", "\\", "0", "2026-01-05 09:00:00"};
const std::vector<std::string> kNumbers = {
    "0", "-0", "12", "-12", "007", "1.5", "-0.25", "1.", ".5", "1e3", "1E-2", "123456789012345678",
    "12345678901234567", "-12345678901234567", "99999999999999999999", "0.1000000000000001", "1e999", "-", "+1",
    "0x10", "1.2.3", "61.5", "0.30000000000000004", "-0.0", "18446744073709551615", "18446744073709551616",
    "9223372036854775807", "-9223372036854775808", "-9223372036854775809", "2.2250738585072011e-308",
    "0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001",
    "123456789012345678901234567890.123456789012345678901234567890"};
const std::vector<std::string> kOthers = {"true", "false", "null", "tru", "nul", "[1,2]", "{\"a\":1}", "[]", "{}", ""};
const std::vector<std::string> kColumns = {"id", "first_name", "notes", "weight", "is_deleted", "a\\u0062", "ü",
                                           "quantity", "x y"};

struct Maker {
  std::mt19937_64 rng;
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }
  std::string space() { return chance(10) ? std::string(" \n\t\r").substr(pick(4), 1) : ""; }
  std::string string() {
    std::string body;
    for (std::size_t n = pick(3) + (chance(70) ? 0 : 1); n > 0; --n)
      body += chance(90) ? kStringBodies[pick(4)] : kStringBodies[pick(kStringBodies.size())];
    return chance(3) ? body : "\"" + body + "\"";
  }
  std::string value() {
    if (chance(50)) return string();
    if (chance(70)) return kNumbers[pick(kNumbers.size())];
    return kOthers[pick(kOthers.size())];
  }
  std::string object(std::vector<std::string> members) {
    std::shuffle(members.begin(), members.end(), rng);
    if (!members.empty() && chance(4)) members.push_back(members[pick(members.size())]);
    if (!members.empty() && chance(4)) members.erase(members.begin() + static_cast<long>(pick(members.size())));
    std::string out = space() + "{";
    for (std::size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + space() + members[i] + space();
    return out + (chance(2) ? ",}" : "}") + space();
  }
  std::string member(std::string_view key, const std::string& value) {
    return fmt::format("\"{}\"{}:{}{}", key, space(), space(), value);
  }
  std::string stamp() {
    std::vector<std::string> m{member("updated_at", chance(95) ? string() : value()),
                               member("device_id", chance(95) ? string() : value())};
    if (chance(5)) m.push_back(member("other", value()));
    return object(std::move(m));
  }
  std::string row() {
    std::vector<std::string> data;
    for (std::size_t n = pick(7); n > 0; --n) data.push_back(member(kColumns[pick(kColumns.size())], value()));
    std::vector<std::string> stamps;
    for (std::size_t n = pick(4); n > 0; --n) stamps.push_back(member(kColumns[pick(kColumns.size())], stamp()));
    std::vector<std::string> top{member("id", chance(95) ? string() : value()),
                                 member("data", chance(97) ? object(std::move(data)) : value()),
                                 member("field_timestamps", chance(97) ? object(std::move(stamps)) : value()),
                                 member("created_at", string()), member("updated_at", string())};
    if (chance(5)) top.push_back(member(chance(50) ? "extra" : "i\\u0064", value()));
    return object(std::move(top)) + (chance(2) ? "x" : "");
  }
};

TEST(SnapshotPlainRow, EveryRowItReadsTheWholeDocumentReaderReadsTheSame) {
  const auto seed = std::random_device{}();
  std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
  Maker make{std::mt19937_64(seed)};
  std::size_t plain = 0, refused = 0, left = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string text = make.row();
    const auto fast = read_plain_row(text);
    auto full = read_record_once<EntitySnapshot>(text);
    if (!full) ++refused;
    if (!fast) {
      left += full.has_value();
      continue;
    }
    ++plain;
    ASSERT_TRUE(full.has_value()) << "read as plain, refused by the reader (" << full.error() << "): " << text;
    EXPECT_EQ(fast->row.id, full->id) << text;
    EXPECT_EQ(fast->row.created_at, full->created_at) << text;
    EXPECT_EQ(fast->row.updated_at, full->updated_at) << text;
    EXPECT_EQ(fast->row.field_timestamps, full->field_timestamps) << text;
    const nlohmann::json data = sorted_value(std::move(full->data.value));
    ASSERT_TRUE(data.is_object()) << text;
    ASSERT_EQ(fast->values.size(), data.size()) << text;
    for (const auto& [key, value] : fast->values) {
      auto it = data.find(key);
      ASSERT_NE(it, data.end()) << key << " in " << text;
      EXPECT_EQ(value.type(), it->type()) << key << " in " << text;
      EXPECT_EQ(value.dump(), it->dump()) << key << " in " << text;
      EXPECT_EQ(hash_field_value(value), hash_field_value(*it)) << key << " in " << text;
    }
  }
  std::printf("plain %zu, left to the reader and taken %zu, refused %zu\n", plain, left, refused);
  // Each outcome met often enough to mean something.
  EXPECT_GT(plain, 1000u);
  EXPECT_GT(left, 1000u);
  EXPECT_GT(refused, 1000u);
}

TEST(SnapshotPlainRow, TheRowsTheExportWritesAreReadStraight) {
  EntitySnapshot row;
  row.id = "p-1";
  row.data.value = json::Json::parse(
      R"({"id":"p-1","first_name":"José \"Pepe\"","notes":"línea\nsiguiente\\ €😀","weight":61.5,"visits":12,
          "balance":-3,"is_deleted":false,"archived":true,"phone":null,"ratio":0.30000000000000004})");
  row.field_timestamps.entries = {{"first_name", {"2026-12-19T09:00:00.000000001Z", "dev-a"}},
                                  {"weight", {"2026-12-19T09:00:00.000000002Z", "dev-b"}}};
  row.created_at = "2026-01-01T00:00:00+00:00";
  auto text = write_record(row);
  ASSERT_TRUE(text.has_value()) << text.error();
  auto fast = read_plain_row(*text);
  ASSERT_TRUE(fast.has_value()) << *text;
  EXPECT_EQ(fast->row.field_timestamps, row.field_timestamps);
  EXPECT_EQ(fast->values.size(), 10u);
  // Anything else is the reader's: a nested value, an exponent, a \u escape.
  for (std::string_view odd : {R"("tags":["a"])", R"("weight":1e-05)", R"("notes":"\u00e9")"}) {
    std::string other = *text;
    other.replace(other.find(R"("weight":61.5)"), 13, odd);
    EXPECT_FALSE(read_plain_row(other).has_value()) << other;
    EXPECT_TRUE(read_record_once<EntitySnapshot>(other).has_value()) << other;
  }
}

}  // namespace
}  // namespace kalvoro::local_sync
