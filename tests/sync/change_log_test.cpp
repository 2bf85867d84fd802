/*
 * Tests the commands that record a change, keep a row's sync version and mark changes delivered.
 * They run against the small replicated schema, with a recording sink in the context to show which
 * events a command sends. The tests first arrange rows, either through a write transaction that
 * logs its own change or by direct SQL that leaves no log entry, and then compare the command's
 * answer with what the tables hold.
 */
#include "sync/change_log.hpp"

#include <gtest/gtest.h>

#include "sync/write_path.hpp"
#include "support/write_path_support.hpp"

namespace kalvoro::db {
namespace {

using testing::WritePathFixture;
using nlohmann::json;

struct ChangeLogCommands : WritePathFixture {
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  // The base fixture has already built the context, so the sink is in place before a command can
  // emit.
  ChangeLogCommands() { ctx->events = events; }
};

TEST_F(ChangeLogCommands, RecordingAnswersTheRowTheWriteAlreadyLogged) {
  std::string logged_id;
  {
    auto tx = WriteTransaction::begin(*ctx, pool);
    ASSERT_TRUE(tx->db().execute("INSERT INTO patients (id, name) VALUES ('p1', 'Ana')"));
    // This is what writes the log row, at version 1; the later call must name that same version to
    // find it.
    ASSERT_TRUE(tx->created("patients", "p1", {{"id", "p1"}, {"name", "Ana"}}));
    ASSERT_TRUE(tx->commit());
    logged_id = text("SELECT id FROM sync_changelog WHERE entity_id = 'p1'");
  }
  // The page's call after the write: same entity, operation and version.
  auto entry = record_sync_change(*ctx, pool, {"patient", "p1", "create", R"({"name":"Forged"})", 1});
  ASSERT_TRUE(entry) << entry.error();
  // The row already logged is answered, so the forged name in the call never reaches the log.
  EXPECT_EQ((*entry)["id"], logged_id);
  EXPECT_EQ(count("SELECT count(*) FROM sync_changelog"), 1);
  // The write and the record call together leave one event, and its payload is the very entry the
  // caller got.
  ASSERT_EQ(events->events().size(), 1u);
  EXPECT_EQ(events->events()[0].name, "sync://local-change");
  EXPECT_EQ(events->events()[0].payload, *entry);

  std::vector<std::string> keys;
  for (auto& [k, v] : entry->items()) keys.push_back(k);
  // The key order is part of the check. It is not alphabetical, so an answer held in an
  // nlohmann::json with its sorted keys would fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "entity_type", "entity_id", "operation", "data", "sync_version",
                                            "device_id", "created_at", "synced_at", "is_synced"}));
  EXPECT_TRUE((*entry)["synced_at"].is_null());
  EXPECT_EQ((*entry)["is_synced"], 0);
}

TEST_F(ChangeLogCommands, RecordingWithoutALoggedRowInsertsAndStampsFromTheStoredRow) {
  {
    auto c = conn();
    // Direct SQL adds the patient without a log entry, so the call below has nothing to answer
    // with and must insert.
    ASSERT_TRUE(c->exec("INSERT INTO patients (id, name, phone) VALUES ('p2', 'Bo', '1')"));
  }
  auto entry = record_sync_change(*ctx, pool, {"patients", "p2", "update", R"({"name":"Forged"})", 0});
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ((*entry)["entity_type"], "patient") << "stored under the registry's singular name";
  // The page's data is logged as given, while the stamps are worked out from the stored row, whose
  // name is Bo.
  EXPECT_EQ((*entry)["data"], R"({"name":"Forged"})");
  EXPECT_EQ(count("SELECT count(*) FROM sync_changelog WHERE entity_id = 'p2'"), 1);
  // Stamps carry the stored values' hashes, not the page's.
  EXPECT_EQ(text("SELECT value_hash FROM field_timestamps WHERE entity_id = 'p2' AND field_name = 'name'"),
            value_hash("Bo"));

  // Another operation or version is another row; "delete" and other casing stamp nothing.
  ASSERT_TRUE(record_sync_change(*ctx, pool, {"patient", "p2", "delete", "not json", 0}));
  ASSERT_TRUE(record_sync_change(*ctx, pool, {"patient", "p3", "Update", "{}", 0}));
  // The p2 update, the p2 delete and the p3 update make three. Neither data that is not JSON nor a
  // patient that does not exist stops the row from being logged.
  EXPECT_EQ(count("SELECT count(*) FROM sync_changelog"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM field_timestamps WHERE entity_id = 'p3'"), 0);

  auto unknown = record_sync_change(*ctx, pool, {"notes", "n1", "update", "{}", 0});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unknown entity type: notes");
}

TEST_F(ChangeLogCommands, VersionsAndDelivery) {
  {
    auto c = conn();
    ASSERT_TRUE(c->exec("INSERT INTO patients (id, name) VALUES ('p1', 'Ana')"));
  }
  // The insert left sync_version NULL, which reads as 0 and makes the first increment 1.
  EXPECT_EQ(*get_entity_sync_version(pool, "patients", "p1"), 0);
  EXPECT_EQ(*increment_sync_version(*ctx, pool, "patient", "p1"), 1);
  EXPECT_EQ(*increment_sync_version(*ctx, pool, "patient", "p1"), 2);
  EXPECT_EQ(*get_entity_sync_version(pool, "patient", "p1"), 2);
  // A missing row reads as version 0, but incrementing it is an error.
  EXPECT_EQ(*get_entity_sync_version(pool, "patient", "nobody"), 0);
  EXPECT_EQ(increment_sync_version(*ctx, pool, "patient", "nobody").error(), kNoRowsError);
  EXPECT_EQ(get_entity_sync_version(pool, "notes", "x").error(), "Unknown entity type: notes");
  EXPECT_EQ(increment_sync_version(*ctx, pool, "notes", "x").error(), "Unknown entity type: notes");

  auto e = record_sync_change(*ctx, pool, {"patient", "p1", "update", "{}", 2});
  const std::string id = (*e)["id"];
  EXPECT_EQ(*mark_changes_synced(*ctx, pool, {}), 0);
  clock().advance(std::chrono::seconds(60));
  // The answer is the number of ids passed in, not of rows changed: one of these two does not
  // exist.
  EXPECT_EQ(*mark_changes_synced(*ctx, pool, {id, "no-such-change"}), 2);
  EXPECT_EQ(count("SELECT is_synced FROM sync_changelog WHERE id = '" + id + "'"), 1);
  // One minute after the manual clock's start at 22:13:20, which shows that the delivery time
  // comes from the context's clock and not from SQLite's.
  EXPECT_EQ(text("SELECT synced_at FROM sync_changelog WHERE id = '" + id + "'"), "2023-11-14T22:14:20+00:00");
  // A delivered row is not answered again: the next record makes a new one.
  auto again = record_sync_change(*ctx, pool, {"patient", "p1", "update", "{}", 2});
  EXPECT_NE((*again)["id"], id);
}

}  // namespace
}  // namespace kalvoro::db
