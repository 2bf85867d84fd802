// The member's access computed from the session, the member mirror, the staff row and its role,
// on a real database at the current schema.
#include "access_gate/access_refresh.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/events.hpp"
#include "support/temp_database.hpp"

namespace kalvoro::access_gate {
namespace {

using List = std::vector<std::string>;

// Members are linked in two hops: the session's user id finds the mirror row, and that row's
// e-mail finds the staff row, whose role text names an entry in roles. GoogleTest builds a new
// fixture for each test, so changes to the tables do not carry over.
class AccessRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.sql(R"(INSERT INTO org_member_mirror (qv_user_id, email, role, status, display_name, last_synced_at) VALUES
      ('u-owner', 'owner@clinic.test', 'Owner', 'ACTIVE', 'x', '2024-01-01'),
      ('u-old-admin', 'gone@clinic.test', 'admin', 'removed', 'x', '2024-01-01'),
      ('u-nurse', ' Nurse@Clinic.test ', 'member', 'active', 'x', '2024-01-01'),
      ('u-nostaff', 'nobody@clinic.test', 'member', 'active', 'x', '2024-01-01'),
      ('u-free', 'free@clinic.test', 'member', 'active', 'x', '2024-01-01'),
      ('u-retired', 'retired@clinic.test', 'member', 'active', 'x', '2024-01-01'),
      ('u-broken', 'broken@clinic.test', 'member', 'active', 'x', '2024-01-01'))");
    // r1 mixes case and padding to exercise the clean-up of entries. r3 is valid JSON whose
    // elements are not strings, so it fails later than text that is no JSON at all.
    t_.sql(R"(INSERT INTO roles (id, name, permissions) VALUES
      ('r1', 'nurse', '["Records:Read", " billing:create "]'),
      ('r2', 'old', '["patients:all"]'),
      ('r3', 'numbers', '[1, 2]'))");
    // The role is switched off and not deleted, because the two differ: a retired role leaves the
    // member with no permissions, while a role name that is not found, such as 'dentist' below,
    // leaves access unrestricted.
    t_.sql("UPDATE roles SET is_active = 0 WHERE id = 'r2'");
    // Two rows share the nurse's e-mail. The one created on 2024-01-02 is older than the one from
    // 2024-06-01, so 'NURSE' counts and 'admin' does not.
    t_.sql(R"(INSERT INTO staff (id, first_name, last_name, email, role, created_at) VALUES
      ('s-owner', 'O', 'W', 'owner@clinic.test', 'readonly', '2024-01-01'),
      ('s-old-admin', 'G', 'A', 'gone@clinic.test', 'readonly', '2024-01-01'),
      ('s-nurse', 'N', 'U', 'nurse@clinic.test', 'NURSE', '2024-01-02'),
      ('s-nurse-later', 'N', 'U', 'nurse@clinic.test', 'admin', '2024-06-01'),
      ('s-free', 'F', 'R', 'free@clinic.test', 'dentist', '2024-01-01'),
      ('s-retired', 'R', 'E', 'retired@clinic.test', 'Old', '2024-01-01'),
      ('s-broken', 'B', 'R', 'broken@clinic.test', 'numbers', '2024-01-01'))");
  }

  // Builds the inputs for a refresh. The outer optional of with_database separates "no database is
  // open" (nullopt) from a read that ran and returned a Status. The open variant captures `this`,
  // so the result must not outlive the fixture.
  AccessRefreshSources sources(bool database_open = true) {
    AccessRefreshSources s;
    s.session = &session_;
    if (database_open) {
      s.with_database = [this](const std::function<Status(db::Connection&)>& read) -> std::optional<Status> {
        return read(t_.db);
      };
    } else {
      s.with_database = [](const std::function<Status(db::Connection&)>&) -> std::optional<Status> {
        return std::nullopt;
      };
    }
    return s;
  }

  // Computes the access for one user, or for nobody when `user` is nullopt. The session value is
  // set or cleared on each call, so one case does not leak into the next. Diagnostics are captured
  // in any event and handed over only if `err` is given.
  EffectiveAccess as(std::optional<std::string> user, std::string* err = nullptr, bool database_open = true) {
    if (user) {
      session_.set_session_value(*user);
    } else {
      session_.clear_session_value();
    }
    ::testing::internal::CaptureStderr();
    auto a = compute_member_access(sources(database_open));
    auto e = ::testing::internal::GetCapturedStderr();
    if (err) *err = e;
    return a;
  }

  kalvoro::testing::TempDatabase t_;
  session_state::SessionState session_;
};

TEST_F(AccessRefresh, AccessPerMember) {
  struct Case {
    const char* what;
    std::optional<std::string> user;
    EffectiveAccess access;
    std::string diagnostic;
  };
  // What r1 resolves to: "Records:Read" gives records:view and prescriptions:view, and "
  // billing:create " gives itself and billing:view.
  const List nurse = {"billing:create", "billing:view", "prescriptions:view", "records:view"};
  // Two outcomes must be kept apart: nullopt is whole access, PermissionSet{} is none. A missing
  // staff row, an unmatched role name or an unknown user gives the first; no session, a retired
  // role or an unreadable list gives the second, and the last two also leave a diagnostic. The
  // fixture inserts no role called 'readonly', so the row for the former admin relies on one that
  // the database already contains.
  const std::vector<Case> cases = {
      {"nobody signed in", std::nullopt, PermissionSet{}, ""},
      {"active owner, whatever the staff role", "u-owner", std::nullopt, ""},
      {"former admin goes by the staff role", "u-old-admin",
       resolve_role_permissions(List{"patients:read", "appointments:read", "records:read", "inventory:read",
                                     "services:read", "billing:read", "documents:read"}),
       ""},
      {"role matched ignoring case, oldest staff row, padded e-mail", "u-nurse",
       PermissionSet(nurse.begin(), nurse.end()), ""},
      {"no live staff row with the e-mail", "u-nostaff", std::nullopt, ""},
      {"position naming no role", "u-free", std::nullopt, ""},
      {"retired role fails closed", "u-retired", PermissionSet{},
       "[access] the signed-in member's access role \"old\" is retired; only commands that need no permission stay open\n"},
      {"unreadable list", "u-broken", PermissionSet{},
       "[access] the signed-in member's access role has an unreadable permission list: element 0 is number, expected a "
       "string\n"},
      {"unknown user", "u-who", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string err;
    EXPECT_EQ(as(c.user, &err), c.access);
    EXPECT_EQ(err, c.diagnostic);
  }
}

TEST_F(AccessRefresh, StaffRowChangesAreFollowed) {
  // With the older row flagged as deleted, the later row for the same e-mail takes over.
  t_.sql("UPDATE staff SET is_deleted = 1 WHERE id = 's-nurse'");
  EXPECT_EQ(as("u-nurse"), std::nullopt) << "the later row names admin, which resolves to whole access";
  // The result is nullopt again but for another reason: no row is left to name a role. The two
  // messages tell these cases apart if one fails.
  t_.sql("UPDATE staff SET is_active = 0 WHERE id = 's-nurse-later'");
  EXPECT_EQ(as("u-nurse"), std::nullopt) << "no live active row left";
  // The later row is brought back and pointed at the nurse role, whose list is no longer JSON. The
  // older row stays deleted, so the broken list is reached through the later one.
  t_.sql("UPDATE roles SET permissions = 'not json' WHERE id = 'r1'");
  t_.sql("UPDATE staff SET is_active = 1 WHERE id = 's-nurse-later'");
  t_.sql("UPDATE staff SET role = 'nurse' WHERE id = 's-nurse-later'");
  std::string err;
  EXPECT_EQ(as("u-nurse", &err), PermissionSet{});
  EXPECT_EQ(err, "[access] the signed-in member's access role has an unreadable permission list: the text is not JSON\n");
}

TEST_F(AccessRefresh, NoDatabaseOrFailingQueryRestricts) {
  // Even an owner gets the empty set here, since the owner standing is itself read from the
  // database.
  EXPECT_EQ(as("u-owner", nullptr, false), PermissionSet{});
  // The nurse's access comes through a role, so this lookup needs the dropped table. The query
  // error is reported and the result is the empty set, not whole access.
  t_.sql("DROP TABLE roles");
  std::string err;
  EXPECT_EQ(as("u-nurse", &err), PermissionSet{});
  EXPECT_EQ(err, "[access] could not read the signed-in member's access role: no such table: roles\n");
}

TEST_F(AccessRefresh, StoresAndAnnounces) {
  AccessCache cache;
  RecordingEventSink events;
  session_.set_session_value("u-nurse");
  refresh_access_role(cache, sources(), &events);
  EXPECT_EQ(cache.permission_list(), (List{"billing:create", "billing:view", "prescriptions:view", "records:view"}));
  // The second refresh computes the same four permissions, so nothing is announced and the event
  // count stays at 1.
  refresh_access_role(cache, sources(), &events);
  EXPECT_EQ(events.events().size(), 1u);
  // Without a user the next refresh stores the empty set. That differs from the nurse's
  // permissions and makes the second event.
  session_.clear_session_value();  // sign-out
  refresh_access_role(cache, sources(), &events);
  EXPECT_EQ(cache.permission_list(), List{});
  EXPECT_EQ(events.events().size(), 2u);
}

// Two promises force the order: the first refresh stops inside its database read, the second runs
// from start to end, and only then does the first go on. Its result belongs to ticket 1 and
// arrives after ticket 2 is stored.
TEST_F(AccessRefresh, AnEarlierRefreshFinishingLastIsDropped) {
  AccessCache cache;
  RecordingEventSink events;
  session_.set_session_value("u-owner");
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> reading;
  AccessRefreshSources slow = sources();
  // Signals that the read was reached, then blocks until released. set_value may be called once
  // per promise, so this source serves a single refresh.
  slow.with_database = [&](const std::function<Status(db::Connection&)>& read) -> std::optional<Status> {
    reading.set_value();
    released.wait();
    return read(t_.db);
  };
  std::thread first([&] { refresh_access_role(cache, slow, &events); });  // ticket 1: unrestricted
  // Waiting here ensures that the first refresh already holds ticket 1. Without it the second
  // refresh could draw first and the tickets would swap.
  reading.get_future().wait();
  session_.set_session_value("u-nurse");
  refresh_access_role(cache, sources(), &events);  // ticket 2: the nurse's role
  // Released only after the second refresh has returned, which also keeps the two threads from
  // using t_.db at the same time.
  release.set_value();
  // The thread refers to cache and events, so it has to end before they are inspected or
  // destroyed.
  first.join();
  EXPECT_EQ(cache.stored_ticket(), 2u);
  EXPECT_EQ(cache.permission_list()->size(), 4u);
  // One event, from the nurse's result; the dropped result announces nothing.
  EXPECT_EQ(events.events().size(), 1u);
}

TEST(AccessRefreshListener, OnlyStaffPayloadsStartARefresh) {
  // A payload counts if it is an object whose entityType is exactly "staff", or whose entityTypes
  // is an array containing it. The comparison respects case, a plain string in entityTypes does
  // not count, and an entityType of the wrong kind does not stop entityTypes from being looked at.
  // Text that is not JSON gives false and does not throw.
  const std::vector<std::pair<const char*, bool>> cases = {
      {R"({"entityType":"staff"})", true},
      {R"({"entityType":"patients"})", false},
      {R"({"entityType":"Staff"})", false},
      {R"({"entityTypes":["patients","staff"]})", true},
      {R"({"entityTypes":["patients"]})", false},
      {R"({"entityTypes":"staff"})", false},
      {R"({"entityType":5,"entityTypes":["staff"]})", true},
      {R"(["staff"])", false},
      {R"(not json)", false},
      {R"("staff")", false},
  };
  for (const auto& [payload, starts] : cases) EXPECT_EQ(payload_names_staff_rows(payload), starts) << payload;
}

}  // namespace
}  // namespace kalvoro::access_gate

namespace kalvoro::access_gate {
namespace {

// Admin needs an active mirror row with the role owner or admin. NotAdmin is given only when the
// mirror has rows to judge by; otherwise the answer is Unknown.
TEST(OrgAdminStatusTest, StandingFromTheMirror) {
  kalvoro::testing::TempDatabase t;
  // Role and status are compared ignoring case, so 'oWnEr' counts, but blanks are not trimmed, so
  // 'admin ' does not. User ids must match exactly, which is why "U-OWNER" below is not found.
  t.sql(R"(INSERT INTO org_member_mirror (qv_user_id, email, role, status, display_name, last_synced_at) VALUES
    ('u-owner', 'a@x', 'oWnEr', 'Active', 'x', 'x'), ('u-admin', 'b@x', 'admin', 'active', 'x', 'x'),
    ('u-spaced', 'c@x', 'admin ', 'active', 'x', 'x'), ('u-invited', 'd@x', 'owner', 'invited', 'x', 'x'),
    ('u-member', 'e@x', 'member', 'active', 'x', 'x'))");
  struct Case {
    std::optional<std::string> user;
    OrgAdminStatus expected;
  } cases[] = {
      {std::nullopt, OrgAdminStatus::Unknown}, {"u-owner", OrgAdminStatus::Admin},
      {"u-admin", OrgAdminStatus::Admin},      {"u-spaced", OrgAdminStatus::NotAdmin},
      {"u-invited", OrgAdminStatus::NotAdmin}, {"u-member", OrgAdminStatus::NotAdmin},
      {"u-absent", OrgAdminStatus::NotAdmin},  {"U-OWNER", OrgAdminStatus::NotAdmin},
  };
  for (const auto& c : cases) EXPECT_EQ(org_admin_status(t.db, c.user), c.expected) << c.user.value_or("none");
  // "u-absent" was NotAdmin while other rows existed. With no rows at all, a missing user proves
  // nothing, so the same kind of miss becomes Unknown.
  t.sql("DELETE FROM org_member_mirror");
  EXPECT_EQ(org_admin_status(t.db, std::string("u-owner")), OrgAdminStatus::Unknown) << "an empty mirror knows nobody";
  t.sql("DROP TABLE org_member_mirror");
  EXPECT_EQ(org_admin_status(t.db, std::string("u-owner")), OrgAdminStatus::Unknown) << "a failed count";
}

}  // namespace
}  // namespace kalvoro::access_gate
