// Device settings: one text per key in the active database's `settings`, scope "device", the newest
// write winning and reviving deleted rows, never touching the replication columns.
#include "db/org_name_sync.hpp"

#include <gtest/gtest.h>

#include "core/app_context.hpp"
#include "db/connect.hpp"
#include "support/temp_database.hpp"

namespace kalvoro::db {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Writes, reads, replaces and revives one setting through the two device functions, with raw SQL
// on the same database file putting rows into states the setter did not produce. The steps build
// on each other: each expectation depends on the row left by the writes before it.
TEST(DeviceSettings, StoreFindAndReplaceByExactKey) {
  testing::TempDatabase t;
  auto ctx = AppContext::for_tests(t.dir() / "app");
  auto pool = Pool::open(ConnectOptions{t.path(), OpenMode::ReadWrite, testing::TempDatabase::kKeyText},
                         active_pool_options());
  ASSERT_TRUE(pool.has_value()) << pool.error();
  auto get = [&](std::string_view key) {
    auto v = get_device_setting(*pool, key);
    EXPECT_TRUE(v.has_value()) << v.error();
    return v ? v->value_or("<none>") : "<error>";
  };
  auto set = [&](std::string_view key, std::string_view value) {
    auto r = set_device_setting(*ctx, *pool, key, value);
    ASSERT_TRUE(r.has_value()) << r.error();
  };

  EXPECT_EQ(get("org_name_shadow"), "<none>");
  set("org_name_shadow", "");
  EXPECT_EQ(get("org_name_shadow"), "") << "an empty text is a value";
  EXPECT_EQ(get("ORG_NAME_SHADOW"), "<none>") << "keys differ by case";

  set("org_name_shadow", "Sol");
  // Moving the clock between the writes makes the replacement visible in updated_at, which must
  // end in 20.250.
  ctx->manual_clock()->advance(std::chrono::milliseconds(250));
  set("org_name_shadow", "Luna");
  EXPECT_EQ(get("org_name_shadow"), "Luna");
  EXPECT_EQ(t.rows("SELECT scope, updated_at, sync_version, last_modified_device, is_deleted FROM settings "
                   "WHERE key = 'org_name_shadow'"),
            (Rows{{"device", "2023-11-14T22:13:20.250+00:00", "1", "<null>", "0"}}));

  // The values 7 and 'd' are markers: if the next write touched the replication columns, they
  // would change.
  t.sql("UPDATE settings SET is_deleted = 1, scope = 'org', sync_version = 7, last_modified_device = 'd' "
        "WHERE key = 'org_name_shadow'");
  EXPECT_EQ(get("org_name_shadow"), "<none>");
  t.sql("INSERT INTO settings (key, value, scope) VALUES ('other', 'v', 'org')");
  EXPECT_EQ(get("other"), "v") << "found whatever its scope";
  set("org_name_shadow", "Sol");
  // Scope returns from org to device and is_deleted from 1 to 0, while both markers survive.
  EXPECT_EQ(t.rows("SELECT value, scope, sync_version, last_modified_device, is_deleted FROM settings "
                   "WHERE key = 'org_name_shadow'"),
            (Rows{{"Sol", "device", "7", "d", "0"}}));
}

}  // namespace
}  // namespace kalvoro::db
