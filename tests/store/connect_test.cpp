#include "store/connect.hpp"

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "support/db_test_support.hpp"
#include "database/active_database.hpp"

namespace kalvoro::db {
namespace {

using testing::TempDir;
using testing::query_int;

TEST(DatabaseLocation, FileNames) {
  EXPECT_EQ(database_file_name(std::nullopt), "personal.db");
  EXPECT_EQ(database_file_name(std::string("org_123")), "org_123.db");
  EXPECT_EQ(database_file_name(std::string("")), ".db");
}

TEST(DatabaseLocation, OrganizationIdsThatCouldNameOtherFilesAreRefused) {
  struct Case {
    std::string id;
    bool accepted;
  };
  const Case cases[] = {
      {"org_123", true},          {"A-b_9", true},       {std::string(128, 'a'), true},
      {"", false},                {std::string(129, 'a'), false}, {"../x", false},
      {"a/b", false},             {std::string("a\0b", 3), false}, {"personal", false},
      {"attachments", false},     {"a b", false},        {"ä", false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_organization_id(c.id).has_value(), c.accepted) << c.id;
}

TEST(DatabaseLocation, FileUrlsEscapeEverythingThatCouldEndThePathOrAddParameters) {
  struct Case {
    std::string path, url;
  };
  const Case cases[] = {
      {"/home/u/My Data/personal.db", "file:///home/u/My%20Data/personal.db"},
      {"/a/it's/x.db", "file:///a/it%27s/x.db"},
      {"/a/100%/x.db", "file:///a/100%25/x.db"},
      {"/a/why?mode=ro/x.db", "file:///a/why%3Fmode%3Dro/x.db"},
      {"/a/#1/x.db", "file:///a/%231/x.db"},
      {"/a/caf\xc3\xa9/x.db", "file:///a/caf%C3%A9/x.db"},
      {"C:\\x\\y.db", "file:///C%3A/x/y.db"},
      {"rel/x.db", "file:///rel/x.db"},
  };
  for (const auto& c : cases) EXPECT_EQ(sqlite_file_url(c.path), c.url) << c.path;
}

TEST(DatabaseLocation, ConnectionUrlsParse) {
  auto rwc = parse_connection_url("sqlite:/d/personal.db?mode=rwc");
  ASSERT_TRUE(rwc);
  EXPECT_EQ(rwc->path, "/d/personal.db");
  EXPECT_EQ(rwc->mode, OpenMode::ReadWriteCreate);
  auto q = parse_connection_url("sqlite:/d/what?.db?mode=ro");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->path, "/d/what?.db");
  EXPECT_EQ(q->mode, OpenMode::ReadOnly);
  EXPECT_EQ(parse_connection_url("sqlite:/d/x.db")->mode, OpenMode::ReadWrite);
  EXPECT_EQ(connection_url("/d/x.db", OpenMode::ReadWrite), "sqlite:/d/x.db?mode=rw");

  for (std::string bad : {"postgres://x", "sqlite:?mode=rw", "sqlite:/x.db?mode=wat"}) {
    auto r = parse_connection_url(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("Invalid sqlite url '" + bad + "': ")) << r.error();
  }
}

TEST(DatabaseLocation, NonemptyFile) {
  TempDir dir;
  EXPECT_FALSE(is_nonempty_file(dir / "missing"));
  { std::ofstream(dir / "empty"); }
  EXPECT_FALSE(is_nonempty_file(dir / "empty"));
  { std::ofstream(dir / "one") << "x"; }
  EXPECT_TRUE(is_nonempty_file(dir / "one"));
}

TEST(DatabaseLocation, PathsWithUriCharactersOpenExactlyThatFile) {
  TempDir dir;
  for (std::string folder : {"it's", "100%20", "why?mode=memory", "#hash", "file:odd"}) {
    auto sub = dir / folder;
    std::filesystem::create_directories(sub);
    auto path = sub / "x.db";
    {
      auto c = open_connection(ConnectOptions{path, OpenMode::ReadWriteCreate, std::nullopt});
      ASSERT_TRUE(c) << folder << ": " << c.error();
      ASSERT_TRUE(c->exec("CREATE TABLE t(x); INSERT INTO t VALUES (1)"));
    }
    EXPECT_TRUE(std::filesystem::exists(path)) << folder;
    auto c = open_connection(ConnectOptions{path, OpenMode::ReadOnly, std::nullopt});
    ASSERT_TRUE(c);
    EXPECT_EQ(query_int(*c, "SELECT count(*) FROM t"), 1) << folder;
  }
}

TEST(DatabaseLocation, ReadOnlyModeRefusesWritesAndMissingFiles) {
  TempDir dir;
  EXPECT_FALSE(open_connection(ConnectOptions{dir / "none.db", OpenMode::ReadOnly, std::nullopt}));
  EXPECT_FALSE(open_connection(ConnectOptions{dir / "none.db", OpenMode::ReadWrite, std::nullopt}));
  ASSERT_TRUE(open_connection(ConnectOptions{dir / "none.db", OpenMode::ReadWriteCreate, std::nullopt}));
  auto ro = open_connection(ConnectOptions{dir / "none.db", OpenMode::ReadOnly, std::nullopt});
  ASSERT_TRUE(ro);
  EXPECT_FALSE(ro->exec("CREATE TABLE t(x)"));
}

// Readying a database file that this process already has open (another pool of the same file, as
// the branding's or a second store's opening does) must leave the open connections' locks alone:
// closing any descriptor of the file or of its log drops every lock the process holds on it, and
// another process could then fold the log away under a reader that still reads from it. A reader
// here keeps its snapshot; another process's checkpoint must find it still reading.
TEST(DatabaseFile, ReadyingAFileInUseKeepsItsReadersLocks) {
  TempDir dir;
  const auto file = dir / "live.db";
  auto writer = open_connection(ConnectOptions{file, OpenMode::ReadWriteCreate, std::nullopt});
  ASSERT_TRUE(writer);
  ASSERT_TRUE(use_write_ahead_log(*writer));
  ASSERT_TRUE(writer->exec("PRAGMA wal_autocheckpoint = 0; CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3)"));
  auto reader = open_connection(ConnectOptions{file, OpenMode::ReadWrite, std::nullopt});
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->exec("BEGIN"));
  ASSERT_EQ(query_int(*reader, "SELECT COUNT(*) FROM t"), 3);  // its snapshot taken, its lock held
  ASSERT_TRUE(writer->exec("INSERT INTO t VALUES (4)"));

  ASSERT_TRUE(prepare_private_database_file(file));

  // Another program on the same file (the plain sqlite3 shell): its checkpoint answers "busy|...".
  const std::string command = "sqlite3 '" + file.string() + "' 'PRAGMA busy_timeout = 200; PRAGMA wal_checkpoint(TRUNCATE);'";
  FILE* shell = ::popen(command.c_str(), "r");
  ASSERT_NE(shell, nullptr);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, shell)) out += buf;
  ASSERT_EQ(::pclose(shell), 0) << out;
  EXPECT_NE(out.find("\n1|"), std::string::npos) << "another process folded the log away under a reader: " << out;
  EXPECT_EQ(query_int(*reader, "SELECT COUNT(*) FROM t"), 3);
  ASSERT_TRUE(reader->exec("COMMIT"));
  EXPECT_EQ(query_int(*reader, "SELECT COUNT(*) FROM t"), 4);
}

TEST(DatabaseState, PoolAndActiveDatabaseBeforeAndAfterAnOpening) {
  TempDir dir;
  ActiveDatabase active;
  DatabasePool pools;
  EXPECT_FALSE(current_organization_id(active));
  auto none = pools.take();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kDatabaseNotOpenError);

  active.set(DatabaseInfo{std::string("A"), (dir / "A.db").string()});
  auto pool = Pool::open(ConnectOptions{dir / "A.db", OpenMode::ReadWriteCreate, std::nullopt}, PoolOptions{});
  ASSERT_TRUE(pool);
  EXPECT_EQ(pools.replace(*pool), nullptr);
  EXPECT_EQ(*pools.take(), *pool);
  EXPECT_EQ(current_organization_id(active)->organization_id, "A");
  EXPECT_EQ(json::encode_text(*current_organization_id(active)),
            R"({"organization_id":"A","db_path":")" + (dir / "A.db").string() + "\"}");
  EXPECT_EQ(json::encode_text(DatabaseInfo{std::nullopt, "/p"}), R"({"organization_id":null,"db_path":"/p"})");
}

}  // namespace
}  // namespace kalvoro::db
