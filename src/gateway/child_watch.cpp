#include "gateway/child_watch.hpp"

#include <sys/wait.h>

#include <cerrno>

namespace kalvoro::main {

void ChildWatch::watch(pid_t pid) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  auto e = std::make_shared<Entry>(Entry{pid, boost::asio::steady_timer(executor_)});
  entries_.insert(e);
  arm_locked(e);
}

void ChildWatch::arm_locked(const std::shared_ptr<Entry>& e) {
  e->timer.expires_after(e->delay);
  e->timer.async_wait([this, e](const boost::system::error_code& ec) {
    int status = 0;
    pid_t r = ec ? 0 : ::waitpid(e->pid, &status, WNOHANG);
    const int err = errno;
    std::lock_guard lock(mutex_);
    if (ec || stopped_ || r == e->pid || (r < 0 && err != EINTR)) {
      entries_.erase(e);
      return;
    }
    e->delay = std::min(e->delay * 2, std::chrono::milliseconds(1000));
    arm_locked(e);
  });
}

void ChildWatch::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  for (const auto& e : entries_) e->timer.cancel();
}

std::size_t ChildWatch::watched() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace kalvoro::main
