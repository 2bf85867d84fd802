#include "main/event_hub.hpp"

#include <mutex>

#include "core/json.hpp"

namespace kalvoro::main {

void EventHub::listen(std::string name, Listener listener) {
  std::unique_lock lock(mutex_);
  listeners_[std::move(name)].push_back(std::move(listener));
}

void EventHub::emit(std::string_view name, const nlohmann::ordered_json& payload) {
  if (inner_) inner_->emit(name, payload);
  std::vector<Listener> listeners;
  {
    std::shared_lock lock(mutex_);
    auto it = listeners_.find(std::string(name));
    if (it == listeners_.end()) return;
    listeners = it->second;  // called without the lock, so a listener may register another
  }
  const std::string text = json::dump(payload);
  for (const auto& l : listeners) l(text);
}

}  // namespace kalvoro::main
