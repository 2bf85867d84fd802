#include "store/pool.hpp"

#include <atomic>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/db_test_support.hpp"

namespace kalvoro::db {
namespace {

using testing::TempDir;
using testing::query_int;
using namespace std::chrono_literals;

const std::string kKey = "\"x'" + std::string(64, 'a') + "'\"";

struct PoolFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

  ConnectOptions keyed(OpenMode mode = OpenMode::ReadWriteCreate) {
    return ConnectOptions{dir / "t.db", mode, kKey};
  }
  PoolHandle make(std::size_t max, std::chrono::milliseconds timeout = 15s) {
    PoolOptions o;
    o.max_connections = max;
    o.acquire_timeout = timeout;
    o.clock = clock;
    auto p = Pool::open(keyed(), o);
    EXPECT_TRUE(p.has_value()) << (p ? std::string() : std::string(p.error()));
    return *p;
  }
  // A TEMP table lives on one connection only: it tells whether a connection was reused.
  static void mark(PooledConnection& c) { ASSERT_TRUE(c->exec("CREATE TEMP TABLE marker(x)")); }
  static bool marked(PooledConnection& c) {
    return query_int(c.get(), "SELECT count(*) FROM sqlite_temp_master WHERE name = 'marker'") == 1;
  }
  static void wait_for_waiters(const PoolHandle& p, std::size_t n) {
    while (p->waiting() < n) std::this_thread::yield();
  }
};

TEST_F(PoolFixture, EveryConnectionIsKeyedWithForeignKeysAndBusyTimeout) {
  auto pool = make(2);
  auto a = pool->acquire();
  auto b = pool->acquire();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->exec("CREATE TABLE t(x)"));
  for (auto* c : {&*a, &*b}) {
    EXPECT_EQ(query_int(**c, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(query_int(**c, "PRAGMA busy_timeout"), 5000);
    EXPECT_EQ(query_int(**c, "SELECT count(*) FROM sqlite_master"), 1);
  }
  a->release();
  b->release();
  pool->close();
  // The file is encrypted: without the key it is not a database, with another key neither.
  for (std::optional<std::string> key : {std::optional<std::string>{}, std::optional<std::string>{"\"x'" + std::string(64, 'b') + "'\""}}) {
    auto c = open_connection(ConnectOptions{dir / "t.db", OpenMode::ReadOnly, key});
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->query_value("SELECT count(*) FROM sqlite_master").has_value());
  }
}

TEST_F(PoolFixture, OpeningFailsWithTheDatabaseError) {
  auto p = Pool::open(ConnectOptions{dir / "missing" / "x.db", OpenMode::ReadOnly, kKey}, PoolOptions{});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "unable to open database file");
}

TEST_F(PoolFixture, ReusesAnIdleConnectionAndCountsIt) {
  auto pool = make(5);
  EXPECT_EQ(pool->size(), 1u);  // the first connection proves the options
  {
    auto c = pool->acquire();
    ASSERT_TRUE(c);
    mark(*c);
    EXPECT_EQ(pool->idle_count(), 0u);
  }
  EXPECT_EQ(pool->idle_count(), 1u);
  auto c = pool->acquire();
  EXPECT_TRUE(marked(*c));
  EXPECT_EQ(pool->size(), 1u);
}

TEST_F(PoolFixture, WaitersAreServedInArrivalOrder) {
  auto pool = make(1);
  auto held = pool->acquire();
  ASSERT_TRUE(held);
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto c = pool->acquire();
      ASSERT_TRUE(c) << c.error();
      std::lock_guard lock(m);
      order.push_back(i);
    });
    wait_for_waiters(pool, static_cast<std::size_t>(i + 1));
  }
  held->release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(PoolFixture, AcquireTimesOutWhenAllConnectionsAreInUse) {
  auto pool = make(1, 20ms);
  auto held = pool->acquire();
  auto second = pool->acquire();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kPoolTimedOutError);
  EXPECT_EQ(pool->waiting(), 0u);
  held->release();
  EXPECT_TRUE(pool->acquire());
}

TEST_F(PoolFixture, IdleAndLifetimeLimitsReplaceConnections) {
  auto pool = make(5);
  {
    auto c = pool->acquire();
    mark(*c);
  }
  clock->advance(599s);
  {
    auto c = pool->acquire();
    EXPECT_TRUE(marked(*c)) << "idle for less than 600 s: kept";
  }
  clock->advance(600s);
  {
    auto c = pool->acquire();
    EXPECT_FALSE(marked(*c)) << "idle for 600 s: closed";
    mark(*c);
    clock->advance(1800s);  // in use past its lifetime: closed when handed back
  }
  EXPECT_EQ(pool->size(), 0u);
  auto c = pool->acquire();
  EXPECT_FALSE(marked(*c));
}

TEST_F(PoolFixture, DiscardClosesOneConnectionAndFreesItsPlace) {
  auto pool = make(1);
  auto held = pool->acquire();
  mark(*held);
  std::thread waiter([&] {
    auto c = pool->acquire();
    ASSERT_TRUE(c) << c.error();
    EXPECT_FALSE(marked(*c));
  });
  wait_for_waiters(pool, 1);
  held->discard();
  waiter.join();
  EXPECT_EQ(pool->size(), 1u);
}

TEST_F(PoolFixture, AConnectionThatHitAFatalErrorIsReplacedBeforeHandOut) {
  {
    auto pool = make(1);
    auto c = pool->acquire();
    ASSERT_TRUE((*c)->exec("CREATE TABLE t(x)"));
    c->release();
    pool->close();
  }
  // The same file under another key: every read fails with "file is not a database".
  PoolOptions o;
  o.max_connections = 1;
  auto wrong = Pool::open(ConnectOptions{dir / "t.db", OpenMode::ReadWrite, "\"x'" + std::string(64, 'f') + "'\""}, o);
  ASSERT_TRUE(wrong);
  {
    auto c = (*wrong)->acquire();
    EXPECT_FALSE((*c)->query_value("SELECT count(*) FROM t"));
  }
  EXPECT_EQ((*wrong)->opened_total(), 1u);
  auto c = (*wrong)->acquire();
  ASSERT_TRUE(c);
  EXPECT_EQ((*wrong)->opened_total(), 2u);
  EXPECT_EQ((*wrong)->size(), 1u);
  {
    auto ok_pool = make(1);
    auto fine = ok_pool->acquire();
    EXPECT_TRUE((*fine)->query_value("SELECT count(*) FROM t"));
    fine->release();
    EXPECT_TRUE(ok_pool->acquire());
    EXPECT_EQ(ok_pool->opened_total(), 1u) << "a healthy connection is handed out again";
  }
}

TEST_F(PoolFixture, AConnectionLeftInATransactionIsRolledBackWhenHandedBack) {
  auto pool = make(1);
  {
    auto c = pool->acquire();
    ASSERT_TRUE((*c)->exec("CREATE TABLE t(x)"));
    ASSERT_TRUE((*c)->exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"));
  }
  auto c = pool->acquire();
  EXPECT_FALSE((*c)->in_transaction());
  EXPECT_EQ(query_int(c->get(), "SELECT count(*) FROM t"), 0);
}

TEST_F(PoolFixture, CloseRefusesNewRequestsFailsWaitersAndWaitsForLoans) {
  auto pool = make(1);
  auto held = pool->acquire();
  ASSERT_TRUE((*held)->exec("CREATE TABLE t(x)"));
  std::string waiter_error;
  std::thread waiter([&] {
    auto c = pool->acquire();
    if (!c) waiter_error = c.error();
  });
  wait_for_waiters(pool, 1);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    pool->close();
    closed = true;
  });
  waiter.join();
  EXPECT_EQ(waiter_error, kPoolClosedError);
  while (!pool->is_closed()) std::this_thread::yield();
  auto late = pool->acquire();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), kPoolClosedError);
  // The command that held a connection finishes its work on it.
  EXPECT_TRUE((*held)->exec("INSERT INTO t VALUES (1)"));
  EXPECT_FALSE(closed);
  held->release();
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(pool->size(), 0u);
}

TEST_F(PoolFixture, TwoWritersMeetingOnBeginImmediateBothCommit) {
  auto pool = make(2);
  {
    auto c = pool->acquire();
    ASSERT_TRUE((*c)->exec("CREATE TABLE t(x)"));
  }
  auto first = pool->acquire();
  auto second = pool->acquire();
  ASSERT_TRUE(first && second);
  auto tx1 = Transaction::begin(**first);
  ASSERT_TRUE(tx1);
  ASSERT_TRUE((*first)->execute("INSERT INTO t VALUES (?)", 1));

  Status second_result = fail("not run");
  std::atomic<bool> started{false};
  std::thread writer([&] {
    started = true;
    auto tx2 = Transaction::begin(**second);
    if (!tx2) {
      second_result = fail(tx2.error());
      return;
    }
    if (auto r = (*second)->execute("INSERT INTO t VALUES (?)", 2); !r) {
      second_result = r;
      return;
    }
    second_result = tx2->commit();
  });
  // Give the second writer time to reach BEGIN IMMEDIATE and wait in the busy timeout; the outcome
  // does not depend on it, only how much of the path is exercised.
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(tx1->commit());
  writer.join();
  EXPECT_TRUE(second_result) << second_result.error();
  EXPECT_EQ(query_int(first->get(), "SELECT count(*) FROM t"), 2);
}

TEST_F(PoolFixture, ReplacedPoolServesRunningCommandsAndClosesInTheBackground) {
  auto old_pool = make(2);
  auto running = old_pool->acquire();
  ASSERT_TRUE((*running)->exec("CREATE TABLE t(x)"));
  close_replaced_pool(old_pool);
  while (!old_pool->is_closed()) std::this_thread::yield();
  EXPECT_FALSE(old_pool->acquire());
  EXPECT_TRUE((*running)->exec("INSERT INTO t VALUES (1)"));
  running->release();
  while (old_pool->size() != 0) std::this_thread::yield();
}

}  // namespace
}  // namespace kalvoro::db
