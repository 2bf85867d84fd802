// The change-log and record-lock commands through the gateway with JSON arguments, on a real migrated
// database: the decoding texts, the page's record call after a write answering the row the write
// logged, versions, delivery marks, and locks held by the member signed in on this device.
#include <gtest/gtest.h>

#include "core/app_context.hpp"
#include "core/json.hpp"
#include "database/active_database.hpp"
#include "gateway/common.hpp"
#include "app/commands/register_all.hpp"
#include "session_state.hpp"
#include "support/gateway_call.hpp"
#include "support/gateway_fixture.hpp"
#include "support/temp_database.hpp"

namespace kalvoro::main {
namespace {

using kalvoro::testing::call;
using Rows = std::vector<std::vector<std::string>>;

class SyncLogCommands : public kalvoro::testing::GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    if (HasFatalFailure()) return;
    t.sql("INSERT INTO org_member_mirror (qv_user_id, email, display_name, role, status, last_synced_at) VALUES "
          "('u-ana', 'ana@clinic.test', 'Ana Ruiz', 'owner', 'active', 'x'), "
          "('u-bo', 'bo@clinic.test', 'Bo Lind', 'staff', 'active', 'x')");
    sign_in("u-ana");
  }

  void sign_out() {
    app->try_state<session_state::SessionState>()->clear_session_value();
    refresh_access_role(*app);
  }

  Json ok(const std::string& name, const std::string& args) { return ok_json(name, args); }
};

TEST_F(SyncLogCommands, ArgumentsThatDoNotDecodeAreRefusedBeforeAnythingIsWritten) {
  const std::string r = "invalid args `input` for command `record_sync_change`: ";
  struct Case {
    std::string command;
    std::string args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"record_sync_change", R"({"input":{"entity_type":"patient","entity_id":"p1","operation":"update","sync_version":1}})",
       r + "missing field `data`"},
      {"record_sync_change", R"({"input":{"entity_type":"patient","entity_id":"p1","operation":"update","data":"{}"}})",
       r + "missing field `sync_version`"},
      {"record_sync_change",
       R"({"input":{"entity_type":"patient","entity_type":"patient","entity_id":"p1","operation":"u","data":"{}","sync_version":1}})",
       r + "duplicate field `entity_type`"},
      {"record_sync_change", R"({"input":{"entity_type":"patient","entity_id":"p1","operation":"u","data":{},"sync_version":1}})",
       r + "invalid type: map, expected a string"},
      {"record_sync_change", R"({"input":["patient","p1","update","{}"]})",
       r + "invalid length 4, expected struct RecordChangeInput with 5 elements"},
      {"record_sync_change", R"({"input":"patient"})", r + "invalid type: string \"patient\", expected struct RecordChangeInput"},
      {"record_sync_change", R"({})",
       "invalid args `input` for command `record_sync_change`: command record_sync_change missing required key input"},
      {"get_entity_sync_version", R"({"entityType":"patient"})",
       "invalid args `entityId` for command `get_entity_sync_version`: command get_entity_sync_version missing required key entityId"},
      {"increment_sync_version", R"({"entityType":7,"entityId":"p1"})",
       "invalid args `entityType` for command `increment_sync_version`: invalid type: integer `7`, expected a string"},
      {"mark_changes_synced", R"({"changeIds":"c1"})",
       "invalid args `changeIds` for command `mark_changes_synced`: invalid type: string \"c1\", expected a sequence"},
      {"check_record_lock", R"({"tableName":"services"})",
       "invalid args `recordId` for command `check_record_lock`: command check_record_lock missing required key recordId"},
      {"acquire_record_lock", R"({"tableName":"services","recordId":"s1"})",
       "invalid args `userId` for command `acquire_record_lock`: command acquire_record_lock missing required key userId"},
      {"release_record_lock", R"({"tableName":"services","recordId":"s1","userId":null})",
       "invalid args `userId` for command `release_record_lock`: invalid type: null, expected a string"},
  };
  for (const auto& cs : cases) EXPECT_EQ(error(cs.command, cs.args), cs.error) << cs.args;
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM sync_changelog"), (Rows{{"0"}}));
  for (const auto& e : ctx->recorded_events()->events()) EXPECT_NE(e.name, "sync://local-change");
}

TEST_F(SyncLogCommands, RecordingAfterAWriteAnswersTheRowTheWriteLogged) {
  const auto id = ok("create_patient", R"({"input":{"first_name":"Ana","last_name":"Ruiz"}})")["id"].get<std::string>();
  const auto version = ok("get_entity_sync_version", R"({"entityType":"patients","entityId":")" + id + R"("})");
  ASSERT_TRUE(version.is_number_integer()) << version;
  const auto logged = t.rows("SELECT id FROM sync_changelog WHERE entity_id = '" + id + "'");
  ASSERT_EQ(logged.size(), 1u);
  const auto before = ctx->recorded_events()->events().size();

  // The page's call after the write, as an object and again as the array of the five values.
  const std::string data = R"("{\"first_name\":\"Forged\"}")";
  const auto entry = ok("record_sync_change", R"({"input":{"entity_type":"patient","entity_id":")" + id +
                                                  R"(","operation":"create","data":)" + data +
                                                  R"(,"sync_version":)" + version.dump() + "}}");
  EXPECT_EQ(entry["id"], logged[0][0]);
  EXPECT_EQ(ok("record_sync_change", R"({"input":["patient",")" + id + R"(","create",)" + data + "," + version.dump() + "]}"),
            entry)
      << "a repeat answers the same row";
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM sync_changelog"), (Rows{{"1"}}));
  EXPECT_EQ(t.rows("SELECT first_name FROM patients"), (Rows{{"Ana"}}));
  EXPECT_TRUE(entry["synced_at"].is_null());
  EXPECT_EQ(entry["is_synced"], 0);

  const auto events = ctx->recorded_events()->events();
  ASSERT_EQ(events.size(), before + 2);
  EXPECT_EQ(events.back().name, "sync://local-change");
  EXPECT_EQ(events.back().payload, entry);

  // Delivered to the peers: one real id and one unknown both count.
  EXPECT_EQ(ok("mark_changes_synced", R"({"changeIds":[")" + logged[0][0] + R"(","nobody"]})"), Json(2));
  EXPECT_EQ(ok("mark_changes_synced", R"({"changeIds":[]})"), Json(0));
  EXPECT_EQ(t.rows("SELECT is_synced, synced_at FROM sync_changelog"),
            (Rows{{"1", "2023-11-14T22:13:20+00:00"}}));
}

TEST_F(SyncLogCommands, VersionsAreReadAndRaisedForRegistryTypesOnly) {
  t.sql("INSERT INTO services (id, name, sync_version) VALUES ('s1', 'Cleaning', NULL)");
  EXPECT_EQ(ok("get_entity_sync_version", R"({"entityType":"service","entityId":"none"})"), Json(0));
  EXPECT_EQ(ok("increment_sync_version", R"({"entityType":"service","entityId":"s1"})"), Json(1));
  EXPECT_EQ(ok("increment_sync_version", R"({"entityType":"services","entityId":"s1"})"), Json(2));
  EXPECT_EQ(ok("get_entity_sync_version", R"({"entityType":"service","entityId":"s1"})"), Json(2));
  EXPECT_EQ(t.rows("SELECT last_modified_device FROM services"), (Rows{{ctx->device_id}}));
  EXPECT_EQ(error("increment_sync_version", R"({"entityType":"service","entityId":"none"})"),
            "no rows returned by a query that expected to return at least one row");
  for (const char* command : {"get_entity_sync_version", "increment_sync_version"})
    EXPECT_EQ(error(command, R"({"entityType":"sqlite_master; --","entityId":"s1"})"),
              "Unknown entity type: sqlite_master; --");
}

TEST_F(SyncLogCommands, ALockIsHeldByTheSignedInMemberAndRefusedToAnother) {
  t.sql("INSERT INTO inventory_items (id, name) VALUES ('item1', 'Gloves')");
  const std::string item = R"("tableName":"inventory_items","recordId":"item1")";
  const std::string free = R"({"is_locked":false,"locked_by_user_id":null,"locked_by_username":null,"locked_at":null})";
  const std::string now = "2023-11-14T22:13:20+00:00";
  EXPECT_EQ(json::dump(ok("check_record_lock", "{" + item + "}")), free);

  EXPECT_EQ(json::dump(ok("acquire_record_lock", "{" + item + R"(,"userId":"u-ana"})")),
            R"({"is_locked":false,"locked_by_user_id":"u-ana","locked_by_username":null,"locked_at":")" + now + R"("})");
  const std::string held =
      R"({"is_locked":true,"locked_by_user_id":"u-ana","locked_by_username":"Ana Ruiz","locked_at":")" + now + R"("})";
  EXPECT_EQ(json::dump(ok("check_record_lock", "{" + item + "}")), held);

  // Another member on this device: refused, and may not act under the holder's id either.
  sign_in("u-bo");
  EXPECT_EQ(json::dump(ok("acquire_record_lock", "{" + item + R"(,"userId":"u-bo"})")), held);
  EXPECT_EQ(ok("release_record_lock", "{" + item + R"(,"userId":"u-bo"})"), Json(nullptr));
  EXPECT_EQ(error("release_record_lock", "{" + item + R"(,"userId":"u-ana"})"), "actor does not match the signed-in member");
  EXPECT_EQ(error("acquire_record_lock", "{" + item + R"(,"userId":"u-ana"})"), "actor does not match the signed-in member");
  sign_out();
  EXPECT_EQ(error("acquire_record_lock", "{" + item + R"(,"userId":"u-ana"})"), "AUTH_REQUIRED");
  EXPECT_EQ(t.rows("SELECT locked_by, locked_at FROM inventory_items"), (Rows{{"u-ana", now}}));

  sign_in("u-ana");
  EXPECT_EQ(ok("release_record_lock", "{" + item + R"(,"userId":"u-ana"})"), Json(nullptr));
  EXPECT_EQ(json::dump(ok("check_record_lock", "{" + item + "}")), free);

  for (const char* command : {"check_record_lock", "acquire_record_lock", "release_record_lock"})
    EXPECT_EQ(error(command, R"({"tableName":"patients","recordId":"p1","userId":"u-ana"})"),
              "Invalid table name: patients");
  EXPECT_EQ(error("acquire_record_lock", R"({"tableName":"services","recordId":"s9","userId":"u-ana"})"),
            "Record not found: s9");
}

}  // namespace
TEST_F(SyncLogCommands, AuditRowsNameTheMemberSignedInWithoutThePageSettingTheActor) {
  auto audited_actor = [&](const std::string& name) {
    const auto id = ok("create_patient", R"({"input":{"first_name":")" + name + R"(","last_name":"Ruiz"}})")["id"];
    return t.rows("SELECT COALESCE(actor_account_id, '<none>') FROM audit_log WHERE entity_id = '" +
                  id.get<std::string>() + "'");
  };
  EXPECT_EQ(audited_actor("Ana"), (Rows{{"u-ana"}}));

  // The page may clear the actor; a token refresh for the same member leaves that as it is.
  EXPECT_EQ(ok("set_active_actor", R"({"userId":null})"), Json(nullptr));
  sign_in("u-ana");
  EXPECT_EQ(audited_actor("Bea"), (Rows{{"<none>"}}));

  // Another member, then nobody: the actor follows the session each time.
  sign_in("u-bo");
  EXPECT_EQ(audited_actor("Cruz"), (Rows{{"u-bo"}}));
  sign_out();
  EXPECT_EQ(ctx->active_actor->get(), std::nullopt);
}

}  // namespace kalvoro::main
