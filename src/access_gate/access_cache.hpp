#pragma once
// What the signed-in member may do now. The gate reads it on every call; only the access refresh
// writes it, through store_result.
#include <atomic>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "access_gate/permissions.hpp"

namespace kalvoro {
class EventSink;
}

namespace kalvoro::access_gate {

inline constexpr std::string_view kAccessChangedEvent = "access://changed";

class AccessCache {
 public:
  // Nobody is known at start, so the cache begins restricted to the commands that need no
  // permission; the refresh that follows a sign-in widens it.
  AccessCache() = default;

  // The next refresh ticket (the first is 1). Drawn before a refresh reads anything.
  std::uint64_t draw_ticket() { return ticket_counter_.fetch_add(1, std::memory_order_relaxed) + 1; }

  // Stores `access` unless a refresh that started later already stored its own. Emits
  // "access://changed" (payload null) when the stored access changed, after the lock is released.
  // Answers whether it changed.
  bool store_result(std::uint64_t ticket, EffectiveAccess access, EventSink* events);

  // The gate's question, answered under one read lock: the permission the member lacks for a
  // command, or nullopt when it may run. `required()` (the command's permission, or nullopt when it
  // needs none or is unknown) is asked only while access is restricted.
  template <class Required>
  std::optional<std::string_view> refusal(Required&& required) const {
    std::shared_lock lock(mutex_);
    if (!effective_) return std::nullopt;
    std::optional<std::string_view> permission = required();
    if (!permission || effective_->contains(*permission)) return std::nullopt;
    return permission;
  }

  bool permits(std::string_view permission) const;
  bool is_restricted() const;

  // nullopt when unrestricted, else the permissions in ascending byte order.
  std::optional<std::vector<std::string>> permission_list() const;

  EffectiveAccess snapshot() const;
  std::uint64_t stored_ticket() const;

 private:
  std::atomic<std::uint64_t> ticket_counter_{0};
  mutable std::shared_mutex mutex_;
  std::uint64_t stored_ticket_ = 0;
  EffectiveAccess effective_ = PermissionSet{};
};

}  // namespace kalvoro::access_gate
