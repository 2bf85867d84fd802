// Trace and crash logs: line formats, file safety in the shared temporary folder, and the crash
// hooks recording uncaught exceptions, assertion failures and fatal signals from named and unnamed
// threads (each crash runs in a child process).
#undef NDEBUG
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "app/trace_log.hpp"

// Some crashes below are thrown through noexcept on purpose.
#pragma GCC diagnostic ignored "-Wterminate"

namespace kalvoro::main {
namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be opened gives an empty string, so a log that was never
// written shows up as a failed match instead of an exception.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test its own log folder by pointing TMPDIR at it, and puts the variable back
// afterwards. The code under test finds its files through TMPDIR, so tests may also change the
// variable freely in their bodies.
class TraceLog : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    // The text is copied because the setenv below may invalidate the pointer that getenv returned.
    // had_ is kept apart from it so that TearDown can tell an unset variable from an empty one.
    if (old) saved_ = old;
    had_ = old != nullptr;
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // A crash child re-runs SetUp with the folder its parent chose already in TMPDIR: keep it.
    if (old && std::string_view(old).find("kalvoro-trace-test-") != std::string_view::npos &&
        std::string_view(old).ends_with("-" + name)) {
      // Parent and child must share one folder: the child writes its crash log there and the
      // parent reads it once the child is dead.
      dir_ = old;
      child_ = true;
      return;
    }
    // The path has to be worked out before TMPDIR changes, since temp_directory_path reads that
    // variable too. For process 812 the first test gets
    // kalvoro-trace-test-812-AppendsOneFormattedLinePerCall, and the ending is what a crash child
    // compares with its own test name.
    dir_ = fs::temp_directory_path() / ("kalvoro-trace-test-" + std::to_string(getpid()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    // The folder belongs to the parent, which still has to read it, so a child leaves both the
    // files and TMPDIR alone.
    if (child_) return;
    if (had_) {
      setenv("TMPDIR", saved_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    fs::remove_all(dir_);
  }
  fs::path trace() const { return dir_ / "kalvoro-trace.log"; }
  fs::path crash() const { return dir_ / "kalvoro-last-crash.log"; }
  // Fallback folder, named after the effective user id, where the logs are expected when the
  // shared names are refused.
  fs::path private_dir() const { return dir_ / ("kalvoro-" + std::to_string(geteuid())); }

  fs::path dir_;
  std::string saved_;
  bool had_ = false;
  bool child_ = false;
};

TEST_F(TraceLog, AppendsOneFormattedLinePerCall) {
  append_trace_log("main_entry", "argc=1 argv=[\"k\"]");
  append_trace_log("fe:login", "line one\nforged [0] pid=1 panic :: x");
  auto text = slurp(trace());
  // The pattern must match the whole file, so a stray extra line fails too. The newline inside the
  // second message has to come out as a backslash and an n, which keeps the forged panic entry
  // from starting a line of its own.
  std::regex line(R"(\[(\d+)\] pid=(\d+) main_entry :: argc=1 argv=\["k"\]\n\[\d+\] pid=\d+ fe:login :: line one\\nforged \[0\] pid=1 panic :: x\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, line)) << text;
  EXPECT_EQ(std::stoi(m[2]), getpid());
  EXPECT_NEAR(std::stoll(m[1]), static_cast<long long>(time(nullptr)), 5);
  struct stat st {};
  ASSERT_EQ(stat(trace().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(crash_log_path(), crash());
}

TEST_F(TraceLog, TmpdirUnsetMeansSlashTmp) {
  unsetenv("TMPDIR");
  EXPECT_EQ(temp_dir(), fs::path("/tmp"));
  EXPECT_EQ(crash_log_path(), fs::path("/tmp/kalvoro-last-crash.log"));
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(temp_dir(), fs::path("/tmp"));
}

TEST_F(TraceLog, MissingFolderIsIgnoredQuietly) {
  // Two levels are missing, and the check on the upper one shows that logging does not create the
  // folders itself.
  setenv("TMPDIR", (dir_ / "gone" / "deeper").c_str(), 1);
  append_trace_log("tag", "message");
  log_panic("<unknown>", "nothing to write to");
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
}

TEST_F(TraceLog, PlantedSymlinksAreNeverFollowed) {
  auto victim = dir_ / "victim.txt";
  { std::ofstream(victim) << "keep me\n"; }
  fs::create_symlink(victim, trace());
  fs::create_symlink(victim, crash());

  append_trace_log("tag", "hello");
  log_panic("a.cpp:1:2", "boom");

  EXPECT_EQ(slurp(victim), "keep me\n");
  EXPECT_NE(slurp(private_dir() / "kalvoro-trace.log").find("tag :: hello"), std::string::npos);
  EXPECT_NE(slurp(private_dir() / "kalvoro-last-crash.log").find("thread=main at a.cpp:1:2 :: boom"), std::string::npos);
  struct stat st {};
  // lstat looks at the entry itself, so a symlink in place of the folder would not pass for its
  // target.
  ASSERT_EQ(lstat(private_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The note of the next start is found in the private folder, and a planted note is not read.
  auto note = read_crash_note();
  ASSERT_TRUE(note);
  EXPECT_NE(note->find("boom"), std::string::npos);
  EXPECT_EQ(note->find("keep me"), std::string::npos);
  remove_crash_log();
  EXPECT_FALSE(fs::exists(private_dir() / "kalvoro-last-crash.log"));
  EXPECT_TRUE(fs::exists(victim));
}

TEST_F(TraceLog, PlantedPrivateFolderSymlinkIsRefused) {
  fs::create_directories(dir_ / "elsewhere");
  // The target does not exist yet, so following either this link or the folder link below would
  // leave a new file in "elsewhere", which the emptiness check catches.
  fs::create_symlink(dir_ / "elsewhere" / "t.log", trace());  // shared name refused
  fs::create_symlink(dir_ / "elsewhere", private_dir());
  append_trace_log("tag", "hello");
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  EXPECT_FALSE(read_crash_note());
}

TEST_F(TraceLog, TwoPanicsKeepTwoTraceLinesAndTheLastCrash) {
  log_panic("x.cpp:1:1", "first");
  log_panic("<unknown>", "second");
  auto text = slurp(trace());
  EXPECT_NE(text.find("panic :: thread=main at x.cpp:1:1 :: first\n"), std::string::npos);
  EXPECT_NE(text.find("panic :: thread=main at <unknown> :: second\n"), std::string::npos);
  // The trace file grows with each panic, but the crash log is replaced: a leftover "first" line
  // would break this full match.
  EXPECT_TRUE(std::regex_match(slurp(crash()), std::regex(R"(\[\d+\] thread=main at <unknown> :: second\n)")));
  // The note is the crash log's text without its final newline.
  EXPECT_EQ(read_crash_note(), std::optional<std::string>(slurp(crash()).substr(0, slurp(crash()).size() - 1)));
}

TEST_F(TraceLog, BlankCrashLogGivesNoNote) {
  { std::ofstream(crash()) << "  \n\t\n"; }
  EXPECT_FALSE(read_crash_note());
  EXPECT_FALSE(fs::exists(dir_ / "nothing"));
}

TEST_F(TraceLog, ExceptionPayloads) {
  struct Case {
    std::exception_ptr e;
    std::string payload;
  };
  std::string formatted = "row " + std::to_string(7) + " is bad";
  // Text payloads come through unchanged, a thrown int has no text and gets a placeholder, and a
  // null pointer stands for terminate being called with no exception in flight.
  const Case cases[] = {
      {std::make_exception_ptr(std::runtime_error(formatted)), "row 7 is bad"},
      {std::make_exception_ptr(std::string("owned text")), "owned text"},
      {std::make_exception_ptr(static_cast<const char*>("static text")), "static text"},
      {std::make_exception_ptr(42), "<non-string panic payload>"},
      {nullptr, "terminate called without an active exception"},
  };
  for (const auto& c : cases) {
    auto d = describe_exception(c.e);
    EXPECT_EQ(d.payload, c.payload);
    EXPECT_EQ(d.location, "<unknown>");
  }
  // Unlike the cases above, a Panic carries a place, here a line and column in this test file.
  auto d = describe_exception(std::make_exception_ptr(Panic("with place")));
  EXPECT_TRUE(std::regex_match(d.location, std::regex(R"(.*trace_log_test\.cpp:\d+:\d+)"))) << d.location;
}

// --- crashes, each in its own child process ---

class TraceLogDeathTest : public TraceLog {
 protected:
  void SetUp() override {
    TraceLog::SetUp();
    // In this style the child runs the test binary again from the start instead of continuing from
    // a fork, which is why SetUp has to recognise a child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  std::string crash_line() { return slurp(crash()); }
};

void crash_on_named_thread() {
  install_panic_hook();
  std::thread t([] {
    // The name must be set before the throw, because the crash line reports the name of the thread
    // that failed.
    pthread_setname_np(pthread_self(), "importer");
    throw Panic("bad row " + std::to_string(7));
  });
  // The exception ends the process while this waits. Without the join, destroying a joinable
  // std::thread would itself call std::terminate, on the main thread, and the log could name the
  // wrong thread.
  t.join();
}

void crash_on_unnamed_thread() {
  install_panic_hook();
  std::thread t([] { throw std::runtime_error("disk full"); });
  t.join();
}

TEST_F(TraceLogDeathTest, UncaughtExceptionOnNamedThread) {
  // The empty pattern accepts any error output; what matters is the log the child leaves behind,
  // checked next.
  EXPECT_DEATH(crash_on_named_thread(), "");
  EXPECT_TRUE(std::regex_match(crash_line(),
                               std::regex(R"(\[\d+\] thread=importer at .*trace_log_test\.cpp:\d+:\d+ :: bad row 7\n)")))
      << crash_line();
  EXPECT_NE(slurp(trace()).find(" panic :: thread=importer at "), std::string::npos);
}

TEST_F(TraceLogDeathTest, UncaughtExceptionOnUnnamedThread) {
  EXPECT_DEATH(crash_on_unnamed_thread(), "");
  EXPECT_TRUE(std::regex_match(crash_line(), std::regex(R"(\[\d+\] thread=<unnamed> at <unknown> :: disk full\n)")))
      << crash_line();
}

TEST_F(TraceLogDeathTest, NonStringPayloadOnMainThread) {
  EXPECT_DEATH(
      {
        install_panic_hook();
        // Escaping a noexcept function ends in std::terminate, as an uncaught exception would.
        []() noexcept { throw 42; }();
      },
      "");
  EXPECT_TRUE(std::regex_match(crash_line(), std::regex(R"(\[\d+\] thread=main at <unknown> :: <non-string panic payload>\n)")))
      << crash_line();
}

TEST_F(TraceLogDeathTest, AssertionFailureNamesItsPlace) {
  EXPECT_DEATH(
      {
        install_panic_hook();
        int stock = -1;
        assert(stock >= 0);
      },
      "");
  EXPECT_TRUE(std::regex_match(
      crash_line(), std::regex(R"(\[\d+\] thread=main at .*trace_log_test\.cpp:\d+:0 :: assertion failed: stock >= 0\n)")))
      << crash_line();
  // Recorded once: abort() after the hook does not add a signal line.
  auto trace_text = slurp(trace());
  // A second panic entry would put the last match after the first.
  EXPECT_EQ(trace_text.find("panic"), trace_text.rfind("panic"));
}

TEST_F(TraceLogDeathTest, FatalSignalOnNamedThread) {
  EXPECT_DEATH(
      {
        install_panic_hook();
        std::thread t([] {
          pthread_setname_np(pthread_self(), "db-writer");
          // raise signals the calling thread, so the crash is recorded under db-writer and not
          // main.
          raise(SIGBUS);
        });
        t.join();
      },
      "");
  EXPECT_TRUE(std::regex_match(crash_line(),
                               std::regex(R"(\[\d+\] thread=db-writer at <unknown> :: fatal signal SIGBUS \(bus error\)\n)")))
      << crash_line();
}

}  // namespace
}  // namespace kalvoro::main
