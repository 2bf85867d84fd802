// A connection remembers the tables it found while the schema's version stays the same: what other
// connections and rolled-back transactions do to the schema must still be seen.
#include <gtest/gtest.h>

#include "store/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace kalvoro::db {
namespace {

Connection open_at(const std::filesystem::path& path) {
  auto c = Connection::open(path.string());
  EXPECT_TRUE(c) << std::string(c.error());
  return std::move(*c);
}

bool has(Connection& db, std::string_view name) {
  auto r = db.has_table(name);
  EXPECT_TRUE(r.has_value()) << (r ? std::string() : std::string(r.error()));
  return r.value_or(false);
}

TEST(HasTable, FollowsOtherConnectionsAndRolledBackTransactions) {
  testing::TempDir dir;
  auto path = dir.path() / "tables.db";
  auto a = open_at(path);
  auto b = open_at(path);
  ASSERT_TRUE(a.exec("PRAGMA journal_mode = WAL; CREATE TABLE kept (id INTEGER)"));

  EXPECT_TRUE(has(a, "kept"));
  EXPECT_FALSE(has(a, "later"));
  EXPECT_FALSE(has(a, "kept_index")) << "an index is not a table";
  ASSERT_TRUE(a.exec("CREATE INDEX kept_index ON kept(id)"));
  EXPECT_FALSE(has(a, "kept_index"));
  EXPECT_TRUE(a.has_index("kept_index").value_or(false));
  EXPECT_FALSE(a.has_index("kept").value_or(true));

  // Made and dropped by another connection.
  ASSERT_TRUE(b.exec("CREATE TABLE later (id INTEGER)"));
  EXPECT_TRUE(has(a, "later"));
  ASSERT_TRUE(b.exec("DROP TABLE kept"));
  EXPECT_FALSE(has(a, "kept"));

  // Made inside a transaction that rolls back, while another change brings the schema back to the
  // version the transaction had.
  ASSERT_TRUE(a.begin_guarded());
  ASSERT_TRUE(a.exec("CREATE TABLE undone (id INTEGER)"));
  EXPECT_TRUE(has(a, "undone"));
  a.rollback_guarded();
  ASSERT_TRUE(b.exec("CREATE TABLE other (id INTEGER)"));
  EXPECT_FALSE(has(a, "undone"));
  EXPECT_TRUE(has(a, "other"));
}

}  // namespace
}  // namespace kalvoro::db

namespace kalvoro::db {
namespace {

// Statements kept prepared on a connection: many distinct texts (a search's shapes) must not pile
// up without end, and one still being stepped when the cache is trimmed keeps its rows.
TEST(StatementCache, ManyTextsStayBoundedAndOneInUseSurvivesTheTrim) {
  testing::TempDir dir;
  auto db = open_at(dir.path() / "cache.db");
  ASSERT_TRUE(db.exec("CREATE TABLE n (v INTEGER); WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                      "WHERE x < 50) INSERT INTO n SELECT x FROM c"));
  auto held = db.prepare_cached("SELECT v FROM n ORDER BY v");
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(held->step().value_or(false));
  EXPECT_EQ(held->int64(0), 1);
  for (int i = 0; i < 2000; ++i) {
    auto st = db.prepare_cached("SELECT " + std::to_string(i) + " + COUNT(*) FROM n");
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->step().value_or(false));
    EXPECT_EQ(st->int64(0), i + 50);
  }
  // The held statement goes on where it was, then comes back to the cache reset and answers again.
  ASSERT_TRUE(held->step().value_or(false));
  EXPECT_EQ(held->int64(0), 2);
  held = Statement();
  auto again = db.prepare_cached("SELECT v FROM n ORDER BY v");
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(again->step().value_or(false));
  EXPECT_EQ(again->int64(0), 1);
  // Finished statements do not keep the database busy: a table can still be dropped.
  again = Statement();
  EXPECT_TRUE(db.exec("DROP TABLE n"));
}

}  // namespace
}  // namespace kalvoro::db
