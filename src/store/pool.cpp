/*
 * Lends database connections to callers and takes them back, with one mutex guarding the idle
 * list, the queue of waiters and the count of places. A place in `size_` stands for a connection
 * that is idle, on loan or being opened, and it is reserved before the slow work of opening starts
 * outside the lock. `acquire` takes an idle connection, reserves a free place or queues;
 * `give_back` serves the front of the queue before it refills the idle list. Closing fails the
 * queue and then lets the count run down to zero as loans return.
 */
#include "store/pool.hpp"

#include "store/statement_watch.hpp"

#include <algorithm>

namespace kalvoro::db {

using detail::PoolSlot;
using SteadyTime = std::chrono::steady_clock::time_point;

PoolOptions active_pool_options() { return PoolOptions{}; }

PoolOptions backup_pool_options() {
  PoolOptions o;
  o.max_connections = 1;
  o.acquire_timeout = std::chrono::seconds(30);
  return o;
}

// Lives on the stack of the waiting `acquire`. Whoever sets one of its fields first takes it off
// the queue, under the pool's mutex, and notifies while still holding it, since the waiter may be
// gone once the lock is free.
struct Pool::Waiter {
  std::condition_variable cv;
  std::unique_ptr<PoolSlot> handed;
  bool place = false;  // may open a connection of its own
  bool failed = false;
};

PooledConnection& PooledConnection::operator=(PooledConnection&& o) noexcept {
  if (this != &o) {
    // The loan held so far goes back first; the self-check above keeps a self-assignment from
    // giving away its own connection.
    release();
    pool_ = std::move(o.pool_);
    slot_ = std::move(o.slot_);
  }
  return *this;
}

PooledConnection::~PooledConnection() { release(); }

void PooledConnection::release() {
  // A moved-from or already released loan has null pointers and does nothing. The pool pointer is
  // dropped only after `give_back` has returned, as it may be the last one and destroy the pool.
  if (pool_ && slot_) pool_->give_back(std::move(slot_), false);
  pool_.reset();
  slot_.reset();
}

void PooledConnection::discard() {
  if (pool_ && slot_) pool_->give_back(std::move(slot_), true);
  pool_.reset();
  slot_.reset();
}

Pool::Pool(ConnectOptions connect, PoolOptions options) : connect_(std::move(connect)), options_(std::move(options)) {
  // With a limit of zero, no place could be reserved again once the first connection had gone.
  if (options_.max_connections == 0) options_.max_connections = 1;
}

Pool::~Pool() {
  // Every loaned connection holds a handle, so nothing is in use here.
  std::lock_guard lock(mutex_);
  idle_.clear();
}

Result<PoolHandle> Pool::open(ConnectOptions connect, PoolOptions options) {
  PoolHandle pool(new Pool(std::move(connect), std::move(options)));
  {
    std::lock_guard lock(pool->mutex_);
    // Reserves the place `open_reserved` expects; without it a failed opening would take the
    // unsigned count below zero.
    pool->size_ = 1;
  }
  auto first = pool->open_reserved();
  if (!first) return fail(first.error());
  first->release();
  return pool;
}

SteadyTime Pool::now() const {
  return options_.clock ? options_.clock->monotonic() : std::chrono::steady_clock::now();
}

bool Pool::expired(const PoolSlot& s, SteadyTime t) const {
  if (options_.max_lifetime && t - s.created >= *options_.max_lifetime) return true;
  return false;
}

Result<std::unique_ptr<PoolSlot>> Pool::open_slot() {
  auto conn = open_connection(connect_);
  if (!conn) return fail(conn.error());
  auto slot = std::make_unique<PoolSlot>();
  slot->conn = std::move(*conn);
  {
    std::lock_guard lock(mutex_);
    ++opened_;
  }
  slot->created = slot->idle_since = now();
  return slot;
}

namespace {

// The test before hand-out: the handle is open, no transaction is left over, and its last statement
// did not end in an error that leaves the connection unusable (I/O error, corruption, a file that
// stopped being a database).
bool healthy(Connection& conn) {
  if (!conn) return false;
  if (conn.in_transaction()) {
    (void)conn.exec("ROLLBACK");
    if (conn.in_transaction()) return false;
  }
  // The mask reduces an extended code to its primary one: SQLITE_IOERR_READ is 266, and 266 & 0xFF
  // is 10, SQLITE_IOERR.
  switch (sqlite3_errcode(conn.handle()) & 0xFF) {
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_CANTOPEN:
      return false;
    default:
      return true;
  }
}

}  // namespace

Result<PooledConnection> Pool::open_reserved() {
  auto slot = open_slot();
  if (!slot) {
    std::lock_guard lock(mutex_);
    // The reserved place must be given up on failure, or the pool would shrink for good; the first
    // waiter may then try an opening of its own.
    free_place_locked();
    return fail(slot.error());
  }
  return handed(std::move(*slot));
}

PooledConnection Pool::handed(std::unique_ptr<PoolSlot> slot) {
  {
    std::lock_guard lock(mutex_);
    slot->watch = watch_;
  }
  // The watch is installed by raw pointer; the slot's shared copy keeps the function alive even if
  // `watch_statements` replaces the pool's own meanwhile.
  if (slot->watch) install_statement_watch(slot->conn.handle(), slot->watch.get());
  return PooledConnection(shared_from_this(), std::move(slot));
}

void Pool::watch_statements(std::function<void()> alive) {
  std::lock_guard lock(mutex_);
  watch_ = alive ? std::make_shared<const std::function<void()>>(std::move(alive)) : nullptr;
}

Result<PooledConnection> Pool::checkout(std::unique_ptr<PoolSlot> slot) {
  bool fit = !expired(*slot, now());
  if (fit && options_.test_before_acquire) fit = healthy(slot->conn);
  if (fit) return handed(std::move(slot));
  slot.reset();  // closed; its place is still reserved for this caller
  return open_reserved();
}

Result<PooledConnection> Pool::acquire() {
  // Fixed once, so early wake-ups do not extend the wait. It bounds the time in the queue, not the
  // opening of a connection afterwards.
  const auto deadline = std::chrono::steady_clock::now() + options_.acquire_timeout;
  std::deque<std::unique_ptr<PoolSlot>> stale;  // closed after the lock is released
  // Declared after `stale`, so it is destroyed first and the lock is gone before those connections
  // close.
  std::unique_lock lock(mutex_);
  if (closed_) return fail(std::string(kPoolClosedError));

  // A newcomer looks for a connection only when no one is queued, so it cannot overtake a waiter.
  if (waiters_.empty()) {
    reap_idle_locked(now(), stale);
    if (!idle_.empty()) {
      // The most recently used connection: warm caches, and the older ones may reach their idle limit.
      auto slot = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      return checkout(std::move(slot));
    }
    if (size_ < options_.max_connections) {
      ++size_;
      lock.unlock();
      return open_reserved();
    }
  }

  Waiter me;
  waiters_.push_back(&me);
  while (!me.handed && !me.place && !me.failed) {
    // The flags are checked again after a time-out, because a connection or place may have been
    // given just as time ran out and would otherwise be lost. On a real time-out the pointer must
    // leave the queue before `me` goes out of scope.
    if (me.cv.wait_until(lock, deadline) == std::cv_status::timeout && !me.handed && !me.place && !me.failed) {
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &me));
      return fail(std::string(kPoolTimedOutError));
    }
  }
  if (me.failed) return fail(std::string(kPoolClosedError));
  lock.unlock();
  if (me.handed) return checkout(std::move(me.handed));
  return open_reserved();
}

void Pool::free_place_locked() {
  if (closed_) {
    --size_;
    drained_.notify_all();
    return;
  }
  if (!waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->place = true;  // the place passes on; size_ is unchanged
    w->cv.notify_one();
    return;
  }
  --size_;
}

void Pool::give_back(std::unique_ptr<PoolSlot> slot, bool discard) {
  if (slot->watch) {
    // Removed before the slot drops its reference, since the handle was given only a raw pointer
    // to the function.
    remove_statement_watch(slot->conn.handle());
    slot->watch.reset();
  }
  // A caller that left a transaction open must not pass it to the next one.
  if (!discard && slot->conn.in_transaction()) {
    (void)slot->conn.exec("ROLLBACK");
    if (slot->conn.in_transaction()) discard = true;
  }
  const auto t = now();
  if (!discard && expired(*slot, t)) discard = true;
  std::deque<std::unique_ptr<PoolSlot>> to_close;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || discard) {
      to_close.push_back(std::move(slot));
      free_place_locked();
    } else if (!waiters_.empty()) {
      Waiter* w = waiters_.front();
      waiters_.pop_front();
      // Handed over directly, not through `idle_`, so no other caller can take it; the place moves
      // along and `size_` stays the same.
      w->handed = std::move(slot);
      w->cv.notify_one();
    } else {
      slot->idle_since = t;
      idle_.push_back(std::move(slot));
      reap_idle_locked(t, to_close);
    }
  }
  // Closing a connection can take a while (a checkpoint); never under the lock.
  to_close.clear();
}

void Pool::reap_idle_locked(SteadyTime t, std::deque<std::unique_ptr<PoolSlot>>& out) {
  for (auto it = idle_.begin(); it != idle_.end();) {
    bool idle_too_long = options_.idle_timeout && t - (*it)->idle_since >= *options_.idle_timeout;
    // The count falls as the loop runs: with four connections idle too long and a minimum of 2,
    // the two oldest go and two stay. An expired one goes whatever the minimum. Both callers run
    // this with an empty queue, so the places need not be passed on.
    if ((idle_too_long && size_ > options_.min_connections) || expired(**it, t)) {
      out.push_back(std::move(*it));
      it = idle_.erase(it);
      --size_;
    } else {
      ++it;
    }
  }
}

void Pool::begin_close() {
  std::deque<std::unique_ptr<PoolSlot>> idle;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (Waiter* w : waiters_) {
      w->failed = true;
      w->cv.notify_one();
    }
    waiters_.clear();
    // Only idle places are dropped here: of five with three idle, 2 remain until those loans
    // return. A second call finds both lists empty and changes nothing.
    size_ -= idle_.size();
    idle.swap(idle_);
    if (size_ == 0) drained_.notify_all();
  }
  idle.clear();
}

void Pool::close() {
  begin_close();
  std::unique_lock lock(mutex_);
  drained_.wait(lock, [&] { return size_ == 0; });
}

bool Pool::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t Pool::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

std::size_t Pool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

std::size_t Pool::opened_total() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::size_t Pool::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void close_replaced_pool(PoolHandle pool) {
  if (pool) pool->begin_close();
}

}  // namespace kalvoro::db
