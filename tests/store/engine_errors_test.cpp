// Failures of the engine carry a kind, so callers tell a taken key or a busy file apart without
// reading the engine's text.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "store/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace kalvoro::db {
namespace {

Connection open_at(const std::filesystem::path& path) {
  auto c = Connection::open(path.string());
  EXPECT_TRUE(c) << std::string(c.error());
  return std::move(*c);
}

TEST(EngineErrors, EachFailureCarriesItsKind) {
  testing::TempDir dir;
  auto db = open_at(dir.path() / "kinds.db");
  ASSERT_TRUE(db.exec("PRAGMA foreign_keys = ON; CREATE TABLE p (id TEXT PRIMARY KEY, code TEXT UNIQUE, "
                      "name TEXT NOT NULL, n INTEGER CHECK (n >= 0)); CREATE TABLE c (id TEXT PRIMARY KEY, "
                      "p_id TEXT REFERENCES p(id)); INSERT INTO p VALUES ('a', 'A', 'x', 1);"));
  struct Case {
    const char* sql;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"INSERT INTO p VALUES ('a', 'B', 'y', 1)", ErrorKind::Unique},       // primary key taken
      {"INSERT INTO p VALUES ('b', 'A', 'y', 1)", ErrorKind::Unique},       // unique column taken
      {"INSERT INTO p VALUES ('b', 'B', NULL, 1)", ErrorKind::Constraint},  // NOT NULL
      {"INSERT INTO p VALUES ('b', 'B', 'y', -1)", ErrorKind::Constraint},  // CHECK
      {"INSERT INTO c VALUES ('c', 'nobody')", ErrorKind::Constraint},      // foreign key
      {"SELECT * FROM no_such_table", ErrorKind::Failed},
  };
  for (const auto& c : cases) {
    auto r = db.exec(c.sql);
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error().kind(), c.kind) << c.sql << ": " << std::string(r.error());
  }
  // The same through a prepared statement.
  auto st = db.prepare("INSERT INTO p VALUES (?, 'C', 'z', 1)");
  ASSERT_TRUE(st);
  st->bind(1, "a");
  auto r = st->run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Unique));
}

TEST(EngineErrors, AFileLockedByAnotherWriterIsBusyAndAFileThatIsNoDatabaseIsCorrupt) {
  testing::TempDir dir;
  auto a = open_at(dir.path() / "locked.db");
  auto b = open_at(dir.path() / "locked.db");
  ASSERT_TRUE(a.exec("CREATE TABLE t (x INTEGER)"));
  ASSERT_TRUE(a.exec("BEGIN IMMEDIATE"));
  auto busy = b.exec("BEGIN IMMEDIATE");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is(ErrorKind::Busy)) << std::string(busy.error());
  ASSERT_TRUE(a.exec("ROLLBACK"));

  std::ofstream(dir.path() / "garbage.db") << std::string(8192, 'x');
  auto g = open_at(dir.path() / "garbage.db");
  auto read = g.exec("SELECT * FROM sqlite_master");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is(ErrorKind::Corrupt)) << std::string(read.error());
}

TEST(EngineErrors, APassedOnFailureAndAWrappedOneBothKeepTheirKind) {
  auto inner = []() -> Status { return fail("taken", ErrorKind::Unique); };
  auto passed = [&]() -> Status {
    RETURN_IF_ERROR(inner());
    return ok();
  };
  auto wrapped = [&]() -> Status {
    if (auto r = inner(); !r) return fail("saving: " + r.error());
    return ok();
  };
  EXPECT_TRUE(passed().error().is(ErrorKind::Unique));
  EXPECT_EQ(std::string(passed().error()), "taken");
  EXPECT_TRUE(wrapped().error().is(ErrorKind::Unique));
  EXPECT_EQ(std::string(wrapped().error()), "saving: taken");
}

// A writer outside this process's queue (another process) and a reader holding the file past the
// busy timeout delay a transaction's begin and commit; neither makes it fail.
TEST(EngineErrors, ABusyFileDelaysBeginAndCommitInsteadOfFailingThem) {
  testing::TempDir dir;
  const auto path = dir.path() / "shared.db";
  auto writer = open_at(path);
  auto other = open_at(path);
  ASSERT_TRUE(writer.exec("CREATE TABLE t (x INTEGER)"));
  sqlite3_busy_timeout(writer.handle(), 20);

  // The other "process" holds the write lock for 300 ms: BEGIN IMMEDIATE waits instead of failing.
  ASSERT_TRUE(other.exec("BEGIN IMMEDIATE"));
  std::thread release_write([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(other.exec("COMMIT"));
  });
  const auto start = std::chrono::steady_clock::now();
  {
    auto tx = Transaction::begin(writer);
    release_write.join();
    ASSERT_TRUE(tx) << std::string(tx.error());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    ASSERT_TRUE(writer.exec("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(tx->commit());
  }

  // A reader in the middle of a statement holds its shared lock for 300 ms: the COMMIT waits for it.
  auto tx = Transaction::begin(writer);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(writer.exec("INSERT INTO t VALUES (2)"));
  auto reading = other.prepare("SELECT x FROM t");
  ASSERT_TRUE(reading);
  ASSERT_TRUE(reading->step());  // the shared lock is held until the statement is reset
  std::thread release_read([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    *reading = Statement();
  });
  auto committed = tx->commit();
  release_read.join();
  ASSERT_TRUE(committed) << std::string(committed.error());
  auto count = writer.query_value("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count && *count);
  EXPECT_EQ(std::get<std::int64_t>(**count), 2);
}

}  // namespace
}  // namespace kalvoro::db
