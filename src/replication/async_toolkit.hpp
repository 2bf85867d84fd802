#pragma once
// The asynchronous pieces LAN sync is built from, for coroutines on any Asio executor:
//  - AsyncRwLock and RwLocked<T>: a read-write lock that may be held across co_await. Waiters are
//    served in arrival order, so a waiting writer holds back the readers that come after it and a
//    steady stream of readers cannot starve it. AsyncMutex is its exclusive side alone.
//  - Channel<T>: a bounded queue. `send` waits for room, `offer` never waits; the receiver sees the
//    end once every sender is gone and the queue is drained, a sender sees it once the receiver is.
//    A stop channel is a Channel<Unit> with one slot.
//  - Broadcast<T>: every subscriber sees every value sent after it subscribed, through a cursor of
//    its own; one that falls more than the capacity behind is told how many values it missed.
//  - Notify: wakes one waiter, or keeps one permit for the next one to wait.
//
// Every wait resumes the waiting coroutine on its own executor, never inside the call that released
// it, and can be cancelled through its cancellation slot, so waits combine with Asio's awaitable
// operators (`co_await (stop.recv() || timer.async_wait(use_awaitable))`). A cancelled wait ends
// with operation_aborted and takes nothing. Coroutines that combine waits that way run on a strand,
// so that one branch's completion never races the other's start.
//
// A parked wait does not count as outstanding work of its executor: it keeps nothing running. What
// ends a task is its own stop channel.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace kalvoro::local_sync {

namespace asio = boost::asio;
using boost::system::error_code;

// The value of a signal that carries nothing.
struct Unit {
  bool operator==(const Unit&) const = default;
};

namespace detail {

// Posts `handler(args...)` to the handler's own executor.
template <class Handler, class... Args>
void resume_later(Handler handler, Args... args) {
  auto ex = asio::get_associated_executor(handler);
  asio::post(ex, [h = std::move(handler), ... a = std::move(args)]() mutable { std::move(h)(std::move(a)...); });
}

// A parked coroutine: its resumption, called at most once under the owner's lock, posts the result.
template <class... Args>
struct Parked {
  std::uint64_t id = 0;
  std::move_only_function<void(Args...)> resume;
};

template <class... Args, class Handler>
Parked<Args...> park(std::uint64_t id, Handler handler) {
  return {id, [h = std::move(handler)](Args... args) mutable { resume_later(std::move(h), std::move(args)...); }};
}

// Makes a cancellation of the handler's operation call `cancel(id)` on the owner, while it lives.
template <class Owner, class Handler>
void on_cancel(const Handler& handler, const std::shared_ptr<Owner>& owner, std::uint64_t id) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (!slot.is_connected()) return;
  slot.assign([weak = std::weak_ptr<Owner>(owner), id](asio::cancellation_type) {
    if (auto o = weak.lock()) o->cancel(id);
  });
}

// Takes the waiter with `id` out of `queue`, if it is still there.
template <class W>
std::optional<W> take_waiter(std::deque<W>& queue, std::uint64_t id) {
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    if (it->id == id) {
      W w = std::move(*it);
      queue.erase(it);
      return w;
    }
  }
  return std::nullopt;
}

}  // namespace detail

// ---- read-write lock -------------------------------------------------------------------------

class AsyncRwLock {
  struct State;

 public:
  // Holds one side of the lock until it goes away or is released; an empty guard holds nothing.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : state_(std::move(o.state_)), exclusive_(o.exclusive_) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        state_ = std::move(o.state_);
        exclusive_ = o.exclusive_;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release();
    bool holds() const { return state_ != nullptr; }
    bool exclusive() const { return exclusive_; }

   private:
    friend class AsyncRwLock;
    Guard(std::shared_ptr<State> state, bool exclusive) : state_(std::move(state)), exclusive_(exclusive) {}
    std::shared_ptr<State> state_;
    bool exclusive_ = false;
  };

  AsyncRwLock() : state_(std::make_shared<State>()) {}
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  template <class Token = asio::use_awaitable_t<>>
  auto read(Token&& token = {}) {
    return acquire(false, std::forward<Token>(token));
  }
  template <class Token = asio::use_awaitable_t<>>
  auto write(Token&& token = {}) {
    return acquire(true, std::forward<Token>(token));
  }
  // Without waiting: a guard, or none when the side is not free (or others are already waiting).
  std::optional<Guard> try_read();
  std::optional<Guard> try_write();

  // For tests and diagnostics.
  std::size_t readers() const;
  bool write_held() const;
  std::size_t waiting() const;

 private:
  struct State : std::enable_shared_from_this<State> {
    mutable std::mutex mutex;
    std::size_t readers = 0;
    bool writer = false;
    struct Waiter {
      std::uint64_t id = 0;
      bool exclusive = false;
      std::move_only_function<void(error_code, Guard)> resume;
    };
    std::deque<Waiter> queue;
    std::uint64_t next_id = 0;

    // Grants what the head of the queue allows; called with the mutex held.
    void grant_locked();
    void release(bool exclusive);
    void cancel(std::uint64_t id);
  };

  template <class Token>
  auto acquire(bool exclusive, Token&& token) {
    return asio::async_initiate<Token, void(error_code, Guard)>(
        [state = state_, exclusive](auto handler) {
          std::unique_lock lock(state->mutex);
          const bool free = state->queue.empty() && !state->writer && (!exclusive || state->readers == 0);
          if (free) {
            if (exclusive) {
              state->writer = true;
            } else {
              ++state->readers;
            }
            lock.unlock();
            detail::resume_later(std::move(handler), error_code{}, Guard(state, exclusive));
            return;
          }
          const std::uint64_t id = ++state->next_id;
          detail::on_cancel(handler, state, id);
          state->queue.push_back({id, exclusive, [h = std::move(handler)](error_code ec, Guard g) mutable {
                                    detail::resume_later(std::move(h), ec, std::move(g));
                                  }});
        },
        token);
  }

  std::shared_ptr<State> state_;
};

// Exclusive only.
class AsyncMutex {
 public:
  using Guard = AsyncRwLock::Guard;
  template <class Token = asio::use_awaitable_t<>>
  auto lock(Token&& token = {}) {
    return lock_.write(std::forward<Token>(token));
  }
  std::optional<Guard> try_lock() { return lock_.try_write(); }
  bool locked() const { return lock_.write_held(); }

 private:
  AsyncRwLock lock_;
};

// A value behind an AsyncRwLock: reach it only through a guard.
template <class T>
class RwLocked {
 public:
  template <class G, class V>
  class Access {
   public:
    Access() = default;
    V* operator->() const { return value_; }
    V& operator*() const { return *value_; }
    V& get() const { return *value_; }
    void release() {
      guard_.release();
      value_ = nullptr;
    }
    bool holds() const { return value_ != nullptr; }

   private:
    friend class RwLocked;
    Access(G guard, V* value) : guard_(std::move(guard)), value_(value) {}
    G guard_;
    V* value_ = nullptr;
  };
  using Read = Access<AsyncRwLock::Guard, const T>;
  using Write = Access<AsyncRwLock::Guard, T>;

  template <class... A>
  explicit RwLocked(A&&... args) : value_(std::forward<A>(args)...) {}

  asio::awaitable<Read> read() {
    auto pending = lock_.read();
    auto guard = co_await std::move(pending);
    co_return Read(std::move(guard), &value_);
  }
  asio::awaitable<Write> write() {
    auto pending = lock_.write();
    auto guard = co_await std::move(pending);
    co_return Write(std::move(guard), &value_);
  }
  std::optional<Read> try_read() {
    auto g = lock_.try_read();
    if (!g) return std::nullopt;
    return Read(std::move(*g), &value_);
  }
  std::optional<Write> try_write() {
    auto g = lock_.try_write();
    if (!g) return std::nullopt;
    return Write(std::move(*g), &value_);
  }
  const AsyncRwLock& lock() const { return lock_; }

 private:
  AsyncRwLock lock_;
  T value_;
};

// ---- bounded channel -------------------------------------------------------------------------

enum class OfferResult { Sent, Full, Closed };

template <class T>
class Receiver;
template <class T>
class Sender;

namespace detail {

template <class T>
struct ChannelState : std::enable_shared_from_this<ChannelState<T>> {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mutex;
  std::size_t capacity;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
  struct SendWaiter {
    std::uint64_t id = 0;
    T value;
    std::move_only_function<void(error_code, bool)> resume;
  };
  std::deque<SendWaiter> send_waiters;
  std::deque<Parked<error_code, std::optional<T>>> recv_waiters;
  std::uint64_t next_id = 0;

  // Moves waiting senders' values into the room that opened; called with the mutex held.
  void admit_senders_locked() {
    while (!send_waiters.empty() && items.size() < capacity) {
      auto w = std::move(send_waiters.front());
      send_waiters.pop_front();
      if (!recv_waiters.empty()) {
        auto r = std::move(recv_waiters.front());
        recv_waiters.pop_front();
        r.resume(error_code{}, std::optional<T>(std::move(w.value)));
      } else {
        items.push_back(std::move(w.value));
      }
      w.resume(error_code{}, true);
    }
  }

  // Hands `value` to a waiting receiver or queues it; Full leaves `value` with the caller.
  OfferResult put_locked(T& value) {
    if (!receiver_alive) return OfferResult::Closed;
    if (!recv_waiters.empty()) {
      auto r = std::move(recv_waiters.front());
      recv_waiters.pop_front();
      r.resume(error_code{}, std::optional<T>(std::move(value)));
      return OfferResult::Sent;
    }
    if (items.size() >= capacity || !send_waiters.empty()) return OfferResult::Full;
    items.push_back(std::move(value));
    return OfferResult::Sent;
  }

  std::optional<std::optional<T>> take_locked() {
    if (!items.empty()) {
      T v = std::move(items.front());
      items.pop_front();
      admit_senders_locked();
      return std::optional<T>(std::move(v));
    }
    if (senders == 0) return std::optional<T>();
    return std::nullopt;
  }

  void cancel(std::uint64_t id) {
    std::lock_guard lock(mutex);
    if (auto r = take_waiter(recv_waiters, id)) {
      r->resume(asio::error::operation_aborted, std::optional<T>());
      return;
    }
    if (auto s = take_waiter(send_waiters, id)) s->resume(asio::error::operation_aborted, false);
  }

  void sender_gone() {
    std::lock_guard lock(mutex);
    if (--senders != 0) return;
    if (!items.empty()) return;
    while (!recv_waiters.empty()) {
      auto r = std::move(recv_waiters.front());
      recv_waiters.pop_front();
      r.resume(error_code{}, std::optional<T>());
    }
  }

  void receiver_gone() {
    std::lock_guard lock(mutex);
    receiver_alive = false;
    items.clear();
    while (!send_waiters.empty()) {
      auto w = std::move(send_waiters.front());
      send_waiters.pop_front();
      w.resume(error_code{}, false);
    }
  }
};

}  // namespace detail

namespace detail {

// A sending end that counts its copies in the shared state: the last one gone tells the state.
template <class State>
class CountedSender {
 public:
  CountedSender() = default;
  explicit CountedSender(std::shared_ptr<State> s) : state_(std::move(s)) {}
  CountedSender(const CountedSender& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  CountedSender(CountedSender&& o) noexcept : state_(std::move(o.state_)) {}
  CountedSender& operator=(CountedSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~CountedSender() {
    if (state_) state_->sender_gone();
  }

 protected:
  std::shared_ptr<State> state_;
};

}  // namespace detail

template <class T>
class Sender : public detail::CountedSender<detail::ChannelState<T>> {
  using Base = detail::CountedSender<detail::ChannelState<T>>;
  using Base::state_;

 public:
  Sender() = default;

  // Waits for room; true once the value is queued (or taken), false when the receiver is gone.
  template <class Token = asio::use_awaitable_t<>>
  auto send(T value, Token&& token = {}) {
    return asio::async_initiate<Token, void(error_code, bool)>(
        [state = state_](auto handler, T v) {
          if (!state) {
            detail::resume_later(std::move(handler), error_code{}, false);
            return;
          }
          std::unique_lock lock(state->mutex);
          const OfferResult r = state->put_locked(v);
          if (r != OfferResult::Full) {
            lock.unlock();
            detail::resume_later(std::move(handler), error_code{}, r == OfferResult::Sent);
            return;
          }
          const std::uint64_t id = ++state->next_id;
          detail::on_cancel(handler, state, id);
          state->send_waiters.push_back({id, std::move(v), [h = std::move(handler)](error_code ec, bool sent) mutable {
                                           detail::resume_later(std::move(h), ec, sent);
                                         }});
        },
        token, std::move(value));
  }

  // Never waits.
  OfferResult offer(T value) {
    if (!state_) return OfferResult::Closed;
    std::lock_guard lock(state_->mutex);
    return state_->put_locked(value);
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : Base(std::move(s)) {}
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      if (state_) state_->receiver_gone();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Receiver() {
    if (state_) state_->receiver_gone();
  }

  // The next value; none once every sender is gone and nothing is left.
  template <class Token = asio::use_awaitable_t<>>
  auto recv(Token&& token = {}) {
    return asio::async_initiate<Token, void(error_code, std::optional<T>)>(
        [state = state_](auto handler) {
          if (!state) {
            detail::resume_later(std::move(handler), error_code{}, std::optional<T>());
            return;
          }
          std::unique_lock lock(state->mutex);
          if (auto got = state->take_locked()) {
            lock.unlock();
            detail::resume_later(std::move(handler), error_code{}, std::move(*got));
            return;
          }
          const std::uint64_t id = ++state->next_id;
          detail::on_cancel(handler, state, id);
          state->recv_waiters.push_back(detail::park<error_code, std::optional<T>>(id, std::move(handler)));
        },
        token);
  }

  // Without waiting: a value, or none when nothing is queued (`closed()` tells the end apart).
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    auto got = state_->take_locked();
    if (!got) return std::nullopt;
    return std::move(*got);
  }
  bool closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->items.empty();
  }
  // Whether a recv would complete at once: a value is queued or every sender is gone.
  bool ready() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->items.empty() || state_->senders == 0;
  }
  std::size_t queued() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  state->senders = 1;
  return {Sender<T>(state), Receiver<T>(state)};
}

using StopSender = Sender<Unit>;
using StopReceiver = Receiver<Unit>;
inline std::pair<StopSender, StopReceiver> make_stop_channel() { return make_channel<Unit>(1); }

// ---- broadcast -------------------------------------------------------------------------------

// What a subscriber was told instead of a value: it missed `skipped` values.
struct Lagged {
  std::uint64_t skipped = 0;
  bool operator==(const Lagged&) const = default;
};
// Every sender is gone and the subscriber has seen everything.
struct Closed {
  bool operator==(const Closed&) const = default;
};

template <class T>
using Received = std::variant<T, Lagged, Closed>;

template <class T>
class BroadcastReceiver;

namespace detail {

template <class T>
struct BroadcastState : std::enable_shared_from_this<BroadcastState<T>> {
  explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  mutable std::mutex mutex;
  std::size_t capacity;
  std::deque<T> ring;          // values next_seq - ring.size() .. next_seq - 1
  std::uint64_t next_seq = 0;  // sequence number of the next value sent
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::deque<Parked<error_code>> waiters;
  std::uint64_t next_id = 0;

  std::uint64_t oldest() const { return next_seq - ring.size(); }

  void wake_all_locked() {
    while (!waiters.empty()) {
      auto w = std::move(waiters.front());
      waiters.pop_front();
      w.resume(error_code{});
    }
  }
  void cancel(std::uint64_t id) {
    std::lock_guard lock(mutex);
    if (auto w = take_waiter(waiters, id)) w->resume(asio::error::operation_aborted);
  }
  void sender_gone() {
    std::lock_guard lock(mutex);
    if (--senders == 0) wake_all_locked();
  }
  void receiver_gone() {
    std::lock_guard lock(mutex);
    --receivers;
  }
};

}  // namespace detail

template <class T>
class BroadcastSender : public detail::CountedSender<detail::BroadcastState<T>> {
  using Base = detail::CountedSender<detail::BroadcastState<T>>;
  using Base::state_;

 public:
  BroadcastSender() = default;
  explicit BroadcastSender(std::size_t capacity) : Base(std::make_shared<detail::BroadcastState<T>>(capacity)) {
    state_->senders = 1;
  }

  // Never waits. The number of subscribers that will see the value; with none it is dropped.
  std::size_t send(T value) const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return 0;
    state_->ring.push_back(std::move(value));
    ++state_->next_seq;
    if (state_->ring.size() > state_->capacity) state_->ring.pop_front();
    state_->wake_all_locked();
    return state_->receivers;
  }

  // A subscriber that sees what is sent from now on.
  BroadcastReceiver<T> subscribe() const;

  std::size_t subscriber_count() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }
  explicit operator bool() const { return state_ != nullptr; }
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : state_(std::move(o.state_)), cursor_(o.cursor_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      if (state_) state_->receiver_gone();
      state_ = std::move(o.state_);
      cursor_ = o.cursor_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() {
    if (state_) state_->receiver_gone();
  }

  // Without waiting: the next value, a lag, the end, or none when nothing new was sent.
  std::optional<Received<T>> try_recv() {
    if (!state_) return Received<T>(Closed{});
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

  // The next value, the number of values missed, or the end.
  asio::awaitable<Received<T>> recv() {
    for (;;) {
      if (auto got = try_recv()) co_return std::move(*got);
      auto pending = changed();
      co_await std::move(pending);
    }
  }

  // Completes once anything arrives: a value, a lag or the end (what a stop signal waits for).
  asio::awaitable<Unit> any() {
    auto pending = recv();
    co_await std::move(pending);
    co_return Unit{};
  }

  // How many values were sent that this subscriber has not taken yet (more than the capacity: it lags).
  std::uint64_t lag() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->next_seq - cursor_;
  }

 private:
  friend class BroadcastSender<T>;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t cursor)
      : state_(std::move(s)), cursor_(cursor) {}

  std::optional<Received<T>> take_locked() {
    auto& s = *state_;
    if (cursor_ < s.oldest()) {
      const std::uint64_t skipped = s.oldest() - cursor_;
      cursor_ = s.oldest();
      return Received<T>(Lagged{skipped});
    }
    if (cursor_ < s.next_seq) {
      T v = s.ring[static_cast<std::size_t>(cursor_ - s.oldest())];
      ++cursor_;
      return Received<T>(std::move(v));
    }
    if (s.senders == 0) return Received<T>(Closed{});
    return std::nullopt;
  }

  // Completes once something was sent after this cursor, or the last sender went.
  template <class Token = asio::use_awaitable_t<>>
  auto changed(Token&& token = {}) {
    return asio::async_initiate<Token, void(error_code)>(
        [state = state_, cursor = cursor_](auto handler) {
          std::unique_lock lock(state->mutex);
          if (state->next_seq > cursor || state->senders == 0) {
            lock.unlock();
            detail::resume_later(std::move(handler), error_code{});
            return;
          }
          const std::uint64_t id = ++state->next_id;
          detail::on_cancel(handler, state, id);
          state->waiters.push_back(detail::park<error_code>(id, std::move(handler)));
        },
        token);
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t cursor_ = 0;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  if (!state_) return BroadcastReceiver<T>();
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  return BroadcastReceiver<T>(state_, state_->next_seq);
}

// ---- notify ----------------------------------------------------------------------------------

class Notify {
 public:
  Notify() : state_(std::make_shared<State>()) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes the longest waiter, or keeps one permit (never more) for the next wait.
  void notify_one();
  // Wakes every current waiter; keeps no permit.
  void notify_waiters();

  template <class Token = asio::use_awaitable_t<>>
  auto notified(Token&& token = {}) {
    return asio::async_initiate<Token, void(error_code)>(
        [state = state_](auto handler) {
          std::unique_lock lock(state->mutex);
          if (state->permit) {
            state->permit = false;
            lock.unlock();
            detail::resume_later(std::move(handler), error_code{});
            return;
          }
          const std::uint64_t id = ++state->next_id;
          detail::on_cancel(handler, state, id);
          state->waiters.push_back(detail::park<error_code>(id, std::move(handler)));
        },
        token);
  }

  bool has_permit() const;
  std::size_t waiting() const;

 private:
  struct State {
    mutable std::mutex mutex;
    bool permit = false;
    std::deque<detail::Parked<error_code>> waiters;
    std::uint64_t next_id = 0;
    void cancel(std::uint64_t id);
  };
  std::shared_ptr<State> state_;
};

}  // namespace kalvoro::local_sync
