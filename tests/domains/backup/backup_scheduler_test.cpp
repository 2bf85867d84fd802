// Automatic backups: the backup_settings row, the latest slot of a schedule in local time (several
// zones, daylight-saving gaps and repeated hours), when a run is due, the pause after a failure,
// error codes, and whole ticks against a real encrypted database and destination folder.
#include "domains/backup/backup_scheduler.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/app_context.hpp"
#include "core/events.hpp"
#include "core/time.hpp"
#include "support/db_test_support.hpp"
#include "database/active_database.hpp"
#include "database/open.hpp"

namespace kalvoro::db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An unreadable literal fails the test and names the text, then gives the default time point
// instead of reading an empty result.
TimePoint at(std::string_view rfc3339) {
  auto t = parse_rfc3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? t->time_point() : TimePoint{};
}

// Sets TZ for one test and puts the previous zone back.
class ZoneGuard {
 public:
  // The value is copied into a string because the pointer from getenv may no longer be valid once
  // setenv changes the variable.
  ZoneGuard() {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  ~ZoneGuard() {
    // A zone that was not set before is removed again, not set to an empty string. The reload has
    // to come after either branch, so that later tests use the restored zone.
    if (saved_) setenv("TZ", saved_->c_str(), 1); else unsetenv("TZ");
    reload_local_time_zone();
  }
  void use(const std::string& tz) {
    // The variable belongs to the whole process, so tests that use this guard must not run side by
    // side in one process.
    setenv("TZ", tz.c_str(), 1);
    reload_local_time_zone();
  }

 private:
  // Empty when TZ was not set at construction.
  std::optional<std::string> saved_;
};

// Fills the struct directly, without the validation that saving applies, so the tables below can
// hold an hour of 24 or an unknown kind. The times of earlier runs keep their defaults until a
// test sets them.
BackupSettings schedule(std::string kind, int hour, int minute, std::optional<int> dow = std::nullopt,
                        std::optional<int> dom = std::nullopt) {
  BackupSettings s;
  s.enabled = true;
  s.destination_path = "/backups";
  s.schedule_kind = std::move(kind);
  s.schedule_hour = hour;
  s.schedule_minute = minute;
  if (dow) s.schedule_day_of_week = *dow;
  if (dom) s.schedule_day_of_month = *dom;
  return s;
}

TEST(BackupSlots, TheLatestSlotIsTheLocalWallClockTimeInEveryZone) {
  // Both now and slot are UTC instants, while the hour and minute in the settings are wall-clock
  // time in tz.
  struct Case {
    const char* what;
    const char* tz;
    BackupSettings settings;
    const char* now;
    const char* slot;  // nullptr: no usable slot
  };
  // Weekday 0 is Sunday. In the Kolkata case now is 00:10 local on March 1st, five minutes short
  // of 00:15, so the slot is February 1st 00:15, which is January 31st 18:45 UTC. In the spring
  // case 02:30 does not exist, so the slot is 03:00 local, 07:00 UTC. In the autumn case 01:30
  // comes twice, and the first one, still on summer time, is 05:30 UTC.
  const std::vector<Case> cases = {
      {"daily, a minute before today's slot", "UTC", schedule("daily", 2, 0), "2026-03-10T01:59:00Z",
       "2026-03-09T02:00:00+00:00"},
      {"daily, at the slot", "UTC", schedule("daily", 2, 0), "2026-03-10T02:00:00Z", "2026-03-10T02:00:00+00:00"},
      {"weekly on Sunday, now Wednesday after the clocks went forward", "America/New_York",
       schedule("weekly", 10, 0, 0), "2026-03-11T16:00:00Z", "2026-03-08T14:00:00+00:00"},
      {"weekly on today's weekday, later today: a week back, before the change, still 23:00 local",
       "America/New_York", schedule("weekly", 23, 0, 3), "2026-03-11T12:00:00Z", "2026-03-05T04:00:00+00:00"},
      {"monthly on the 28th at midnight, now January 3rd", "Europe/Madrid", schedule("monthly", 0, 0, {}, 28),
       "2026-01-03T09:00:00Z", "2025-12-27T23:00:00+00:00"},
      {"monthly in a half-hour zone, the slot of this month not reached yet", "Asia/Kolkata",
       schedule("monthly", 0, 15, {}, 1), "2026-02-28T18:40:00Z", "2026-01-31T18:45:00+00:00"},
      {"daily in the hour skipped in spring: the first instant after the gap", "America/New_York",
       schedule("daily", 2, 30), "2026-03-08T16:00:00Z", "2026-03-08T07:00:00+00:00"},
      {"daily in the hour repeated in autumn: the earlier of the two", "America/New_York", schedule("daily", 1, 30),
       "2026-11-01T17:00:00Z", "2026-11-01T05:30:00+00:00"},
      {"daily before the slot on the day the clocks go back: yesterday at the same local time", "America/New_York",
       schedule("daily", 10, 0), "2026-11-01T14:00:00Z", "2026-10-31T14:00:00+00:00"},
      {"southern hemisphere, repeated hour", "Australia/Sydney", schedule("daily", 2, 30), "2026-04-05T02:00:00Z",
       "2026-04-04T15:30:00+00:00"},
      {"southern hemisphere, skipped hour", "Australia/Sydney", schedule("daily", 2, 15), "2026-10-04T03:00:00Z",
       "2026-10-03T16:00:00+00:00"},
      {"unknown kind", "UTC", schedule("hourly", 2, 0), "2026-03-10T05:00:00Z", nullptr},
      {"weekly without a day", "UTC", schedule("weekly", 2, 0), "2026-03-10T05:00:00Z", nullptr},
      {"monthly on the 31st (never saved by the page)", "UTC", schedule("monthly", 2, 0, {}, 31),
       "2026-03-10T05:00:00Z", nullptr},
      {"monthly on day 0", "UTC", schedule("monthly", 2, 0, {}, 0), "2026-03-10T05:00:00Z", nullptr},
      {"hour 24", "UTC", schedule("daily", 24, 0), "2026-03-10T05:00:00Z", nullptr},
      {"minute 60", "UTC", schedule("daily", 2, 60), "2026-03-10T05:00:00Z", nullptr},
  };
  // One guard serves the whole table: each use replaces the zone, and the destructor restores the
  // first one even when an ASSERT leaves the test early.
  ZoneGuard zone;
  for (const auto& c : cases) {
    zone.use(c.tz);
    // The zone has to be switched before this call, because the schedule is worked out in the
    // local zone of the process.
    const auto slot = latest_slot(c.settings, at(c.now));
    // An unusable schedule gives no slot instead of a guessed one. The continue keeps the empty
    // result from being read below.
    if (!c.slot) {
      EXPECT_FALSE(slot) << c.what;
      continue;
    }
    ASSERT_TRUE(slot) << c.what;
    EXPECT_EQ(format_utc_timestamp(*slot), c.slot) << c.what;
  }
}

TEST(BackupSlots, ABackupIsDueOnceAfterEachSlot) {
  struct Case {
    const char* what;
    std::optional<std::string> last_backup_at;
    const char* now;
    bool due;
  };
  // A backup is due when the last one is older than the latest slot. At 01:59 on the 10th that
  // slot is 02:00 on the 9th, so a backup at 02:05 on the 9th still covers it; one minute later it
  // no longer does. Equal times count as covered. Stored offsets are honoured: 03:30+01:00 is
  // 02:30 UTC, which is after the slot.
  const std::vector<Case> cases = {
      {"never backed up, mid-afternoon", std::nullopt, "2026-03-10T15:00:00Z", true},
      {"unreadable last time counts as never", std::string("yesterday"), "2026-03-10T15:00:00Z", true},
      {"last backup after yesterday's slot, a minute before today's", std::string("2026-03-09T02:05:00+00:00"),
       "2026-03-10T01:59:00Z", false},
      {"the same, at today's slot", std::string("2026-03-09T02:05:00+00:00"), "2026-03-10T02:00:00Z", true},
      {"asleep across three slots: due once", std::string("2026-03-06T02:05:00+00:00"), "2026-03-10T09:00:00Z", true},
      {"backed up exactly at the slot", std::string("2026-03-10T02:00:00+00:00"), "2026-03-10T09:00:00Z", false},
      {"a stored offset other than UTC", std::string("2026-03-10T03:30:00+01:00"), "2026-03-10T09:00:00Z", false},
  };
  ZoneGuard zone;
  // In UTC the schedule's 02:00 can be compared directly with the times in the table.
  zone.use("UTC");
  for (const auto& c : cases) {
    auto s = schedule("daily", 2, 0);
    s.last_backup_at = c.last_backup_at;
    EXPECT_EQ(backup_due(s, at(c.now)), c.due) << c.what;
  }
}

TEST(BackupSlots, AFailedRunPausesRetriesForHalfAnHour) {
  struct Case {
    const char* what;
    std::optional<std::string> attempt;
    std::optional<std::string> result;
    const char* now;
    bool waits;
  };
  // The pause needs a readable attempt time and a result other than success. It includes its start
  // and excludes its end: 10:29:59 still waits, 10:30:00 does not. An attempt that lies in the
  // future, here by five seconds, does not wait, so a clock set back can't hold up backups until
  // it catches up.
  const std::vector<Case> cases = {
      {"just failed", std::string("2026-03-10T10:00:00+00:00"), std::string("write_failed"), "2026-03-10T10:00:00Z", true},
      {"a second before the pause ends", std::string("2026-03-10T10:00:00+00:00"), std::string("write_failed"),
       "2026-03-10T10:29:59Z", true},
      {"the pause is over", std::string("2026-03-10T10:00:00+00:00"), std::string("write_failed"),
       "2026-03-10T10:30:00Z", false},
      {"the last run succeeded", std::string("2026-03-10T10:00:00+00:00"), std::string("success"),
       "2026-03-10T10:00:01Z", false},
      {"no result recorded", std::string("2026-03-10T10:00:00+00:00"), std::nullopt, "2026-03-10T10:00:01Z", false},
      {"no attempt recorded", std::nullopt, std::string("write_failed"), "2026-03-10T10:00:01Z", false},
      {"the clock was set back", std::string("2026-03-10T10:00:05+00:00"), std::string("unknown"),
       "2026-03-10T10:00:00Z", false},
      {"an unreadable attempt time", std::string("soon"), std::string("unknown"), "2026-03-10T10:00:00Z", false},
  };
  for (const auto& c : cases) {
    auto s = schedule("daily", 2, 0);
    s.last_attempt_at = c.attempt;
    s.last_backup_result = c.result;
    EXPECT_EQ(recent_failed_attempt(s, at(c.now)), c.waits) << c.what;
  }
}

TEST(BackupSlots, ErrorsAreClassifiedByTheirText) {
  // Case does not matter, and the order of the checks does. "Integrity_Check failed: write error"
  // also mentions a write but counts as an integrity failure, and a destination that is not
  // writable counts as unavailable. Text that matches nothing, the empty one included, becomes
  // unknown.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Destination folder does not exist: /mnt/nas", "destination_unavailable"},
      {"integrity_check failed: row 3 missing from index", "integrity_failed"},
      {"Integrity_Check failed: write error", "integrity_failed"},
      {"Destination not writable: Read-only file system", "destination_unavailable"},
      {"VACUUM INTO failed: disk full", "write_failed"},
      {"Failed to write manifest", "write_failed"},
      {"permission denied", "write_failed"},
      {"something else entirely", "unknown"},
      {"", "unknown"},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(classify_backup_error(text), code) << text;
}

TEST(BackupSettingsRules, ValidationRefusesTheFirstFaultInOrder) {
  // Starts from accepted values and applies one change, so a refusal can be traced to that change.
  const auto input = [](auto change) {
    // The values are given by position, so a change to the order of the struct's members has to be
    // followed here.
    BackupSettingsInput in{true, "/b", "daily", 2, 0, std::nullopt, std::nullopt, 7};
    change(in);
    return in;
  };
  struct Case {
    const char* what;
    BackupSettingsInput in;
    const char* error;  // nullptr: accepted
  };
  // The day fields are checked for the kind that uses them, which is why a daily schedule passes
  // with day 31. Day 28 is the last one found in every month. A destination of blanks counts as
  // missing, but it is required only while backups are enabled. In the last case two values are
  // wrong and the hour is the one reported.
  const std::vector<Case> cases = {
      {"defaults", input([](auto&) {}), nullptr},
      {"capitalised kind", input([](auto& i) { i.schedule_kind = "Daily"; }), "Invalid schedule_kind: Daily"},
      {"hour 24", input([](auto& i) { i.schedule_hour = 24; }), "schedule_hour out of range: 24"},
      {"hour -1", input([](auto& i) { i.schedule_hour = -1; }), "schedule_hour out of range: -1"},
      {"minute 60", input([](auto& i) { i.schedule_minute = 60; }), "schedule_minute out of range: 60"},
      {"weekly without a day", input([](auto& i) { i.schedule_kind = "weekly"; }),
       "Weekly schedule requires schedule_day_of_week in 0..=6"},
      {"weekly day 7", input([](auto& i) { i.schedule_kind = "weekly"; i.schedule_day_of_week = 7; }),
       "Weekly schedule requires schedule_day_of_week in 0..=6"},
      {"weekly on Sunday", input([](auto& i) { i.schedule_kind = "weekly"; i.schedule_day_of_week = 0; }), nullptr},
      {"monthly day 29", input([](auto& i) { i.schedule_kind = "monthly"; i.schedule_day_of_month = 29; }),
       "Monthly schedule requires schedule_day_of_month in 1..=28"},
      {"monthly day 0", input([](auto& i) { i.schedule_kind = "monthly"; i.schedule_day_of_month = 0; }),
       "Monthly schedule requires schedule_day_of_month in 1..=28"},
      {"monthly day 28", input([](auto& i) { i.schedule_kind = "monthly"; i.schedule_day_of_month = 28; }), nullptr},
      {"daily with an unused day 31", input([](auto& i) { i.schedule_day_of_month = 31; }), nullptr},
      {"retention 0", input([](auto& i) { i.retention_count = 0; }), "retention_count out of range (1..=100): 0"},
      {"retention 101", input([](auto& i) { i.retention_count = 101; }), "retention_count out of range (1..=100): 101"},
      {"retention 1", input([](auto& i) { i.retention_count = 1; }), nullptr},
      {"retention 100", input([](auto& i) { i.retention_count = 100; }), nullptr},
      {"enabled with a blank destination", input([](auto& i) { i.destination_path = "   "; }),
       "destination_path is required when enabled is true"},
      {"disabled with no destination", input([](auto& i) { i.enabled = false; i.destination_path = ""; }), nullptr},
      {"hour and retention both wrong", input([](auto& i) { i.schedule_hour = 25; i.retention_count = 0; }),
       "schedule_hour out of range: 25"},
  };
  for (const auto& c : cases) {
    auto r = validate_backup_settings(c.in);
    if (!c.error) {
      // The error may be read only when the result holds one, hence the choice inside the message.
      EXPECT_TRUE(r) << c.what << ": " << (r ? std::string() : std::string(r.error()));
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
}

// Runs single ticks against an opened database with a clock that the test sets by hand. No
// background loop is started, so each backup in these tests comes from an explicit call.
class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With UTC the daily 02:00 slot is also 02:00 in the clock strings the tests use.
    zone.use("UTC");
    auto pool = open_and_initialize_database(*ctx, active, pools, std::nullopt);
    ASSERT_TRUE(pool) << pool.error();
    live = *pool;
    dest = root.path() / "nas";
    fs::create_directories(dest);
    // The lambda looks up the handle when it is called, not when it is stored. It captures the
    // fixture, and the lock below is a pointer to a fixture member, so parts must not be used
    // after the fixture is gone.
    parts.pool = [this]() -> std::optional<PoolHandle> { return live; };
    parts.lock = &lock;
    parts.database_path = [this] { return active_database_path(*ctx, active); };
  }
  void TearDown() override {
    // The handle is empty when SetUp stopped before opening the database. Closing here comes
    // before the members, the temporary folder among them, are destroyed.
    if (live) live->close();
  }
  void set_now(std::string_view t) { ctx->manual_clock()->set_wall(at(t)); }
  // Goes through the real save with its validation and sets a daily 02:00 schedule. The folder
  // need not exist: the test of a failed run saves one that is missing.
  void enable(const std::string& folder, std::int64_t retention = 7) {
    BackupSettingsInput in{true, folder, "daily", 2, 0, std::nullopt, std::nullopt, retention};
    auto saved = save_backup_settings(live, *ctx->clock, in);
    ASSERT_TRUE(saved) << saved.error();
  }
  BackupSettings settings() {
    // Reads the row afresh on each call, so a copy taken before a tick does not show what the tick
    // recorded.
    auto s = read_backup_settings(live, *ctx->clock);
    EXPECT_TRUE(s) << s.error();
    return s ? *s : BackupSettings{};
  }
  // Gives the kinds in the order they were recorded since the test began; nothing is cleared
  // between ticks, so the expected lists grow.
  std::vector<std::string> event_kinds() {
    std::vector<std::string> out;
    for (const auto& e : ctx->recorded_events()->events()) {
      if (e.name == kBackupEventName) out.push_back(e.payload["kind"].get<std::string>());
    }
    return out;
  }
  std::size_t backups_in(const fs::path& folder) {
    std::size_t n = 0;
    // With an error code in place of an exception, a missing folder counts as zero backups.
    // Manifests are not counted, as the extension has to be exactly .db.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      if (e.path().extension() == ".db") ++n;
    }
    return n;
  }
  void tick() {
    auto done = backup_scheduler_tick(*ctx, parts);
    // A failed ASSERT leaves this helper but not the test that called it, so the checks after the
    // call still run.
    ASSERT_TRUE(done) << done.error();
  }

  ZoneGuard zone;
  testing::TempDir root;
  // Members are built in the order they are declared, so the temporary folder has to stand above
  // the context that takes its path.
  std::shared_ptr<AppContext> ctx = AppContext::for_tests(root.path());
  ActiveDatabase active;
  DatabasePool pools;
  PoolHandle live;
  BackupRunLock lock;
  SchedulerParts parts;
  fs::path dest;
};

TEST_F(SchedulerTest, AFreshDatabaseHasTheDefaultsAndSavingKeepsTheLastRun) {
  set_now("2026-03-10T15:00:00Z");
  auto s = settings();
  // Comparing the whole text pins the field names, their order and the explicit nulls. The update
  // time is taken from the value itself because this check is not about it.
  EXPECT_EQ(json::encode(s).dump(),
            R"({"enabled":false,"destination_path":"","schedule_kind":"daily","schedule_hour":2,"schedule_minute":0,)"
            R"("schedule_day_of_week":null,"schedule_day_of_month":null,"retention_count":7,"last_backup_at":null,)"
            R"("last_attempt_at":null,"last_backup_path":null,"last_backup_size_bytes":null,"last_backup_result":null,)"
            R"("last_backup_error":null,"updated_at":")" + s.updated_at + R"("})");

  // The failed run is recorded before the settings are saved, so the checks below would notice a
  // save that overwrote the run fields.
  BackupRunRecord failed{false, "2026-03-10T15:00:00+00:00", "write_failed", std::nullopt, std::nullopt, "disk full"};
  ASSERT_TRUE(record_backup_run(live, failed));
  enable(dest.string());
  s = settings();
  EXPECT_EQ(s.last_backup_error, "disk full");
  EXPECT_EQ(s.last_backup_result, "write_failed");
  EXPECT_EQ(s.last_attempt_at, "2026-03-10T15:00:00+00:00");
  // A failure moves the time of the last attempt but not that of the last backup. The latter
  // decides whether a slot is covered, so the slot stays due.
  EXPECT_FALSE(s.last_backup_at);
  EXPECT_EQ(s.updated_at, "2026-03-10 15:00:00");

  BackupRunRecord good{true, "2026-03-10T16:00:00+00:00", "success", std::string("/b/x.db"), 42, std::nullopt};
  ASSERT_TRUE(record_backup_run(live, good));
  s = settings();
  EXPECT_EQ(s.last_backup_at, "2026-03-10T16:00:00+00:00");
  EXPECT_EQ(s.last_backup_path, "/b/x.db");
  EXPECT_EQ(s.last_backup_size_bytes, 42);
  // A successful run clears the error text the failed one had left.
  EXPECT_FALSE(s.last_backup_error);

  // Text of only blanks reads as absent; a wrongly typed number as its default.
  auto c = live->acquire();
  ASSERT_TRUE(c);
  // SQLite can keep text in a column meant for numbers, so a reader has to cope with it. Here
  // 'many' reads as the default 7 instead of failing the whole row.
  ASSERT_TRUE((*c)->exec("UPDATE backup_settings SET last_backup_error = '   ', retention_count = 'many'"));
  // Gives the connection back before settings() goes to the pool again.
  c->release();
  s = settings();
  EXPECT_FALSE(s.last_backup_error);
  EXPECT_EQ(s.retention_count, 7);
}

TEST_F(SchedulerTest, ADueTickBacksUpRecordsAndReportsOnce) {
  set_now("2026-03-10T15:00:00Z");
  tick();  // disabled: nothing
  EXPECT_EQ(backups_in(dest), 0u);
  enable(dest.string());
  // No backup has been made yet and today's 02:00 has passed, so the first tick after enabling
  // runs at once.
  tick();
  ASSERT_EQ(backups_in(dest), 1u);
  auto s = settings();
  EXPECT_EQ(s.last_backup_result, "success");
  EXPECT_EQ(s.last_backup_at, "2026-03-10T15:00:00+00:00");
  ASSERT_TRUE(s.last_backup_path);
  EXPECT_EQ(fs::path(*s.last_backup_path).parent_path(), dest);
  EXPECT_EQ(s.last_backup_size_bytes, static_cast<std::int64_t>(fs::file_size(*s.last_backup_path)));
  // The earlier tick with backups disabled left no event: the list holds the start and the end of
  // one run.
  EXPECT_EQ(event_kinds(), (std::vector<std::string>{"started", "success"}));
  const auto events = ctx->recorded_events()->events();
  for (const auto& e : events) {
    if (e.name != kBackupEventName) continue;
    if (e.payload["kind"] == "started") {
      EXPECT_EQ(e.payload["message"], "Backing up to " + dest.string());
    }
    if (e.payload["kind"] == "success") {
      const auto name = fs::path(*s.last_backup_path).filename().string();
      EXPECT_EQ(e.payload["filename"], name);
      EXPECT_EQ(e.payload["message"].get<std::string>(),
                "Backup complete: " + name + " (" + format_byte_size(fs::file_size(*s.last_backup_path)) + ")");
      EXPECT_TRUE(e.payload["error"].is_null());
    }
  }

  // Not again until the next slot (tomorrow 02:00), then once.
  set_now("2026-03-11T01:59:00Z");
  // The last backup, at 15:00 on the 10th, is later than the latest slot, still 02:00 on the 10th.
  // One minute on, the slot of the 11th is reached and that backup no longer covers it.
  tick();
  EXPECT_EQ(backups_in(dest), 1u);
  set_now("2026-03-11T02:00:00Z");
  tick();
  EXPECT_EQ(backups_in(dest), 2u);
}

TEST_F(SchedulerTest, ABusyLockSkipsTheTickAndLeavesTheSlotDue) {
  set_now("2026-03-10T15:00:00Z");
  enable(dest.string());
  {
    // A skipped tick must not be recorded as a failure. If it were, the half-hour pause would also
    // stop the second tick below, which runs at the same clock time.
    auto held = lock.try_acquire();
    ASSERT_TRUE(held);
    tick();
    EXPECT_EQ(backups_in(dest), 0u);
    EXPECT_TRUE(event_kinds().empty());
  }
  tick();
  EXPECT_EQ(backups_in(dest), 1u);
}

TEST_F(SchedulerTest, AFailedRunIsRecordedAndRetriedAfterHalfAnHour) {
  set_now("2026-03-10T10:00:00Z");
  enable((root.path() / "unplugged").string());
  tick();
  auto s = settings();
  EXPECT_EQ(s.last_backup_result, "destination_unavailable");
  ASSERT_TRUE(s.last_backup_error);
  EXPECT_TRUE(s.last_backup_error->starts_with("Destination folder does not exist: ")) << *s.last_backup_error;
  EXPECT_FALSE(s.last_backup_at);
  EXPECT_EQ(event_kinds(), (std::vector<std::string>{"started", "failure"}));
  // The failure's kind travels beside its text, for the page to decide by.
  for (const auto& e : ctx->recorded_events()->events())
    if (e.name == kBackupEventName && e.payload["kind"] == "failure") EXPECT_EQ(e.payload["error_kind"], "not_found");

  set_now("2026-03-10T10:29:59Z");
  // One second before the pause ends nothing may happen: no further event, and the attempt time
  // stays at 10:00.
  tick();
  EXPECT_EQ(event_kinds().size(), 2u);
  EXPECT_EQ(settings().last_attempt_at, "2026-03-10T10:00:00+00:00");

  // The folder appears before the next tick, so the retry at exactly 10:30 has somewhere to write
  // and replaces the failure with a success.
  fs::create_directories(root.path() / "unplugged");
  set_now("2026-03-10T10:30:00Z");
  tick();
  s = settings();
  EXPECT_EQ(s.last_backup_result, "success");
  EXPECT_FALSE(s.last_backup_error);
  EXPECT_EQ(backups_in(root.path() / "unplugged"), 1u);
}

TEST_F(SchedulerTest, RetentionKeepsTheConfiguredNumber) {
  set_now("2026-03-01T03:00:00Z");
  enable(dest.string(), 3);
  // Each tick comes an hour after that day's slot and is therefore due. Five backups are written
  // and a retention of 3 leaves three of them.
  for (int day = 1; day <= 5; ++day) {
    set_now("2026-03-0" + std::to_string(day) + "T03:00:00Z");
    tick();
  }
  EXPECT_EQ(backups_in(dest), 3u);
}

// The program's own backups folder as the destination: the schedule's retention counts and removes
// only the backups the schedule wrote there, never the member's manual ones, however old.
TEST_F(SchedulerTest, RetentionInTheBackupsFolderKeepsEveryManualBackup) {
  const auto own = *backups_dir(*ctx);
  std::vector<std::string> manual;
  for (int i = 0; i < 3; ++i) {
    set_now("2026-02-0" + std::to_string(i + 1) + "T09:00:00Z");
    auto made = write_destination_backup(*ctx, live, own, "personal.db", 0, nullptr, current_backup_schema_version(),
                                         true);
    ASSERT_TRUE(made) << made.error();
    // Sets the file times 40, 39 and 38 days back by the real clock, so a cleanup that went by
    // file age alone would take the manual backups first.
    fs::last_write_time(made->path, fs::file_time_type::clock::now() - std::chrono::hours(24 * (40 - i)));
    manual.push_back(made->filename);
  }
  set_now("2026-03-01T03:00:00Z");
  enable(own.string(), 2);
  std::vector<std::string> scheduled;
  for (int day = 1; day <= 4; ++day) {
    set_now("2026-03-0" + std::to_string(day) + "T03:00:00Z");
    tick();
    // The name has to be noted right after its tick, since the next run overwrites
    // last_backup_path and later runs delete the older files.
    scheduled.push_back(fs::path(*settings().last_backup_path).filename().string());
  }
  EXPECT_EQ(backups_in(own), 3u + 2u);
  for (const auto& name : manual) EXPECT_TRUE(fs::exists(own / name)) << name;
  // With a retention of 2, the backups of days 1 and 2 are gone and those of days 3 and 4, at
  // indexes 2 and 3, remain.
  for (std::size_t i = 0; i < scheduled.size(); ++i)
    EXPECT_EQ(fs::exists(own / scheduled[i]), i >= 2) << scheduled[i];
  EXPECT_FALSE(fs::exists(manifest_path_for(own / scheduled[0])));

  // Through another spelling of the same folder, too.
  enable((own / ".." / "backups").string(), 1);
  set_now("2026-03-05T03:00:00Z");
  tick();
  // The retention is now 1, so the newest scheduled backup stays beside the three manual ones. If
  // the spelling with ".." were taken for a different folder, the manual backups would lose their
  // protection.
  EXPECT_EQ(backups_in(own), 3u + 1u);
  for (const auto& name : manual) EXPECT_TRUE(fs::exists(own / name)) << name;
}

TEST_F(SchedulerTest, AFaultInsideATickIsReportedAndTheLoopGoesOn) {
  set_now("2026-03-10T15:00:00Z");
  enable(dest.string());
  // The copy still points to the same lock, which lets the test check further down that the failed
  // pass gave it back.
  SchedulerParts broken = parts;
  broken.database_path = []() -> Result<fs::path> { throw std::runtime_error("path lookup exploded"); };
  std::ostringstream err;
  // The exception has to end inside the pass: it becomes a line in the log stream, and a throw
  // that got out would fail the test here.
  run_backup_scheduler_pass(*ctx, broken, err);
  EXPECT_EQ(err.str(), "[backup-scheduler] tick panicked, scheduler continuing: path lookup exploded\n");
  EXPECT_EQ(lock.try_acquire() ? 1 : 0, 1);  // the lock was released on the way out

  // The same step now returns an error instead of throwing, and is logged with other words.
  broken.database_path = []() -> Result<fs::path> { return fail(std::string("no database")); };
  // Empties the stream so that the next comparison sees the second pass alone.
  err.str("");
  run_backup_scheduler_pass(*ctx, broken, err);
  EXPECT_EQ(err.str(), "[backup-scheduler] tick error: no database\n");
  // Neither pass got as far as announcing a start, so the page is not told of a run that never
  // began.
  EXPECT_TRUE(event_kinds().empty());
}

}  // namespace
}  // namespace kalvoro::db
