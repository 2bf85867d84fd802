#pragma once
// Who is signed in on this device: the cloud account user id of the member, or nobody. Memory only,
// so every start begins with nobody signed in.
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kalvoro::session_state {

inline constexpr std::string_view kAuthRequired = "AUTH_REQUIRED";

class SessionState {
 public:
  std::optional<std::string> read_session_value() const {
    std::shared_lock lock(mutex_);
    return user_id_;
  }
  // Commands that need a signed-in member answer "AUTH_REQUIRED" as their own error.
  Result<std::string> require_session_value() const {
    auto v = read_session_value();
    if (!v) return fail(std::string(kAuthRequired));
    return *std::move(v);
  }
  void set_session_value(std::string user_id) {
    std::unique_lock lock(mutex_);
    user_id_ = std::move(user_id);
  }
  void clear_session_value() {
    std::unique_lock lock(mutex_);
    user_id_.reset();
  }

 private:
  // Held only to copy or store one short string, never across a wait.
  mutable std::shared_mutex mutex_;
  std::optional<std::string> user_id_;
};

}  // namespace kalvoro::session_state
