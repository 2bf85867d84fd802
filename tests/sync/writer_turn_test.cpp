// Many threads writing to one database file at once take turns in the process instead of racing for
// the file lock: none fails on the busy timeout, and every acknowledged write is there with its one
// change-log row and one audit row, while readers page through the register.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "core/app_context.hpp"
#include "store/connect.hpp"
#include "domains/patients/patients.hpp"
#include "store/pool.hpp"
#include "sync/write_path.hpp"
#include "support/temp_database.hpp"

namespace kalvoro::db {
namespace {

using kalvoro::testing::TempDatabase;

class WriterTurns : public ::testing::Test {
 protected:
  TempDatabase t;
  std::shared_ptr<AppContext> ctx = AppContext::for_tests(t.dir() / "app");

  PoolHandle pool(std::chrono::milliseconds busy_timeout = std::chrono::milliseconds{5000}) {
    ConnectOptions options{t.path(), OpenMode::ReadWrite, TempDatabase::kKeyText};
    options.busy_timeout = busy_timeout;
    auto p = Pool::open(options, active_pool_options());
    EXPECT_TRUE(p.has_value()) << p.error();
    return p ? *p : nullptr;
  }
};

TEST_F(WriterTurns, ConcurrentCallersNeverFailAndEveryAcknowledgedWriteIsComplete) {
  ASSERT_TRUE(patients::install_patient_indexes(t.db).has_value());
  // A short busy timeout: a writer racing another for the file would soon give up.
  auto p = pool(std::chrono::milliseconds{250});
  ASSERT_TRUE(p);
  constexpr int kCallers = 8;
  constexpr int kWritesEach = 120;
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  std::vector<std::vector<std::string>> acknowledged(kCallers);
  std::vector<std::string> errors;
  std::mutex errors_mutex;

  std::vector<std::thread> threads;
  for (int c = 0; c < kCallers; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < kWritesEach; ++i) {
        patients::CreatePatientInput in;
        in.first_name = "Caller" + std::to_string(c);
        in.last_name = "Write" + std::to_string(i);
        in.phone = "55 " + std::to_string(1000 + c) + " " + std::to_string(1000 + i);
        const std::string id = "c" + std::to_string(c) + "-" + std::to_string(i);
        auto made = patients::create_patient(*ctx, p, in, id, "2026-01-01T00:00:00+00:00");
        if (made) {
          acknowledged[c].push_back(id);
        } else {
          ++failures;
          std::lock_guard lock(errors_mutex);
          errors.push_back(made.error());
        }
      }
    });
  }
  // Readers page through the lists and search meanwhile, holding their read locks as they go.
  std::atomic<int> read_failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (writing) {
        auto conn = p->acquire();
        if (!conn) continue;
        auto page = patients::list_patients(conn->get(), patients::PatientList::Active, std::string("write1"),
                                            patients::PageRequest{0, 25});
        if (!page) ++read_failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  writing = false;
  for (auto& th : readers) th.join();

  EXPECT_EQ(failures.load(), 0) << (errors.empty() ? "" : errors.front());
  std::size_t total = 0;
  for (const auto& ids : acknowledged) total += ids.size();
  EXPECT_EQ(total, static_cast<std::size_t>(kCallers * kWritesEach));
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM patients"), (std::vector<std::vector<std::string>>{{std::to_string(total)}}));
  // One change-log row and one audit row for every acknowledged write, and nothing else.
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM patients p WHERE (SELECT COUNT(*) FROM sync_changelog l WHERE l.entity_id = "
                   "p.id AND l.operation = 'create') <> 1 OR (SELECT COUNT(*) FROM audit_log a WHERE a.entity_id = "
                   "p.id) <> 1"),
            (std::vector<std::vector<std::string>>{{"0"}}));
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM sync_changelog"), (std::vector<std::vector<std::string>>{{std::to_string(total)}}));
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM patient_search"), (std::vector<std::vector<std::string>>{{std::to_string(total)}}));
  auto conn = p->acquire();
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(patients::count_patients(conn->get(), patients::PatientList::Active, std::string("5510031007")),
            Result<std::int64_t>(1));
  conn->release();
  p->close();
}

TEST_F(WriterTurns, AWriterWaitsForItsTurnAndOneThatCannotGetItIsRefusedBeforeWriting) {
  auto p = pool();
  ASSERT_TRUE(p);
  std::promise<void> held, done;
  auto finish = done.get_future();
  std::thread holder([&] {
    auto turn = WriterTurn::take(t.path());
    EXPECT_TRUE(turn.has_value()) << turn.error();
    // The holder takes its own turn again at once.
    auto again = WriterTurn::take(t.path(), std::chrono::milliseconds{1});
    EXPECT_TRUE(again.has_value()) << again.error();
    held.set_value();
    finish.wait();
  });
  held.get_future().wait();

  // Another thread that cannot have the turn in time is told so.
  auto refused = WriterTurn::take(t.path(), std::chrono::milliseconds{50});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kWriterTurnTimeout);

  // A write waits for its turn rather than failing, and runs once the turn is free.
  std::atomic<bool> finished{false};
  std::thread writer([&] {
    patients::CreatePatientInput in;
    in.first_name = "Late";
    in.last_name = "Writer";
    auto made = patients::create_patient(*ctx, p, in, "late", "2026-01-01T00:00:00+00:00");
    EXPECT_TRUE(made.has_value()) << made.error();
    finished = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(finished.load());
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM patients"), (std::vector<std::vector<std::string>>{{"0"}}));
  done.set_value();
  writer.join();
  holder.join();
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM patients WHERE id = 'late'"), (std::vector<std::vector<std::string>>{{"1"}}));
  p->close();
}

// Writes that are no Transaction of their own kind (a statement run on its own, a guarded BEGIN of
// the schema runner) are writers of the file too: while another thread's transaction holds the file
// far past the busy timeout, they wait for the turn instead of failing with "database is locked".
TEST_F(WriterTurns, WritesOutsideATransactionObjectWaitTheirTurnToo) {
  auto p = pool(std::chrono::milliseconds{20});
  ASSERT_TRUE(p);
  struct Case {
    const char* what;
    std::function<Status(Connection&)> write;
  };
  int n = 0;
  const Case cases[] = {
      {"a statement on its own", [&](Connection& c) {
         return c.execute("INSERT INTO settings (key, value, scope) VALUES (?, 'x', 'device')", "own-" + std::to_string(++n));
       }},
      {"several statements in one text", [&](Connection& c) {
         ++n;
         return c.exec("INSERT INTO settings (key, value, scope) VALUES ('text-a" + std::to_string(n) +
                       "', 'x', 'device'); UPDATE settings SET value = 'y' WHERE key = 'text-a" + std::to_string(n) + "'");
       }},
      {"a guarded immediate transaction", [&](Connection& c) -> Status {
         RETURN_IF_ERROR(c.begin_guarded());
         if (auto w = c.execute("INSERT INTO settings (key, value, scope) VALUES (?, 'x', 'device')",
                                "guarded-" + std::to_string(++n));
             !w) {
           c.rollback_guarded();
           return w;
         }
         return c.commit_guarded();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::promise<void> holding;
    std::thread holder([&] {
      auto tx = WriteTransaction::begin(*ctx, p);
      ASSERT_TRUE(tx.has_value()) << tx.error();
      ASSERT_TRUE(tx->db().execute("INSERT INTO settings (key, value, scope) VALUES (?, 'h', 'device')",
                                   "held-" + std::to_string(n)).has_value());
      holding.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(400));  // twenty times the busy timeout
      EXPECT_TRUE(tx->commit().has_value());
    });
    holding.get_future().wait();
    auto conn = p->acquire();
    ASSERT_TRUE(conn.has_value());
    const auto written = c.write(conn->get());
    EXPECT_TRUE(written.has_value()) << written.error();
    conn->release();
    holder.join();
  }
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM settings WHERE key LIKE 'own-%' OR key LIKE 'text-a%' OR key LIKE "
                   "'guarded-%' OR key LIKE 'held-%'"),
            (std::vector<std::vector<std::string>>{{"6"}}));
  p->close();
}

// Writers of several processes on one file: each waits its turn and the turns go in the order the
// writers came, not to whichever retries first. One process holds the turn while six others come one
// after another; once it lets go, each writes its number while holding the turn.
TEST_F(WriterTurns, WritersOfSeveralProcessesAreServedInTheOrderTheyCame) {
  const std::filesystem::path order = t.dir() / "order.txt";
  int let_go[2], queued[2];
  ASSERT_EQ(::pipe(let_go), 0);
  ASSERT_EQ(::pipe(queued), 0);
  // Each child says once it is in the queue; the next one starts only after that.
  auto wait_queued = [&] {
    pollfd p{queued[0], POLLIN, 0};
    if (::poll(&p, 1, 30'000) != 1) return false;
    char c = 0;
    return ::read(queued[0], &c, 1) == 1;
  };
  auto child = [&](int number) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    auto turn = WriterTurn::take(t.path(), std::chrono::seconds{60}, [&] { (void)::write(queued[1], "q", 1); });
    if (!turn) ::_exit(2);
    if (number == 0) {
      char c = 0;
      pollfd p{let_go[0], POLLIN, 0};
      if (::poll(&p, 1, 60'000) == 1) (void)::read(let_go[0], &c, 1);
    } else {
      const int fd = ::open(order.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      const std::string line = std::to_string(number) + "\n";
      (void)::write(fd, line.data(), line.size());
      ::close(fd);
    }
    ::_exit(0);
  };
  std::vector<pid_t> pids{child(0)};
  ASSERT_TRUE(wait_queued()) << "the holder never took its turn";
  for (int n = 1; n <= 6; ++n) {
    pids.push_back(child(n));
    ASSERT_TRUE(wait_queued()) << "writer " << n << " never joined the queue";
  }
  ASSERT_EQ(::write(let_go[1], "x", 1), 1);
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << pid;
  }
  std::ifstream in(order);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "1\n2\n3\n4\n5\n6\n");
  for (int fd : {let_go[0], let_go[1], queued[0], queued[1]}) ::close(fd);
}

// A writer whose process ends while it holds the turn or waits for it does not keep the others out.
TEST_F(WriterTurns, AProcessThatDiesInTheQueueGivesItsPlaceBack) {
  for (const bool holding : {true, false}) {
    SCOPED_TRACE(holding ? "killed holding the turn" : "killed while waiting");
    int queued[2];
    ASSERT_EQ(::pipe(queued), 0);
    auto wait_queued = [&] {
      pollfd p{queued[0], POLLIN, 0};
      char c = 0;
      return ::poll(&p, 1, 30'000) == 1 && ::read(queued[0], &c, 1) == 1;
    };
    auto spawn = [&] {
      const pid_t pid = ::fork();
      if (pid == 0) {
        auto turn = WriterTurn::take(t.path(), std::chrono::seconds{60}, [&] { (void)::write(queued[1], "q", 1); });
        ::pause();
        ::_exit(0);
      }
      return pid;
    };
    const pid_t first = spawn();
    ASSERT_TRUE(wait_queued());
    pid_t second = -1;
    if (!holding) {
      second = spawn();  // waits behind the first
      ASSERT_TRUE(wait_queued());
    }
    ::kill(holding ? first : second, SIGKILL);
    ::waitpid(holding ? first : second, nullptr, 0);
    if (!holding) {
      ::kill(first, SIGKILL);
      ::waitpid(first, nullptr, 0);
    }
    auto turn = WriterTurn::take(t.path(), std::chrono::seconds{10});
    EXPECT_TRUE(turn.has_value()) << turn.error();
    ::close(queued[0]);
    ::close(queued[1]);
  }
}

}  // namespace
}  // namespace kalvoro::db
