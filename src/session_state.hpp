#pragma once
// Who is signed in on this device: the cloud account user id of the member, or nobody. Memory only,
// so every start begins with nobody signed in.
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/active_actor.hpp"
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
    // A refresh for the same member keeps whatever the page made of the actor (it may have cleared it).
    if (actor_ && user_id_ != user_id) actor_->set(user_id);
    user_id_ = std::move(user_id);
  }
  void clear_session_value() {
    std::unique_lock lock(mutex_);
    if (actor_) actor_->set(std::nullopt);
    user_id_.reset();
  }
  // Audit rows name the member signed in here, so the acting user follows every change of member
  // without waiting for the page to say so.
  void follow_actor(std::shared_ptr<ActiveActor> actor) {
    std::unique_lock lock(mutex_);
    actor_ = std::move(actor);
    if (actor_) actor_->set(user_id_);
  }

 private:
  // Held only to copy or store one short string, never across a wait.
  mutable std::shared_mutex mutex_;
  std::optional<std::string> user_id_;
  std::shared_ptr<ActiveActor> actor_;
};

}  // namespace kalvoro::session_state
