// The page's log store through the gateway: 90-day and 5,000-entry retention, what is written back,
// damaged files read as empty, and saves that fail or overlap never destroying the stored list.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "app_logs.hpp"
#include "core/app_context.hpp"
#include "core/json.hpp"
#include "app/commands/logs.hpp"
#include "app/commands/register_all.hpp"
#include "support/gateway_call.hpp"
#include "support/temp_dir.hpp"

namespace kalvoro::main {
namespace {

using kalvoro::testing::call;
using kalvoro::testing::TempDir;
using Json = nlohmann::ordered_json;

// 2025-06-01T00:00:00Z
constexpr std::chrono::sys_seconds kNow{std::chrono::seconds{1'748'736'000}};

// Most tests go through the command gateway, as the page does, so argument checks and error texts
// are covered along with the store. The shared context lets a test move the clock or the log
// folder between two calls and have the next command see it.
class AppLogStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx = AppContext::for_tests(tmp.path());
    // Retention is measured against this clock, so fixing it makes the ages in the tests exact.
    // The log folder set below is not created here; the first command has to do that.
    ctx->manual_clock()->set_wall(kNow);
    ctx->paths.log_dir = tmp.path() / "data" / "logs";
    app->manage(ctx);
    gateway = std::make_unique<CommandGateway>(app, runtime, make_command_registry());
  }

  std::filesystem::path file() const { return ctx->paths.log_dir / "app-logs.json"; }

  // Uses EXPECT and falls back to a null Json because the fatal ASSERT macros cannot be used in a
  // function that returns a value. A failed call therefore shows up twice, here and in the
  // caller's comparison.
  Json save(const Json& entries) {
    auto r = call(*gateway, "save_app_logs", Json{{"entries", entries}}.dump());
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? Json::parse(*r) : Json();
  }
  Json load() {
    auto r = call(*gateway, "load_app_logs");
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? Json::parse(*r) : Json();
  }

  static Json entry(std::string timestamp, std::string message = "m") {
    return Json{{"timestamp", std::move(timestamp)}, {"level", "info"}, {"message", std::move(message)}};
  }
  // The message is the entry's index, which tells a test exactly which entries survived. The
  // timestamp is one day before kNow, so the age rule never removes any and only the count limit
  // acts.
  static Json numbered(std::size_t n) {
    Json list = Json::array();
    for (std::size_t i = 0; i < n; ++i) list.push_back(entry("2025-05-31T00:00:00.000Z", std::to_string(i)));
    return list;
  }

  TempDir tmp;
  std::shared_ptr<AppContext> ctx;
  std::shared_ptr<AppHandle> app = std::make_shared<AppHandle>();
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(RuntimeOptions{2, 1});
  std::unique_ptr<CommandGateway> gateway;
};

// Loading creates the folder but no file, and clearing without a file succeeds. Saving an empty
// list still writes "[]" instead of removing the file; only the clear command deletes it.
TEST_F(AppLogStore, WithoutAFileLoadsEmptyCreatesTheFolderAndClearsFine) {
  EXPECT_EQ(load(), Json::array());
  EXPECT_TRUE(std::filesystem::is_directory(ctx->paths.log_dir));
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(call(*gateway, "clear_app_logs"), Result<std::string>("null"));
  save(Json::array());
  EXPECT_EQ(TempDir::read(file()), "[]");
  EXPECT_EQ(call(*gateway, "clear_app_logs"), Result<std::string>("null"));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(AppLogStore, DropsEntriesOlderThanNinetyDaysByTheirInstant) {
  struct Case {
    std::string timestamp;
    bool kept;
  };
  // The cut-off is kNow minus 90 days, 2025-03-03T00:00:00Z, and an entry exactly on it stays.
  // Offsets count: 00:59:59.999+01:00 is 23:59:59.999Z on the day before and goes.
  const Case cases[] = {
      {"2025-03-03T00:00:00Z", true},                // exactly 7,776,000 s old
      {"2025-03-03T00:00:00.000Z", true},
      {"2025-03-02T23:59:59.999Z", false},           // a millisecond older
      {"2025-03-02T23:59:59.999999999Z", false},     // a nanosecond older
      {"2025-03-03T01:00:00+01:00", true},           // the cut-off, written with an offset
      {"2025-03-03T00:59:59.999+01:00", false},
      {"2025-03-03t00:00:00z", true},                // lower-case separators
      {"2025-03-02 23:00:00-01:00", true},           // a blank for "T"
      {"1999-01-01T00:00:00Z", false},
      {"yesterday, around noon", true},              // not a date-time: never dropped by age
      {"2025-03-01", true},                          // a date alone is not a date-time either
      {"2031-01-01T00:00:00Z", true},
  };
  Json sent = Json::array();
  Json want = Json::array();
  for (const auto& c : cases) {
    // The timestamp doubles as the message, so a failed comparison names the row. Stored
    // timestamps must come back in their original spelling, not normalised to UTC.
    sent.push_back(entry(c.timestamp, c.timestamp));
    if (c.kept) want.push_back(entry(c.timestamp, c.timestamp));
  }
  save(sent);
  EXPECT_EQ(Json::parse(TempDir::read(file())), want);
  // Loading prunes again, by the clock at that moment.
  ctx->manual_clock()->set_wall(kNow + std::chrono::hours(24 * 365 * 10));
  // Ten years on, the cut-off lies in 2035, so even the 2031 entry has expired. What remains are
  // the two texts that are not date-times and so have no age.
  Json later = Json::array();
  for (const auto& e : want) {
    if (e["timestamp"] == "yesterday, around noon" || e["timestamp"] == "2025-03-01") later.push_back(e);
  }
  EXPECT_EQ(load(), later);
}

TEST_F(AppLogStore, KeepsTheLastFiveThousandEntriesInListOrder) {
  struct Case {
    std::size_t sent;
    std::size_t first_kept;
  };
  // Just below, at and just above the limit, then far above it. With 6,500 sent, the first 1,500
  // go and the list starts at message "1500".
  for (const Case c : {Case{4'999, 0}, Case{5'000, 0}, Case{5'001, 1}, Case{6'500, 1'500}}) {
    save(numbered(c.sent));
    Json stored = Json::parse(TempDir::read(file()));
    ASSERT_EQ(stored.size(), std::min<std::size_t>(c.sent, 5'000)) << c.sent;
    EXPECT_EQ(stored.front()["message"], std::to_string(c.first_kept)) << c.sent;
    EXPECT_EQ(stored.back()["message"], std::to_string(c.sent - 1)) << c.sent;
  }
  // Out of timestamp order: still the first ones in the list go, whatever their times.
  Json list = numbered(5'002);
  // The first entry gets the newest time and the last one the oldest, though still within 90 days.
  // Of 5,002 entries, indexes 0 and 1 are dropped, so the list starts at "2" and the old-dated
  // last entry stays.
  list[0]["timestamp"] = "2025-05-31T23:59:59Z";
  list[5'001]["timestamp"] = "2025-04-01T00:00:00Z";
  save(list);
  Json stored = load();
  ASSERT_EQ(stored.size(), 5'000u);
  EXPECT_EQ(stored.front()["message"], "2");
  EXPECT_EQ(stored.back()["timestamp"], "2025-04-01T00:00:00Z");
}

TEST_F(AppLogStore, WritesTheFourFieldsCompactlyAndOmitsAbsentData) {
  // Covers what is normalised and what is not: null data is treated as absent, an unknown field is
  // dropped and a level outside the usual names passes unchanged. The keys inside data keep the
  // order b, a in which they were sent.
  Json sent = Json::array({
      Json{{"timestamp", "2025-05-31T09:15:00.123Z"}, {"level", "error"}, {"message", "boom"}, {"data", Json{{"b", 1}, {"a", "x"}}}},
      Json{{"timestamp", "2025-05-31T09:15:01.000Z"}, {"level", "info"}, {"message", "n"}, {"data", nullptr}},
      Json{{"extra", true}, {"timestamp", "2025-05-31T09:15:02.000Z"}, {"level", "trace-ish"}, {"message", "x"}},
      Json{{"timestamp", "2025-05-31T09:15:03.000Z"}, {"level", "warn"}, {"message", "olá"}, {"data", Json::array({1.5, "s"})}},
  });
  save(sent);
  // Compares exact bytes, so field order, the lack of spaces and the unescaped UTF-8 text are all
  // part of the file format.
  EXPECT_EQ(TempDir::read(file()),
            R"([{"timestamp":"2025-05-31T09:15:00.123Z","level":"error","message":"boom","data":{"b":1,"a":"x"}},)"
            R"({"timestamp":"2025-05-31T09:15:01.000Z","level":"info","message":"n"},)"
            R"({"timestamp":"2025-05-31T09:15:02.000Z","level":"trace-ish","message":"x"},)"
            R"({"timestamp":"2025-05-31T09:15:03.000Z","level":"warn","message":"olá","data":[1.5,"s"]}])");
  EXPECT_EQ(load().dump(), Json::parse(TempDir::read(file())).dump());
}

TEST_F(AppLogStore, RefusesMalformedEntriesWithTheArgumentError) {
  struct Case {
    std::string args;
    std::string error_part;
  };
  // Written as raw text because a Json object could not hold the repeated "level" key. The rows
  // cover an absent argument, an absent field, a repeated field, a wrong field type and an object
  // where the list belongs.
  const Case cases[] = {
      {"{}", "invalid args `entries` for command `save_app_logs`"},
      {R"({"entries": [{"timestamp": "t", "level": "info"}]})", "missing field `message`"},
      {R"({"entries": [{"timestamp": "t", "level": "info", "message": "m", "level": "x"}]})", "duplicate field `level`"},
      {R"({"entries": [{"timestamp": 5, "level": "info", "message": "m"}]})", "invalid type"},
      {R"({"entries": {"timestamp": "t"}})", "invalid type"},
  };
  save(Json::array({entry("2025-05-31T00:00:00Z", "kept")}));
  for (const auto& c : cases) {
    auto r = call(*gateway, "save_app_logs", c.args);
    ASSERT_FALSE(r.has_value()) << c.args;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.args << " → " << r.error();
  }
  // The list saved before the loop is unchanged, so a refused call stops before it touches the
  // file.
  EXPECT_EQ(load(), Json::array({entry("2025-05-31T00:00:00Z", "kept")}));
}

// An entry and a save are capped at what real logs need; more is refused whole, the stored list
// stays, and a trace line from the page is capped the same way.
TEST_F(AppLogStore, OversizedSavesAndTracesAreRefusedClearly) {
  save(Json::array({entry("2025-05-31T00:00:00Z", "kept")}));
  const std::string entry_limit = std::to_string(app_logs::kMaxEntryBytes);
  Json big_data = entry("2025-05-31T00:00:00Z", "d");
  // An entry's size is the bytes of timestamp, level and message plus its data as compact JSON.
  // Here that is 20 + 4 + 1, then 11 for {"text":""} and 131,072 for the text: 131,108.
  big_data["data"] = {{"text", std::string(app_logs::kMaxEntryBytes, 'x')}};
  Json many = Json::array();
  // Each entry counts 20 + 4 + 65,000 = 65,024 bytes, well under the limit for one entry. 258 of
  // them would still fit into 16,777,216 bytes; 260 make 16,906,240, so only the total is
  // exceeded.
  for (int i = 0; i < 260; ++i) many.push_back(entry("2025-05-31T00:00:00Z", std::string(65'000, 'y')));
  struct Case {
    std::string name;
    Json entries;
    std::string error;  // empty: saved
  };
  // The first two rows sit on either side of the entry limit. "t" and "info" take five bytes, so a
  // message of the limit minus 5 fits exactly, and one byte more gives 131,073.
  const Case cases[] = {
      {"an entry at its limit", Json::array({entry("t", std::string(app_logs::kMaxEntryBytes - 1 - 4, 'm'))}), ""},
      {"a message over the limit", Json::array({entry("t", std::string(app_logs::kMaxEntryBytes - 4, 'm'))}),
       "A log entry is too large: 131073 bytes (limit 131072 bytes)"},
      {"data over the limit", Json::array({big_data}), "A log entry is too large: 131108 bytes (limit " + entry_limit + " bytes)"},
      {"entries together over the limit", many, "The logs are too large: 16906240 bytes (limit 16777216 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(*gateway, "save_app_logs", Json{{"entries", c.entries}}.dump());
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
      // The accepted entry has just replaced the stored list, so the known one is put back for the
      // final check that refused saves leave it alone.
      save(Json::array({entry("2025-05-31T00:00:00Z", "kept")}));
    } else {
      EXPECT_EQ(r, Result<std::string>(fail(c.error)));
    }
  }
  EXPECT_EQ(load(), Json::array({entry("2025-05-31T00:00:00Z", "kept")}));

  const auto trace = [&](std::size_t event, std::size_t detail) {
    return call(*gateway, "trace_frontend", Json{{"event", std::string(event, 'e')}, {"detail", std::string(detail, 'd')}}.dump());
  };
  // Both lengths are exactly at their limits and pass together; the next two calls go one byte
  // over, each in one field only.
  EXPECT_EQ(trace(128, 65'536), Result<std::string>("null"));
  EXPECT_EQ(trace(129, 1), Result<std::string>(fail("Trace event name is too long: 129 bytes (limit 128 bytes)")));
  EXPECT_EQ(trace(1, 65'537), Result<std::string>(fail("Trace detail is too long: 65537 bytes (limit 65536 bytes)")));
}

TEST_F(AppLogStore, ADamagedFileReadsAsEmptyAndTheNextSaveReplacesIt) {
  const std::string good = R"([{"timestamp":"2025-05-31T00:00:00Z","level":"info","message":"m"}])";
  // One bad entry spoils the whole file: nothing is salvaged from it. Besides broken JSON this
  // includes well-formed JSON of the wrong shape, a repeated field, an empty file and bytes that
  // are not UTF-8.
  const std::string cases[] = {
      good + " trailing",
      good.substr(0, good.size() / 2),  // cut short by a crash
      R"([{"timestamp":5,"level":"info","message":"m"}])",
      R"([{"timestamp":"t","level":"info","message":"m","message":"again"}])",
      R"({"timestamp":"t","level":"info","message":"m"})",
      "",
      "\xff\xfe garbage",
  };
  std::filesystem::create_directories(ctx->paths.log_dir);
  for (const auto& text : cases) {
    TempDir::write(file(), text);
    // load() also expects the command to succeed, so damage is reported as an empty list and never
    // as an error to the page.
    EXPECT_EQ(load(), Json::array()) << text;
  }
  // Trailing white space is still valid JSON and must not be mistaken for the trailing text in the
  // first case.
  TempDir::write(file(), good + " \n\t");
  EXPECT_EQ(load().size(), 1u);
  save(Json::array({entry("2025-05-31T00:00:00Z", "new")}));
  EXPECT_EQ(load(), Json::array({entry("2025-05-31T00:00:00Z", "new")}));
}

TEST_F(AppLogStore, AFailedSaveLeavesThePreviousFileWhole) {
  save(Json::array({entry("2025-05-31T00:00:00Z", "before")}));
  const std::string before = TempDir::read(file());
  // The messages alone take 200,000 bytes, far beyond the 4,096-byte file limit set in the child,
  // so the write is sure to be cut off.
  std::vector<app_logs::AppLogEntry> big;
  for (int i = 0; i < 2'000; ++i) big.push_back({"2025-05-31T00:00:00Z", "info", std::string(100, 'x'), std::nullopt});
  // A child process whose file size limit stops the write part-way, as a full disk would.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default SIGXFSZ kills the process. Ignored, it lets the write fail with an error that the
    // save can report.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // Calls the store directly because only the forking thread exists in the child; worker threads
    // of the parent are not there to run a gateway command.
    auto s = app_logs::save_app_logs(ctx->paths.log_dir, big, kNow);
    // The verdict travels in the exit status, since a failed expectation in the child would not
    // reach the parent's test result. _exit skips destructors, so the child does not remove the
    // temporary folder the parent still needs.
    bool named = !s && s.error().starts_with("Failed to write logs: ");
    ::_exit(named ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save must fail with its own text";
  EXPECT_EQ(TempDir::read(file()), before);
  // Nothing half-written is left beside it.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(ctx->paths.log_dir)) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(AppLogStore, OverlappingSavesNeverMixTheirLists) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (int round = 0; round < 4; ++round) {
        // Writer t saves 50 + t entries that all say "writer t", so both the text and the length
        // identify the list. The thread captures t by value because the loop goes on changing it.
        std::vector<app_logs::AppLogEntry> list(50 + t, {"2025-05-31T00:00:00Z", "info", "writer " + std::to_string(t), std::nullopt});
        EXPECT_TRUE(app_logs::save_app_logs(ctx->paths.log_dir, list, kNow).has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto stored = app_logs::load_app_logs(ctx->paths.log_dir, kNow);
  ASSERT_TRUE(stored.has_value());
  ASSERT_FALSE(stored->empty());
  // A single writer's text throughout shows that no two lists were mixed. Which writer ends up
  // last is left open.
  for (const auto& e : *stored) EXPECT_EQ(e.message, stored->front().message);
  // The length must fit the same writer: "writer 3" means 53 entries. Reading only the last
  // character works while writer numbers have one digit.
  EXPECT_EQ(stored->size(), 50u + static_cast<std::size_t>(stored->front().message.back() - '0'));
}

TEST_F(AppLogStore, LogFolderCommands) {
  EXPECT_EQ(call(*gateway, "get_log_dir"), Result<std::string>(json::dump(Json(ctx->paths.log_dir.string()))));

  struct Case {
    std::string opener;
    Result<std::string> want;
  };
  // "true" ignores its arguments and exits with success, so no window opens during the test. The
  // second name matches no program, and the system's reason has to appear in the error.
  const Case cases[] = {
      {"true", std::string("null")},
      {"kalvoro-no-such-opener", fail("Could not open the log folder: No such file or directory")},
  };
  for (const auto& c : cases) {
    app->manage(std::make_shared<LogFolderOpener>(LogFolderOpener{c.opener}));
    EXPECT_EQ(call(*gateway, "open_log_dir"), c.want) << c.opener;
  }

  // The byte 0xff never occurs in valid UTF-8, so the path cannot be returned as JSON text.
  // Opening the folder is refused with the same error.
  ctx->paths.log_dir = tmp.path() / "bad-\xff-name";
  for (const char* cmd : {"get_log_dir", "open_log_dir"}) {
    EXPECT_EQ(call(*gateway, cmd), Result<std::string>(fail("Log dir contains invalid UTF-8"))) << cmd;
  }
  // An empty path stands for an unknown log directory and must give an error instead of falling
  // back to the working directory.
  ctx->paths.log_dir.clear();
  EXPECT_EQ(call(*gateway, "load_app_logs"),
            Result<std::string>(fail("Failed to get app log dir: no application log directory is known")));
  // A file where the folder should be.
  ctx->paths.log_dir = tmp.path() / "taken";
  TempDir::write(ctx->paths.log_dir, "x");
  auto r = call(*gateway, "save_app_logs", R"({"entries": []})");
  ASSERT_FALSE(r.has_value());
  // Only the start of the text is fixed, because the rest depends on the system. Even an empty
  // list needs the folder, so the save fails here before writing.
  EXPECT_TRUE(r.error().starts_with("Failed to create app log dir: ")) << r.error();
}

}  // namespace
}  // namespace kalvoro::main
