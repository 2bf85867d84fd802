// The health report, statistics, integrity check and VACUUM on a real, fully migrated database.
#include "database/health_check.hpp"

#include <gtest/gtest.h>

#include "core/app_context.hpp"
#include "support/db_test_support.hpp"
#include "database/open.hpp"
#include "support/open_support.hpp"

namespace kalvoro::db {
namespace {

using testing::query_int;

// Gives each test a freshly initialized database and its pool. The members depend on their order:
// ctx is built from dir, and since destruction runs in reverse, the folder outlives the pool and
// the context.
class Health : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_and_initialize_database(*ctx, active, pools, std::nullopt);
    // A fatal failure in SetUp keeps the test body from running with a null pool.
    ASSERT_TRUE(opened.has_value()) << opened.error();
    pool = *opened;
  }
  // Borrows a connection for one batch and gives it back on return. A failure here leaves only
  // this helper, not the calling test.
  void sql(const std::string& text) {
    auto conn = pool->acquire();
    ASSERT_TRUE(conn->get().exec(text).has_value()) << text;
  }

  testing::MemoryTempDir dir;
  std::shared_ptr<AppContext> ctx = AppContext::for_tests(dir.path());
  ActiveDatabase active;
  DatabasePool pools;
  PoolHandle pool;
};

TEST_F(Health, AFreshDatabaseHasEveryExpectedTableAndIndex) {
  auto health = get_database_health(pool);
  auto conn = pool->acquire();
  // The page size comes back as text from this SQLite build.
  auto size = conn->get().query_value("SELECT CAST(page_size AS INTEGER) FROM pragma_page_size()");
  ASSERT_TRUE(size.has_value() && *size);
  // Shifting right by 10 divides by 1024: 200 pages of 4096 bytes are 819200 bytes, reported as
  // 800.
  const std::int64_t kb = (query_int(conn->get(), "PRAGMA page_count") * std::get<std::int64_t>(**size)) >> 10;
  EXPECT_EQ(json::encode_text(health),
            R"({"is_healthy":true,"total_tables":73,"missing_tables":[],"total_indexes":125,"missing_indexes":[],"database_size_kb":)" +
                std::to_string(kb) + R"(,"error_message":null})");
  EXPECT_GT(kb, 0);
  EXPECT_EQ(run_integrity_check(pool), Result<std::string>("ok"));
}

TEST_F(Health, MissingPiecesAreNamedInListOrder) {
  sql("DROP INDEX idx_pf_due");
  auto health = get_database_health(pool);
  EXPECT_FALSE(health.is_healthy);
  EXPECT_EQ(health.missing_indexes, std::vector<std::string>{"idx_pf_due"});
  EXPECT_EQ(health.error_message, "0 missing tables, 1 missing indexes");

  // Adds to the index dropped above, so the next report lists three missing indexes, not two.
  sql("DROP TABLE chat_messages_fts; DROP INDEX idx_local_peers_org; DROP INDEX idx_records_patient");
  health = get_database_health(pool);
  EXPECT_EQ(health.missing_tables, std::vector<std::string>{"chat_messages_fts"});
  // The order follows the expected list, not the order of the drops. The outer parentheses keep
  // the macro from splitting the braces at their commas.
  EXPECT_EQ(health.missing_indexes, (std::vector<std::string>{"idx_records_patient", "idx_pf_due", "idx_local_peers_org"}));
  EXPECT_EQ(health.error_message, "1 missing tables, 3 missing indexes");
  // The totals are the lengths of the expected lists, so they stay the same when pieces are
  // missing.
  EXPECT_EQ(health.total_tables, 73);
  EXPECT_EQ(health.total_indexes, 125);
}

TEST_F(Health, StatisticsCountThePresentTablesInListOrder) {
  sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'A', 'B'), ('p2', 'C', 'D')");
  auto stats = get_table_statistics(pool);
  ASSERT_TRUE(stats.has_value()) << stats.error();
  ASSERT_EQ(stats->size(), 73u);
  for (std::size_t i = 0; i < stats->size(); ++i) EXPECT_EQ((*stats)[i].name, kExpectedTables[i]);
  EXPECT_EQ(json::encode_text((*stats)[0]), R"({"name":"patients","row_count":2})");

  sql("DROP TABLE chat_messages_fts");
  stats = get_table_statistics(pool);
  ASSERT_TRUE(stats.has_value());
  // A missing table is left out, giving 73 - 1 = 72 entries, rather than failing the call or
  // showing up with zero rows.
  EXPECT_EQ(stats->size(), 72u);
}

TEST_F(Health, OptimizeNeverOverlapsABackupAndAlwaysReleasesTheLock) {
  BackupRunLock lock;
  {
    auto backup = lock.acquire();
    // The lock is held on this same thread, so the call must refuse at once; waiting would hang
    // the test.
    EXPECT_EQ(optimize_database(pool, lock), Result<std::string>(fail(std::string(kBackupRunningRefusal))));
  }
  EXPECT_EQ(optimize_database(pool, lock), Result<std::string>("Database optimized successfully"));
  // Succeeds only if the run above released the lock. The handle is a temporary, so the lock is
  // free again for the next run.
  EXPECT_TRUE(lock.try_acquire());

  // A failed run gives the lock back too.
  pools.replace(nullptr);
  pool->close();
  auto failed = optimize_database(pool, lock);
  ASSERT_FALSE(failed.has_value());
  // This is the pool's error and not the backup refusal, so the run got past the lock before
  // failing.
  EXPECT_EQ(failed.error(), "attempted to acquire a connection on a closed pool");
  EXPECT_TRUE(lock.try_acquire());
}

}  // namespace
}  // namespace kalvoro::db
