#pragma once
// One backup run at a time. A run holds the lock for its whole length; maintenance that must not
// overlap a backup (VACUUM) takes it without waiting and gives up when a backup holds it.
#include <mutex>

namespace kalvoro::db {

class BackupRunLock {
 public:
  // Released when the guard leaves scope, on every path.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}
    explicit operator bool() const { return lock_.owns_lock(); }

   private:
    std::unique_lock<std::mutex> lock_;
  };

  Guard try_acquire() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    return Guard(std::move(lock));
  }
  Guard acquire() { return Guard(std::unique_lock(mutex_)); }

 private:
  std::mutex mutex_;
};

}  // namespace kalvoro::db
