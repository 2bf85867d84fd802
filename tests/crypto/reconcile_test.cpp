// The key-envelope reconcile pass: when it runs at all, publishing once per run, and what it writes
// about deliveries and repeated failures. Its timer is the program's background loop; the spacing of
// passes is checked on that loop with times scaled down from seconds to milliseconds.
#include "crypto/reconcile.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <sstream>
#include <thread>

#include "app/background_loops.hpp"
#include "gateway/runtime.hpp"

namespace kalvoro::crypto {
namespace {

using namespace std::chrono_literals;

// Stands in for the services a ReconcileLoop calls. A test queues results, builds the loop from
// parts(), runs passes, then checks the call counts and the text in out and err. A call takes one
// result from the front of its queue, and an empty queue answers with success, so a test scripts
// only what differs. The lambdas hold a pointer to this object and the loop writes to its streams,
// so declare it before the loop and it is destroyed after it.
struct Script {
  std::shared_ptr<CryptoState> state = std::make_shared<CryptoState>();
  std::deque<Status> publish_results;
  std::deque<Result<EnrollResult>> enroll_results;
  int publishes = 0, enrolments = 0;
  std::ostringstream out, err;

  ReconcileParts parts() {
    ReconcileParts p;
    // Hands out the same CryptoState on every call, so keys set or cleared between passes are
    // there for the next pass.
    p.state = [this] { return state; };
    p.publish_identity = [this](const CryptoState&) -> Status {
      // Counted before the queue is looked at, so a scripted failure counts as an attempt too.
      ++publishes;
      if (publish_results.empty()) return ok();
      auto r = publish_results.front();
      publish_results.pop_front();
      return r;
    };
    p.enroll = [this](const CryptoState&) -> Result<EnrollResult> {
      ++enrolments;
      // A default result counts as a success with nothing delivered; the publishing test needs
      // that to expect empty output.
      if (enroll_results.empty()) return EnrollResult{};
      auto r = enroll_results.front();
      enroll_results.pop_front();
      return r;
    };
    return p;
  }
  // Sets both keys, the condition for a pass to do any work. Calling it again replaces both, which
  // also restores a master key cleared by a "skip" step.
  void ready() {
    state->master_key = generate_random_key();
    state->device_secret = generate_random_key();
  }
};

Result<EnrollResult> sent(std::uint32_t n) { return EnrollResult{n, n}; }
Result<EnrollResult> failed(std::string text) { return fail(std::move(text)); }

TEST(ReconcilePass, ADeviceWithoutBothKeysDoesNothing) {
  // 0 leaves both keys unset, 1 sets only the master key, 2 only the device secret.
  for (int which = 0; which < 3; ++which) {
    Script s;
    if (which == 1) s.state->master_key = generate_random_key();
    if (which == 2) s.state->device_secret = generate_random_key();
    ReconcileLoop loop(s.parts(), s.out, s.err);
    loop.pass();
    // A second pass shows that a skipped one leaves no work behind for the next.
    loop.pass();
    EXPECT_EQ(s.publishes + s.enrolments, 0) << which;
    EXPECT_EQ(s.out.str() + s.err.str(), "");
  }
  Script none;
  auto p = none.parts();
  // A null pointer here, unlike the rounds above, where the state exists but lacks a key.
  p.state = [] { return std::shared_ptr<CryptoState>(); };
  ReconcileLoop loop(std::move(p), none.out, none.err);
  loop.pass();
  EXPECT_EQ(none.publishes + none.enrolments, 0) << "a program without key state skips";
}

TEST(ReconcilePass, ReportsDeliveriesAndEachNewFailureOnce) {
  const std::string a = "[crypto-reconcile] delivery failed, retrying every 300s: network error: timed out\n";
  const std::string b = "[crypto-reconcile] delivery failed, retrying every 300s: list_missing_recipient_peers failed: Nope\n";
  struct Row {
    std::string name;
    std::vector<std::string> passes;  // "ok", "sent:<n>", "skip", or a failure text
    std::string out, err;
  };
  // A failure is written only when it differs from the one before it. Failures a, b, a give three
  // lines and a, a, a gives one. A success or a skipped pass clears the memory, so the same
  // failure is written again after it. The last row shows a line break written as \x0a, which
  // keeps the report on one line.
  const Row rows[] = {
      {"one envelope", {"sent:1"}, "[crypto-reconcile] delivered 1 key envelope(s) to peer devices\n", ""},
      {"nothing to send", {"ok", "ok"}, "", ""},
      {"the same failure three times", {"network error: timed out", "network error: timed out", "network error: timed out"},
       "", a},
      {"a success in between", {"network error: timed out", "ok", "network error: timed out"}, "", a + a},
      {"a skipped pass in between", {"network error: timed out", "skip", "network error: timed out"}, "", a + a},
      {"alternating failures",
       {"network error: timed out", "list_missing_recipient_peers failed: Nope", "network error: timed out"}, "", a + b + a},
      {"a failure with a line break from the service", {"x failed: a\nforged"}, "",
       "[crypto-reconcile] delivery failed, retrying every 300s: x failed: a\\x0aforged\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Script s;
    // A new loop for each row, since the loop remembers the last failure and would carry it into
    // the next row.
    ReconcileLoop loop(s.parts(), s.out, s.err);
    for (const auto& p : row.passes) {
      // Clearing one key is enough to skip. Nothing is queued here because a skipped pass takes no
      // result; a queued one would shift the later results by one pass.
      if (p == "skip") {
        s.state->master_key.reset();
      } else {
        s.ready();
        // "sent:1" loses its first five characters and becomes sent(1); "ok" is sent(0), a success
        // that writes nothing.
        s.enroll_results.push_back(p == "ok" ? sent(0) : p.starts_with("sent:") ? sent(std::stoul(p.substr(5))) : failed(p));
      }
      loop.pass();
    }
    EXPECT_EQ(s.out.str(), row.out);
    EXPECT_EQ(s.err.str(), row.err);
  }
}

TEST(ReconcilePass, ADeviceHeldBackIsReportedOncePerChangeOfTheHeldSet) {
  Script s;
  s.ready();
  // The two numbers differ on purpose: the expected output says 2 delivered, so the report has to
  // use the second field and not the first.
  auto held = [](std::vector<std::string> who) { return Result<EnrollResult>(EnrollResult{3, 2, std::move(who)}); };
  // The held sets are B, B, B and Lab, none, B. Reports come on passes 1, 3 and 5: pass 2 repeats
  // the set, and the empty set on pass 4 writes nothing but makes B new again.
  s.enroll_results = {held({"Surgery 2 (dev_b)"}), held({"Surgery 2 (dev_b)"}), held({"Surgery 2 (dev_b)", "Lab\n (dev_c)"}),
                      held({}), held({"Surgery 2 (dev_b)"})};
  ReconcileLoop loop(s.parts(), s.out, s.err);
  for (int i = 0; i < 5; ++i) loop.pass();
  const std::string one =
      "[crypto-reconcile] holding back 1 device(s) whose key changed until the new key is confirmed: Surgery 2 (dev_b)\n";
  EXPECT_EQ(s.err.str(), one +
                             "[crypto-reconcile] holding back 2 device(s) whose key changed until the new key is confirmed: "
                             "Surgery 2 (dev_b) Lab\\x0a (dev_c)\n" +
                             one);
  std::string delivered;
  // Deliveries are written on all five passes, even where the held set is unchanged.
  for (int i = 0; i < 5; ++i) delivered += "[crypto-reconcile] delivered 2 key envelope(s) to peer devices\n";
  EXPECT_EQ(s.out.str(), delivered);
}

TEST(ReconcilePass, PublishesUntilItSucceedsAndNeverReportsPublishing) {
  Script s;
  s.ready();
  s.publish_results = {fail(std::string("network error: refused")), fail(std::string("IDENTITY_KEY_PROOF_REQUIRED: x")), ok()};
  ReconcileLoop loop(s.parts(), s.out, s.err);
  for (int i = 0; i < 5; ++i) loop.pass();
  // The third call takes the scripted ok(). Further calls would also succeed on the empty queue,
  // so only this count would show them.
  EXPECT_EQ(s.publishes, 3) << "tried on each pass until it succeeded, then never again";
  EXPECT_EQ(s.enrolments, 5) << "enrolment runs whatever publishing did";
  EXPECT_TRUE(loop.identity_published());
  EXPECT_EQ(s.out.str() + s.err.str(), "");
}

TEST(ReconcileTimer, TheNextPassStartsAPauseAfterTheEndOfTheLastOne) {
  // Seconds become milliseconds: first pass after 15, a pass of 20, a pause of 300.
  main::Runtime runtime(main::RuntimeOptions{2, 1});
  main::BackgroundLoops loops(runtime.executor());
  std::mutex m;
  // Filled on the loop's thread and read here, so the mutex guards it; the counter is atomic
  // because the wait below polls it without the lock.
  std::vector<std::chrono::steady_clock::time_point> starts;
  const auto begun = std::chrono::steady_clock::now();
  std::atomic<int> passes{0};
  // The job captures locals by reference, so the loop has to be stopped before they go out of
  // scope.
  loops.start({"crypto-reconcile", 15ms, 300ms, [&] {
                 {
                   std::lock_guard lock(m);
                   starts.push_back(std::chrono::steady_clock::now());
                 }
                 std::this_thread::sleep_for(20ms);
                 ++passes;
               }});
  // The wait is bounded, so a loop that never runs ends in the size check below and not in a hang.
  for (int i = 0; i < 5000 && passes < 2; ++i) std::this_thread::sleep_for(1ms);
  loops.stop();
  runtime.shutdown();
  std::lock_guard lock(m);
  ASSERT_GE(starts.size(), 2u);
  EXPECT_GE(starts[0] - begun, 15ms);
  // 20 ms of work plus the 300 ms pause make 320 ms; a pause counted from the start would give
  // about 300. Only lower bounds are checked, so a slow machine does not fail the test.
  EXPECT_GE(starts[1] - starts[0], 320ms) << "the pause counts from the end of the pass";
}

}  // namespace
}  // namespace kalvoro::crypto
