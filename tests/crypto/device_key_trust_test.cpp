// Pins and holds of other devices' keys, kept as device settings of a real encrypted database.
#include "crypto/device_key_trust.hpp"

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "database/device_settings.hpp"
#include "support/temp_database.hpp"

namespace kalvoro::db::device_key_trust {
namespace {

using kalvoro::testing::TempDatabase;

// The settings rows are planted straight through the test database, while the functions under test
// read and write them through the pool. Both work on the same file, so each side sees what the
// other committed.
struct KeyTrust : ::testing::Test {
  TempDatabase t;
  ManualClock clock;
  // This must stay below t, since members are initialised in order of declaration and the pool
  // opens the path t provides.
  PoolHandle pool = *Pool::open(ConnectOptions{t.path(), OpenMode::ReadWrite, TempDatabase::kKeyText}, active_pool_options());
  // The destructor body runs before any member is destroyed, so the pool is closed while the
  // database is still there.
  ~KeyTrust() override { pool->close(); }

  // Rows are inserted directly, which allows damaged values and soft-deleted entries. The update
  // time is left to the table's default.
  void setting(const std::string& key, const std::string& value, int deleted = 0) {
    t.sql("INSERT INTO settings (key, value, scope, is_deleted) VALUES (" + quote_literal(key) + ", " + quote_literal(value) +
          ", 'device', " + std::to_string(deleted) + ")");
  }
  std::vector<std::vector<std::string>> holds_rows(const std::string& like) {
    return t.rows("SELECT key, value, scope, is_deleted FROM settings WHERE key LIKE " + quote_literal(like) + " ORDER BY key");
  }
};

TEST_F(KeyTrust, LanPinsReadOnlyWhenWhole) {
  struct Row {
    std::string stored;
    std::optional<std::int64_t> iat;  // none: no pin
  };
  // A pin counts only if key is a string and iat an integer, each given once. A negative time and
  // an extra field are accepted; a quoted number, a fraction, null or an array gives no pin at
  // all.
  const Row rows[] = {
      {R"({"key":"k","iat":1700000000})", 1700000000},
      {R"({"iat":-5,"key":"k","extra":true})", -5},
      {"not json", std::nullopt},
      {R"({"key":"k"})", std::nullopt},
      {R"({"key":"k","iat":"1700000000"})", std::nullopt},
      {R"({"key":"k","key":"k2","iat":1})", std::nullopt},
      {R"({"key":"k","iat":1.5})", std::nullopt},
      {R"({"key":null,"iat":1})", std::nullopt},
      {R"(["k",1])", std::nullopt},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stored);
    // Each row gets a device of its own, so a pin from an earlier row can never answer for a
    // damaged one.
    std::string device = "d" + std::to_string(n++);
    setting(std::string(kLanPinPrefix) + device, row.stored);
    auto pin = read_lan_key_pin(pool, device);
    ASSERT_EQ(pin.has_value(), row.iat.has_value());
    if (pin) {
      EXPECT_EQ(pin->key, "k");
      EXPECT_EQ(pin->iat, *row.iat);
    }
  }
  EXPECT_FALSE(read_lan_key_pin(pool, "nobody"));
  setting(std::string(kLanPinPrefix) + "gone", R"({"key":"k","iat":1})", 1);
  EXPECT_FALSE(read_lan_key_pin(pool, "gone")) << "a soft-deleted pin is no pin";
  // The written form is compact with key before iat, the same shape as the first stored row above.
  EXPECT_EQ(lan_pin_json({"k", -3}), R"({"key":"k","iat":-3})");
}

TEST_F(KeyTrust, ReplacingHoldsSwapsTheWholeSetOfOnePrefix) {
  setting("device_key_hold:platform:old", R"({"label":"Old","reason":"key_changed"})");
  setting("device_key_hold:platform:soft", R"({"label":"Soft","reason":"key_changed"})", 1);
  // The listing leaves this row out while the replacement deletes it. SQLite's LIKE ignores the
  // case of ASCII letters.
  setting("DEVICE_KEY_HOLD:platform:upper", R"({"label":"Upper","reason":"key_changed"})");
  setting("device_key_hold:lan:keep", R"({"label":"Lan","reason":"key_not_confirmed"})");
  // An unescaped underscore in LIKE matches any character, so a prefix used as a raw pattern would
  // sweep up this X row as well.
  setting("device_key_holdXplatform:like", "an underscore is not a wildcard");

  auto listed = list_key_holds(pool, kPlatformHoldPrefix);
  ASSERT_EQ(listed.size(), 1u) << "neither the soft-deleted row nor the other letter case is listed";
  // The device id is what remains of the settings key after the prefix.
  EXPECT_EQ(listed[0].first, "old");

  ASSERT_TRUE(replace_key_holds(pool, clock, kPlatformHoldPrefix,
                                {{"b-dev", "Front desk", HoldReason::KeyChanged}, {"a-dev", "", HoldReason::KeyNotConfirmed}}));
  // The pattern ignores letter case, so the upper-case row would turn up here if it had survived.
  // ':' sorts before 'X', which puts the X row last.
  auto rows = t.rows("SELECT key, value, scope, is_deleted, updated_at FROM settings WHERE key LIKE 'device%' ORDER BY key");
  std::vector<std::vector<std::string>> want = {
      {"device_key_hold:lan:keep", R"({"label":"Lan","reason":"key_not_confirmed"})", "device", "0", "<null>"},
      {"device_key_hold:platform:a-dev", R"({"label":"","reason":"key_not_confirmed"})", "device", "0", "2023-11-14T22:13:20+00:00"},
      {"device_key_hold:platform:b-dev", R"({"label":"Front desk","reason":"key_changed"})", "device", "0", "2023-11-14T22:13:20+00:00"},
      {"device_key_holdXplatform:like", "an underscore is not a wildcard", "device", "0", "<null>"},
  };
  // Only the platform rows were written with the manual clock, so only their time can be compared
  // exactly. The others get a fixed marker in its place.
  for (auto& r : rows) {
    if (!r[0].starts_with("device_key_hold:platform:")) r[4] = "<null>";  // the table's default time
  }
  EXPECT_EQ(rows, want) << "old, soft-deleted and upper-case rows of the prefix went";

  // A second hold for one device fails on the unique key; the set stays as it was.
  auto dup = replace_key_holds(pool, clock, kPlatformHoldPrefix,
                               {{"c-dev", "C", HoldReason::KeyChanged}, {"c-dev", "C again", HoldReason::KeyChanged}});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().starts_with("record key hold: ")) << dup.error();
  // The old set has two holds. Had the delete and the first insert been kept when the second
  // insert failed, only c-dev would be listed and the count would be 1.
  EXPECT_EQ(list_key_holds(pool, kPlatformHoldPrefix).size(), 2u);

  // An empty set is a valid replacement: it clears this prefix and leaves the lan hold alone.
  ASSERT_TRUE(replace_key_holds(pool, clock, kPlatformHoldPrefix, {}));
  EXPECT_TRUE(list_key_holds(pool, kPlatformHoldPrefix).empty());
  EXPECT_EQ(list_key_holds(pool, kLanHoldPrefix).size(), 1u);
}

TEST_F(KeyTrust, TheHoldsCommandListsLanFirstEachSortedAndSkipsUnreadableRows) {
  EXPECT_EQ(device_key_holds_json(pool), "[]");
  // 0000 is planted first and sorts before every lan id, yet it must come out last. The scope
  // decides the order first, the device id only within a scope.
  setting("device_key_hold:platform:0000", R"({"label":"P0","reason":"key_changed"})");
  setting("device_key_hold:lan:ffff", R"({"label":"L2","reason":"key_not_confirmed"})");
  setting("device_key_hold:lan:aaaa", R"({"reason":"key_changed","label":"L1","x":1})");
  // The JSON is well formed but the reason is not a known one, so the row is skipped just like the
  // unparsable one below.
  setting("device_key_hold:lan:bbbb", R"({"label":"bad","reason":"key_lost"})");
  setting("device_key_hold:platform:1111", "not json");
  // The output has a fixed field order whatever the stored order was: aaaa was stored with reason
  // first and an extra x, and x does not appear.
  EXPECT_EQ(device_key_holds_json(pool),
            R"([{"scope":"lan","deviceId":"aaaa","label":"L1","reason":"key_changed"},)"
            R"({"scope":"lan","deviceId":"ffff","label":"L2","reason":"key_not_confirmed"},)"
            R"({"scope":"platform","deviceId":"0000","label":"P0","reason":"key_changed"}])");
}

}  // namespace
}  // namespace kalvoro::db::device_key_trust
