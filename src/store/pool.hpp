#pragma once
// A pool of keyed connections to one database file.
//
// - Callers that must wait are served strictly in arrival order, each up to the acquire time-out.
// - Idle connections are closed after the idle limit, every connection after its lifetime.
// - A connection is tested before it is handed out; one left inside a transaction is rolled back
//   when it comes back.
// - `close()` refuses new requests at once, wakes waiting callers with an error and returns when
//   every connection in use has come back and been closed.
// - A connection found unfit can be discarded instead of returned.
//
// A handle is a shared reference: copies are cheap and reach the same pool.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "store/connect.hpp"
#include "store/sqlite.hpp"

namespace kalvoro::db {

inline constexpr std::string_view kPoolClosedError = "attempted to acquire a connection on a closed pool";
inline constexpr std::string_view kPoolTimedOutError = "pool timed out while waiting for an open connection";

struct PoolOptions {
  std::size_t max_connections = 5;
  std::size_t min_connections = 0;
  std::chrono::milliseconds acquire_timeout{15'000};
  std::optional<std::chrono::seconds> idle_timeout{600};
  std::optional<std::chrono::seconds> max_lifetime{1800};
  bool test_before_acquire = true;
  // Idle and lifetime limits are measured on this clock's monotonic reading (the system clock when
  // null), so tests can move time. Acquire time-outs always use real time.
  std::shared_ptr<const Clock> clock;
};

// The active database: 5 connections, 15 s to obtain one.
PoolOptions active_pool_options();
// Backups and other read-only looks at a file: 1 connection, 30 s to obtain it.
PoolOptions backup_pool_options();

class Pool;
using PoolHandle = std::shared_ptr<Pool>;

namespace detail {
struct PoolSlot {
  Connection conn;
  std::chrono::steady_clock::time_point created;
  std::chrono::steady_clock::time_point idle_since;
  std::shared_ptr<const std::function<void()>> watch;  // the pool's watch while the connection is out
};
}  // namespace detail

// A connection on loan from a pool; goes back when it leaves scope.
class PooledConnection {
 public:
  PooledConnection() = default;
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&& o) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& operator*() { return slot_->conn; }
  Connection* operator->() { return &slot_->conn; }
  Connection& get() { return slot_->conn; }
  explicit operator bool() const { return slot_ != nullptr; }

  // Closes this connection instead of handing it back; the pool may open a fresh one in its place.
  void discard();
  // Hands it back now.
  void release();

 private:
  friend class Pool;
  PooledConnection(PoolHandle pool, std::unique_ptr<detail::PoolSlot> slot)
      : pool_(std::move(pool)), slot_(std::move(slot)) {}
  PoolHandle pool_;
  std::unique_ptr<detail::PoolSlot> slot_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Builds the pool and opens its first connection, so bad options fail here with the database's
  // error rather than at the first command.
  static Result<PoolHandle> open(ConnectOptions connect, PoolOptions options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  Result<PooledConnection> acquire();

  // Refuses further requests, fails the waiting ones and closes idle connections; the connections
  // in use close as they are handed back. Returns at once.
  void begin_close();
  // begin_close(), then waits until the connections in use are handed back and closed. Must not be
  // called while holding one of its own.
  void close();
  bool is_closed() const;
  // While set (none: stop), each connection handed out calls `alive` as its statements run (see
  // store/statement_watch.hpp): an opening's long work shows it is still going. A connection already
  // out keeps what it had when it was handed out.
  void watch_statements(std::function<void()> alive);

  // Connections open or being opened, and those among them that are idle.
  std::size_t size() const;
  std::size_t idle_count() const;
  // Callers waiting for a connection.
  std::size_t waiting() const;
  // Connections opened over the pool's life, replacements included.
  std::size_t opened_total() const;
  const ConnectOptions& connect_options() const { return connect_; }
  const PoolOptions& options() const { return options_; }

 private:
  friend class PooledConnection;
  struct Waiter;
  Pool(ConnectOptions connect, PoolOptions options);

  std::chrono::steady_clock::time_point now() const;
  bool expired(const detail::PoolSlot& s, std::chrono::steady_clock::time_point now) const;
  Result<std::unique_ptr<detail::PoolSlot>> open_slot();
  // Tests a handed-over slot and replaces it by a fresh connection when unfit; the slot's place in the
  // size count is already reserved for the caller.
  Result<PooledConnection> checkout(std::unique_ptr<detail::PoolSlot> slot);
  Result<PooledConnection> open_reserved();
  // The connection on loan, with the pool's watch on its statements when one is set.
  PooledConnection handed(std::unique_ptr<detail::PoolSlot> slot);
  void give_back(std::unique_ptr<detail::PoolSlot> slot, bool discard);
  // Frees one reserved place: a waiter may open a connection in it.
  void free_place_locked();
  void reap_idle_locked(std::chrono::steady_clock::time_point now,
                        std::deque<std::unique_ptr<detail::PoolSlot>>& out);

  ConnectOptions connect_;
  PoolOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable drained_;
  std::deque<std::unique_ptr<detail::PoolSlot>> idle_;  // oldest at the front
  std::deque<Waiter*> waiters_;                          // arrival order
  std::size_t size_ = 0;
  std::size_t opened_ = 0;
  bool closed_ = false;
  std::shared_ptr<const std::function<void()>> watch_;
};

// Closes a pool that was replaced by another without waiting for the commands still running on it:
// their connections close as they come back, on the threads that hand them back.
void close_replaced_pool(PoolHandle pool);

}  // namespace kalvoro::db
