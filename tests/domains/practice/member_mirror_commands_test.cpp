// The member mirror commands against the stand-in cloud over loopback TLS: the roster is read by the
// program with the member's own token (never taken from the page), every page of it; a failed read
// keeps the mirror as it was; the list, the last sync time and when the mirror may be emptied.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "database/active_database.hpp"
#include "replication/coordinator_state.hpp"
#include "replication/lan_host.hpp"
#include "support/cloud_fixture.hpp"
#include "support/temp_database.hpp"

namespace kalvoro::main {
namespace {

using kalvoro::testing::CloudDevice;
using kalvoro::testing::CloudStandin;
using kalvoro::testing::error_of;
using nlohmann::json;
using Rows = std::vector<std::vector<std::string>>;

// The same id names the active database and the cloud's roster, and it is repeated inside
// kMembersPath; the two constants must change together.
constexpr const char* kOrg = "org-1";
constexpr const char* kMembersPath = "/organizations/org-1/members";

// The cloud must be declared before the device: members are initialised in order and the device
// takes the cloud's endpoint, and in reverse the device is destroyed while the cloud still exists.
struct MemberMirrorTest : ::testing::Test {
  CloudStandin cloud;
  CloudDevice device{cloud.endpoint()};
  kalvoro::testing::TempDatabase t;
  std::string owner, nurse;

  void SetUp() override {
    KALVORO_SKIP_WITHOUT_TEST_OVERRIDES();
    // The organization's database is the active one.
    auto pool = db::Pool::open(db::ConnectOptions{t.path(), db::OpenMode::ReadWrite, kalvoro::testing::TempDatabase::kKeyText},
                               db::active_pool_options());
    ASSERT_TRUE(pool.has_value()) << pool.error();
    // The pool opens the same file as t, so rows written by the commands can be read with t.rows,
    // and rows planted with t.sql are seen by the commands.
    auto holder = std::make_shared<db::DatabasePool>();
    holder->replace(*pool);
    device.app->manage(holder);
    auto active = std::make_shared<db::ActiveDatabase>();
    // The commands take the organization from this record; without an id in it the roster read is
    // refused.
    active->set(db::DatabaseInfo{std::string(kOrg), t.path().string()});
    device.app->manage(active);

    owner = cloud.add_user("owner@clinic.test", "pw", {{"firstName", "Olga"}, {"lastName", "Mora"}});
    // The empty names are deliberate input: this member's display name has to fall back to the
    // email address.
    nurse = cloud.add_user("nurse@clinic.test", "pw", {{"firstName", ""}, {"lastName", ""}});
    set_roster({{owner, "owner"}, {nurse, "member"}});
    // The device is signed in as the nurse, a plain member, so the roster is read with her token
    // and not the owner's. The account must exist before a code can be issued for it.
    device.ok("exchange_desktop_code", {{"code", cloud.desktop_code("nurse@clinic.test")}});
  }

  void set_roster(const std::vector<std::pair<std::string, std::string>>& members) {
    json list = json::array();
    for (const auto& [id, role] : members) list.push_back({{"userId", id}, {"role", role}});
    cloud.control("POST", "/__control/org-members", {{"orgId", kOrg}, {"members", list}});
  }
  // Ordered by id, so comparisons do not depend on the order in which rows were inserted.
  Rows mirror() { return t.rows("SELECT qv_user_id, email, display_name, role, status, last_synced_at FROM org_member_mirror ORDER BY qv_user_id"); }
};

TEST_F(MemberMirrorTest, TheRosterComesFromTheCloudNotFromThePage) {
  // Signing in may already have refreshed, so the count is compared as a difference.
  const int refreshes = device.access_refreshes();
  // The page claims the nurse owns the practice; the cloud says otherwise.
  auto written = device.call("org_member_mirror_set",
                             {{"members", {{{"qv_user_id", nurse}, {"email", "x"}, {"display_name", "N"}, {"role", "owner"},
                                            {"status", "active"}}}}});
  // The answer is the number of members stored, as text. The page sent one, so 2 can only come
  // from the cloud's roster.
  ASSERT_EQ(written, Result<std::string>("2")) << error_of(written);
  const std::string now = "2023-11-14T22:13:20+00:00";
  Rows expected = {{owner, "owner@clinic.test", "Olga Mora", "owner", "active", now},
                   {nurse, "nurse@clinic.test", "nurse@clinic.test", "member", "active", now}};
  // The user ids are given out by the cloud, so their order is not known beforehand; sorting by
  // the first column matches the ORDER BY in mirror().
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(mirror(), expected);
  EXPECT_EQ(device.access_refreshes(), refreshes + 1) << "the member's standing is recomputed";
  // The window hears of the new roster (the chat's contacts follow it).
  std::vector<std::string> told;
  for (const auto& e : device.context->recorded_events()->events())
    if (e.name == "sync://data-updated") told.push_back(e.payload.dump());
  EXPECT_EQ(told, (std::vector<std::string>{R"({"entityType":"org_member_mirror"})"}));

  // Two members fit on one page of 500, so a single request is expected.
  auto sent = cloud.requests_to(kMembersPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["target"], "/organizations/org-1/members?limit=500&page=1");
  EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer " + device.tokens->service_token().value());
  EXPECT_EQ(device.ok("org_member_mirror_last_synced"), now);
}

TEST_F(MemberMirrorTest, EveryPageIsRead) {
  std::vector<std::pair<std::string, std::string>> roster = {{nurse, "member"}};
  // With the nurse this makes 1200 members, read as pages of 500, 500 and 200. The padded number
  // keeps each id distinct.
  for (int i = 0; i < 1199; ++i) roster.emplace_back(fmt::format("usr-extra-{:04}", i), "member");
  set_roster(roster);
  EXPECT_EQ(device.call("org_member_mirror_set"), Result<std::string>("1200"));
  std::vector<std::string> targets;
  for (const auto& r : cloud.requests_to(kMembersPath)) targets.push_back(r["target"]);
  EXPECT_EQ(targets, (std::vector<std::string>{"/organizations/org-1/members?limit=500&page=1",
                                                "/organizations/org-1/members?limit=500&page=2",
                                                "/organizations/org-1/members?limit=500&page=3"}));
  // A single distinct time shows that the three pages were stored as one sync, not stamped page by
  // page.
  EXPECT_EQ(t.rows("SELECT COUNT(*), COUNT(DISTINCT last_synced_at) FROM org_member_mirror"), (Rows{{"1200", "1"}}));
}

TEST_F(MemberMirrorTest, AFailedReadKeepsTheMirror) {
  // Fills the mirror first, so that keeping it can be told apart from never having written it.
  ASSERT_EQ(device.call("org_member_mirror_set"), Result<std::string>("2"));
  const Rows before = mirror();
  // An empty error means that only the "listMembers: " prefix is checked. In the partial list one
  // member arrives while the total says 5, although the cloud claims a single page. The repeated
  // member passes that count, 2 of 2, and fails only when the rows are inserted, so the
  // replacement must be undone as a whole. An empty roster is refused even though its total of 0
  // agrees.
  struct Case {
    const char* name;
    json script;  // the cloud's next answer on the members route
    std::string error;
  } cases[] = {
      {"server error", {{"status", 503}, {"json", {{"success", false}, {"error", {{"code", "DOWN"}, {"message", "Maintenance"}}}}}},
       "listMembers: HTTP 503: Maintenance"},
      {"not json", {{"status", 200}, {"body", "<html>"}}, ""},
      {"partial list",
       {{"json", {{"success", true}, {"data", {{"members", {{{"userId", nurse}, {"role", "member"}}}}, {"total", 5}, {"totalPages", 1}}}}}},
       "listMembers: received 1 of 5 members; refusing to replace the mirror with a partial list"},
      {"record without id", {{"json", {{"success", true}, {"data", {{"members", {{{"role", "owner"}}}}, {"total", 1}}}}}},
       "listMembers: a member record has no user id"},
      {"one member twice",
       {{"json", {{"success", true}, {"data", {{"members", {{{"userId", nurse}}, {{"userId", nurse}}}}, {"total", 2}}}}}},
       "UNIQUE constraint failed: org_member_mirror.qv_user_id"},
      {"empty roster", {{"json", {{"success", true}, {"data", {{"members", json::array()}, {"total", 0}}}}}},
       "listMembers: the cloud listed no members; the member list was kept"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The route is the same for each case and is added here, which is why the loop takes the cases
    // by non-const reference.
    c.script["path"] = kMembersPath;
    cloud.script(c.script);
    auto r = device.call("org_member_mirror_set");
    ASSERT_FALSE(r.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_TRUE(r.error().starts_with("listMembers: ")) << r.error();
    }
    // Checked after each case, so a failure that had already removed or changed rows would show up
    // under its own name.
    EXPECT_EQ(mirror(), before);
  }
  // A member who left the organization is refused by the cloud.
  set_roster({{owner, "owner"}});
  // The nurse is still signed in on the device; the refusal comes from the cloud, and losing
  // membership does not empty the local mirror either.
  EXPECT_EQ(error_of(device.call("org_member_mirror_set")), "listMembers: HTTP 403: You are not a member of this organization");
  EXPECT_EQ(mirror(), before);
}

TEST_F(MemberMirrorTest, ReadingNeedsASignedInMemberAndAnOrganization) {
  // The conditions are taken away one after another and not restored. With a signed-in member the
  // missing organization is reported; once the tokens are gone, AUTH_REQUIRED comes first although
  // the organization is still missing, so sign-in is checked before it.
  device.app->try_state<db::ActiveDatabase>()->set(db::DatabaseInfo{std::nullopt, t.path().string()});
  EXPECT_EQ(error_of(device.call("org_member_mirror_set")), "No organization is open on this device.");
  device.tokens->clear();
  EXPECT_EQ(error_of(device.call("org_member_mirror_set")), "AUTH_REQUIRED");
  device.session->clear_session_value();
  EXPECT_EQ(error_of(device.call("org_member_mirror_set")), "AUTH_REQUIRED");
  // The refusals happen before anything is sent to the cloud.
  EXPECT_TRUE(cloud.requests_to(kMembersPath).empty());
  EXPECT_EQ(mirror(), Rows{});
}

TEST_F(MemberMirrorTest, ListOrderLastSyncAndClearing) {
  EXPECT_EQ(device.ok("org_member_mirror_list"), json::array());
  EXPECT_EQ(device.ok("org_member_mirror_last_synced"), nullptr);
  // Inserted out of order, with two members sharing a name, so neither insertion order nor name
  // alone gives the expected list. Role and status have mixed case to show that they are returned
  // as stored.
  t.sql("INSERT INTO org_member_mirror (qv_user_id, email, display_name, role, status, last_synced_at) VALUES "
        "('u3', 'c@x', 'alba', 'member', 'active', '2026-01-02T00:00:00+00:00'), "
        "('u2', 'b@x', 'Zoe', 'admin', 'active', '2026-01-03T00:00:00+00:00'), "
        "('u1', 'a@x', 'Zoe', 'Owner', 'ACTIVE', '2026-01-01T00:00:00+00:00')");
  auto list = device.ok("org_member_mirror_list");
  std::vector<std::string> ids;
  for (const auto& r : list) ids.push_back(r["qv_user_id"]);
  // The comparison is by character code: "Z" comes before "a", so both Zoe rows precede alba, and
  // u1 precedes u2.
  EXPECT_EQ(ids, (std::vector<std::string>{"u1", "u2", "u3"})) << "upper case sorts first; equal names by id";
  EXPECT_EQ(list[0].dump(),
            R"({"qv_user_id":"u1","email":"a@x","display_name":"Zoe","role":"Owner","status":"ACTIVE","last_synced_at":"2026-01-01T00:00:00+00:00"})");
  // The latest time in the table wins, here that of u2, which is neither the first row listed nor
  // the last one inserted.
  EXPECT_EQ(device.ok("org_member_mirror_last_synced"), "2026-01-03T00:00:00+00:00");

  // While a member works in the organization, the mirror stays.
  EXPECT_EQ(error_of(device.call("org_member_mirror_clear")),
            "The member list is cleared only at sign-out or when leaving the organization.");
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM org_member_mirror"), (Rows{{"3"}}));
  // After sign-out it may be emptied.
  device.session->clear_session_value();
  // The answer is the number of rows removed. Clearing an empty mirror is no error and answers 0.
  EXPECT_EQ(device.call("org_member_mirror_clear"), Result<std::string>("3"));
  EXPECT_EQ(device.call("org_member_mirror_clear"), Result<std::string>("0"));
  EXPECT_EQ(device.ok("org_member_mirror_last_synced"), nullptr);
}

// A replaced roster hands the practice's pool and the running coordinator's state to LAN sync, which
// takes departed members out of the private chat rooms; without a coordinator nothing is handed on.
TEST_F(MemberMirrorTest, AReplacedRosterPrunesThePrivateRoomsThroughLanSync) {
  // The mutex guards the list in case the hook runs on another thread than the checks.
  struct Seen {
    std::mutex mutex;
    std::vector<std::pair<bool, local_sync::SharedCoordinatorState>> calls;  // (pool given, state)
  };
  auto seen = std::make_shared<Seen>();
  auto host = std::make_shared<local_sync::LanSyncHost>();
  // The hook holds its own reference to the record, so the record stays valid for as long as the
  // host keeps the hook.
  host->prune_departed_room_members = [seen](const db::PoolHandle& pool, const local_sync::SharedCoordinatorState& s) {
    std::lock_guard lock(seen->mutex);
    seen->calls.emplace_back(pool != nullptr, s);
  };
  device.app->manage(host);
  // The hook is already in place for this call, so the empty record below is due to the missing
  // coordinator alone. The page's empty list has no effect; both members are still stored.
  auto first = device.call("org_member_mirror_set", {{"members", json::array()}});
  ASSERT_EQ(first, Result<std::string>("2")) << error_of(first);
  {
    // The inner block releases the lock before the next command, whose hook takes the same mutex.
    std::lock_guard lock(seen->mutex);
    EXPECT_TRUE(seen->calls.empty()) << "no coordinator, nothing to prune through";
  }

  auto coordinator = std::make_shared<local_sync::ManagedCoordinator>();
  device.app->manage(coordinator);
  auto again = device.call("org_member_mirror_set", {{"members", json::array()}});
  ASSERT_EQ(again, Result<std::string>("2")) << error_of(again);
  const auto state = (*coordinator->try_read())->state;
  std::lock_guard lock(seen->mutex);
  // One call after two replacements: the earlier roster is not handed on later, once a coordinator
  // appears.
  ASSERT_EQ(seen->calls.size(), 1u);
  EXPECT_TRUE(seen->calls[0].first);
  EXPECT_EQ(seen->calls[0].second, state);
}

}  // namespace
}  // namespace kalvoro::main
