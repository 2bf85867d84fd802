/*
 * Keeps one member's current access behind a shared mutex, so many gate checks can read at once
 * while a store waits for them. The access and its ticket change together under the exclusive
 * lock. Readers get copies, not references into the guarded set.
 */
#include "access_gate/access_cache.hpp"

#include <cstdio>
#include <exception>
#include <mutex>

#include "core/events.hpp"

namespace kalvoro::access_gate {

bool AccessCache::store_result(std::uint64_t ticket, EffectiveAccess access, EventSink* events) {
  bool changed = false;
  {
    std::unique_lock lock(mutex_);
    // If refresh 2 stores first, refresh 1 arrives with 1 < 2 and is dropped, so an older reading
    // cannot replace a newer one.
    if (ticket < stored_ticket_) return false;
    changed = effective_.has_value() != access.has_value() ||
              (effective_.has_value() && *effective_ != *access);
    effective_ = std::move(access);
    stored_ticket_ = ticket;
  }
  if (changed && events) {
    try {
      events->emit(kAccessChangedEvent, nullptr);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[access] could not tell the screens the access role changed: %s\n", e.what());
    }
  }
  return changed;
}

bool AccessCache::permits(std::string_view permission) const {
  std::shared_lock lock(mutex_);
  // No value means unrestricted, whereas an empty set refuses every permission.
  return !effective_.has_value() || effective_->contains(permission);
}

bool AccessCache::is_restricted() const {
  std::shared_lock lock(mutex_);
  return effective_.has_value();
}

std::optional<std::vector<std::string>> AccessCache::permission_list() const {
  std::shared_lock lock(mutex_);
  if (!effective_) return std::nullopt;
  return std::vector<std::string>(effective_->begin(), effective_->end());
}

EffectiveAccess AccessCache::snapshot() const {
  std::shared_lock lock(mutex_);
  return effective_;
}

std::uint64_t AccessCache::stored_ticket() const {
  std::shared_lock lock(mutex_);
  return stored_ticket_;
}

}  // namespace kalvoro::access_gate
