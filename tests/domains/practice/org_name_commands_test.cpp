// The organization-name push state and its notice through the gateway: the four device settings as
// written and read back (including texts other writers left), and the one-open-notice rule.
#include <gtest/gtest.h>

#include "session_state.hpp"
#include "support/gateway_call.hpp"
#include "support/gateway_fixture.hpp"

namespace kalvoro::main {
namespace {

using kalvoro::testing::call;
using Rows = std::vector<std::vector<std::string>>;

class OrgNameCommands : public kalvoro::testing::GatewayFixture {
 protected:
  // The base fixture has to be set up before signing in. A fatal failure inside it returns only
  // from that function, so it is checked here before going on.
  void SetUp() override {
    GatewayFixture::SetUp();
    if (HasFatalFailure()) return;
    sign_in("u-1");
  }
  std::string ok(const std::string& name, const std::string& args) { return ok_text(name, args); }
  std::string state() { return ok("org_name_get_state", R"({"orgId":"org-1"})"); }
  // Writes a row as some other writer might, giving only key and value and leaving the other
  // columns to their defaults. Replacing lets a loop store the same key again.
  void store(const std::string& key, const std::string& value) {
    t.sql("INSERT OR REPLACE INTO settings (key, value) VALUES (" + db::quote_literal(key) + ", " +
          db::quote_literal(value) + ")");
  }
  // Answers "true" when a notice was added and "false" when an open one already stood. The user id
  // is that of the signed-in member, as the command demands.
  std::string notify(const std::string& org, bool forbidden = false) {
    nlohmann::json args = {{"userId", "u-1"}, {"orgId", org}, {"forbidden", forbidden},
                           {"title", "Organization name not synced"}, {"message", "It will keep retrying."}};
    return ok("org_sync_failed_notify", args.dump());
  }
};

TEST_F(OrgNameCommands, PendingStateIsWrittenAndReadBack) {
  // With no rows stored, reading gives a complete default state and no error.
  EXPECT_EQ(state(), R"({"pending":false,"attempts":0,"shadow_name":null,"saved_at":null})");
  // The negative count is raised to 0 on writing, while the name keeps its surrounding spaces.
  EXPECT_EQ(ok("org_name_set_pending",
               R"({"orgId":"org-1","shadowName":"  Clínica Sur ","savedAt":"2026-03-04T09:15:02.123Z","attempts":-3})"),
            "null");
  EXPECT_EQ(state(), R"({"pending":true,"attempts":0,"shadow_name":"  Clínica Sur ","saved_at":"2026-03-04T09:15:02.123Z"})");
  // The organization id is not part of the keys: the database holds one push state, and a later
  // write for another organization replaces it.
  EXPECT_EQ(t.rows("SELECT key, value, scope, is_deleted FROM settings WHERE key LIKE 'org_name%' ORDER BY key"),
            (Rows{{"org_name_push_attempts", "0", "device", "0"},
                  {"org_name_push_pending", "true", "device", "0"},
                  {"org_name_saved_at", "2026-03-04T09:15:02.123Z", "device", "0"},
                  {"org_name_shadow", "  Clínica Sur ", "device", "0"}}));
  // The saved time is kept as plain text; "later" is stored and returned without being read as a
  // date.
  ok("org_name_set_pending", R"({"orgId":"org-1","shadowName":"Sur","savedAt":"later","attempts":5})");
  EXPECT_EQ(state(), R"({"pending":true,"attempts":5,"shadow_name":"Sur","saved_at":"later"})");
  EXPECT_EQ(ok("org_name_clear_pending", R"({"orgId":"org-1"})"), "null");
  // Clearing resets the flag and the count but leaves the name and the time of the last save in
  // place.
  EXPECT_EQ(state(), R"({"pending":false,"attempts":0,"shadow_name":"Sur","saved_at":"later"})");
}

TEST_F(OrgNameCommands, StoredTextsReadStrictly) {
  // Pending is true only for the exact text "true"; other case or a trailing space makes it false.
  // Attempts must be a whole 64-bit decimal number with at most one sign, so "+7" and "007" both
  // give 7, while a space, a letter or a fraction gives 0. One above the largest value also gives
  // 0, not the maximum. A stored -2 is returned as it is: the lower limit of 0 applies on writing,
  // not on reading.
  struct Case {
    const char* pending;
    const char* attempts;
    bool is_pending;
    std::int64_t count;
  } cases[] = {
      {"true", "+7", true, 7},
      {"TRUE", "-2", false, -2},
      {"true ", "007", false, 7},
      {"1", " 7", false, 0},
      {"", "7a", false, 0},
      {"yes", "9223372036854775807", false, INT64_MAX},
      {"false", "9223372036854775808", false, 0},
      {"true", "+-1", true, 0},
      {"true", "+", true, 0},
      {"true", "", true, 0},
      {"true", "1.0", true, 0},
  };
  for (const auto& c : cases) {
    store("org_name_push_pending", c.pending);
    store("org_name_push_attempts", c.attempts);
    // The ordered type keeps the keys as listed here; the plain json type would sort them, and the
    // dumped text would not match.
    nlohmann::ordered_json expected = {{"pending", c.is_pending}, {"attempts", c.count}, {"shadow_name", nullptr}, {"saved_at", nullptr}};
    EXPECT_EQ(state(), expected.dump()) << c.pending << " / " << c.attempts;
  }
}

TEST_F(OrgNameCommands, SettingsRowsOfOtherWritersAreTakenOver) {
  // Three leftovers: a deleted row, a row whose deleted flag is NULL and so counts as live, and a
  // key in capitals that must not be taken for the pending flag.
  t.sql("INSERT INTO settings (key, value, scope, is_deleted) VALUES ('org_name_shadow', 'Old', 'organization', 1), "
        "('org_name_saved_at', '', 'organization', NULL), ('ORG_NAME_PUSH_PENDING', 'true', 'device', 0)");
  EXPECT_EQ(state(), R"({"pending":false,"attempts":0,"shadow_name":null,"saved_at":""})")
      << "a deleted row is absent, an empty text is a value, keys differ by case";
  ok("org_name_set_pending", R"({"orgId":"o","shadowName":"New","savedAt":"t","attempts":1})");
  // Writing reuses the existing rows: the deleted one comes back to life, and both change from
  // organization scope to device scope.
  EXPECT_EQ(t.rows("SELECT value, scope, is_deleted, sync_version, last_modified_device FROM settings "
                   "WHERE key IN ('org_name_shadow', 'org_name_saved_at') ORDER BY key"),
            (Rows{{"t", "device", "0", "1", "<null>"}, {"New", "device", "0", "1", "<null>"}}));
  EXPECT_EQ(t.rows("SELECT updated_at FROM settings WHERE key = 'org_name_shadow'"), (Rows{{"2023-11-14T22:13:20+00:00"}}));
}

TEST_F(OrgNameCommands, ArgumentsOfTheWrongShapeAreRefused) {
  // A fraction, a number beyond the integer range, a quoted number and a missing one: the count is
  // neither rounded nor converted.
  for (const char* args : {R"({"orgId":"o","shadowName":"n","savedAt":"t","attempts":1.5})",
                           R"({"orgId":"o","shadowName":"n","savedAt":"t","attempts":1e30})",
                           R"({"orgId":"o","shadowName":"n","savedAt":"t","attempts":"3"})",
                           R"({"orgId":"o","shadowName":"n","savedAt":"t"})"}) {
    EXPECT_TRUE(error("org_name_set_pending", args).starts_with("invalid args `attempts`")) << args;
  }
  EXPECT_TRUE(error("org_name_get_state", "{}").starts_with("invalid args `orgId`"));
  EXPECT_TRUE(error("org_name_clear_pending", R"({"orgId":null})").starts_with("invalid args `orgId`"));
  // The arguments are checked before anything is stored, so a refused call leaves no half-written
  // state.
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM settings WHERE key LIKE 'org_name%'"), (Rows{{"0"}}));
}

TEST_F(OrgNameCommands, OneOpenNoticePerMemberAndOrganization) {
  EXPECT_EQ(notify("org-1"), "true");
  // Whether the push was forbidden plays no part in the rule: the open notice blocks a second one
  // and keeps its normal priority, as the next check shows.
  EXPECT_EQ(notify("org-1", true), "false");
  // The id is generated, so only its length is compared.
  EXPECT_EQ(t.rows("SELECT user_id, type, title, message, entity_type, entity_id, action_url, priority, is_read, "
                   "is_dismissed, created_at, length(id) FROM notifications"),
            (Rows{{"u-1", "org_sync_failed", "Organization name not synced", "It will keep retrying.", "organization",
                   "org-1", "/organizations", "normal", "0", "0", "2023-11-14T22:13:20+00:00", "36"}}));
  t.sql("UPDATE notifications SET is_dismissed = 1");
  EXPECT_EQ(notify("org-1", true), "true") << "a dismissed notice does not count";
  EXPECT_EQ(notify("org-2"), "true");
  // The forbidden push gives the new org-1 notice high priority; the dismissed one stays in the
  // table as it was.
  EXPECT_EQ(t.rows("SELECT entity_id, priority, is_dismissed FROM notifications ORDER BY is_dismissed DESC, entity_id"),
            (Rows{{"org-1", "normal", "1"}, {"org-1", "high", "0"}, {"org-2", "normal", "0"}}));
}

TEST_F(OrgNameCommands, ClearingDismissesOnlyThatOrganizationsNotices) {
  // Clearing when there is nothing to clear is no error and answers 0.
  EXPECT_EQ(ok("org_sync_failed_clear", R"({"userId":"u-1","orgId":"org-1"})"), "0");
  notify("org-1");
  notify("org-2");
  // The first row matches but was already read; the others differ in one respect each, the member
  // or the kind of notice, and must stay open.
  t.sql("INSERT INTO notifications (id, user_id, type, title, message, entity_id, is_read, read_at, created_at) VALUES "
        "('n-read', 'u-1', 'org_sync_failed', 't', 'm', 'org-1', 1, 'earlier', 'x'), "
        "('n-other', 'u-2', 'org_sync_failed', 't', 'm', 'org-1', 0, NULL, 'x'), "
        "('n-kind', 'u-1', 'low_stock', 't', 'm', 'org-1', 0, NULL, 'x')");
  // Two are dismissed: the one just raised for org-1 and the one already read.
  EXPECT_EQ(ok("org_sync_failed_clear", R"({"userId":"u-1","orgId":"org-1"})"), "2");
  // Dismissing also marks a notice as read, but only where no time was set, so "earlier" survives.
  EXPECT_EQ(t.rows("SELECT user_id, type, entity_id, is_dismissed, read_at FROM notifications ORDER BY user_id, type, entity_id, read_at"),
            (Rows{{"u-1", "low_stock", "org-1", "0", "<null>"},
                  {"u-1", "org_sync_failed", "org-1", "1", "2023-11-14T22:13:20+00:00"},
                  {"u-1", "org_sync_failed", "org-1", "1", "earlier"},
                  {"u-1", "org_sync_failed", "org-2", "0", "<null>"},
                  {"u-2", "org_sync_failed", "org-1", "0", "<null>"}}));
}

TEST_F(OrgNameCommands, NoticesBelongToTheSignedInMember) {
  // Names u-2 while u-1 is signed in; the command compares the two instead of acting for whichever
  // member the page names.
  const std::string other_notify =
      R"({"userId":"u-2","orgId":"org-1","forbidden":false,"title":"t","message":"m"})";
  EXPECT_EQ(error("org_sync_failed_notify", other_notify), "These notifications belong to another member.");
  EXPECT_EQ(error("org_sync_failed_clear", R"({"userId":"u-2","orgId":"org-1"})"),
            "These notifications belong to another member.");
  app->try_state<session_state::SessionState>()->clear_session_value();
  // The same arguments now give a different refusal: without a session, that is reported before
  // the question of whose notices they are.
  EXPECT_EQ(error("org_sync_failed_notify", other_notify), "AUTH_REQUIRED");
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM notifications"), (Rows{{"0"}}));
}

}  // namespace
}  // namespace kalvoro::main
