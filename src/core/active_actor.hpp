#pragma once
// The user acting on this device, whom audit rows name. Held in memory only; set when the signed-in
// member changes.
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace kalvoro {

class ActiveActor {
 public:
  std::optional<std::string> get() const {
    std::shared_lock lock(mutex_);
    return user_id_;
  }
  void set(std::optional<std::string> user_id) {
    std::unique_lock lock(mutex_);
    user_id_ = std::move(user_id);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::optional<std::string> user_id_;
};

}  // namespace kalvoro
