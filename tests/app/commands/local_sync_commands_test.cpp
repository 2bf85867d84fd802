// The LAN sync status and peer commands as the page calls them, before any start: what they
// answer, that they need no permission, and how their arguments are refused.
#include <gtest/gtest.h>

#include "replication/coordinator.hpp"
#include "support/gateway_fixture.hpp"

namespace kalvoro::main {
namespace {

// Adds nothing to the shared gateway fixture; it only gives these tests a suite name of their own.
class LocalSyncCommands : public testing::GatewayFixture {};

TEST_F(LocalSyncCommands, AnswerTheStoppedStateBeforeTheFirstStart) {
  // Nobody is signed in: access is restricted, and these commands need no permission.
  EXPECT_EQ(ok_text("local_sync_status"),
            R"({"mode":"Offline","status":"Stopped","is_leader":false,"peer_count":0,"leader_device_id":null,)"
            R"("device_id":"","last_error":null,"last_error_kind":null,"admission_refusals":[],"removal_refusals":[],)"
            R"("refusal":null,"snapshot_refusal":null})");
  EXPECT_EQ(ok_text("local_sync_get_peers"), "[]");
  EXPECT_EQ(ok_text("local_sync_is_leader"), "false");
  // Stopping what was never started is a plain success, not an error.
  EXPECT_EQ(ok_text("local_sync_stop"), "null");
  const auto ip = ok_json("local_sync_get_local_ip");
  // The address depends on the machine running the test, and there may be none, so only the type
  // is checked.
  EXPECT_TRUE(ip.is_null() || ip.is_string()) << ip.dump();
}

TEST_F(LocalSyncCommands, TheOrgHashOfAnyIdIncludingTheEmptyOne) {
  EXPECT_EQ(ok_text("local_sync_get_org_hash", R"({"organizationId": ""})"), R"("e3b0c44298fc1c14")");
  // The answer is the first 16 hex digits of the id's SHA-256: the digest of "abc" begins
  // ba7816bf8f01cfea.
  EXPECT_EQ(ok_text("local_sync_get_org_hash", R"({"organizationId": "abc"})"), R"("ba7816bf8f01cfea")");
  // An empty id is hashed like any other, but a missing one is refused with the argument's name.
  EXPECT_NE(error("local_sync_get_org_hash", "{}").find("organizationId"), std::string::npos);
}

TEST_F(LocalSyncCommands, IdleIsReportedIntoTheLiveStatus) {
  EXPECT_EQ(ok_text("local_sync_report_idle", R"({"idle": true})"), "null");
  auto coordinator = app->try_state<local_sync::ManagedCoordinator>();
  ASSERT_TRUE(coordinator);
  auto c = coordinator->try_read();
  // The flag sits behind three nested locks, taken from the outside in. try_read makes a lock that
  // is held elsewhere fail the test instead of hanging it.
  ASSERT_TRUE(c);
  auto cs = (*c)->state->try_read();
  ASSERT_TRUE(cs);
  auto s = (*cs)->sync_state->try_read();
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s)->is_idle);
  // The guards are let go from the inside out, and before the next command, which could otherwise
  // meet locks this test still holds.
  s.reset();
  cs.reset();
  c.reset();
  EXPECT_NE(error("local_sync_report_idle", R"({"idle": "yes"})").find("idle"), std::string::npos);
}

TEST_F(LocalSyncCommands, AStartWithAnUnusableDeviceIdIsRefusedBeforeAnythingRuns) {
  EXPECT_NE(error("local_sync_start", R"({"organizationId": "org-1"})").find("deviceId"), std::string::npos);
  // The other arguments are present, so the '|' in the id is what gets refused; the first call
  // left the id out altogether.
  EXPECT_EQ(error("local_sync_start", R"({"deviceId": "a|b", "organizationId": "org-1", "deviceName": null,)"
                                      R"( "userId": null, "userDisplayName": null})"),
            "deviceId must be 1 to 128 letters, digits, '.', '_' or '-' (got a|b)");
  // Still "Stopped" after both refusals, so neither one left a half-started sync behind.
  EXPECT_EQ(ok_json("local_sync_status")["status"], "Stopped");
}

TEST_F(LocalSyncCommands, ChangesAndFullSyncRequestsHaveNowhereToGoBeforeTheFirstStart) {
  // An empty list counts as given, so this call gets as far as the connection check. The calls
  // below lack an argument and are answered with its name, which shows that arguments are checked
  // before the connection.
  EXPECT_EQ(error("local_sync_request_full_sync", R"({"deviceId": "d", "entityTypes": []})"),
            "Not connected to any sync network");
  EXPECT_NE(error("local_sync_request_full_sync", R"({"deviceId": "d"})").find("entityTypes"), std::string::npos);
  EXPECT_NE(error("local_sync_send_change", R"({"deviceId": "d"})").find("input"), std::string::npos);
  EXPECT_NE(error("local_sync_send_change",
                  R"({"input": {"entity_type": "patient", "entity_id": "p", "operation": "update", "data": "{}"},)"
                  R"( "deviceId": "d"})")
                .find("sync_version"),
            std::string::npos)
      << "every field of the change is required";
}

}  // namespace
}  // namespace kalvoro::main
