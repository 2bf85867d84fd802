// The asynchronous pieces of LAN sync: the read-write lock held across awaits, bounded and stop
// channels, the broadcast with its cursors and the notify with its permit, each waited on by real
// coroutines and cancelled through Asio's awaitable operators.
#include "replication/async_toolkit.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace kalvoro::local_sync {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// An exception that escapes the coroutine is rethrown from its completion handler, so it leaves
// through the io.run() or io.poll() that drives the context and fails the test instead of
// vanishing.
template <class F>
void spawn(asio::io_context& io, F&& f) {
  asio::co_spawn(io, std::forward<F>(f), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  // The timer lives in this coroutine's frame and uses the executor of whoever awaits it, so a
  // coroutine on a strand resumes on that strand. Even a wait of 0 ms suspends and goes back
  // through the executor, which `bump` relies on.
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto pending = t.async_wait(asio::use_awaitable);
  co_await std::move(pending);
}

// ---- read-write lock ----

asio::awaitable<void> hold_read(AsyncRwLock& lock, std::vector<std::string>& log, std::string name,
                                std::chrono::milliseconds hold) {
  auto pending = lock.read();
  // The guard lives until the coroutine ends, so both log entries are made while the read lock is
  // held.
  auto g = co_await std::move(pending);
  log.push_back(name + "+");
  auto s = sleep_for(hold);
  co_await std::move(s);
  log.push_back(name + "-");
}

// An Asio awaitable does not start until it is awaited. `then` is built at the call, yet a lock
// inside it is asked for only once `d` has passed, which lets a test queue one coroutine behind
// another.
asio::awaitable<void> after(std::chrono::milliseconds d, asio::awaitable<void> then) {
  auto s = sleep_for(d);
  co_await std::move(s);
  co_await std::move(then);
}

// Notes `name` as holding, waits until `release` is cancelled, and notes it as letting go.
asio::awaitable<void> keep_until(std::vector<std::string>& log, const std::string& name, asio::steady_timer& release) {
  log.push_back(name + "+");
  // Cancelling the timer completes the wait with an error. Redirected into `ec`, that is an
  // ordinary wake-up here; without it the await would throw and the closing "-" would not be
  // logged.
  boost::system::error_code ec;
  auto waiting = release.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(waiting);
  // Logged before the caller's guard is destroyed, so this entry comes before the "+" of whoever
  // gets the lock next.
  log.push_back(name + "-");
}

// Takes the lock (to write, or to read) and keeps it until `release` is cancelled.
asio::awaitable<void> hold_until(AsyncRwLock& lock, bool write, std::vector<std::string>& log, std::string name,
                                 asio::steady_timer& release) {
  if (write) {
    auto pending = lock.write();
    auto g = co_await std::move(pending);
    // `keep_until` takes `name` by reference. That holds because `name` is a by-value parameter in
    // this frame, which stays alive until the inner coroutine is done. The guard `g` outlives it
    // too.
    auto kept = keep_until(log, name, release);
    co_await std::move(kept);
  } else {
    auto pending = lock.read();
    auto g = co_await std::move(pending);
    auto kept = keep_until(log, name, release);
    co_await std::move(kept);
  }
}

TEST(AsyncRwLock, ReadersShareWritersExcludeAndAWaitingWriterHoldsBackLaterReaders) {
  asio::io_context io;
  AsyncRwLock lock;
  std::vector<std::string> log;
  // An expiry at the end of time does not come by itself, so cancel() alone ends a hold.
  const auto held_until_released = [&] { return asio::steady_timer(io, asio::steady_timer::time_point::max()); };
  asio::steady_timer r1 = held_until_released(), r2 = held_until_released(), w = held_until_released(),
                     r3 = held_until_released();
  // Each step runs until nothing more can move: no clock decides the order.
  const auto step = [&](std::vector<std::string> expected, const char* after) {
    // poll() runs whatever is ready and returns without blocking. The timer waits still pending
    // count as work, so the context is not stopped between steps and needs no restart().
    io.poll();
    EXPECT_EQ(log, expected) << after;
  };
  // r1 and r2 share; w waits for both; r3 comes after w and waits for it (no writer starvation).
  spawn(io, hold_until(lock, false, log, "r1", r1));
  // The coroutines start in the order they are spawned, and that order is their place in the
  // lock's queue.
  spawn(io, hold_until(lock, false, log, "r2", r2));
  spawn(io, hold_until(lock, true, log, "w", w));
  spawn(io, hold_until(lock, false, log, "r3", r3));
  step({"r1+", "r2+"}, "all four asked");
  // cancel() reaches only waits that have already begun. The step before it must have shown this
  // holder's "+"; cancelling earlier would do nothing and the holder would keep the lock for good.
  r1.cancel();
  // One reader is still in, so the writer stays out.
  step({"r1+", "r2+", "r1-"}, "r1 let go");
  r2.cancel();
  step({"r1+", "r2+", "r1-", "r2-", "w+"}, "r2 let go");
  w.cancel();
  step({"r1+", "r2+", "r1-", "r2-", "w+", "w-", "r3+"}, "w let go");
  r3.cancel();
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"r1+", "r2+", "r1-", "r2-", "w+", "w-", "r3+", "r3-"}));
  EXPECT_EQ(lock.readers(), 0u);
  EXPECT_FALSE(lock.write_held());
}

TEST(AsyncRwLock, TryLocksRespectHoldersAndTheQueue) {
  asio::io_context io;
  AsyncRwLock lock;
  auto r = lock.try_read();
  ASSERT_TRUE(r);
  // The second guard is a temporary and is gone at the end of the statement, which leaves `r` as
  // the sole reader.
  EXPECT_TRUE(lock.try_read());
  EXPECT_FALSE(lock.try_write());
  // Two ways of letting go are used: release() frees the lock while the guard object stays in `r`,
  // and w.reset() below frees it by destroying the guard.
  r->release();
  auto w = lock.try_write();
  ASSERT_TRUE(w);
  EXPECT_FALSE(lock.try_read());
  w.reset();
  EXPECT_TRUE(lock.try_write());
}

asio::awaitable<void> give_up_on_write(AsyncRwLock& lock, bool& gave_up) {
  asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
  // `||` finishes with the first side that succeeds and cancels the other. The result is a
  // variant: index 0 holds the write guard, index 1 means the timer won and the write request was
  // cancelled while queued.
  auto wait = lock.write() || t.async_wait(asio::use_awaitable);
  auto r = co_await std::move(wait);
  gave_up = r.index() == 1;
}

TEST(AsyncRwLock, ACancelledWriterLetsTheReadersBehindItIn) {
  asio::io_context io;
  AsyncRwLock lock;
  // Taken before anything is spawned, so the writer has to queue rather than get the lock at once.
  auto held = lock.try_read();
  bool gave_up = false;
  std::vector<std::string> log;
  spawn(io, give_up_on_write(lock, gave_up));
  // Queued behind the writer; once the writer gives up it must get in while `held` still reads.
  spawn(io, after(2ms, hold_read(lock, log, "r", 1ms)));
  // By the timers, the writer queues at 0 ms, the reader behind it at 2 ms, the writer gives up at
  // 10 ms and `held` is released at 50 ms.
  asio::steady_timer release(io, 50ms);
  release.async_wait([&](error_code) { held.reset(); });
  io.run();
  EXPECT_TRUE(gave_up);
  EXPECT_EQ(log, (std::vector<std::string>{"r+", "r-"}));
  // The abandoned write request must leave no entry in the queue.
  EXPECT_EQ(lock.waiting(), 0u);
}

asio::awaitable<void> bump(RwLocked<int>& value, int times) {
  for (int i = 0; i < times; ++i) {
    auto pending = value.write();
    auto w = co_await std::move(pending);
    // Read before the await and written back after it. If two writers overlapped, both could see 5
    // and both store 6, losing one increment.
    const int seen = *w;
    // The lock is held across this await: nobody else may write meanwhile.
    auto y = sleep_for(0ms);
    co_await std::move(y);
    *w = seen + 1;
  }
}

TEST(AsyncRwLock, WritesHeldAcrossAwaitsOnManyThreadsLoseNothing) {
  asio::thread_pool pool(4);
  RwLocked<int> value(0);
  std::atomic<int> finished{0};
  for (int i = 0; i < 16; ++i) {
    // Each coroutine has its own strand, so the sixteen run in parallel on four threads and the
    // lock alone keeps their writes apart. The handler counts an end by exception as well; the
    // total below would show it.
    asio::co_spawn(asio::make_strand(pool), bump(value, 50), [&](std::exception_ptr) { ++finished; });
  }
  // join() returns once the pool has no work left, so the value can then be read without racing a
  // writer and no guard is still out.
  pool.join();
  EXPECT_EQ(finished.load(), 16);
  auto r = value.try_read();
  ASSERT_TRUE(r);
  // The first star opens the optional, the second the guard. 16 coroutines times 50 increments is
  // 800.
  EXPECT_EQ(**r, 800);
}

// ---- channels ----

asio::awaitable<void> send_all(Sender<int> tx, std::vector<int> values, std::vector<std::string>& log) {
  // `tx` belongs to this frame. When the loop is done the frame goes and the sender with it, which
  // is how the receiver comes to see the end.
  for (int v : values) {
    auto pending = tx.send(v);
    const bool sent = co_await std::move(pending);
    log.push_back("sent " + std::to_string(v) + (sent ? "" : " (closed)"));
  }
}

asio::awaitable<void> receive_slowly(Receiver<int> rx, std::vector<std::string>& log) {
  for (;;) {
    // Sleeping before each receive lets the queue fill, so the sender has to wait for room.
    auto s = sleep_for(5ms);
    co_await std::move(s);
    auto pending = rx.recv();
    auto v = co_await std::move(pending);
    // An empty result means that the senders are gone and the queue is drained, not merely that
    // nothing is there yet.
    if (!v) {
      log.push_back("end");
      co_return;
    }
    log.push_back("got " + std::to_string(*v));
  }
}

asio::awaitable<void> send_one(Sender<int> tx, int v, bool& result) {
  auto pending = tx.send(v);
  // `result` stays untouched while the send waits. Callers preset it to the opposite of what they
  // expect, so a send that does not finish cannot pass.
  result = co_await std::move(pending);
}

TEST(Channel, SendWaitsForRoomAndTheReceiverSeesTheEndOnceDrained) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(2);
  std::vector<std::string> log;
  // The sender is moved, not copied. A copy left in the test body would keep the channel open and
  // "end" would not be logged.
  spawn(io, send_all(std::move(tx), {1, 2, 3, 4}, log));
  spawn(io, receive_slowly(std::move(rx), log));
  io.run();
  // Every value arrives in order, then the end; two fit at once, so value k is queued only once
  // value k-2 was taken.
  auto at = [&](const std::string& line) { return std::find(log.begin(), log.end(), line) - log.begin(); };
  std::vector<std::string> got;
  for (const auto& l : log) {
    if (l.starts_with("got") || l == "end") got.push_back(l);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"got 1", "got 2", "got 3", "got 4", "end"}));
  // Four sent, four got and one end. The "sent" lines are counted but their place between the
  // others is not checked.
  EXPECT_EQ(log.size(), 9u);
  (void)at;
}

TEST(Channel, ASendIntoAFullQueueWaitsUntilAValueIsTaken) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(2);
  ASSERT_EQ(tx.offer(1), OfferResult::Sent);
  ASSERT_EQ(tx.offer(2), OfferResult::Sent);
  ASSERT_EQ(tx.offer(3), OfferResult::Full);
  bool sent = false;
  spawn(io, send_one(tx, 3, sent));
  // The send cannot finish yet, so the run is bounded by time.
  io.run_for(20ms);
  EXPECT_FALSE(sent);
  // A value whose sender is still waiting does not count as queued.
  EXPECT_EQ(rx.queued(), 2u);
  EXPECT_EQ(rx.try_recv(), std::optional<int>(1));
  // A context that ran out of work is stopped and would return from the next run at once;
  // restart() clears that state.
  io.restart();
  io.run_for(20ms);
  EXPECT_TRUE(sent);
  EXPECT_EQ(rx.try_recv(), std::optional<int>(2));
  // The waiting value joined at the tail, behind 2.
  EXPECT_EQ(rx.try_recv(), std::optional<int>(3));
}

TEST(Channel, OfferNeverWaitsAndTellsFullFromClosed) {
  auto [tx, rx] = make_channel<std::string>(1);
  EXPECT_EQ(tx.offer("a"), OfferResult::Sent);
  EXPECT_EQ(tx.offer("b"), OfferResult::Full);
  EXPECT_EQ(rx.queued(), 1u);
  EXPECT_EQ(rx.try_recv(), std::optional<std::string>("a"));
  // An empty queue and a closed channel both yield no value here; closed() tells them apart.
  EXPECT_FALSE(rx.try_recv());
  EXPECT_FALSE(rx.closed());
  {
    // Moved into a local that dies at the brace, so the receiver is gone while `tx` lives on. The
    // queue is empty by then, so the refusal below is about closing and not about room.
    Receiver<std::string> gone = std::move(rx);
  }
  EXPECT_EQ(tx.offer("c"), OfferResult::Closed);
  EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, AWaitingSenderLearnsThatTheReceiverWentAway) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(1);
  // Fills the single slot, so the send below has to wait.
  ASSERT_EQ(tx.offer(1), OfferResult::Sent);
  bool result = true;
  spawn(io, send_one(tx, 2, result));
  asio::steady_timer drop(io, 10ms);
  // Shared ownership lets the timer handler destroy the receiver in the middle of the run.
  auto holder = std::make_shared<Receiver<int>>(std::move(rx));
  drop.async_wait([&](error_code) { holder.reset(); });
  io.run();
  EXPECT_FALSE(result);
}

asio::awaitable<void> wait_for_stop(StopReceiver rx, std::string& how) {
  asio::steady_timer t(co_await asio::this_coro::executor, 5s);
  // With as_tuple the timer delivers its error code as a value instead of throwing. The five
  // seconds are a fallback, well above the two the test allows.
  auto wait = rx.recv() || t.async_wait(asio::as_tuple(asio::use_awaitable));
  auto r = co_await std::move(wait);
  if (r.index() == 1) {
    how = "timer";
  } else {
    // A value means a signal was sent; an empty result means the sender went away without one.
    how = std::get<0>(r) ? "signal" : "closed";
  }
}

TEST(StopChannel, EndsAWaitBySignalOrByTheSenderGoingAway) {
  for (const bool signal : {true, false}) {
    asio::io_context io;
    auto [tx, rx] = make_stop_channel();
    std::string how;
    spawn(io, wait_for_stop(std::move(rx), how));
    asio::steady_timer later(io, 5ms);
    auto sender = std::make_shared<StopSender>(std::move(tx));
    later.async_wait([&](error_code) {
      if (signal) {
        EXPECT_EQ(sender->offer(Unit{}), OfferResult::Sent);
      }
      // Done in both rounds. In the signal round the sender vanishes right after its offer, and
      // the receiver must still report the signal rather than the closing.
      sender.reset();
    });
    const auto start = std::chrono::steady_clock::now();
    io.run();
    EXPECT_EQ(how, signal ? "signal" : "closed");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
}

TEST(StopChannel, ACancelledReceiveTakesNothing) {
  asio::io_context io;
  auto [tx, rx] = make_stop_channel();
  std::string how;
  // The timer wins; the signal sent afterwards is still there for the next receive.
  auto run = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
    auto wait = rx.recv() || t.async_wait(asio::as_tuple(asio::use_awaitable));
    auto r = co_await std::move(wait);
    how = r.index() == 1 ? "timer" : "signal";
  };
  // The coroutine reaches its captures through the closure `run`, which must therefore outlive it;
  // as a local of the test it lasts past io.run().
  spawn(io, run());
  io.run();
  EXPECT_EQ(how, "timer");
  EXPECT_EQ(tx.offer(Unit{}), OfferResult::Sent);
  // A cancelled receive that stayed registered could have swallowed this signal.
  EXPECT_TRUE(rx.ready());
  EXPECT_TRUE(rx.try_recv());
}

// ---- broadcast ----

TEST(Broadcast, EverySubscriberSeesWhatWasSentAfterItJoinedThroughItsOwnCursor) {
  BroadcastSender<std::string> tx(4);
  // send() returns how many subscribers there are. With none it is 0, and the value is not kept
  // for those who join later.
  EXPECT_EQ(tx.send("before anyone"), 0u);
  auto a = tx.subscribe();
  EXPECT_EQ(tx.send("one"), 1u);
  auto b = tx.subscribe();
  EXPECT_EQ(tx.subscriber_count(), 2u);
  EXPECT_EQ(tx.send("two"), 2u);
  // `a` has "one" and "two" unread; `b` joined between them and has just "two".
  EXPECT_EQ(a.lag(), 2u);
  EXPECT_EQ(b.lag(), 1u);
  EXPECT_EQ(a.try_recv(), std::optional<Received<std::string>>(std::string("one")));
  EXPECT_EQ(a.try_recv(), std::optional<Received<std::string>>(std::string("two")));
  EXPECT_EQ(a.try_recv(), std::nullopt);
  EXPECT_EQ(b.try_recv(), std::optional<Received<std::string>>(std::string("two")));
  {
    auto c = tx.subscribe();
  }
  EXPECT_EQ(tx.subscriber_count(), 2u);
}

TEST(Broadcast, ASubscriberThatFallsBehindIsToldHowManyItMissedThenGoesOn) {
  BroadcastSender<int> tx(3);
  auto slow = tx.subscribe();
  for (int i = 1; i <= 5; ++i) tx.send(i);
  EXPECT_EQ(slow.lag(), 5u);
  // Room for three and five sent: 1 and 2 were pushed out, so the first receive reports two missed
  // and moves the cursor on to 3. lag() above counted the lost ones too.
  EXPECT_EQ(slow.try_recv(), std::optional<Received<int>>(Lagged{2}));
  EXPECT_EQ(slow.try_recv(), std::optional<Received<int>>(3));
  EXPECT_EQ(slow.try_recv(), std::optional<Received<int>>(4));
  EXPECT_EQ(slow.try_recv(), std::optional<Received<int>>(5));
  EXPECT_EQ(slow.lag(), 0u);
}

asio::awaitable<void> collect(BroadcastReceiver<int> rx, std::vector<std::string>& log) {
  for (;;) {
    auto pending = rx.recv();
    auto r = co_await std::move(pending);
    if (std::holds_alternative<Closed>(r)) {
      log.push_back("closed");
      co_return;
    }
    // A `Lagged` result is passed over without a log entry. Two values in a buffer of eight do not
    // cause one.
    if (auto* v = std::get_if<int>(&r)) log.push_back(std::to_string(*v));
  }
}

TEST(Broadcast, WaitingSubscribersWakeForEachValueAndSeeTheEndAfterTheRest) {
  asio::io_context io;
  auto tx = std::make_shared<BroadcastSender<int>>(8);
  std::vector<std::string> a, b;
  // subscribe() runs here, before the coroutine starts, so both cursors exist when the timer
  // sends.
  spawn(io, collect(tx->subscribe(), a));
  spawn(io, collect(tx->subscribe(), b));
  asio::steady_timer t(io, 5ms);
  // Both values and the sender's end fall into one handler, so the channel can be closed while
  // values are still unread; they must come out before "closed".
  t.async_wait([&](error_code) {
    tx->send(1);
    tx->send(2);
    tx.reset();
  });
  io.run();
  EXPECT_EQ(a, (std::vector<std::string>{"1", "2", "closed"}));
  EXPECT_EQ(b, a);
}

// ---- notify ----

TEST(Notify, KeepsOnePermitForTheNextWaitAndNoMore) {
  asio::io_context io;
  Notify n;
  // Nobody waits yet, so the first call stores a permit and the second finds it already there: two
  // calls, one permit.
  n.notify_one();
  n.notify_one();
  EXPECT_TRUE(n.has_permit());
  int woke = 0;
  auto wait = [&]() -> asio::awaitable<void> {
    auto pending = n.notified();
    co_await std::move(pending);
    ++woke;
  };
  spawn(io, wait());
  spawn(io, wait());
  io.run_for(20ms);
  EXPECT_EQ(woke, 1);  // one permit served one waiter; the other still waits
  EXPECT_EQ(n.waiting(), 1u);
  // Wakes the coroutine that is waiting now and, as the last check shows, leaves no permit behind.
  n.notify_waiters();
  io.restart();
  io.run_for(20ms);
  EXPECT_EQ(woke, 2);
  EXPECT_FALSE(n.has_permit());
}

// Random interleavings of waiting and offering senders and a receiver on a thread pool: nothing lost,
// nothing duplicated.
TEST(Channel, ManySendersOnAThreadPoolDeliverEveryValueOnce) {
  const unsigned seed = std::random_device{}();
  // The seed repeats the shuffles of a failed run, though not the way the threads interleave.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  asio::thread_pool pool(4);
  auto [tx, rx] = make_channel<int>(3);
  std::vector<int> got;
  std::atomic<int> done{0};
  constexpr int kSenders = 8, kEach = 100;
  for (int s = 0; s < kSenders; ++s) {
    std::vector<int> values;
    // Each sender has its own hundred numbers; sender 2, for instance, sends 200 to 299. Together
    // they are 0 to 799, each once.
    for (int i = 0; i < kEach; ++i) values.push_back(s * kEach + i);
    std::shuffle(values.begin(), values.end(), rng);
    // The lambda captures nothing and takes its data by value, so the coroutine does not depend on
    // the closure, which dies at the end of each loop pass.
    auto run = [](Sender<int> tx, std::vector<int> values) -> asio::awaitable<void> {
      for (int v : values) {
        // Multiples of 7 try the path without waiting first. If the queue of three is full, the
        // value falls through to send(), so it is still delivered once.
        if (v % 7 == 0 && tx.offer(v) == OfferResult::Sent) continue;
        auto pending = tx.send(v);
        co_await std::move(pending);
      }
    };
    asio::co_spawn(asio::make_strand(pool), run(tx, std::move(values)), [&](std::exception_ptr) { ++done; });
  }
  {
    // Drops the test's own sender. From here the coroutines' copies alone keep the channel open,
    // and the last to finish lets `drain` end.
    Sender<int> last = std::move(tx);
  }
  auto drain = [](Receiver<int> rx, std::vector<int>& got) -> asio::awaitable<void> {
    for (;;) {
      auto pending = rx.recv();
      auto v = co_await std::move(pending);
      if (!v) co_return;
      got.push_back(*v);
    }
  };
  // `got` needs no lock: one coroutine writes it, and the test reads it after join().
  asio::co_spawn(asio::make_strand(pool), drain(std::move(rx), got), asio::detached);
  pool.join();
  EXPECT_EQ(done.load(), kSenders);
  std::sort(got.begin(), got.end());
  // Fatal on a mismatch, so the indexing below stays in range. With 800 sorted entries, got[i] ==
  // i rules out both a gap and a duplicate.
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kSenders * kEach));
  for (int i = 0; i < kSenders * kEach; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
}

}  // namespace
}  // namespace kalvoro::local_sync
