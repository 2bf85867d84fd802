// Putting the plaintext copy back in place of a personal database this device can no longer open:
// a failure or a kill at any step leaves the database file whole (the old one or the copy), the old
// one is kept aside with its log, and the restored copy is encrypted again at the next opening.
#include "database/key_escrow.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/app_context.hpp"
#include "store/connect.hpp"
#include "support/db_test_support.hpp"

namespace kalvoro::db {
namespace {

namespace fs = std::filesystem;

const std::string kLostKey = "\"x'" + std::string(64, 'a') + "'\"";

struct RestoreFixture : ::testing::Test {
  testing::TempDir root;
  std::shared_ptr<AppContext> ctx = AppContext::for_tests(root.path());
  fs::path dir = ctx->paths.data_dir;
  fs::path db = dir / "personal.db";
  fs::path copy = dir / "personal.pre-encryption-20240320090000.bak";

  // A database holding `rows` patients, plaintext or under `key`; with `keep_log` its last rows stay
  // in the -wal file.
  static void make_database(const fs::path& p, int rows, std::optional<std::string> key, bool keep_log = false) {
    auto c = open_connection(ConnectOptions{p, OpenMode::ReadWriteCreate, key});
    ASSERT_TRUE(c) << c.error();
    if (keep_log) {
      sqlite3_db_config(c->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      ASSERT_TRUE(c->exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0"));
    }
    ASSERT_TRUE(c->exec("CREATE TABLE patients(id INTEGER PRIMARY KEY, name TEXT)"));
    for (int i = 0; i < rows; ++i) ASSERT_TRUE(c->execute("INSERT INTO patients(name) VALUES (?)", "n" + std::to_string(i)));
  }

  static std::int64_t rows_in(const fs::path& p, std::optional<std::string> key) {
    auto c = open_connection(ConnectOptions{p, OpenMode::ReadOnly, key});
    if (!c) return -1;
    auto v = c->query_value("SELECT count(*) FROM patients");
    if (!v || !*v) return -1;
    return std::get<std::int64_t>(**v);
  }

  // An unopenable personal database (50 rows under a key this device does not hold, 20 of them still
  // in its log) and its plaintext copy of 7 rows.
  void lose_the_key() {
    make_database(db, 50, kLostKey, true);
    make_database(copy, 7, std::nullopt);
  }

  fs::path aside(std::string_view stamp = "20231114221320") { return set_aside_path(db, stamp); }
};

TEST_F(RestoreFixture, TheCopyReplacesTheUnopenableDatabaseWhichIsKeptAsideWithItsLog) {
  lose_the_key();
  ASSERT_TRUE(fs::exists(fs::path(db.string() + "-wal")));
  auto restored = restore_database_backup(*ctx, copy.string());
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(*restored, "20240320090000");

  EXPECT_TRUE(is_plaintext_sqlite(db));
  EXPECT_EQ(rows_in(db, std::nullopt), 7);
  EXPECT_EQ(fs::status(db).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  for (const char* side : {"-journal", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(db.string() + side)) << side;
  EXPECT_EQ(rows_in(copy, std::nullopt), 7);  // the copy stays where it was
  // The old file, log included, is whole under its set-aside name.
  EXPECT_EQ(aside().filename(), "personal.unopenable-20231114221320.db");
  EXPECT_EQ(rows_in(aside(), kLostKey), 50);
  EXPECT_FALSE(fs::exists(dir / "personal.restoring.tmp"));

  // The next opening encrypts the restored copy with this device's key.
  ASSERT_TRUE(ensure_database_encrypted(*ctx, db));
  EXPECT_FALSE(is_plaintext_sqlite(db));
  auto key = read_database_key(*ctx);
  ASSERT_TRUE(key);
  EXPECT_EQ(rows_in(db, key_text(*key)), 7);
}

TEST_F(RestoreFixture, AMissingDatabaseGetsTheCopyWithoutASetAside) {
  make_database(copy, 3, std::nullopt);
  std::ofstream(db.string() + "-wal") << "stale log";
  ASSERT_TRUE(restore_database_backup(*ctx, copy.string()));
  EXPECT_EQ(rows_in(db, std::nullopt), 3);
  EXPECT_FALSE(fs::exists(db.string() + "-wal"));
  for (auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().string().find("unopenable"), std::string::npos);
}

TEST_F(RestoreFixture, RefusalsTouchNothing) {
  lose_the_key();
  const fs::path earlier = dir / "personal.pre-encryption-20240115090000.bak";
  make_database(earlier, 2, std::nullopt);
  struct Case {
    std::string path;
    std::optional<fs::path> open;
    std::string_view error;
  };
  const Case cases[] = {
      {earlier.string(), std::nullopt, kNotTheNewestBackup},
      {(dir / "." / copy.filename()).string(), std::nullopt, kNotTheNewestBackup},
      {copy.filename().string(), std::nullopt, kNotTheNewestBackup},
      {"", std::nullopt, kNotTheNewestBackup},
      {copy.string(), db, kDatabaseStillOpen},
  };
  for (const auto& c : cases) {
    auto r = restore_database_backup(*ctx, c.path, c.open);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error) << c.path;
    EXPECT_EQ(rows_in(db, kLostKey), 50);
    EXPECT_FALSE(fs::exists(aside()));
    EXPECT_FALSE(fs::exists(dir / "personal.restoring.tmp"));
  }
  // Another database open leaves the personal one free to restore.
  EXPECT_TRUE(restore_database_backup(*ctx, copy.string(), dir / "clinic.db"));

  testing::TempDir empty;
  auto bare = AppContext::for_tests(empty.path());
  EXPECT_EQ(restore_database_backup(*bare, copy.string()).error(), kNoRestorableBackup);
}

TEST_F(RestoreFixture, AFailureAtEachStepLeavesTheOldDatabaseInPlace) {
  struct Case {
    RestoreStep step;
    std::string error;
  };
  const Case cases[] = {
      {RestoreStep::StageCopy, "Could not restore the backup: injected"},
      {RestoreStep::SetAside, "Could not set the unopenable database aside: injected"},
      {RestoreStep::SideFiles, "Could not restore the backup: injected"},
      {RestoreStep::Install, "Could not restore the backup: injected"},
  };
  for (const auto& c : cases) {
    lose_the_key();
    auto r = restore_database_backup(*ctx, copy.string(), std::nullopt, [&](RestoreStep s) -> Status {
      return s == c.step ? Status(fail("injected")) : ok();
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // The old file stays in place; its data, log included, whole under one of its two names.
    EXPECT_FALSE(is_plaintext_sqlite(db));
    EXPECT_TRUE(rows_in(db, kLostKey) == 50 || rows_in(aside(), kLostKey) == 50) << static_cast<int>(c.step);
    EXPECT_FALSE(fs::exists(dir / "personal.restoring.tmp"));
    // It can be run again.
    ASSERT_TRUE(restore_database_backup(*ctx, copy.string()));
    EXPECT_EQ(rows_in(db, std::nullopt), 7);
    EXPECT_EQ(rows_in(aside(), kLostKey), 50);
    for (auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
  }
}

TEST_F(RestoreFixture, AKillAtAnyStepLeavesAWholeDatabase) {
  for (int s = static_cast<int>(RestoreStep::StageCopy); s <= static_cast<int>(RestoreStep::Install); ++s) {
    const auto step = static_cast<RestoreStep>(s);
    lose_the_key();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)restore_database_backup(*ctx, copy.string(), std::nullopt, [&](RestoreStep at) -> Status {
        if (at == step) ::raise(SIGKILL);
        return ok();
      });
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << s;

    // Still the old database in place; its data, log included, whole under one of its two names.
    ASSERT_TRUE(fs::exists(db)) << s;
    EXPECT_FALSE(is_plaintext_sqlite(db)) << s;
    EXPECT_TRUE(rows_in(db, kLostKey) == 50 || rows_in(aside(), kLostKey) == 50) << s;

    // Run again, in the same second: the leftovers do not stand in the way.
    auto again = restore_database_backup(*ctx, copy.string());
    ASSERT_TRUE(again) << s << ": " << again.error();
    EXPECT_EQ(rows_in(db, std::nullopt), 7) << s;
    EXPECT_EQ(rows_in(aside(), kLostKey), 50) << s;
    EXPECT_FALSE(fs::exists(dir / "personal.restoring.tmp")) << s;
    for (auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
  }
}

}  // namespace
}  // namespace kalvoro::db
