/*
 * Keeps the counts and the waiting queue of a read-write lock and the permit and waiters of a
 * wake-up signal, each under its state's own mutex. A release, or a cancel that finds its waiter,
 * ends in grant_locked, which hands the lock to the head of the queue. Resuming a waiter only
 * posts its handler, so no coroutine code runs under the mutex. The try_ calls refuse while anyone
 * is queued, so they cannot overtake.
 */
#include "replication/async_toolkit.hpp"

namespace kalvoro::local_sync {

void AsyncRwLock::Guard::release() {
  if (!state_) return;
  // Emptying state_ first makes a second release do nothing, and the local pointer keeps the mutex
  // alive until State::release has returned.
  auto state = std::move(state_);
  state->release(exclusive_);
}

void AsyncRwLock::State::grant_locked() {
  while (!queue.empty() && !writer) {
    auto& head = queue.front();
    if (head.exclusive) {
      // Readers granted earlier still hold the lock, and the release of the last one comes back
      // here. With R, R, W, R queued on a free lock, two readers are granted and the loop stops at
      // W.
      if (readers != 0) return;
      writer = true;
      auto w = std::move(head);
      queue.pop_front();
      w.resume(error_code{}, Guard(shared_from_this(), true));
      return;
    }
    ++readers;
    auto w = std::move(head);
    queue.pop_front();
    w.resume(error_code{}, Guard(shared_from_this(), false));
  }
}

void AsyncRwLock::State::release(bool exclusive) {
  std::lock_guard lock(mutex);
  if (exclusive) {
    writer = false;
  } else if (readers > 0) {
    --readers;
  }
  grant_locked();
}

void AsyncRwLock::State::cancel(std::uint64_t id) {
  std::lock_guard lock(mutex);
  auto w = detail::take_waiter(queue, id);
  // No entry means the wait was already granted or cancelled, so its handler has its result.
  if (!w) return;
  w->resume(asio::error::operation_aborted, Guard());
  // A writer that gave up at the head may have held back readers behind it.
  grant_locked();
}

std::optional<AsyncRwLock::Guard> AsyncRwLock::try_read() {
  std::lock_guard lock(state_->mutex);
  if (!state_->queue.empty() || state_->writer) return std::nullopt;
  ++state_->readers;
  return Guard(state_, false);
}

std::optional<AsyncRwLock::Guard> AsyncRwLock::try_write() {
  std::lock_guard lock(state_->mutex);
  if (!state_->queue.empty() || state_->writer || state_->readers != 0) return std::nullopt;
  state_->writer = true;
  return Guard(state_, true);
}

std::size_t AsyncRwLock::readers() const {
  std::lock_guard lock(state_->mutex);
  return state_->readers;
}

bool AsyncRwLock::write_held() const {
  std::lock_guard lock(state_->mutex);
  return state_->writer;
}

std::size_t AsyncRwLock::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

void Notify::notify_one() {
  std::lock_guard lock(state_->mutex);
  if (state_->waiters.empty()) {
    state_->permit = true;
    return;
  }
  auto w = std::move(state_->waiters.front());
  state_->waiters.pop_front();
  w.resume(error_code{});
}

void Notify::notify_waiters() {
  std::lock_guard lock(state_->mutex);
  while (!state_->waiters.empty()) {
    auto w = std::move(state_->waiters.front());
    state_->waiters.pop_front();
    w.resume(error_code{});
  }
}

bool Notify::has_permit() const {
  std::lock_guard lock(state_->mutex);
  return state_->permit;
}

std::size_t Notify::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

void Notify::State::cancel(std::uint64_t id) {
  std::lock_guard lock(mutex);
  if (auto w = detail::take_waiter(waiters, id)) w->resume(asio::error::operation_aborted);
}

}  // namespace kalvoro::local_sync
