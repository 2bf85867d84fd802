// The start-up task with stand-in database set-ups that hang, fail and succeed (with and without a
// previous crash), on a manual clock so the 60-second limit passes without waiting; the setup hook's
// order (calls held until the task ends, loops and subscriptions after it); the loops' timers.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <sstream>
#include <thread>

#include <signal.h>
#include <time.h>
#include <spawn.h>
#include <sys/wait.h>

#include "core/app_context.hpp"
#include "database/startup_state.hpp"
#include "app/background_loops.hpp"
#include "app/commands/register_all.hpp"
#include "app/deep_link.hpp"
#include "app/setup.hpp"
#include "app/startup.hpp"
#include "app/trace_log.hpp"
#include "app/commands/database.hpp"
#include "database/active_database.hpp"
#include "database/migrations/runner.hpp"
#include "database/migrations/stop.hpp"
#include "database/open.hpp"
#include "store/sqlite.hpp"
#include "support/gateway_call.hpp"
#include "support/temp_dir.hpp"

// Drives the start-up code with replaceable parts: set-ups that hang, fail or run long, a clock
// moved by hand, and string streams in place of the standard ones. StartupTaskRun fills a
// StartupTask from its fields, runs it on a one-thread pool and hands back what was stored and
// printed. SetupHook puts the same task under AppSetup, with a gateway, a runtime and an event
// bus, to see what happens before and after it. A hanging set-up blocks a pool thread, so it has
// to be released before that pool is joined. The later tests take timers, links, events and child
// processes singly.
extern char** environ;

namespace kalvoro::main {
namespace {

using namespace std::chrono_literals;
using kalvoro::testing::call;

// Stands between the set-up's error and the crash note in the expected texts: the error, a blank
// line, this heading, a newline, the note.
constexpr const char* kCrashed = "The previous launch also crashed before the UI could load:";

// A set-up that never answers until the test ends: the monotonic clock runs past the limit first.
struct Hang {
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
  // Made from release, so it must be declared after it: members are initialised in the order they
  // stand.
  std::shared_future<void> released = release->get_future().share();
  std::atomic<int> calls{0};
  DatabaseInitialiser fn() {
    // The clock and the future are copied into the function, so after the advance it touches
    // nothing of this object. The count goes up before the advance for the same reason: once the
    // limit has passed, the test may go on and destroy the Hang.
    return [this, clock = clock, released = released]() -> Status {
      ++calls;
      // One second past the 60-second limit, so the waiting side sees its deadline reached while
      // this set-up is still blocked.
      clock->advance(61s);
      released.wait();
      return ok();
    };
  }
  // Lets the blocked set-up return. Without it the pool's thread would wait for good, and so would
  // whoever joins the pool.
  ~Hang() { release->set_value(); }
};

// Waits for the set-up or for the manual clock to reach the deadline, and notes the deadline asked for.
struct ManualWait {
  std::shared_ptr<ManualClock> clock;
  // Held by shared pointer so that the wait function, which carries a copy, writes to the same
  // place the test reads afterwards.
  std::shared_ptr<std::optional<std::chrono::steady_clock::time_point>> deadline =
      std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
  DeadlineWait fn() const {
    return [clock = clock, seen = deadline](std::shared_future<Status>& done, std::chrono::steady_clock::time_point d) {
      *seen = d;
      for (;;) {
        // At the deadline a set-up that has already finished still counts as done; the zero wait
        // asks without blocking. A false answer here is what the task takes for a time-out.
        if (clock->monotonic() >= d) return done.wait_for(0s) == std::future_status::ready;
        // This millisecond is real time, a short rest between looks at the manual clock, which
        // another thread moves.
        if (done.wait_for(1ms) == std::future_status::ready) return true;
      }
    };
  }
};

// What one run leaves behind: the stored error and warning, empty where none was stored, and the
// text written to each stream. The error is kept as text, so a test that needs its kind has to ask
// the state itself.
struct Outcome {
  std::optional<std::string> error;
  std::optional<db::StartupWarning> warning;
  std::string out;
  std::string err;
};

class StartupTaskRun : public ::testing::Test {
 protected:
  // The fixture's fields are read when this is called, so a test that wants a fresh error or
  // warning state, or a progress source, sets it beforehand. The call returns when the task is
  // over, which after a time-out is before the set-up has ended.
  Outcome run(DatabaseInitialiser init, std::optional<std::string> crash = std::nullopt, ApplyPendingRestore restore = {}) {
    std::ostringstream out, err;
    StartupTask task;
    task.clock = clock;
    task.wait = waiter.fn();
    task.read_crash_note = [crash] { return crash; };
    task.remove_crash_log = [this] { ++removed; };
    task.restore = std::move(restore);
    task.initialise = std::move(init);
    task.last_progress = progress;
    task.error = error;
    task.warning = warning;
    task.out = &out;
    task.err = &err;
    task.background = pool.get_executor();
    run_startup_task(task);
    return {error->get(), warning->get(), out.str(), err.str()};
  }

  boost::asio::thread_pool pool{1};  // the set-ups run here; joined when the test ends
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Built from clock, which therefore has to stand above it. The task and its wait must share one
  // clock, or an advance made by a set-up would never reach the deadline check.
  ManualWait waiter{clock};
  std::shared_ptr<db::StartupErrorState> error = std::make_shared<db::StartupErrorState>();
  std::shared_ptr<db::StartupWarningState> warning = std::make_shared<db::StartupWarningState>();
  // Answers when the set-up last began a step. Left empty, no progress is told and the limit runs
  // from its starting point without being renewed.
  std::function<std::optional<std::chrono::steady_clock::time_point>()> progress;
  int removed = 0;
};

TEST_F(StartupTaskRun, DatabaseSetUpThatHangsFailsOrSucceeds) {
  const std::string timeout(kDatabaseTimeoutError);
  struct Case {
    std::string name;
    std::string kind;  // hang, fail, ok
    std::optional<std::string> crash;
    std::optional<std::string> error;
    std::string err;
  };
  const std::string note = "thread=main at x.cpp:1:1 :: boom";
  // A stored error is also printed, with one newline added. After a success the crash note is
  // printed but not stored, so the page sees no error, and a note of nothing but white space
  // counts as no note.
  const Case cases[] = {
      {"hang", "hang", std::nullopt, timeout, timeout + "\n"},
      {"hang after a crash", "hang", note, timeout + "\n\n" + kCrashed + "\n" + note,
       timeout + "\n\n" + kCrashed + "\n" + note + "\n"},
      {"fail", "fail", std::nullopt, "Failed to initialize database: disk I/O error",
       "Failed to initialize database: disk I/O error\n"},
      {"fail after a crash", "fail", note,
       std::string("Failed to initialize database: disk I/O error\n\n") + kCrashed + "\n" + note,
       std::string("Failed to initialize database: disk I/O error\n\n") + kCrashed + "\n" + note + "\n"},
      {"succeed", "ok", std::nullopt, std::nullopt, ""},
      {"succeed after a crash", "ok", note, std::nullopt,
       "[startup] previous launch crashed (recovered; database initialized normally):\n" + note + "\n"},
      {"blank crash log", "fail", std::string(" \n\t "), "Failed to initialize database: disk I/O error",
       "Failed to initialize database: disk I/O error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each case, since an error stored by one would still be there when the next
    // expects none.
    error = std::make_shared<db::StartupErrorState>();
    removed = 0;
    // Lives for one pass of the loop: its destructor frees the pool's only thread, which the next
    // case needs for its own set-up.
    Hang hang{clock};
    DatabaseInitialiser init;
    if (c.kind == "hang") init = hang.fn();
    if (c.kind == "fail") init = [] { return Status(fail("disk I/O error")); };
    if (c.kind == "ok") init = [this]() -> Status {
      clock->advance(59s);  // slow, but within the limit
      return ok();
    };
    auto o = run(init, c.crash);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.warning, std::nullopt);
    // The crash log is removed once whatever the set-up did, and also when there was no note to
    // read.
    EXPECT_EQ(removed, 1);
  }
}

// An upgrade that keeps beginning steps gets the whole limit again from each one, however long it
// takes in all; a step that then hangs past the limit still ends in the time-out.
TEST_F(StartupTaskRun, ProgressStartsTheLimitOverAndAHangingStepStillTimesOut) {
  for (const bool hangs : {false, true}) {
    SCOPED_TRACE(hangs ? "the last step hangs" : "every step ends within the limit");
    error = std::make_shared<db::StartupErrorState>();
    // Nanoseconds on the manual clock at which the latest step began; 0 stands for no step yet,
    // which progress reports as nothing.
    auto mark = std::make_shared<std::atomic<std::int64_t>>(0);
    progress = [mark]() -> std::optional<std::chrono::steady_clock::time_point> {
      if (mark->load() == 0) return std::nullopt;
      return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(mark->load()));
    };
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto o = run([this, mark, hangs, released]() -> Status {
      // Four steps of 40 s make 160 s, far over the limit of 60 s in all, yet no step exceeds it.
      // The mark is set before the clock moves, so the 40 s are counted from the step's own
      // beginning.
      for (int step = 0; step < 4; ++step) {
        mark->store(std::chrono::duration_cast<std::chrono::nanoseconds>(clock->monotonic().time_since_epoch()).count());
        clock->advance(40s);
      }
      if (hangs) {
        // The last step began 40 s ago, so another 30 s brings it to 70 s with no new mark, past
        // the limit of 60 s.
        clock->advance(30s);
        released.wait();
      }
      return ok();
    });
    // Needed in both passes' shape but decisive in the hanging one: it frees the single pool
    // thread before the next use or the join at the end.
    release->set_value();
    EXPECT_EQ(o.error, hangs ? std::optional<std::string>(std::string(kDatabaseTimeoutError)) : std::nullopt);
  }
  progress = {};
}

// The real opening of a plaintext practice at the current schema (an older version's file, before
// its encryption), run by the start-up task, with `slow` changing the program's opening services so
// that some part of it takes longer than the limit. The time passes on the manual clock, 20 ms of it
// for every millisecond of processor time the process spends, so the 60-second limit is 3 s of its
// work. Answers the opening's length on that clock; the start must end with no error stored.
std::chrono::nanoseconds open_a_long_practice(boost::asio::thread_pool& pool,
                                              const std::shared_ptr<db::StartupErrorState>& error,
                                              const std::shared_ptr<db::StartupWarningState>& warning,
                                              const std::function<void(db::OpeningServices&)>& slow) {
  testing::TempDir dir;
  auto app = AppContext::for_tests(dir.path());
  auto* manual = app->manual_clock();
  {
    // Opened without a key, which makes the file plaintext. The enclosing block closes this
    // connection before the start-up task opens the same file.
    auto plain = db::Connection::open((app->paths.data_dir / "personal.db").string());
    EXPECT_TRUE(plain.has_value()) << plain.error();
    EXPECT_TRUE(db::migrations::run_migrations(*plain, nullptr, db::migrations::default_capture_hooks()).has_value());
    // Gives the opening real work: 40,000 patients with notes of 300 characters each, about 12 MB
    // of notes alone, because a precision on %c repeats the character.
    EXPECT_TRUE(plain->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) INSERT INTO "
                            "patients (id, first_name, last_name, notes) SELECT 'p' || i, 'Nombre ' || i, 'Apellido ' || "
                            "(i % 977), printf('%.300c', 'n') FROM n")
                    .has_value());
  }
  db::OpeningServices services = program_opening_services();
  // The caller changes the services before the set-up below uses them; that set-up refers to this
  // same object.
  slow(services);
  StartupTask task;
  task.clock = app->clock;
  // The time the opening takes is counted in the processor time the process spends, so that a
  // machine busy with other work starves the opening and its clock alike.
  task.wait = [manual](std::shared_future<Status>& done, std::chrono::steady_clock::time_point d) {
    const auto cpu_now = [] {
      // This clock adds up the processor time of all the process's threads, so the work on the
      // pool's thread is counted although the reading is taken on the waiting one.
      timespec t{};
      ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
      return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    auto counted = cpu_now();
    for (;;) {
      if (manual->monotonic() >= d) return done.wait_for(0s) == std::future_status::ready;
      if (done.wait_for(1ms) == std::future_status::ready) return true;
      const auto now = cpu_now();
      manual->advance(std::chrono::duration_cast<std::chrono::nanoseconds>(20 * (now - counted)));
      // Moves to the very reading just charged to the manual clock, so no processor time is
      // counted twice or dropped between two looks.
      counted = now;
    }
  };
  task.last_progress = [app]() -> std::optional<std::chrono::steady_clock::time_point> {
    const std::int64_t ns = app->slot<db::migrations::MigrationProgressMark>().began_step_ns.load();
    // Zero means that no step has begun yet, so the limit still runs from its first starting
    // point.
    if (ns == 0) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
  };
  db::ActiveDatabase active;
  db::DatabasePool pools;
  // Refers to the locals of this function, which is sound because the pool is joined before any of
  // them goes out of scope.
  task.initialise = [&]() -> Status {
    auto opened = db::open_and_initialize_database(*app, active, pools, std::nullopt, services);
    if (!opened) return fail(opened.error());
    return ok();
  };
  task.error = error;
  task.warning = warning;
  std::ostringstream out, err;
  task.out = &out;
  task.err = &err;
  task.background = pool.get_executor();
  const auto began = manual->monotonic();
  run_startup_task(task);
  // Waits for the opening itself to end, which the task does not do after a time-out. A joined
  // pool runs nothing more, so one test can call this function once.
  pool.join();
  EXPECT_EQ(error->get(), std::nullopt) << err.str();
  EXPECT_TRUE(active.get().has_value()) << "the practice is open";
  // The connections are closed before the temporary folder with their database is removed.
  if (auto p = pools.take(); p && *p) (*p)->close();
  return manual->monotonic() - began;
}

// A statement that keeps the processor busy for about a second (more under the sanitizers).
constexpr const char* kBusyStatement =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000000) SELECT COUNT(*) FROM n";

// The in-place encryption and each derived structure show progress, and a start that keeps moving
// is never reported as timed out; the structures alone take longer than the limit.
TEST_F(StartupTaskRun, ALongOpeningThatKeepsMovingIsNeverTakenForAHang) {
  const auto took = open_a_long_practice(pool, error, warning, [](db::OpeningServices& services) {
    // Beside the program's structures, three that each take a while to make.
    services.install_derived_indexes = [real = services.install_derived_indexes](
                                           const db::PoolHandle& pool,
                                           const db::OpeningServices::DerivedProgress& progress) -> Status {
      RETURN_IF_ERROR(real(pool, progress));
      for (std::size_t i = 1; i <= 3; ++i) {
        // Told before the work, so that each structure starts the limit over. At about a second of
        // processor time, a statement takes some 20 s on the manual clock.
        progress(i, 3, "a slow structure");
        ASSIGN_OR_RETURN(auto c, pool->acquire());
        RETURN_IF_ERROR(c->exec(kBusyStatement));
      }
      return ok();
    };
  });
  // Guards the test itself: an opening shorter than the limit would end without an error even if
  // progress were ignored.
  EXPECT_GT(took, kDatabaseSetupLimit) << "the opening was shorter than the limit";
}

// Work of the opening between its told phases (the write clock's newest stamp worked out over every
// stamp of a practice that never kept it, the record templates) tells the page nothing new, but its
// statements still show the opening is going: a long one there is no hang either.
TEST_F(StartupTaskRun, ALongStepBetweenThePhasesIsNoHangEither) {
  const auto took = open_a_long_practice(pool, error, warning, [](db::OpeningServices& services) {
    services.seed_system_record_templates = [real = services.seed_system_record_templates](const db::PoolHandle& pool) -> Status {
      if (real) RETURN_IF_ERROR(real(pool));
      ASSIGN_OR_RETURN(auto c, pool->acquire());
      // Reports no progress of its own. Four statements of about a second come to some 80 s on the
      // manual clock, over the limit of 60 s, so only the running statements can keep the start
      // from timing out.
      for (int i = 0; i < 4; ++i) RETURN_IF_ERROR(c->exec(kBusyStatement));
      return ok();
    };
  });
  EXPECT_GT(took, kDatabaseSetupLimit) << "the opening was shorter than the limit";
}

TEST_F(StartupTaskRun, RestoreOutcomesAndTheLimitCountedFromTheRestoresEnd) {
  struct Case {
    std::string name;
    RestoreOutcome restore;
    std::optional<db::StartupWarning> warning;
    std::string out;
    std::string err;
  };
  // A failed restore becomes a warning and not an error, so the start goes on with the database
  // that is there. A restore that succeeded may still carry a warning, and then both the success
  // line and the warning are printed, on different streams.
  const Case cases[] = {
      {"nothing staged", RestoreOutcome::nothing_staged(), std::nullopt, "", ""},
      {"failed", RestoreOutcome::failed("backup file is corrupt"), db::StartupWarning{"restore_failed", "backup file is corrupt"},
       "", "Failed to check pending restore: backup file is corrupt\n"},
      {"restored", RestoreOutcome::restored(), std::nullopt, "Database restored from backup\n", ""},
      {"restored without images", RestoreOutcome::restored(db::StartupWarning{"restore_imaging_missing", std::nullopt}),
       db::StartupWarning{"restore_imaging_missing", std::nullopt}, "Database restored from backup\n",
       "[startup] restore warning: restore_imaging_missing\n"},
      {"restored, images failed", RestoreOutcome::restored(db::StartupWarning{"restore_imaging_failed", "EACCES"}),
       db::StartupWarning{"restore_imaging_failed", "EACCES"}, "Database restored from backup\n",
       "[startup] restore warning: restore_imaging_failed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each case, so that a warning from the one before cannot be taken for this
    // one's.
    warning = std::make_shared<db::StartupWarningState>();
    std::chrono::steady_clock::time_point restore_end;
    int setups = 0;
    auto o = run([&]() -> Status { ++setups; return ok(); }, std::nullopt, [&, r = c.restore] {
      clock->advance(500s);  // a long restore has no limit of its own
      restore_end = clock->monotonic();
      return r;
    });
    EXPECT_EQ(setups, 1) << "the set-up runs whatever the restore did";
    EXPECT_EQ(o.error, std::nullopt);
    EXPECT_EQ(o.warning, c.warning);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    ASSERT_TRUE(waiter.deadline->has_value());
    // Counted from the end of the restore. Counted from the start of the task, the 500 s would
    // have used up the limit before the set-up began.
    EXPECT_EQ(**waiter.deadline, restore_end + 60s);
  }
}

// Unlike a failed restore, an aborted one must keep the set-up from running at all.
TEST_F(StartupTaskRun, AnAbortedRestoreKeepsTheDatabaseClosed) {
  int setups = 0;
  auto o = run([&]() -> Status { ++setups; return ok(); }, std::string("note"),
               [] { return RestoreOutcome::aborted("Failed to remove the old write-ahead log: EBUSY"); });
  EXPECT_EQ(setups, 0);
  // The restore's own words are stored, without the prefix that a failed set-up gets, and the
  // crash note is still added after them.
  EXPECT_EQ(o.error, std::string("Failed to remove the old write-ahead log: EBUSY\n\n") + kCrashed + "\nnote");
}

TEST(StartupCrashNote, TheRealCrashLogIsReadOnceAndRemoved) {
  kalvoro::testing::TempDir tmp;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  // The two newlines at the end do not appear in the error expected below: the note is trimmed
  // before it is joined on.
  kalvoro::testing::TempDir::write(crash_log_path(), "[1700000000] thread=main at a.cpp:3:4 :: boom\n\n");
  auto error = std::make_shared<db::StartupErrorState>();
  std::ostringstream out, err;
  // The clock, the wait and the restore stay at the task's defaults here; the real functions for
  // reading and removing the note are what this test adds.
  StartupTask task;
  task.read_crash_note = read_crash_note;
  task.remove_crash_log = remove_crash_log;
  task.initialise = [] { return Status(fail("locked", ErrorKind::Busy)); };
  task.error = error;
  task.out = &out;
  task.err = &err;
  boost::asio::thread_pool pool{1};
  task.background = pool.get_executor();
  run_startup_task(task);
  EXPECT_EQ(error->get(), std::string("Failed to initialize database: locked\n\n") + kCrashed +
                              "\n[1700000000] thread=main at a.cpp:3:4 :: boom");
  // The set-up's kind stays through the start's own words and the crash note, for the page to pick its screen.
  ASSERT_TRUE(error->get());
  // The earlier comparison looks at the text alone, so the kind needs a check of its own.
  EXPECT_EQ(kind_name(error->get()->kind()), "busy");
  EXPECT_FALSE(std::filesystem::exists(crash_log_path()));
  ::unsetenv("TMPDIR");
}

// Answers every call at once with its name; counts them. A call taking pieces gets its name as a
// piece and "+" as the rest.
class EchoSink final : public CommandSink {
 public:
  void invoke(std::string name, std::string, Done done) override {
    seen.push_back(name);
    done(name);
  }
  // The piece is handed over before done, the order in which a streamed answer has to arrive.
  void invoke_streamed(std::string name, std::string, Pieces pieces, Done done) override {
    seen.push_back(name);
    pieces(name);
    done(std::string("+"));
  }
  std::vector<std::string> seen;
};

TEST(StartupGateHold, HoldsCallsUntilOpenedThenPassesThemInOrder) {
  EchoSink inner;
  StartupGate gate(inner);
  std::vector<std::string> answers;
  auto send = [&](const char* name, bool in_pieces) {
    auto done = [&](Result<std::string> r) { answers.push_back(*r); };
    if (in_pieces) gate.invoke_streamed(name, "{}", [&](std::string_view p) { answers.emplace_back(p); }, done);
    else gate.invoke(name, "{}", done);
  };
  send("a", false);
  send("b", true);
  send("c", false);
  EXPECT_TRUE(inner.seen.empty());
  EXPECT_TRUE(answers.empty());
  gate.open();
  send("d", false);
  send("e", true);
  EXPECT_EQ(inner.seen, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // A call in pieces leaves two entries, so b gives "b" and then "+" before c is answered. Calls
  // made after the opening go straight through and come behind those that were held.
  EXPECT_EQ(answers, (std::vector<std::string>{"a", "b", "+", "c", "d", "e", "+"}));
}

class SetupHook : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx = AppContext::for_tests(tmp.path());
    app->manage(ctx);
    app->manage(std::make_shared<db::StartupErrorState>());
    app->manage(std::make_shared<db::StartupWarningState>());
    gateway = std::make_unique<CommandGateway>(app, runtime, make_command_registry());
    setup = std::make_unique<AppSetup>(app, runtime, *gateway, bus);
    task.clock = clock;
    task.wait = waiter.fn();
    // The task gets the very states managed above, so what it stores is what a command asking
    // through the gateway reads.
    task.error = app->try_state<db::StartupErrorState>();
    task.warning = app->try_state<db::StartupWarningState>();
    task.out = &out;
    task.err = &err;
    host.err = &err;
  }
  // The loops are stopped before the runtime that carries them is shut down. A test may already
  // have called stop(), so this can be the second call.
  void TearDown() override {
    setup->stop();
    runtime->shutdown();
  }

  // Called from the hook's thread and from the runtime's threads, hence the lock; order_seen()
  // copies the list under the same lock so that it can be read while more notes arrive.
  void note(std::string what) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(what));
  }
  std::vector<std::string> order_seen() {
    std::lock_guard lock(mutex);
    return order;
  }

  kalvoro::testing::TempDir tmp;
  std::shared_ptr<AppContext> ctx;
  std::shared_ptr<AppHandle> app = std::make_shared<AppHandle>();
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(RuntimeOptions{2, 1});
  std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
  std::unique_ptr<CommandGateway> gateway;
  std::unique_ptr<AppSetup> setup;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ManualWait waiter{clock};
  StartupTask task;
  SetupHost host;
  std::ostringstream out, err;
  std::mutex mutex;
  std::vector<std::string> order;
};

TEST_F(SetupHook, CommandsWaitForTheStartUpTaskAndLoopsStartAfterIt) {
  std::promise<void> proceed;
  auto proceed_f = proceed.get_future().share();
  // Tells the test that the set-up is really under way, while proceed keeps it there. Together
  // they hold open the stretch in which calls must wait, without relying on sleeps.
  std::latch setup_started(1);
  task.initialise = [&]() -> Status {
    setup_started.count_down();
    proceed_f.wait();
    note("database set up");
    return ok();
  };
  BackgroundWork work;
  work.calendar_drain_pass = [&] { note("calendar pass"); };
  work.attachment_temp_sweep = [&] { note("attachment sweep"); };
  host.focus_main_window = [&] { note("focus"); };
  std::vector<std::string> registered;
  host.register_scheme = [&](const std::string& s) -> Status {
    note("scheme " + s);
    return ok();
  };
  host.deep_link_settings = {{"desktop", {{"schemes", {"kalvoro"}}}}};

  // run() does not return before the start-up task is over, so it needs a thread of its own while
  // the test looks at the state in between.
  std::thread hook([&] { setup->run(task, host, work); });
  setup_started.wait();
  // The page calls while the database is being set up: the call is held, not answered.
  auto answer = std::make_shared<std::promise<Result<std::string>>>();
  auto answered = answer->get_future();
  setup->sink().invoke("get_my_permissions", "{}", [answer](Result<std::string> r) { answer->set_value(std::move(r)); });
  EXPECT_FALSE(setup->startup_finished());
  EXPECT_EQ(bus->subscribers("sync://data-updated"), 0u);
  proceed.set_value();
  // Blocks until the held call is answered, which can happen only after proceed let the set-up
  // finish.
  EXPECT_EQ(answered.get(), Result<std::string>("[]"));
  hook.join();
  EXPECT_TRUE(setup->startup_finished());
  for (auto name : kStaffRefreshEvents) EXPECT_EQ(bus->subscribers(name), 1u) << name;
  // The one-pass sweep and the first calendar pass run at once; both after the set-up.
  for (int i = 0; i < 10'000 && order_seen().size() < 5; ++i) std::this_thread::sleep_for(1ms);
  auto seen = order_seen();
  // Five notes: the focus, the set-up, the scheme and one pass of each of the two loops given
  // work.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0], "focus");
  EXPECT_EQ(seen[1], "database set up");
  // Compared as a set because these three may come in any order among themselves; what counts is
  // that they follow the set-up.
  EXPECT_EQ(std::set<std::string>(seen.begin() + 2, seen.end()),
            (std::set<std::string>{"calendar pass", "attachment sweep", "scheme kalvoro"}));
  // The sweep ran once and ended; the other four keep their timers until stopped.
  for (int i = 0; i < 10'000 && setup->loops().running() > 4; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(setup->loops().running(), 4u);
  setup->stop();
  EXPECT_EQ(setup->loops().running(), 0u);
}

TEST_F(SetupHook, AHungSetUpLeavesTheTimeOutForThePageAndStillStartsTheLoops) {
  // A local of the test body, so it is destroyed, and the blocked set-up released, before TearDown
  // shuts the runtime down.
  Hang hang{clock};
  task.initialise = hang.fn();
  setup->run(task, host, {});
  EXPECT_EQ(app->try_state<db::StartupErrorState>()->get(), std::string(kDatabaseTimeoutError));
  EXPECT_TRUE(setup->startup_finished());
  // The page learns of the time-out through an ordinary command, with the kind "failed". That the
  // call is answered at all shows that the gate opens after a failed start as well.
  EXPECT_EQ(call(setup->sink(), "get_startup_error"),
            Result<std::string>(json::dump(Json{{"error", std::string(kDatabaseTimeoutError)}, {"kind", "failed"}})));
  EXPECT_EQ(call(setup->sink(), "get_current_database_info"), Result<std::string>("null"));
  // All five started; the one-pass sweep ends by itself.
  for (int i = 0; i < 10'000 && setup->loops().running() > 4; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(setup->loops().running(), 4u);
}

TEST_F(SetupHook, DeepLinkSchemeRegistration) {
  struct Case {
    std::string name;
    nlohmann::ordered_json settings;
    std::vector<std::string> fail_on;
    std::vector<std::string> registered;
    std::string err;
  };
  // The first scheme that fails ends the registration: with kalvoro failing, kalvoro-dev is not
  // tried. The failure is printed, and the start goes on.
  const Case cases[] = {
      {"no settings", nullptr, {}, {}, ""},
      {"no desktop part", {{"mobile", nlohmann::ordered_json::array()}}, {}, {}, ""},
      {"two schemes", {{"desktop", {{"schemes", {"kalvoro", "kalvoro-dev"}}}}}, {}, {"kalvoro", "kalvoro-dev"}, ""},
      {"first fails", {{"desktop", {{"schemes", {"kalvoro", "kalvoro-dev"}}}}}, {"kalvoro"}, {"kalvoro"},
       "Failed to register deep-link schemes: xdg-mime: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime2 = std::make_shared<Runtime>(RuntimeOptions{1, 1});
    AppSetup s(app, runtime2, *gateway, std::make_shared<EventBus>());
    std::ostringstream errs;
    SetupHost h;
    h.err = &errs;
    h.deep_link_settings = c.settings;
    std::vector<std::string> registered;
    h.register_scheme = [&](const std::string& scheme) -> Status {
      registered.push_back(scheme);
      if (std::find(c.fail_on.begin(), c.fail_on.end(), scheme) != c.fail_on.end()) {
        return fail("xdg-mime: No such file or directory");
      }
      return ok();
    };
    // A copy, so the set-up can be replaced for this case while the clock, wait and states stay
    // those of the fixture.
    StartupTask t = task;
    t.initialise = [] { return ok(); };
    s.run(t, h, {});
    s.stop();
    EXPECT_EQ(registered, c.registered);
    EXPECT_EQ(errs.str(), c.err);
  }
}

TEST(DesktopScheme, WritesTheHandlerEntryAndAsksTheDesktopToUseIt) {
  kalvoro::testing::TempDir tmp;
  // The programs true and false take the place of the desktop's tool, ending with status 0 or 1
  // whatever their arguments, so the test changes no real setting. The space in the path shows why
  // the Exec line quotes it.
  EXPECT_TRUE(register_desktop_scheme("kalvoro", "/opt/Kalvoro App/kalvoro", tmp.path(), "true").has_value());
  EXPECT_EQ(kalvoro::testing::TempDir::read(tmp.path() / "applications" / "kalvoro-handler.desktop"),
            "[Desktop Entry]\nType=Application\nName=Kalvoro\nExec=\"/opt/Kalvoro App/kalvoro\" %u\nTerminal=false\n"
            "NoDisplay=true\nMimeType=x-scheme-handler/kalvoro;\n");
  EXPECT_EQ(register_desktop_scheme("kalvoro", "/bin/kalvoro", tmp.path(), "false"),
            Status(fail("false exited with status 1")));
  EXPECT_EQ(register_desktop_scheme("kalvoro", "/bin/kalvoro", tmp.path(), "kalvoro-no-such-tool"),
            Status(fail("kalvoro-no-such-tool: No such file or directory")));
  // The tool would succeed here, so the refusal comes from the name itself; a semicolon would end
  // an item in the entry's MimeType list.
  EXPECT_FALSE(register_desktop_scheme("bad scheme;", "/bin/kalvoro", tmp.path(), "true").has_value());
}

TEST(BackgroundLoopTimers, RunTheirPassesUntilStopped) {
  Runtime runtime(RuntimeOptions{2, 1});
  BackgroundLoops loops(runtime.executor());
  std::atomic<int> repeating{0}, once{0};
  // The fields are the name, the delay before the first pass, the pause between passes and the
  // work. A loop without a pause, like the next one, makes one pass and ends.
  loops.start({"repeating", 0ms, 1ms, [&] { ++repeating; }});
  loops.start({"once", 1ms, std::nullopt, [&] { ++once; }});
  loops.start({"idle", 0ms, 1ms, {}});  // a timer with nothing to do yet
  loops.start({"far", 3600s, 3600s, [&] { ADD_FAILURE() << "the first pass is an hour away"; }});
  // Waits for the counts and not for a fixed time: at most about ten seconds on a busy machine, a
  // few milliseconds otherwise.
  for (int i = 0; i < 10'000 && (repeating < 3 || once < 1); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_GE(repeating.load(), 3);
  EXPECT_EQ(once.load(), 1);
  loops.stop();  // also cancels the hour-long wait
  EXPECT_EQ(loops.running(), 0u);
  // Read after stop(), so any later pass, from the old loop or from the one started next, would
  // show as a difference.
  int after = repeating.load();
  loops.start({"late", 0ms, 1ms, [&] { ++repeating; }});
  EXPECT_EQ(loops.running(), 0u) << "nothing starts after stop";
  EXPECT_EQ(repeating.load(), after);
  runtime.shutdown();
}

TEST(BackgroundLoopTimers, TheStandardLoopsKeepTheirTimings) {
  auto loops = standard_loops({});
  struct Want {
    std::string name;
    std::chrono::milliseconds first;
    std::optional<std::chrono::milliseconds> pause;
  };
  const Want want[] = {{"backup-scheduler", 5s, 60s},
                       {"calendar-sync", 0s, 60s},
                       {"crypto-reconcile", 15s, 300s},
                       {"attachment-sweep", 0s, std::nullopt},
                     {"notification-scan", 60s, 1800s}};
  // Ends the test on a mismatch, since the loop below uses one index for both lists. The
  // comparison goes by position, so the order of the loops is fixed too.
  ASSERT_EQ(loops.size(), std::size(want));
  for (std::size_t i = 0; i < loops.size(); ++i) {
    EXPECT_EQ(loops[i].name, want[i].name);
    EXPECT_EQ(loops[i].first_delay, want[i].first);
    EXPECT_EQ(loops[i].pause, want[i].pause);
  }
}

TEST(SecondInstance, TracesRaisesAndSendsEachDeepLink) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> trace;
    std::vector<std::string> links;
  };
  const Case cases[] = {
      {"program path only", {"/usr/bin/kalvoro"}, {"single_instance_cb :: args=[\"/usr/bin/kalvoro\"]"}, {}},
      {"two links",
       {"/usr/bin/kalvoro", "kalvoro://auth?code=abc&state=xy", "--flag", "kalvoro://open"},
       {"single_instance_cb :: args=[\"/usr/bin/kalvoro\", \"kalvoro://auth?code=<redacted:3>&state=<redacted:2>\", "
        "\"--flag\", \"kalvoro://open\"]",
        "emit_to_frontend :: kalvoro://auth?code=<redacted:3>&state=<redacted:2>", "emit_to_frontend :: kalvoro://open"},
       {"kalvoro://auth?code=abc&state=xy", "kalvoro://open"}},
      {"not links",
       {"kalvoro", "KALVORO://auth", "kalvoro:/auth", "kalvoro:", "xkalvoro://a"},
       {"single_instance_cb :: args=[\"kalvoro\", \"KALVORO://auth\", \"kalvoro:/auth\", \"kalvoro:\", \"xkalvoro://a\"]"},
       {}},
      {"the program path itself", {"kalvoro://first"}, {"single_instance_cb :: args=[\"kalvoro://first\"]",
                                                         "emit_to_frontend :: kalvoro://first"}, {"kalvoro://first"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> trace, links;
    int raised = 0;
    SecondInstanceHost host;
    host.trace = [&](std::string_view tag, std::string_view message) {
      trace.push_back(std::string(tag) + " :: " + std::string(message));
    };
    host.raise_main_window = [&] { ++raised; };
    host.emit_link = [&](const std::string& link) {
      links.push_back(link);
      // Thrown after the link is noted, so the list shows that the second link was still sent.
      if (links.size() == 1) throw std::runtime_error("window gone");  // the next link still goes
    };
    on_second_instance(host, c.args, "/home/u");
    EXPECT_EQ(trace, c.trace);
    EXPECT_EQ(links, c.links);
    // Once per launch, with no link as with two.
    EXPECT_EQ(raised, 1);
  }
  // Without a window the links are still sent.
  std::vector<std::string> links;
  // The trace and the window callbacks are left empty, which must not keep the link from going
  // out.
  on_second_instance({{}, {}, [&](const std::string& l) { links.push_back(l); }}, {"k", "kalvoro://x"}, "/");
  EXPECT_EQ(links, std::vector<std::string>{"kalvoro://x"});
}

TEST(EventBusFanOut, SendsOutwardAndToSubscribers) {
  auto outward = std::make_shared<RecordingEventSink>();
  EventBus bus(outward);
  std::vector<std::string> got;
  bus.subscribe("sync://data-updated", [&](std::string_view payload) { got.emplace_back(payload); });
  bus.emit("sync://data-updated", {{"entityType", "staff"}});
  bus.emit("other://event", 1);
  // The second event has no subscriber and does not show here, yet the outward sink below receives
  // both.
  EXPECT_EQ(got, std::vector<std::string>{R"({"entityType":"staff"})"});
  ASSERT_EQ(outward->events().size(), 2u);
  EXPECT_EQ(outward->events()[1].name, "other://event");
}

TEST(EventBusFanOut, SubscribersByNameInOrderAfterTheOutwardSink) {
  auto windows = std::make_shared<RecordingEventSink>();
  EventBus bus(windows);
  std::vector<std::string> heard;
  bus.subscribe("sync://data-updated", [&](std::string_view p) { heard.push_back("a " + std::string(p)); });
  bus.subscribe("sync://data-updated", [&](std::string_view p) { heard.push_back("b " + std::string(p)); });
  bus.subscribe("other", [&](std::string_view p) { heard.push_back("x " + std::string(p)); });
  bus.emit("sync://data-updated", nlohmann::ordered_json{{"entityType", "staff"}, {"n", 1.0}});
  bus.emit("access://changed", nullptr);
  // Subscribers to one name hear it in the order they subscribed. The payload keeps its key order
  // and writes 1.0 with its decimal, and the subscriber to "other" hears nothing.
  EXPECT_EQ(heard, (std::vector<std::string>{R"(a {"entityType":"staff","n":1.0})", R"(b {"entityType":"staff","n":1.0})"}));
  ASSERT_EQ(windows->events().size(), 2u);
  EXPECT_EQ(windows->events()[1].name, "access://changed");
}

// Children nobody waits for (the log folder's opener, a slow xdg-mime) are collected by the runtime's
// timed checks, and a child still running does not hold up the runtime's shutdown.
TEST(RuntimeChildren, FinishedChildrenAreCollectedAndShutdownDoesNotWaitForTheRest) {
  // Takes the arguments by value because posix_spawnp wants writable strings, which have to live
  // until the call returns, and a null pointer to end the list.
  const auto spawn = [](std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    return pid;
  };
  const auto gone = [](pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); };
  auto runtime = std::make_unique<Runtime>(RuntimeOptions{1, 1});
  pid_t quick = spawn({"true"});
  pid_t slow = spawn({"sleep", "30"});
  runtime->watch_child(quick);
  runtime->watch_child(slow);
  // Without anyone collecting it, a finished child would stay as a zombie under /proc.
  for (int i = 0; i < 5'000 && !gone(quick); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(gone(quick));
  runtime->shutdown();
  // Checked after the shutdown returned: the sleeping child is still there, so the shutdown
  // neither waited out its 30 s nor collected it.
  EXPECT_FALSE(gone(slow));
  ::kill(slow, SIGKILL);
  int status = 0;
  // Getting the child's own id back shows that nobody collected it before, and clears it away so
  // that the test leaves no zombie.
  EXPECT_EQ(::waitpid(slow, &status, 0), slow);
}

}  // namespace
}  // namespace kalvoro::main
