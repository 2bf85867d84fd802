// The LAN administration commands as the page calls them, over a real database: the stuck changes
// report, revoking and restoring devices, the authorized list, snapshot files and the network key.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "gateway/picked_paths.hpp"
#include "replication/stuck_report.hpp"
#include "support/gateway_fixture.hpp"

namespace kalvoro::main {
namespace {

class LocalSyncAdminCommands : public testing::GatewayFixture {
 protected:
  void stuck(const std::string& type, const std::string& id, const std::string& peer, int passes) {
    t.sql(fmt::format("INSERT INTO sync_stuck_changes (entity_type, entity_id, peer_device_id, failed_passes, "
                      "first_failed_at, last_failed_at) VALUES ('{}', '{}', '{}', {}, 'x', 'x')",
                      type, id, peer, passes));
  }
  void undelivered(const std::string& type, int records) {
    t.sql(fmt::format("INSERT INTO sync_undelivered_report (entity_type, records, reported_at) VALUES ('{}', {}, 'x')",
                      type, records));
  }
};

TEST_F(LocalSyncAdminCommands, TheStuckReportOfEmptyTablesHoldsTwoEmptyListsAndTwoFalseFlags) {
  EXPECT_EQ(ok_text("local_sync_stuck_changes"),
            R"({"notSavedHere":[],"notDelivered":[],"catchUpNotBuilt":false,"changesNotPrepared":false})");
}

TEST_F(LocalSyncAdminCommands, TheStuckReportCountsFromItsThresholds) {
  struct Row {
    const char* type;
    const char* id;
    const char* peer;
    int passes;
  };
  // 4 passes are not counted, 5 are; one entity stuck toward two peers counts once; markers never
  // appear as entity types; a marker counts from 2 passes.
  const Row rows[] = {
      {"patient", "p1", "dev-a", 4},         {"patient", "p2", "dev-a", 5},
      {"patient", "p3", "dev-a", 9},         {"patient", "p3", "dev-b", 6},
      {"appointment", "a1", "dev-a", 5},     {"invoice", "i1", "dev-a", 4},
      {"__catch_up_not_built__", "", "dev-a", 7}, {"__changes_not_prepared__", "", "dev-a", 1},
  };
  for (const auto& r : rows) stuck(r.type, r.id, r.peer, r.passes);
  undelivered("staff", 3);
  undelivered("invoice", 0);  // nothing undelivered: left out
  undelivered("appointment", 2);
  EXPECT_EQ(ok_text("local_sync_stuck_changes"),
            R"({"notSavedHere":[{"entityType":"appointment","records":1},{"entityType":"patient","records":2}],)"
            R"("notDelivered":[{"entityType":"appointment","records":2},{"entityType":"staff","records":3}],)"
            R"("catchUpNotBuilt":true,"changesNotPrepared":false})");

  // The second marker reaches its threshold.
  t.sql("UPDATE sync_stuck_changes SET failed_passes = 2 WHERE entity_type = '__changes_not_prepared__'");
  EXPECT_TRUE(ok_json("local_sync_stuck_changes")["changesNotPrepared"].get<bool>());
  t.sql("UPDATE sync_stuck_changes SET failed_passes = 1 WHERE entity_type = '__catch_up_not_built__'");
  EXPECT_FALSE(ok_json("local_sync_stuck_changes")["catchUpNotBuilt"].get<bool>());
}

TEST_F(LocalSyncAdminCommands, OnTheHostingDeviceTheUndeliveredListIsEmptyWhateverTheTableHolds) {
  stuck("patient", "p1", "dev-a", 5);
  undelivered("patient", 4);  // kept from a time when this device was a follower
  auto pool = app->try_state<db::DatabasePool>()->take();
  ASSERT_TRUE(pool.has_value());
  auto report = local_sync::read_stuck_changes_report(*pool, true);
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_TRUE(report->not_delivered.empty());
  ASSERT_EQ(report->not_saved_here.size(), 1u);
  EXPECT_EQ(report->not_saved_here[0].records, 1);
  auto follower = local_sync::read_stuck_changes_report(*pool, false);
  ASSERT_TRUE(follower.has_value());
  EXPECT_EQ(follower->not_delivered.size(), 1u);
}

TEST_F(LocalSyncAdminCommands, AnUnreadableStuckTableIsReportedEvenOnTheHostingDevice) {
  t.sql("DROP TABLE sync_stuck_changes");
  auto pool = app->try_state<db::DatabasePool>()->take();
  ASSERT_TRUE(pool.has_value());
  auto report = local_sync::read_stuck_changes_report(*pool, true);
  ASSERT_FALSE(report.has_value());
  EXPECT_TRUE(report.error().starts_with("Failed to count the stuck changes: ")) << report.error();
  EXPECT_TRUE(error("local_sync_stuck_changes").starts_with("Failed to count the stuck changes: "));
}

TEST_F(LocalSyncAdminCommands, TheDeviceCommandsAnswerThroughTheGatewayBeforeASession) {
  sign_in_owner();
  EXPECT_EQ(error("local_sync_revoke_device", R"({"deviceId": "dev-t"})"),
            "Start LAN sync before revoking or restoring devices.");
  EXPECT_EQ(error("local_sync_unrevoke_device", R"({"deviceId": "dev-t"})"),
            "Start LAN sync before revoking or restoring devices.");
  EXPECT_EQ(error("local_sync_rotate_org_key", R"({"organizationId": "org-x"})"),
            "Can only replace the network key for the organization that is currently open");
}

// A snapshot is read only from a file the open dialog handed the page: any other path, there or not,
// gets the same refusal before anything is read, so the page cannot learn which files exist.
TEST_F(LocalSyncAdminCommands, ASnapshotIsReadOnlyFromAFileTheDialogReturned) {
  sign_in_owner();
  auto picked = std::make_shared<PickedPaths>();
  app->manage(picked);
  const auto there = t.dir() / "there.json";
  std::ofstream(there) << "not a snapshot";
  const auto args = [](const std::filesystem::path& p) { return Json{{"snapshotPath", p.string()}}.dump(); };
  for (const auto& path : {there, t.dir() / "missing.json", std::filesystem::path("/etc/passwd"),
                           std::filesystem::path("relative.json")}) {
    EXPECT_EQ(error("local_sync_import_snapshot", args(path)), "This file was not chosen in a file dialog.") << path;
  }
  // A link from a picked place to another file is judged where it leads.
  const auto link = t.dir() / "link.json";
  std::filesystem::create_symlink("/etc/passwd", link);
  picked->record(there);
  EXPECT_EQ(error("local_sync_import_snapshot", args(link)), "This file was not chosen in a file dialog.");
  // The picked file is read (and is no snapshot); so is a missing one once picked.
  EXPECT_TRUE(error("local_sync_import_snapshot", args(there)).starts_with("Invalid snapshot payload: "))
      << error("local_sync_import_snapshot", args(there));
  picked->record(t.dir() / "missing.json");
  EXPECT_TRUE(error("local_sync_import_snapshot", args(t.dir() / "missing.json")).starts_with("Failed to read snapshot file: "));
}

}  // namespace
}  // namespace kalvoro::main
